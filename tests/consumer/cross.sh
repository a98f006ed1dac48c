#!/bin/bash
# SPDX-License-Identifier: MIT
# cross.sh STAGING SRCDIR WORKDIR TOOLCHAIN [EMULATOR...] - cross-build the
# consumer project with the project's toolchain file against the libzk-sys
# installed under the staging prefix STAGING, as a firmware build does
# before the image is put together: the CMake package with
# CMAKE_PREFIX_PATH and the package search mode given on the command line,
# pkg-config through the staging prefix's libzk-sys.pc. Then both programs
# run under EMULATOR.
set -euo pipefail
staging=$1 src=$2 work=$3 toolchain=$4
shift 4
rm -rf "$work"
libdir=$(find "$staging" -name libzk-sys.pc -printf '%h\n' -quit)
[ -n "$libdir" ] || { echo "no libzk-sys.pc under $staging" >&2; exit 1; }
# pkg-config sees the staging prefix alone, never the build machine's .pc
# files.
env -u LD_LIBRARY_PATH PKG_CONFIG_LIBDIR="$libdir" PKG_CONFIG_PATH= \
	cmake -S "$src" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
	-DCMAKE_PREFIX_PATH="$staging" \
	-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=BOTH \
	-DCMAKE_BUILD_RPATH="$(dirname "$libdir")" >/dev/null
cmake --build "$work" >/dev/null
for exe in consumer_cmake consumer_pkgconfig; do
	kind=$(file -b "$work/$exe")
	grep -q 'MSB' <<<"$kind" || { echo "$exe is not a big-endian target program" >&2; exit 1; }
	env -u LD_LIBRARY_PATH "$@" "$work/$exe"
done
