#!/bin/bash
# SPDX-License-Identifier: MIT
# grep_pipes_test.sh SOURCE_DIR - scripts/grep-pipes.sh names each pipe that
# grep -q reads, however it is spelled or broken over lines, passes the safe
# forms, and passes on the project's own scripts.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# One case a line: the verdict, then the script's text (\p for a pipe,
# \n for a new line).
while read -r want text; do
	[ -n "$want" ] || continue
	text=${text//\\p/|}
	printf '#!/bin/bash\nset -o pipefail\n%b\n' "$text" >"$work/case.sh"
	got=ok
	"$src/scripts/grep-pipes.sh" "$work/case.sh" >"$work/out" 2>&1 || got=found
	if [ "$got" != "$want" ]; then
		echo "FAIL: want $want, got $got for: $text" >&2
		cat "$work/out" >&2
		fail=1
	fi
done <<'CASES'
found readelf -S f \p grep -q debug
found a \p grep -qx 'x' \p\p echo no
found a \p b \p grep -qE '^x'
found if ! a \p grep -E -q x; then :; fi
found a \p grep --quiet x
found a \p& grep -sq x
found a \p\n\tgrep -q x
found a \\\n\t\p grep -q x
ok grep -q x file
ok grep -q x <<<"$v"
ok a \p grep x >/dev/null
ok a \p\p grep -q x file
ok grep -qxF "$(a \p tail -n 1)" file
ok # a \p grep -q x
ok a \p grep -c x
CASES

if ! (cd "$src" && scripts/grep-pipes.sh) >&2; then
	echo "FAIL: the project's scripts have pipes read by grep -q" >&2
	fail=1
fi
exit "$fail"
