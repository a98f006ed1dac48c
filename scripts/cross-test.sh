#!/bin/bash
# SPDX-License-Identifier: MIT
# cross-test.sh - cross-build for the 64-bit big-endian PowerPC device and run
# the unit tests under the user-mode emulator.
#
# Installs the cross compiler and qemu-user when they are missing and we are
# root (Debian packages, through scripts/setup.sh), then configures, builds
# the library, the stand-ins and the unit tests with the cross-ppc64 preset
# and runs CTest; each test runs as zk-sandbox qemu-ppc64 -L SYSROOT TEST.
# Tests the emulator cannot support are left out by
# tests/cross/emulator_unsupported.cmake (the one list, with the reasons).
#
# ZKSYS_JOBS sets the parallelism (default: nproc). Exits with CTest's status.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-powerpc64-linux-gnu binutils-powerpc64-linux-gnu qemu-user
for tool in powerpc64-linux-gnu-g++ qemu-ppc64; do
	command -v "$tool" >/dev/null ||
		{ echo "cross-test: $tool is missing" >&2; exit 1; }
done

jobs=${ZKSYS_JOBS:-$(nproc)}
t0=$SECONDS
cmake --preset cross-ppc64 >/dev/null
t1=$SECONDS
cmake --build --preset cross-ppc64 -j "$jobs"
t2=$SECONDS
status=0
ctest --preset cross-ppc64 -j "$jobs" || status=$?
t3=$SECONDS

echo "cross-test: powerpc64 big-endian under qemu-ppc64, -j$jobs:" \
	"configure $((t1 - t0)) s, build $((t2 - t1)) s, test $((t3 - t2)) s"
exit "$status"
