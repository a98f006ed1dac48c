# SPDX-License-Identifier: MIT
# man3.awk - the section-3 pages of man/api.txt (its head tells the format):
# OUT/NAME.3 for each "@page NAME" and "@overview NAME", and OUT/OTHER.3
# holding ".so man3/NAME.3" for each other name of its "@names". The
# markers of the passages scripts/gen-docs.py writes are dropped.
#   awk -v out=DIR -v version=X.Y.Z -f man3.awk man/api.txt
function esc(s) {
	gsub(/\\/, "\\e", s)
	gsub(/-/, "\\-", s)
	if (s ~ /^[.']/)
		s = "\\&" s
	return s
}
function flush_para() {
	if (para != "") {
		print esc(para) > file
		para = ""
	}
}
function section(name) {
	flush_para()
	if (insyn)
		print ".fi" > file
	insyn = 0
	print ".SH " name > file
	first = 1
}
function finish() {
	if (file == "")
		return
	flush_para()
	if (insyn)
		print ".fi" > file
	close(file)
	file = ""
}
/^#/ && !insyn { next }
{ gsub(/<!-- generated: [a-z0-9-]+ -->|<!-- end -->/, "") }
/^@page / {
	finish()
	page = $2
	file = out "/" page ".3"
	next
}
/^@overview / {
	finish()
	page = names = $2
	file = out "/" page ".3"
	next
}
/^@names / {
	names = ""
	for (i = 2; i <= NF; i++) {
		names = names (i > 2 ? ", " : "") $i
		if ($i != page) {
			print ".so man3/" page ".3" > (out "/" $i ".3")
			close(out "/" $i ".3")
		}
	}
	next
}
/^@brief / {
	brief = substr($0, 8)
	print ".TH " toupper(page) " 3 \"\" \"libzk-sys " version "\" \"libzk-sys manual\"" > file
	print ".SH NAME" > file
	print esc(names) " \\- " esc(brief) > file
	next
}
/^@synopsis$/ { section("SYNOPSIS"); print ".nf" > file; insyn = 1; next }
/^@description$/ { section("DESCRIPTION"); next }
/^@return$/ { section("RETURN VALUE"); next }
/^@see$/ { section("SEE ALSO"); next }
insyn {
	if ($0 ~ /^#include/)
		print ".B " esc($0) > file
	else
		print esc($0) > file
	next
}
/^$/ { if (para != "") { flush_para(); print ".PP" > file }; next }
/^- / { flush_para(); print ".IP \\(bu 2" > file; para = substr($0, 3); next }
{ para = para (para != "" ? " " : "") $0 }
END { finish() }
