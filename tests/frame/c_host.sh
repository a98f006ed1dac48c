#!/bin/bash
# SPDX-License-Identifier: MIT
# c_host.sh PREFIX SRCDIR WORKDIR - build C and C++ hosts against an installed
# libzk-sys the way a consumer would, and run the C host.
#   1. every public header compiles alone as strict C11 and as C++;
#   2. c_host.c builds with the flags pkg-config gives and runs, finding
#      libzk-sys.so through its own rpath and libcpurule.so through the
#      library's $ORIGIN run path.
set -euo pipefail
prefix=$1 src=$2 work=$3
mkdir -p "$work"
libdir=$(find "$prefix" -name libzk-sys.pc -printf '%h\n' -quit)
[ -n "$libdir" ] || { echo "no libzk-sys.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$libdir
cflags=$(pkg-config --cflags libzk-sys)
libs=$(pkg-config --libs libzk-sys)
libpath=$(pkg-config --variable=libdir libzk-sys)

# shellcheck disable=SC2086
for h in "$prefix"/include/zk_sys/*.h; do
	name=$(basename "$h")
	printf '#include <zk_sys/%s>\n#include <zk_sys/%s>\nint main(void) { return 0; }\n' "$name" "$name" > "$work/h.c"
	cc -std=c11 -Wall -Wextra -Werror -pedantic $cflags -c "$work/h.c" -o "$work/h.o"
	cp "$work/h.c" "$work/h.cpp"
	c++ -std=c++20 -Wall -Wextra -Werror -pedantic $cflags -c "$work/h.cpp" -o "$work/h.o"
done

# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -pedantic $cflags "$src/c_host.c" -o "$work/c_host" \
	$libs -Wl,-rpath,"$libpath"
env -u LD_LIBRARY_PATH "$work/c_host"
