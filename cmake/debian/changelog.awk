# SPDX-License-Identifier: MIT
# changelog.awk - the Debian changelog of CHANGELOG.md (Keep a Changelog
# form): one entry per "## [VERSION] - YYYY-MM-DD" section, newest first,
# each item "  * KIND: text" (KIND the "### " heading it stands under),
# wrapped to fit Debian's 80 columns. Sections of one day are stamped an
# hour apart, the oldest at midnight, so that each entry is newer than the
# one below it.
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
BEGIN {
	while ((getline line < ARGV[1]) > 0)
		if (line ~ /^## \[[0-9]+\.[0-9]+\.[0-9]+\] - [0-9-]+$/) {
			split(line, f, " ")
			on_day[f[4]]++
		}
	close(ARGV[1])
}
/^## \[[0-9]+\.[0-9]+\.[0-9]+\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ {
	close_entry()
	version = substr($2, 2, length($2) - 2)
	seen[$4]++
	cmd = sprintf("LC_ALL=C date -u -R -d '%s %02d:00:00 UTC'", $4, on_day[$4] - seen[$4])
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
