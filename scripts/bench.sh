#!/bin/bash
# SPDX-License-Identifier: MIT
# bench.sh [--smoke] [--cpus LIST] [benchmark option...]
#
# Builds the benchmarks (preset "bench": Release) and runs them inside
# tests/sandbox/zk-sandbox, which the daemon exchange needs (sysmond binds
# its sockets in the sandbox's private /tmp), then prints the figures and
# the ratios the monitor is held to. Nothing is asserted: a benchmark is
# not a test.
#
#   --smoke      each benchmark once, briefly (CI: shows that they work)
#   --cpus LIST  run on these processors only (taskset), e.g. 0,1
#   --no-peers   leave out bench/peers.sh (top, ps, pidstat, psutil)
#   --report     print and write the figures of the latest run again, from
#                build/bench (nothing is run)
#   --huge       also the heap at 30 000 threads, which takes most of a
#                default pid_max (32 768) for a moment: on a shared machine
#                only now and then
#
# Every run that is not a smoke run replaces its own block of
# docs/performance.md (one for all processors, one per --cpus list) with
# what it printed, date and machine included.
#
# The raw results are kept in build/bench/bench-results.json. Installs
# libbenchmark-dev when it is missing and we are root.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
report=0
cpus=
peers=1
while [ $# -gt 0 ]; do
	case "$1" in
	--smoke) smoke=1; shift ;;
	--no-peers) peers=0; shift ;;
	--report) report=1; shift ;;
	--huge) export ZKSYS_BENCH_HUGE=1; shift ;;
	--cpus) cpus=$2; shift 2 ;;
	--cpus=*) cpus=${1#--cpus=}; shift ;;
	*) break ;;
	esac
done

out=build/bench/bench-results.json

# Installed the way every script of the project installs (scripts/setup.sh:
# a pending trigger counts as installed, nothing installed is upgraded).
# With --report nothing is built or run.
if [ "$report" = 0 ]; then
"$(dirname "$0")/setup.sh" --for none libbenchmark-dev
if ! "$(dirname "$0")/setup.sh" --dry-run --for none libbenchmark-dev | grep '^present ' >/dev/null; then
	echo "bench: libbenchmark-dev is missing (install it as root)" >&2
	exit 1
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target zksys_monitor_bench

bin=build/bench/bench/zksys_monitor_bench
run=(tests/sandbox/zk-sandbox)
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")

if [ "$smoke" = 1 ]; then
	# Every benchmark, about one iteration each; the output is the proof.
	ZKSYS_BENCH_QUICK=1 "${run[@]}" "$bin" --benchmark_min_time=0.01 "$@"
	exit 0
fi

# The sandbox sees the tree read-only, so the results come out on stdout.
"${run[@]}" "$bin" --benchmark_format=json "$@" >"$out"
fi

# The peers on the same processors, in the same run, unless --no-peers.
peers_out=build/bench/peers-${cpus:-all}.txt
if [ "$report" = 1 ]; then
	:
elif [ "$peers" = 1 ]; then
	${cpus:+taskset -c "$cpus"} bench/peers.sh 1000 >"$peers_out" || echo "peers: failed" >"$peers_out"
else
	: >"$peers_out"
fi

python3 - "$out" "${cpus:-all}" "$peers_out" docs/performance.md <<'PY'
import datetime, json, os, platform, re, sys

doc = json.load(open(sys.argv[1]))
cpus = sys.argv[2]
peers_text = open(sys.argv[3]).read()
docs = sys.argv[4]
ctx = doc["context"]
runs = {}
for b in doc["benchmarks"]:
	name = b["name"].split("/min_time")[0].split("/iterations")[0].split("/manual_time")[0]
	runs[name] = b

def get(name, key):
	b = runs.get(name)
	if not b or b.get("error_occurred"):
		return None
	return b.get(key)

def fmt(v, spec="{:.1f}"):
	return "-" if v is None else spec.format(v)

def ratio(a, b):
	return None if a is None or b in (None, 0) else a / b

def model():
	try:
		for line in open("/proc/cpuinfo"):
			if line.startswith("model name"):
				return line.split(":", 1)[1].strip()
	except OSError:
		pass
	return platform.machine()

out = []
def say(line=""):
	out.append(line)

say(f"run: {datetime.datetime.utcnow().strftime('%Y-%m-%d %H:%M UTC')}, {platform.node()}, "
    f"{model()}, Linux {platform.release()}")
