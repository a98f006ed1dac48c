#!/bin/bash
# SPDX-License-Identifier: MIT
# hardening_check.sh LIB - the shared object was built hardened: stack
# protector (it calls __stack_chk_fail), fortified C library calls (it calls
# __*_chk), read-only relocations bound at load (GNU_RELRO, BIND_NOW) and a
# stack that is not executable. READELF may name the target's readelf.
set -euo pipefail
lib=$1
readelf=${READELF:-readelf}
fail=0
syms=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
grep -qx '__stack_chk_fail' <<<"$syms" || { echo "no stack protector: __stack_chk_fail is not called" >&2; fail=1; }
chk=$(grep -x '__.*_chk' <<<"$syms" | grep -vx '__stack_chk_fail' | xargs || true)
[ -n "$chk" ] || { echo "no fortified calls: no __*_chk is called" >&2; fail=1; }
segs=$("$readelf" -lW "$lib")
dyn=$("$readelf" -dW "$lib")
grep -q 'GNU_RELRO' <<<"$segs" || { echo "no GNU_RELRO segment" >&2; fail=1; }
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || { echo "not bound at load (BIND_NOW)" >&2; fail=1; }
awk '$1 == "GNU_STACK" && $7 ~ /E/ { bad = 1 } END { exit bad }' <<<"$segs" ||
	{ echo "executable stack" >&2; fail=1; }
[ "$fail" = 0 ] || exit 1
echo "hardening: stack protector, fortified ($chk), RELRO, BIND_NOW, no executable stack"
