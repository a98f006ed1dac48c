#!/bin/bash
# SPDX-License-Identifier: MIT
# run.sh PREFIX SRCDIR WORKDIR - configure, build and run the consumer project
# against the libzk-sys installed under PREFIX.
set -euo pipefail
prefix=$1 src=$2 work=$3
rm -rf "$work"
libdir=$(find "$prefix" -name libzk-sys.pc -printf '%h\n' -quit)
env -u LD_LIBRARY_PATH PKG_CONFIG_PATH="$libdir" \
	cmake -S "$src" -B "$work" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
	-DCMAKE_BUILD_RPATH="$(dirname "$libdir")" >/dev/null
cmake --build "$work" >/dev/null
for exe in consumer_cmake consumer_pkgconfig; do
	env -u LD_LIBRARY_PATH "$work/$exe"
done