say(f"machine: {ctx.get('num_cpus')} processors visible, cpus {cpus}, "
    f"{ctx.get('mhz_per_cpu')} MHz, load average {' '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}")
say()
# Each read path next to its limit: the reads a cycle must make on that
# path, by the simplest loop, measured in the same run (bench/monitor_bench.cpp).
PATHS = (("own process", "CycleSelf/{n}/2", 1.05),
	 ("kept", "Cycle/{n}/0", 1.1),
	 ("defaults", "CycleDefaults/{n}/4", 1.1),
	 ("no budget", "CycleNoBudget/{n}/3", 1.15))
# A cycle makes every read of its limit: a ratio below 1 is the
# measurement's fault, and is said so.
def cl_ratio(c):
	return get(c, "cycle_limit")
def flag(v):
	return "  MEASUREMENT ERROR (below 1)" if v is not None and v < 1 else ""
say("cycle / limit: the median of the ratios of at least 21 pairs of a cycle and its limit, in strict alternation")
say(f"{'path':<12} {'threads':>8} {'kept fds':>8} {'cycle us':>10} {'limit us':>10} "
    f"{'cycle/limit':>11} {'pairs':>6} {'<1':>4} {'stat reads us':>13} {'ns/thread':>10} {'cycle cpu us':>12}")
def path_row(label, c):
	if get(c, "cycle_us") is None:
		err = runs.get(c, {}).get("error_message", "not run")
		say(f"{label:<12} {c.split('/')[1]:>8} skipped: {err}")
		return
	say(f"{label:<12} {fmt(get(c, 'threads'), '{:.0f}'):>8} {fmt(get(c, 'kept_fds'), '{:.0f}'):>8} "
	    f"{fmt(get(c, 'cycle_us')):>10} {fmt(get(c, 'limit_us')):>10} "
	    f"{fmt(cl_ratio(c), '{:.3f}'):>11} {fmt(get(c, 'pairs'), '{:.0f}'):>6} "
	    f"{fmt(get(c, 'pairs_below_1'), '{:.0f}'):>4} "
	    f"{fmt(get(c, 'floor_us')):>13} {fmt(get(c, 'ns_per_thread'), '{:.0f}'):>10} "
	    f"{fmt(get(c, 'cycle_cpu_us')):>12}{flag(cl_ratio(c))}")
for n in (1000, 10000):
	for label, c, _ in PATHS:
		path_row(label, c.format(n=n))
path_row("stat", "CycleStat/1000/1")
say("  the cycle without the name reads of 1/180 of the threads (their comm files; their stat where the cycle "
    "cannot count the tasks made and alive), over the same limit, and what the refresh costs a cycle:")
for n in (1000, 10000):
	for label, c, _ in PATHS:
		c = c.format(n=n)
		nr, cl = get(c, "no_refresh_limit"), cl_ratio(c)
		if nr is None:
			continue
		# From the two ratios over the same limit, not from two medians
		# of separate runs, which the shared machine moves apart.
		share = None if cl is None or nr in (None, 0) else cl / nr
		cost = None if share is None or get(c, "cycle_us") is None else get(c, "cycle_us") * (1 - 1 / share)
		say(f"    {label:<12} {n:>6} threads: {nr:.3f}{flag(nr)}, the refresh "
		    f"{fmt(cost)} us a cycle ({fmt(share, '{:.3f}')} times the cycle without it)")
say("  reuse detection a cycle: ns_last_pid read once (and /proc/loadavg, the task count, while a thread has no kept descriptor), and the stat read of each record whose id "
    "the kernel handed out since the cycle before (on this shared machine other work hands out ids):")
for n in (1000, 10000):
	for label, c, _ in PATHS:
		c = c.format(n=n)
		if get(c, "detect_read_us") is None:
			continue
		per_read = get(c, "floor_ns_per_thread")
		recs = get(c, "reissued_records")
		cost = None if per_read is None or recs is None else get(c, "detect_read_us") + recs * per_read / 1000
		say(f"    {label:<12} {n:>6} threads: ns_last_pid/loadavg {fmt(get(c, 'detect_read_us'), '{:.2f}')} us, "
		    f"records read again median {fmt(recs, '{:.0f}')} (p90 {fmt(get(c, 'reissued_p90'), '{:.0f}')}), "
		    f"about {fmt(cost)} us a cycle, {fmt(None if cost is None or not get(c, 'cycle_us') else 100 * cost / get(c, 'cycle_us'), '{:.2f}')} % of it")
