#!/bin/bash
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
#
# The raw results are kept in build/bench/bench-results.json. Installs
# libbenchmark-dev when it is missing and we are root.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
cpus=
while [ $# -gt 0 ]; do
	case "$1" in
	--smoke) smoke=1; shift ;;
	--cpus) cpus=$2; shift 2 ;;
	--cpus=*) cpus=${1#--cpus=}; shift ;;
	*) break ;;
	esac
done

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed'; then
	if [ "$(id -u)" -eq 0 ]; then
		export DEBIAN_FRONTEND=noninteractive
		apt-get update -qq || true
		apt-get install -y -qq --no-install-recommends libbenchmark-dev
	else
		echo "bench: libbenchmark-dev is missing (install it as root)" >&2
		exit 1
	fi
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target zksys_monitor_bench

bin=build/bench/bench/zksys_monitor_bench
out=build/bench/bench-results.json
run=(tests/sandbox/zk-sandbox)
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")

if [ "$smoke" = 1 ]; then
	# Every benchmark, about one iteration each; the output is the proof.
	ZKSYS_BENCH_QUICK=1 "${run[@]}" "$bin" --benchmark_min_time=0.01 "$@"
	exit 0
fi

# The sandbox sees the tree read-only, so the results come out on stdout.
"${run[@]}" "$bin" --benchmark_format=json "$@" >"$out"

python3 - "$out" "${cpus:-all}" <<'PY'
import json, sys

doc = json.load(open(sys.argv[1]))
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

print(f"machine: {ctx.get('num_cpus')} processors visible, cpus {sys.argv[2]}, "
      f"{ctx.get('mhz_per_cpu')} MHz, load {ctx.get('load_avg')}")
print()
print(f"{'threads':>8} {'cycle us':>10} {'floor us':>10} {'cycle/floor':>11} "
      f"{'ns/thread':>10} {'cycle cpu us':>12} {'query ns':>9}")
for n in (10, 100, 1000, 10000):
	c = f"Cycle/{n}"
	if get(c, "cycle_us") is None:
		err = runs.get(c, {}).get("error_message", "not run")
		print(f"{n:>8} skipped: {err}")
		continue
	print(f"{n:>8} {fmt(get(c, 'cycle_us')):>10} {fmt(get(c, 'floor_us')):>10} "
	      f"{fmt(get(c, 'ratio'), '{:.3f}'):>11} {fmt(get(c, 'ns_per_thread'), '{:.0f}'):>10} "
	      f"{fmt(get(c, 'cycle_cpu_us')):>12} {fmt(get(f'ProcQuery/{n}', 'ns_per_query')):>9}")
print()
sysq = get("SysQuery", "real_time")
print(f"zksys_sys_cpu_rate: {fmt(sysq)} ns per query")
w = "QueryWait/10000"
print(f"query behind cycles at 10000 threads: p50 {fmt(get(w, 'p50_us'), '{:.0f}')} us, "
      f"p90 {fmt(get(w, 'p90_us'), '{:.0f}')} us, p99 {fmt(get(w, 'p99_us'), '{:.0f}')} us, "
      f"max {fmt(get(w, 'max_us'), '{:.0f}')} us, share that waited {fmt(get(w, 'share_waited'), '{:.2f}')}; "
      f"the cycles meanwhile: p50 {fmt(get(w, 'cycle_p50_us'), '{:.0f}')} us, max {fmt(get(w, 'cycle_max_us'), '{:.0f}')} us")
for n in (10, 10000):
	h = f"Heap/{n}"
	print(f"heap at {n} threads: {fmt(get(h, 'bytes_per_record'), '{:.0f}')} bytes per thread record "
	      f"(ps_t {fmt(get(h, 'ps_t_bytes'), '{:.0f}')}, ring {fmt(get(h, 'ring_bytes'), '{:.0f}')}), "
	      f"monitor {fmt(get(h, 'monitor_bytes'), '{:.0f}')} bytes, index {fmt(get(h, 'index_bytes'), '{:.0f}')} bytes")
d = "DaemonExchange"
print(f"daemon exchange: client {fmt(get(d, 'client_us'))} us, bare {fmt(get(d, 'bare_us'))} us, "
      f"bare with epoll {fmt(get(d, 'bare_epoll_us'))} us, "
      f"bare with every step of the client {fmt(get(d, 'bare_all_us'))} us")
for u in (0, 1):
	for n in (1000, 10000):
		e = f"Export/{n}/unique:{u}"
		if get(e, "export_us") is None:
			err = runs.get(e, {}).get("error_message", "not run")
			print(f"metrics file at {n} threads ({'a name each' if u else 'one name'}): skipped: {err}")
			continue
		print(f"metrics file at {n} threads ({'a name each' if u else 'one name'}): "
		      f"{fmt(get(e, 'export_us'))} us ({fmt(get(e, 'export_cpu_us'))} us cpu) after a cycle of "
		      f"{fmt(get(e, 'cycle_us'))} us, ratio {fmt(get(e, 'ratio'), '{:.3f}')}, "
		      f"{fmt(get(e, 'file_bytes'), '{:.0f}')} bytes")
print()

def target(label, value, limit, cmp="<="):
	if value is None:
		print(f"  {label}: not measured")
		return
	ok = value <= limit if cmp == "<=" else value >= limit
	print(f"  {label}: {value:.3f} ({cmp} {limit}) {'met' if ok else 'NOT met'}")

print("targets:")
ratios = [get(f"Cycle/{n}", "ratio") for n in (10, 100, 1000, 10000)]
ratios = [r for r in ratios if r is not None]
target("cycle/floor, worst size", max(ratios) if ratios else None, 1.25)
target("ns per thread, 10000 / 100",
       ratio(get("Cycle/10000", "ns_per_thread"), get("Cycle/100", "ns_per_thread")), 1.3)
target("query, 10000 / 10",
       ratio(get("ProcQuery/10000", "ns_per_query"), get("ProcQuery/10", "ns_per_query")), 2.0)
target("daemon exchange / bare", get(d, "ratio"), 1.3)
target("daemon exchange / bare with epoll", get(d, "ratio_vs_epoll"), 1.3)
target("daemon exchange / bare with every step of the client", get(d, "ratio_vs_all"), 1.3)
for u in (0, 1):
	target(f"metrics file / cycle at 10000 threads ({'a name each' if u else 'one name'})",
	       get(f"Export/10000/unique:{u}", "ratio"), 0.10)
print("  peer tools at 1000 threads: bench/peers.sh")
PY
