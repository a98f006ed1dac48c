#!/bin/bash
# SPDX-License-Identifier: MIT
# grep-pipes.sh [FILE...] - refuse a pipe read by `grep -q` in a shell
# script that sets pipefail (default: every such script git tracks).
#
# grep -q exits at its first match; whatever still writes into the pipe
# then dies of SIGPIPE, and under pipefail the whole pipeline fails although
# the text matched - at random, by how the writer's output falls into
# writes. Test a file, a here-string, or send grep's output to /dev/null.
# No linter of shell scripts has a rule for it. Prints FILE:LINE: TEXT for
# each and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
	mapfile -t files < <(git ls-files -z | xargs -0 grep -l -e 'pipefail' -- 2>/dev/null |
		while read -r f; do
			case $f in
			*.sh | .ci/run) echo "$f" ;;
			*) head -n 1 "$f" | grep '^#!.*\(ba\)\?sh' >/dev/null && echo "$f" ;;
			esac
		done)
	# Only itself and its test name the pattern on purpose.
	set -- "${files[@]}"
fi

# A logical line joins lines that end in "\" or in a pipe; comments are
# dropped. Then a "|" (not "||") followed by grep with -q, --quiet or
# --silent among its options is a finding.
awk '
	FNR == 1 { text = ""; start = 0 }
	{
		line = $0
		sub(/^[ \t]*#.*/, "", line)
		sub(/[ \t]+#[^"'\'']*$/, "", line)
		if (text == "") start = FNR
		text = text " " line
		if (line ~ /(\\|\|)[ \t]*$/ && line !~ /\|\|[ \t]*$/ || line ~ /[^|]\|[ \t]*$/) {
			sub(/\\[ \t]*$/, "", text)
			next
		}
		probe = text
		gsub(/\|\|/, "  ", probe)
		if (probe ~ /\|&?[ \t]*(![ \t]*)?grep([ \t]+-[A-Za-z]+| +-e [^ ]+)*[ \t]+(-[A-Za-z]*q[A-Za-z]*|--quiet|--silent)([ \t]|$)/) {
			printf "%s:%d:%s\n", FILENAME, start, text
			found = 1
		}
		text = ""
	}
	END { exit found }
' "$@" || {
	echo "grep-pipes: grep -q reads a pipe above; under pipefail the writer's SIGPIPE fails the pipeline at random: test a file or a here-string, or use grep ... >/dev/null" >&2
	exit 1
}