say("  the reads a cycle makes beyond its limit and cannot leave out (/proc/uptime, ns_last_pid and /proc/loadavg, the task directory "
    "and the comm files, the cheapest name read, of the 1/180 of the threads whose names are read again), each timed alone, "
    "as a share of the limit: no cycle can read below 1 plus that share:")
for n in (1000, 10000):
	for label, c, _ in PATHS:
		c = c.format(n=n)
		if get(c, "must_read_us") is None:
			continue
		share = get(c, "must_share")
		say(f"    {label:<12} {n:>6} threads: uptime {fmt(get(c, 'uptime_read_us'), '{:.2f}')} us, "
		    f"ns_last_pid/loadavg {fmt(get(c, 'detect_read_us'), '{:.2f}')} us, task directory {fmt(get(c, 'task_dir_us'), '{:.2f}')} us, "
		    f"{fmt(get(c, 'names_a_cycle'), '{:.1f}')} names of {fmt(get(c, 'name_read_us'), '{:.2f}')} us: "
		    f"{fmt(get(c, 'must_read_us'))} us a cycle, {fmt(share, '{:.3f}')} of the limit (the ratio's floor "
		    f"{fmt(None if share is None else 1 + share, '{:.3f}')}, against {fmt(cl_ratio(c), '{:.3f}')})")
say(f"  (own process: this process through thread CPU clocks; kept: another process with "
    f"a kept schedstat descriptor per thread, under the benchmark's own soft descriptor limit "
    f"{fmt(get('Cycle/1000/0', 'soft_limit'), '{:.0f}')}; no budget: another process, each "
    f"schedstat reopened every cycle; defaults: the library's default budget under a soft "
    f"limit of {fmt(get('CycleDefaults/1000/4', 'soft_limit'), '{:.0f}')}, which leaves no room for kept descriptors; stat: every stat "
    f"file, as before, whose limit is the stat reads. A row with fewer kept descriptors "
    f"than threads mixes the kept and reopened paths, and so does its limit.)")
say()
say(f"{'threads':>8} {'cycle us':>10} {'stat reads us':>13} {'stat/cycle':>10} {'ns/thread':>10} "
    f"{'q 5s ns':>8} {'q 15m ns':>8}   (another process, kept descriptors)")
for n in (10, 100, 1000, 10000):
	c = f"Cycle/{n}/0"
	if get(c, "cycle_us") is None:
		err = runs.get(c, {}).get("error_message", "not run")
		say(f"{n:>8} skipped: {err}")
		continue
	q = f"ProcQuery/{n}"
	say(f"{n:>8} {fmt(get(c, 'cycle_us')):>10} {fmt(get(c, 'floor_us')):>13} "
	    f"{fmt(ratio(get(c, 'floor_us'), get(c, 'cycle_us')), '{:.2f}'):>10} "
	    f"{fmt(get(c, 'ns_per_thread'), '{:.0f}'):>10} "
	    f"{fmt(get(q, 'ns_sec5')):>8} {fmt(get(q, 'ns_min15')):>8}")
for n in (1000, 10000):
	c = f"Cycle/{n}/0"
	if get(c, "canary_ns") is not None:
		say(f"  identity check of the kept descriptors at {n} threads: {fmt(get(c, 'canary_ns'), '{:.0f}')} ns "
		    f"a cycle, {fmt(100 * get(c, 'canary_share'), '{:.3f}')} % of the cycle")
say()
sysq = get("SysQuery", "real_time")
say(f"zksys_sys_cpu_rate: {fmt(sysq)} ns per query")
w = "QueryWait/10000"
say(f"queries while cycles run {fmt(get(w, 'cycle_p50_us'), '{:.0f}')} us every "
    f"{fmt(get(w, 'gap_s'), '{:.1f}')} s at 10000 threads ({fmt(get(w, 'cycles'), '{:.0f}')} cycles):")
for cls in ("met", "clear"):
	say(f"  {cls:>5} a cycle: {fmt(get(w, cls + '_queries'), '{:.0f}')} queries, "
	    f"p50 {fmt(get(w, cls + '_p50_us'), '{:.2f}')} us, p99 {fmt(get(w, cls + '_p99_us'), '{:.2f}')} us, "
	    f"max {fmt(get(w, cls + '_max_us'), '{:.2f}')} us")
