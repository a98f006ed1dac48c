#!/bin/bash
# SPDX-License-Identifier: MIT
# test_sh_test.sh SOURCE_DIR - scripts/test.sh's closing line when a stage
# fails: with the reason when the log shows the machine ran short, without
# one when the code is at fault. test.sh runs in a scratch copy of scripts/
# whose set-up does nothing and whose cmake is a stand-in that prints the
# given log and fails, so nothing is built or installed.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/scripts/test.sh" "$src/scripts/short-of.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup.sh"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
# The configure step passes; the build prints the case's log and fails.
case "$1" in --build) cat "$STUB_LOG"; exit 1 ;; esac
exit 0
STUB
chmod +x "$work/tree/scripts/setup.sh" "$work/bin/cmake"

# log text | what the closing line must hold after "FAILED after Ns"
cases=(
	"[12/145] Building CXX object x.o
ninja: fatal: posix_spawn: Resource temporarily unavailable|, for lack of resources: ninja: fatal: posix_spawn: Resource temporarily unavailable"
	"c++: fatal error: Killed signal terminated program cc1plus
compilation terminated.|, for lack of resources: c++: fatal error: Killed signal terminated program cc1plus"
	"terminate called after throwing an instance of 'std::system_error'
  what():  Resource temporarily unavailable|, for lack of resources: what():  Resource temporarily unavailable"
	"/usr/bin/ld: final link failed: No space left on device|, for lack of resources: /usr/bin/ld: final link failed: No space left on device"
	"export_test.cpp:770: Failure
Expected equality of these values:
  zktest::wait_for_task_room(10000)
    Which is: \"no room for the test's tasks after 120 s: pid_max 32768 (300 of them reserved): needs 10000 tasks and 2000 spare, 25000 in use on the machine\"|, for lack of resources: Which is: \"no room for the test's tasks after 120 s: pid_max 32768 (300 of them reserved): needs 10000 tasks and 2000 spare, 25000 in use on the machine\""
	"x.cpp:3:1: error: expected ';' before '}' token|"
)
for c in "${cases[@]}"; do
	log=${c%%|*}
	want=${c#*|}
	printf '%s\n' "$log" >"$work/log"
	rc=0
	out=$(cd "$work/tree" && PATH="$work/bin:$PATH" STUB_LOG="$work/log" ZKSYS_STAGES=asan \
		bash scripts/test.sh 2>&1) || rc=$?
	last=$(printf '%s\n' "$out" | tail -n 1)
	tail=$(printf '%s\n' "$last" | sed -nE 's/^test\.sh: stage asan FAILED after [0-9]+s//p')
	if [ "$rc" -eq 0 ] || [ "$tail" != "$want" ] ||
		! grep -qE '^test\.sh: stage asan FAILED after [0-9]+s' <<<"$last"; then
		echo "FAIL: log '${log##*$'\n'}': exit $rc, closing line: $last" >&2
		fail=1
	fi
	# The stage's log and its time are kept for the figures.
	if ! grep -qxF "$(printf '%s' "$log" | tail -n 1)" "$work/tree/build/test-logs/asan.log" ||
		! grep -qE $'^asan\t[0-9]+\tfailed$' "$work/tree/build/test-logs/times.tsv"; then
		echo "FAIL: no log or time of the failed stage" >&2
		fail=1
	fi
done

# A passing stage: its time is in the file, and the run's.
rm -rf "$work/tree/build"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cp "$work/bin/cmake" "$work/bin/ctest"
out=$(cd "$work/tree" && PATH="$work/bin:$PATH" ZKSYS_STAGES=tsan bash scripts/test.sh 2>&1 | tail -n 1) || true
t=$work/tree/build/test-logs/times.tsv
if ! grep -qE '^test\.sh: every stage passed in [0-9]+s: tsan [0-9]+s$' <<<"$out" ||
	! grep -qE $'^tsan\t[0-9]+\tpassed$' "$t" || ! grep -qE $'^all\t[0-9]+\tpassed$' "$t" ||
	! grep -qE $'^# processors\t[0-9]+$' "$t"; then
	echo "FAIL: passing run: $out" >&2
	cat "$t" >&2
	fail=1
fi
exit "$fail"
