#!/bin/bash
# abi_check.sh LIB MAP - the shared object exports exactly the names of the
# version script, and needs nothing but the C runtime.
set -euo pipefail
lib=$1 map=$2

want=$(sed -n 's/^[[:space:]]*\([a-z_][a-z0-9_]*\);.*/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' |
	sed 's/@.*//' | grep -v '^ZKSYS_' | sort)
if [ "$want" != "$have" ]; then
	echo "exported names differ from $map:" >&2
	diff <(echo "$want") <(echo "$have") >&2 || true
	exit 1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
case "$needed" in
libc.so.6) ;;
*)
	echo "NEEDED must be libc.so.6 alone, is: $needed" >&2
	exit 1
	;;
esac
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzk-sys.so.1 ] || { echo "SONAME is '$soname'" >&2; exit 1; }
echo "abi: $(echo "$have" | wc -l) exported names, NEEDED: $needed, SONAME: $soname"