for n in (10, 1000, 10000, 30000):
	h = f"Heap/{n}"
	if get(h, "bytes_per_record") is None:
		continue
	say(f"heap at {n} threads: thread record {fmt(get(h, 'record_bytes'), '{:.0f}')} bytes "
	    f"(ps_t {fmt(get(h, 'ps_t_bytes'), '{:.0f}')}, ring {fmt(get(h, 'ring_bytes'), '{:.0f}')}, allocator header), "
	    f"{fmt(get(h, 'bytes_per_record'), '{:.0f}')} bytes per thread with its share of the id index and the snapshots, "
	    f"monitor {fmt(get(h, 'monitor_bytes'), '{:.0f}')} bytes, index {fmt(get(h, 'index_bytes'), '{:.0f}')} bytes")
for n in (1000, 10000):
	k = f"KernelMemory/{n}"
	if get(k, "kernel_per_kept_bytes") is None:
		err = runs.get(k, {}).get("error_message", "not run")
		say(f"kernel memory at {n} threads: skipped: {err}")
		continue
	src = {1: "the kmem charge of this process's memory cgroup", 2: "the kernel line of this process's memory cgroup",
	       3: "the machine's Slab (other work moves it)"}.get(int(get(k, "source") or 0), "?")
	say(f"kernel memory at {n} threads ({src}): {fmt(get(k, 'kernel_per_kept_bytes'), '{:.0f}')} bytes per kept descriptor")
	for b, what in (("full", "every thread the limit allows"), ("default", "the default budget"), ("none", "budget 0")):
		say(f"  {what:<30} {fmt(get(k, 'kept_' + b), '{:.0f}'):>6} kept, kernel {fmt(get(k, 'kernel_' + b + '_bytes'), '{:.0f}'):>9} B, "
		    f"heap {fmt(get(k, 'heap_' + b + '_bytes'), '{:.0f}'):>9} B, "
		    f"{fmt(get(k, 'per_thread_' + b + '_bytes'), '{:.0f}'):>5} B per monitored thread")
# The trade of a kept descriptor: the CPU it saves per thread and cycle
# (kept against no budget, same run) against the kernel memory it pins.
for n in (1000, 10000):
	kept, reopen = get(f"Cycle/{n}/0", "ns_per_thread"), get(f"CycleNoBudget/{n}/3", "ns_per_thread")
	per = get(f"KernelMemory/{n}", "kernel_per_kept_bytes")
	if kept is not None and reopen is not None and per:
		saved = (reopen - kept) / 1000
		threads = get(f"Cycle/{n}/0", "threads") or n
		say(f"  trade at {n} threads: a kept descriptor saves {saved:.2f} us per thread per cycle for "
		    f"{per / 1024:.1f} KiB of kernel memory; for all {threads:.0f} threads "
		    f"{saved * threads / 1000:.1f} ms every 5 s ({saved * threads / 5e4:.3f} % of one processor) "
		    f"for {per * threads / 1048576:.1f} MiB")
for r in (1, 4):
	q = f"QueryReaders/{r}"
	say(f"query with {r} reader{'s' if r > 1 else ''} at once, 1000 threads: p50 {fmt(get(q, 'p50_ns'))} ns, "
	    f"p99 {fmt(get(q, 'p99_ns'))} ns")
d = "DaemonExchange"
say(f"daemon exchange: client {fmt(get(d, 'client_us'))} us, bare {fmt(get(d, 'bare_us'))} us, "
    f"bare with epoll {fmt(get(d, 'bare_epoll_us'))} us, "
    f"bare with every step of the client {fmt(get(d, 'bare_all_us'))} us")
for u in (0, 1):
	for n in (1000, 10000):
		e = f"Export/{n}/unique:{u}"
		if get(e, "export_us") is None:
			err = runs.get(e, {}).get("error_message", "not run")
			say(f"metrics file at {n} threads ({'a name each' if u else 'one name'}): skipped: {err}")
			continue
		say(f"metrics file at {n} threads ({'a name each' if u else 'one name'}): "
		    f"{fmt(get(e, 'export_us'))} us ({fmt(get(e, 'export_cpu_us'))} us cpu) after a cycle of "
		    f"{fmt(get(e, 'cycle_us'))} us, ratio {fmt(get(e, 'ratio'), '{:.3f}')}, "
		    f"{fmt(get(e, 'file_bytes'), '{:.0f}')} bytes")
		if get(e, "scrape_cpu_us") is not None:
			say(f"node_exporter scraping that file: {fmt(get(e, 'scrape_cpu_us'))} us cpu per scrape, "
			    f"ratio to the cycle's cpu {fmt(get(e, 'scrape_ratio'), '{:.3f}')}")
