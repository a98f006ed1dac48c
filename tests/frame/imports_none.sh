#!/bin/bash
# SPDX-License-Identifier: MIT
# imports_none.sh LIB NAME... - the shared object calls none of the C
# library functions NAME: a build with the fallbacks for an older glibc
# must not need what that glibc lacks. READELF may name the target's
# readelf.
set -euo pipefail
lib=$1
shift
readelf=${READELF:-readelf}
und=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
bad=()
for n in "$@"; do
	grep -qx "$n" <<<"$und" && bad+=("$n")
done
if [ ${#bad[@]} -gt 0 ]; then
	echo "$(basename "$lib") still imports: ${bad[*]}" >&2
	exit 1
fi
echo "imports: none of $*"
