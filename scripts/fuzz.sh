#!/bin/bash
# SPDX-License-Identifier: MIT
# fuzz.sh - build every libFuzzer target and run each for a bounded time.
#
#   ZKSYS_FUZZ_SECONDS  seconds per target (default 60)
#   ZKSYS_FUZZ_JOBS     targets run at once (default: the number of cores)
#
# Installs clang 14 and its runtime libraries when missing and run as root,
# builds the `fuzz` preset, and runs every target on a fresh copy of its seed
# corpus under build/fuzz/run/<target>/, so the repository never changes.
# Prints one line per target and fails when any target found something
# (crash, sanitizer report, broken property, leak, time-out or memory limit);
# the input that did it is left in build/fuzz/run/<target>/ beside the log.
#
# The targets parse buffers and touch no fixed path of the device (the two
# that reach a socket or the rule file get them from inside the fuzzer), so
# they run outside the test sandbox, which would make the corpus read-only.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZKSYS_FUZZ_SECONDS:-60}
jobs=${ZKSYS_FUZZ_JOBS:-$(nproc)}
case $seconds in '' | *[!0-9]*) echo "fuzz: ZKSYS_FUZZ_SECONDS must be a number" >&2; exit 2 ;; esac
case $jobs in '' | *[!0-9]* | 0) echo "fuzz: ZKSYS_FUZZ_JOBS must be a positive number" >&2; exit 2 ;; esac

# 1. Tools and build.
scripts/setup.sh --for base clang-14 libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

list=build/fuzz/fuzz_targets.txt
[ -s "$list" ] || { echo "fuzz: no targets in $list" >&2; exit 1; }
run=build/fuzz/run

# 2. One target: fresh corpus copy, bounded run, one-line verdict in
#    $dir/result. libFuzzer's own limits stop it; the outer time-out only
#    catches a run that hangs outside an input.
fuzz_one() {
	local name=$1 bin=$2 seeds=$3 max_len=$4
	local dir=$run/$name
	rm -rf "$dir"
	mkdir -p "$dir/corpus"
	cp -R "$seeds/." "$dir/corpus/"
	local rc=0
	ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
		timeout --kill-after=10 $((seconds + 120)) \
		"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-max_len="$max_len" -print_final_stats=1 \
		-artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
	local runs corpus findings
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
	corpus=$(find "$dir/corpus" -type f | wc -l)
	findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
		-o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
	if [ "$rc" -eq 0 ] && [ "$findings" -eq 0 ]; then
		printf 'fuzz %-13s ok      %s runs in %ss, corpus %s\n' \
			"$name" "${runs:-?}" "$seconds" "$corpus" >"$dir/result"
	else
		printf 'fuzz %-13s FAILED  exit %s, %s finding(s): see %s/log\n' \
			"$name" "$rc" "$findings" "$dir" >"$dir/result"
	fi
}

# 3. All targets, at most $jobs at a time.
names=()
while read -r name bin seeds max_len; do
	[ -n "$name" ] || continue
	names+=("$name")
	while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
		wait -n || true
	done
	fuzz_one "$name" "$bin" "$seeds" "$max_len" &
done <"$list"
wait

# 4. The verdicts, in the order of the list.
failed=0
for name in "${names[@]}"; do
	if [ -s "$run/$name/result" ]; then
		cat "$run/$name/result"
	else
		printf 'fuzz %-13s FAILED  no result\n' "$name"
	fi
	grep -q ' ok ' "$run/$name/result" 2>/dev/null || failed=1
done
if [ "$failed" -ne 0 ]; then
	echo "fuzz: findings; each failed target's input is in its folder under $run" >&2
	exit 1
fi
echo "fuzz: ${#names[@]} targets, ${seconds}s each, no findings"