if peers_text.strip():
	say()
	for line in peers_text.rstrip().splitlines():
		say(line)
say()

def target(label, value, limit, cmp="<="):
	if value is None:
		say(f"  {label}: not measured")
		return
	ok = value <= limit if cmp == "<=" else value >= limit
	err = " (MEASUREMENT ERROR: below 1)" if label.startswith("cycle / limit") and value < 1 else ""
	say(f"  {label}: {value:.3f} ({cmp} {limit}) {'met' if ok else 'not met'}{err}")

def peer(name):
	m = re.search(r"^cheapest-" + name + r" ratio: ([0-9.]+)", peers_text, re.M)
	return float(m.group(1)) if m else None

say("targets:")
target("query meeting a cycle at 10000 threads, p99 us", get(w, "met_p99_us"), 10)
target("query meeting a cycle at 10000 threads, max us", get(w, "met_max_us"), 100)
for n in (10, 10000):
	target(f"slowest window / 5 s window, {n} threads", get(f"ProcQuery/{n}", "window_ratio"), 1.5)
for n in (1000, 10000):
	for label, c, goal in PATHS:
		c = c.format(n=n)
		target(f"cycle / limit, {label}, {n} threads", cl_ratio(c), goal)
target("own-process cycle with the name refresh / without, 1000 threads",
       ratio(get("CycleSelf/1000/2", "cycle_limit"), get("CycleSelf/1000/2", "no_refresh_limit")), 1.10)
target("cycle with every stat read / its stat reads, 1000 threads", ratio(get("CycleStat/1000/1", "cycle_us"), get("CycleStat/1000/1", "floor_us")), 1.25)
target("psutil CPU / kept cycle CPU, 1000 threads", peer("psutil"), 5, ">=")
target("psutil CPU / defaults cycle CPU, 1000 threads", peer("psutil-defaults"), 5, ">=")
for n in (1000, 10000, 30000):
	target(f"heap per thread record at {n} threads, 15-minute rings, its share of the index and snapshots, bytes",
	       get(f"Heap/{n}", "bytes_per_record"), 700)
target("monitor heap at 10000 threads, MB", None if get("Heap/10000", "monitor_bytes") is None else get("Heap/10000", "monitor_bytes") / 1e6, 8)
target("ns per thread, 10000 / 100",
       ratio(get("Cycle/10000/0", "ns_per_thread"), get("Cycle/100/0", "ns_per_thread")), 1.3)
target("query, 10000 / 10",
       ratio(get("ProcQuery/10000", "ns_per_query"), get("ProcQuery/10", "ns_per_query")), 2.0)
for n in (1000, 10000):
	k = get(f"KernelMemory/{n}", "kernel_default_bytes")
	target(f"kernel memory the default budget pins, {n} threads, MiB", None if k is None else k / 1048576, 1.0)
target("query p50 with 4 readers at once, ns", get("QueryReaders/4", "p50_ns"), 60)
target("daemon exchange / bare", get(d, "ratio"), 1.3)
target("daemon exchange / bare with epoll", get(d, "ratio_vs_epoll"), 1.3)
target("daemon exchange / bare with every step of the client", get(d, "ratio_vs_all"), 1.3)
for u in (0, 1):
	target(f"metrics file / cycle at 10000 threads ({'a name each' if u else 'one name'})",
	       get(f"Export/10000/unique:{u}", "ratio"), 0.10)

text = "\n".join(out)
print(text)

# docs/performance.md keeps the latest output of each processor set between
# its markers; nothing in between is typed by hand.
tag = "all" if cpus == "all" else "cpus-" + cpus
sys.path.insert(0, "scripts")
from docs_block import write_block
try:
	write_block(docs, "bench:" + tag, text)
	print(f"\n(written to {docs})")
except OSError as e:
	print(f"\n({docs} not written: {e})")
PY
