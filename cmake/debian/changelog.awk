# SPDX-License-Identifier: MIT
# changelog.awk - the Debian changelog of CHANGELOG.md (Keep a Changelog
# form): one entry per "## [VERSION] - YYYY-MM-DD" section, newest first,
# each item "  * KIND: text" (KIND the "### " heading it stands under),
# wrapped to fit Debian's 80 columns.
#   awk -v source=libzk-sys -v maintainer="NAME <MAIL>" -f changelog.awk CHANGELOG.md
function flush_item(    words, n, i, line, out) {
	if (item == "")
		return
	n = split(item, words, /[ \t]+/)
	line = "  * " (kind != "" ? kind ": " : "")
	out = 0
	for (i = 1; i <= n; i++) {
		if (words[i] == "")
			continue
		if (out && length(line) + 1 + length(words[i]) > 78) {
			print line
			line = "    " words[i]
		} else {
			line = line (out ? " " : "") words[i]
		}
		out = 1
	}
	print line
	item = ""
}
function close_entry() {
	flush_item()
	if (version != "") {
		print ""
		print " -- " maintainer "  " stamp
		entries++
	}
}
/^## \[[0-9]+\.[0-9]+\.[0-9]+\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ {
	close_entry()
	version = substr($2, 2, length($2) - 2)
	cmd = "LC_ALL=C date -u -R -d '" $4 " 00:00:00 UTC'"
	cmd | getline stamp
	close(cmd)
	kind = ""
	if (entries)
		print ""
	print source " (" version ") unstable; urgency=medium"
	print ""
	next
}
/^## / { close_entry(); version = ""; next }
version == "" { next }
/^### / { flush_item(); kind = substr($0, 5); next }
/^- / { flush_item(); item = substr($0, 3); next }
/^  [^ ]/ && item != "" { item = item " " substr($0, 3); next }
/^$/ { flush_item(); next }
END { close_entry() }
