#!/bin/bash
# test.sh - build everything and run every test: the one command for a new
# machine. Installs missing Debian packages first (when run as root).
#
# Stages, in order (ZKSYS_STAGES="lint asan ..." runs a subset):
#   lint   clang-tidy and cppcheck over the library's sources
#   asan   whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   monitor and client suites under ThreadSanitizer
#   fuzz   every libFuzzer target for a bounded time
#   cross  cross-build for the big-endian target, unit tests under qemu
#   bench  benchmarks built and run once briefly (no timing asserted)
#   unit   the plain build: unit, integration, ABI and install tests
# Any failure stops the run with a non-zero status. The plain suite runs
# last, so the run ends with CTest's own summary of it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Tests mostly wait on sampling intervals and sockets; a few spin a
# processor on purpose, so keep the parallelism near the core count.
tjobs=$(( jobs < 4 ? 4 : jobs ))
stages=${ZKSYS_STAGES:-lint asan tsan fuzz cross bench unit}

stage() {
	local name=$1 start=$SECONDS
	shift
	echo
	echo "==== stage $name ===="
	"$@"
	echo "==== stage $name passed in $((SECONDS - start))s ===="
}

build_preset() {
	cmake --preset "$1" >/dev/null
	cmake --build --preset "$1" -j "$jobs"
}

st_lint() {
	build_preset default
	scripts/lint.sh build/default
}

st_asan() {
	build_preset asan
	ctest --preset asan -j "$tjobs"
}

st_tsan() {
	build_preset tsan
	ctest --preset tsan -j "$tjobs" -L 'monitor|sysmon|stress'
}

st_fuzz() {
	if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; else echo "no fuzz targets yet"; fi
}

st_cross() {
	if [ -x scripts/cross-test.sh ]; then scripts/cross-test.sh; else echo "no cross build yet"; fi
}

st_bench() {
	if [ -x scripts/bench.sh ]; then scripts/bench.sh --smoke; else echo "no benchmarks yet"; fi
}

st_unit() {
	build_preset default
	ctest --preset default -j "$tjobs"
}

for s in $stages; do
	stage "$s" "st_$s"
done
