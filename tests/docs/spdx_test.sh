#!/bin/bash
# SPDX-License-Identifier: MIT
# spdx_test.sh SRC - every source file of the tree starts with its SPDX
# line, in the comment form of its language, after the shebang line if it
# has one:
#   .c .h (and .h.in)        /* SPDX-License-Identifier: MIT */
#   .cpp                     // SPDX-License-Identifier: MIT
#   shell, CMake, Python, YAML, awk, and scripts without a suffix
#                            # SPDX-License-Identifier: MIT
# The files are git's when SRC is a clone, else every file outside build/.
set -euo pipefail
src=$1
cd "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	list() { git ls-files; }
else
	list() { find . -path ./build -prune -o -type f -print | sed 's|^\./||'; }
fi
bad=()
while read -r f; do
	case $f in
	*.c | *.h | *.h.in) want='/* SPDX-License-Identifier: MIT */' ;;
	*.cpp) want='// SPDX-License-Identifier: MIT' ;;
	*.sh | *.cmake | *.cmake.in | CMakeLists.txt | */CMakeLists.txt | *.py | *.yml | *.awk) want='# SPDX-License-Identifier: MIT' ;;
	*)
		# a script of no suffix: what its shebang says
		[ -f "$f" ] && [ "$(head -c 2 "$f" | tr -d '\0')" = '#!' ] || continue
		want='# SPDX-License-Identifier: MIT'
		;;
	esac
	first=$(head -1 "$f")
	[ "${first:0:2}" = '#!' ] && first=$(sed -n 2p "$f")
	[ "$first" = "$want" ] || bad+=("$f")
done < <(list)
if [ ${#bad[@]} -gt 0 ]; then
	printf 'spdx: no SPDX line where it belongs: %s\n' "${bad[@]}" >&2
	exit 1
fi
echo "spdx: every source file starts with its SPDX line"
