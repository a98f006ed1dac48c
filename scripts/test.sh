#!/bin/bash
# SPDX-License-Identifier: MIT
# test.sh - build everything and run every test: the one command for a new
# machine. Installs missing Debian packages first (when run as root).
#
# Stages, in order (ZKSYS_STAGES="lint asan ..." runs a subset):
#   lint   clang-tidy and cppcheck over the library's sources
#   asan   whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   monitor and client suites under ThreadSanitizer
#   clang  the whole tree built with clang 14, and the plain suite on it
#   fuzz   every libFuzzer target for a bounded time (30 s each)
#   cross  cross-build for the device (64-bit big-endian PowerPC), unit
#          tests under qemu-ppc64
#   mips64 the same for the second big-endian family, 64-bit MIPS, under
#          qemu-mips64
#   bench  benchmarks built and run once briefly (no timing asserted)
#   unit   the plain build: unit, integration, ABI, install, package and
#          README tests
# Any failure stops the run with a non-zero status and a last line that
# names the stage, and the reason when the machine ran short of processes,
# memory, descriptors or disk. The plain suite runs last, so the run ends
# with CTest's own summary of it, followed by one line with the time of
# every stage.
#
# Each stage's output is also kept in build/test-logs/STAGE.log, and the
# times in build/test-logs/times.tsv, which scripts/test-figures.py turns
# into the table of docs/testing.md.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Tests mostly wait on sampling intervals and sockets; a few spin a
# processor on purpose, so keep the parallelism near the core count.
tjobs=$(( jobs < 4 ? 4 : jobs ))
stages=${ZKSYS_STAGES:-lint asan tsan clang fuzz cross mips64 bench unit}

# "lint 21s, asan 3m50s, ..." - each stage that passed, with its time.
passed=()
run_start=$SECONDS
stage_start=$SECONDS
current=setup
duration() {
	local s=$1
	if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}
summary() {
	local out='' p
	for p in "${passed[@]}"; do out+="${out:+, }$p"; done
	echo "$out"
}

logs=build/test-logs
mkdir -p "$logs"
times=$logs/times.tsv
# Machine-readable: one line per stage that ran, then the whole run.
{
	printf '# processors\t%s\n' "$jobs"
	printf '# started\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
	printf 'stage\tseconds\tresult\n'
} >"$times"

finish() {
	local rc=$? total=$((SECONDS - run_start)) why
	if [ "$rc" -eq 0 ]; then
		printf 'all\t%s\tpassed\n' "$total" >>"$times"
		echo "test.sh: every stage passed in $(duration "$total"): $(summary)"
	else
		printf '%s\t%s\tfailed\n' "$current" $((SECONDS - stage_start)) >>"$times"
		why=$(scripts/short-of.sh "$logs/$current.log" || true)
		echo "test.sh: stage $current FAILED after $(duration $((SECONDS - stage_start)))${why:+, for lack of resources: $why}${passed[*]:+; passed before it: $(summary)}"
	fi
}
trap finish EXIT
# A run stopped from outside is no pass: the EXIT trap must see a failure.
trap 'exit 143' TERM
trap 'exit 130' INT
scripts/setup.sh 2>&1 | tee "$logs/setup.log"

stage() {
	current=$1
	stage_start=$SECONDS
	shift
	echo
	echo "==== stage $current ===="
	"$@" 2>&1 | tee "$logs/$current.log"
	printf '%s\t%s\tpassed\n' "$current" $((SECONDS - stage_start)) >>"$times"
	passed+=("$current $(duration $((SECONDS - stage_start)))")
}

build_preset() {
	cmake --preset "$1" >/dev/null
	cmake --build --preset "$1" -j "$jobs"
}

# The linters read the compile commands of a configured tree; the build
# itself is the plain suite's, in the last stage.
st_lint() {
	cmake --preset default >/dev/null
	scripts/lint.sh build/default
}

st_asan() {
	build_preset asan
	ctest --preset asan -j "$tjobs"
}

# ThreadSanitizer looks for races, which live where threads meet: the
# monitor, the client and the stress test. Only their tests are built.
st_tsan() {
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j "$jobs" \
		--target tests-monitor tests-monitor_index tests-sysmon tests-stress
	ctest --preset tsan -j "$tjobs" -L 'monitor|sysmon|stress'
}

st_clang() {
	build_preset clang
	ctest --preset clang -j "$tjobs"
}

# Half of fuzz.sh's own minute a target: every run fuzzes from the seed
# corpora again, and each suite replays them (fuzz_regress); a longer hunt
# is ZKSYS_FUZZ_SECONDS away.
st_fuzz() {
	ZKSYS_FUZZ_SECONDS=${ZKSYS_FUZZ_SECONDS:-30} scripts/fuzz.sh
}

st_cross() {
	scripts/cross-test.sh powerpc64-linux-gnu
}

st_mips64() {
	scripts/cross-test.sh mips64-linux-gnuabi64
}

st_bench() {
	if [ -x scripts/bench.sh ]; then scripts/bench.sh --smoke; else echo "no benchmarks yet"; fi
}

st_unit() {
	build_preset default
	ctest --preset default -j "$tjobs"
}

for s in $stages; do
	declare -F "st_$s" >/dev/null || { current=$s; echo "test.sh: no stage '$s' (stages: lint asan tsan clang fuzz cross mips64 bench unit)" >&2; exit 2; }
	stage "$s" "st_$s"
done
