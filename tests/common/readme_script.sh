#!/bin/bash
# SPDX-License-Identifier: MIT
# readme_script.sh README [FILE] - the README's tested blocks as one script.
#
# A fenced block right after the comment
#   <!-- tested: run -->          is a block of commands, run as written;
#   <!-- tested: file NAME -->    is a file the reader saves as NAME in the
#                                 folder the commands before it went to.
# Without FILE, print a bash script that, in the README's order, writes
# every such file and runs every such block. With FILE, print only that
# file's block (for a test that builds the README's example its own way).
set -euo pipefail
readme=$1 only=${2:-}

awk -v only="$only" -v q="'" '
	BEGIN { if (only == "") print "set -euxo pipefail" }
	/^<!-- tested: run -->$/        { kind = "run"; name = ""; next }
	/^<!-- tested: file [^ ]+ -->$/ { kind = "file"; name = $4; next }
	kind != "" && !inside && /^```/ {
		inside = 1
		if (only == "" && kind == "file") print "cat > " name " <<" q "ZK_README_EOF" q
		next
	}
	inside && /^```[ \t]*$/ {
		if (only == "" && kind == "file") print "ZK_README_EOF"
		inside = 0; kind = ""; next
	}
	inside {
		if (only == "" || (kind == "file" && name == only)) { print; found = 1 }
		next
	}
	{ kind = "" }
	END {
		if (inside) { print "readme_script: unterminated block" > "/dev/stderr"; exit 1 }
		if (!found) { print "readme_script: no tested block" (only == "" ? "" : " for " only) > "/dev/stderr"; exit 1 }
	}
' "$readme"
