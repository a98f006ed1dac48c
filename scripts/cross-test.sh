#!/bin/bash
# SPDX-License-Identifier: MIT
# cross-test.sh [TRIPLE] - cross-build for a 64-bit big-endian family and
# run the unit tests under the user-mode emulator.
#
#   powerpc64-linux-gnu     the device: PowerPC (ELFv1), preset cross-ppc64,
#                           qemu-ppc64 (the default)
#   mips64-linux-gnuabi64   MIPS (n64), preset cross-mips64, qemu-mips64
#
# Installs the cross compiler and qemu-user when they are missing and we are
# root (Debian packages, through scripts/setup.sh), then configures, builds
# the library, the stand-ins and the unit tests with the family's preset
# and runs CTest; each test runs as zk-sandbox qemu-run.sh QEMU SYSROOT TEST.
# Tests the emulator cannot support are left out by
# tests/cross/emulator_unsupported.cmake (the one list, with the reasons).
#
# ZKSYS_JOBS sets the build's parallelism (default: nproc), ZKSYS_TEST_JOBS
# the tests' (default: as many, at least 4: most of them wait on the
# emulator's start and on time-outs, not on a processor). Exits with
# CTest's status.
set -euo pipefail
cd "$(dirname "$0")/.."

triple=${1:-powerpc64-linux-gnu}
case $triple in
powerpc64-linux-gnu) preset=cross-ppc64 qemu=qemu-ppc64 what="powerpc64 big-endian" ;;
mips64-linux-gnuabi64) preset=cross-mips64 qemu=qemu-mips64 what="mips64 big-endian" ;;
*) echo "cross-test: no toolchain for '$triple' (powerpc64-linux-gnu, mips64-linux-gnuabi64)" >&2; exit 2 ;;
esac

scripts/setup.sh "g++-$triple" "binutils-$triple" qemu-user
for tool in "$triple-g++" "$qemu"; do
	command -v "$tool" >/dev/null ||
		{ echo "cross-test: $tool is missing" >&2; exit 1; }
done

jobs=${ZKSYS_JOBS:-$(nproc)}
tjobs=${ZKSYS_TEST_JOBS:-$(( jobs < 4 ? 4 : jobs ))}
t0=$SECONDS
cmake --preset "$preset" >/dev/null
t1=$SECONDS
cmake --build --preset "$preset" -j "$jobs"
t2=$SECONDS
status=0
ctest --preset "$preset" -j "$tjobs" || status=$?
t3=$SECONDS

echo "cross-test: $what under $qemu, build -j$jobs, tests -j$tjobs:" \
	"configure $((t1 - t0)) s, build $((t2 - t1)) s, test $((t3 - t2)) s"
exit "$status"
