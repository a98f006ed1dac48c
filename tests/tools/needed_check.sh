#!/bin/bash
# SPDX-License-Identifier: MIT
# needed_check.sh PROGRAM - PROGRAM can be copied onto a device on its own:
# it needs the C runtime alone (libc.so.6 and the dynamic loader it names as
# its interpreter), and its run path holds no empty entry (which the loader
# would read as the current directory). READELF may name the target's
# readelf.
set -euo pipefail
readelf=${READELF:-readelf}
prog=$1

interp=$("$readelf" -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
interp=${interp##*/}
needed=$("$readelf" -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
runpath=$("$readelf" -d "$prog" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')

bad=0
if ! grep -qx 'libc.so.6' <<<"$needed"; then
	echo "$prog: libc.so.6 is not among its NEEDED entries: $needed" >&2
	bad=1
fi
for n in $needed; do
	case "$n" in
	libc.so.6 | "$interp") ;;
	*) echo "$prog needs $n: only libc.so.6 and $interp may be needed" >&2; bad=1 ;;
	esac
done
case ":$runpath:" in
*::*) echo "$prog: run path '$runpath' holds an empty entry (the current directory)" >&2; bad=1 ;;
esac
echo "needed: $(echo $needed); run path: $runpath"
exit $bad
