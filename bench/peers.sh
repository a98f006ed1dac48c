#!/bin/bash
# SPDX-License-Identifier: MIT
# peers.sh [THREADS] [SAMPLES] - the CPU time of one sample of one process
# with THREADS threads (default 1000) taken by the tools a user would reach
# for instead of the monitor, next to one monitor cycle on the same process.
#
#   top -H -b -p PID and pidstat -t -p PID compute a rate from two readings,
#   as the monitor does from one cycle to the next: each is run with an
#   interval and charged the cost of one extra sample, the run with two
#   readings less the run with one (top -n 2 against -n 1; pidstat 1 1
#   against pidstat without an interval), SAMPLES times each (default 20, 5
#   for pidstat, whose interval is a whole second); sleeping costs no CPU.
#   ps -L -p PID: one listing, SAMPLES times. ps reads every process of the
#   machine and picks PID afterwards, as a process exporter reads every
#   process: their cost grows with the machine, not with the process.
#   psutil threads() + cpu_times(): in-process, the process time of Python;
#   the monitor: the median CPU time of scan_proc(1) (zksys_monitor_bench,
#   pointed at the same process) on two paths: kept (Cycle/THREADS, a kept
#   schedstat descriptor per thread) and the library's defaults
#   (CycleDefaults/THREADS, under the common soft descriptor limit of 1 024,
#   every schedstat reopened); each tool is set against both.
#
# Builds the benchmarks first (scripts/bench.sh's preset); installs sysstat,
# procps and python3-psutil when missing and we are root. The tools only
# read /proc; the monitor's benchmark runs in tests/sandbox/zk-sandbox like
# every other.
set -euo pipefail
cd "$(dirname "$0")/.."

threads=${1:-1000}
samples=${2:-20}

# Installed the way every script of the project installs (scripts/setup.sh);
# its chatter goes to stderr: stdout is the table. A tool still missing is
# skipped.
"$(dirname "$0")/../scripts/setup.sh" --for none sysstat procps python3-psutil >&2

# Debian's python3-psutil belongs to Debian's interpreter, which need not be
# the first python3 on the PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

cmake --preset bench >/dev/null
cmake --build --preset bench --target zksys_monitor_bench >/dev/null

# The subject, ended on every way out.
coproc helper { exec build/bench/bench/zksys_bench_threads "$threads"; }
helper_pid=$helper_PID
trap 'kill "$helper_pid" 2>/dev/null || true' EXIT
read -r ready made <&"${helper[0]}"
[ "$ready" = ready ] || { echo "peers: the helper did not start" >&2; exit 1; }
[ "$made" -lt "$threads" ] && echo "peers: only $made of $threads threads could be made" >&2

cycles=$(ZKSYS_BENCH_SUBJECT_PID=$helper_pid tests/sandbox/zk-sandbox \
	build/bench/bench/zksys_monitor_bench --benchmark_filter="^(Cycle|CycleDefaults)/$threads/" \
	--benchmark_format=json 2>/dev/null |
	"$py" -c '
import json, sys
b = {x["name"].split("/")[0]: x.get("cycle_cpu_us", 0) for x in json.load(sys.stdin)["benchmarks"]}
print(b.get("Cycle", 0), b.get("CycleDefaults", 0))')
read -r cycle_cpu_us defaults_cpu_us <<<"$cycles"

"$py" - "$helper_pid" "$samples" "$cycle_cpu_us" "$made" "$defaults_cpu_us" <<'PY'
import os, resource, shutil, subprocess, sys, time

pid, samples, cycle_us, made = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
defaults_us = float(sys.argv[5])

def children_cpu():
	r = resource.getrusage(resource.RUSAGE_CHILDREN)
	return r.ru_utime + r.ru_stime

def cost(cmd, times):
	before = children_cpu()
	for _ in range(times):
		subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
			       env=dict(os.environ, TERM="dumb"))
	return (children_cpu() - before) / times * 1e6

rows = []
# (name, the run with one more reading, the run it is compared with, times)
for name, more, less, times in (
		("top -H -b -p PID, one sample more",
		 ["top", "-H", "-b", "-d", "0.2", "-n", "2", "-p", pid],
		 ["top", "-H", "-b", "-n", "1", "-p", pid], samples),
		("ps -L -p PID (whole machine)", ["ps", "-L", "-p", pid], None, samples),
		("pidstat -t -p PID, one sample more",
		 ["pidstat", "-t", "-p", pid, "1", "1"],
		 ["pidstat", "-t", "-p", pid], max(1, samples // 4))):
	if not shutil.which(more[0]):
		rows.append((name, None))
		continue
	us = cost(more, times)
	if less:
		us -= cost(less, times)
	rows.append((name, max(us, 0.0)))

try:
	import psutil
	p = psutil.Process(int(pid))
	p.threads(); p.cpu_times()
	before = time.process_time()
	for _ in range(samples):
		p.threads()
		p.cpu_times()
	rows.append(("psutil threads()+cpu_times()", (time.process_time() - before) / samples * 1e6))
except ImportError:
	rows.append(("psutil threads()+cpu_times()", None))

print(f"one sample of a process with {made} threads, CPU time (user + system)")
def x(us, base):
	return us / base if base else 0
print(f"{'tool':<36} {'us':>10} {'x kept cycle':>13} {'x defaults cycle':>17}")
print(f"{'monitor cycle, kept':<36} {cycle_us:>10.0f} {1:>13.2f} {x(cycle_us, defaults_us):>17.2f}")
print(f"{'monitor cycle, defaults':<36} {defaults_us:>10.0f} {x(defaults_us, cycle_us):>13.2f} {1:>17.2f}")
cheapest = None
for name, us in rows:
	if us is None:
		print(f"{name:<36} {'not installed':>10}")
		continue
	print(f"{name:<36} {us:>10.0f} {x(us, cycle_us):>13.2f} {x(us, defaults_us):>17.2f}")
	cheapest = us if cheapest is None else min(cheapest, us)
if cheapest and cycle_us and defaults_us:
	print(f"cheapest peer / monitor cycle: {cheapest / cycle_us:.2f} kept, "
	      f"{cheapest / defaults_us:.2f} defaults (target >= 5)")
psutil_us = dict(rows).get("psutil threads()+cpu_times()")
if psutil_us and cycle_us:
	print(f"cheapest-psutil ratio: {psutil_us / cycle_us:.2f}")
if psutil_us and defaults_us:
	print(f"cheapest-psutil-defaults ratio: {psutil_us / defaults_us:.2f}")
PY
