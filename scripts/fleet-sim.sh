#!/bin/bash
# SPDX-License-Identifier: MIT
# fleet-sim.sh - a simulated fleet of devices scraped by one Prometheus, and
# what it costs: series per device, bytes per scrape, Prometheus memory per
# series, scrape and rule durations, node_exporter CPU per scrape.
#
#   scripts/fleet-sim.sh [--devices N] [--seconds S] [--interval S]
#                        [--build DIR] [--no-docs]
#
# Each device is a node_exporter (textfile collector only) on its own
# loopback port, serving the files of three daemons: a routing daemon with
# pools of workers, a management daemon with a thread per connection (more
# names than a file's group limit) and a small system daemon. The files are
# real ones: `zksys top --prom` of three local processes with those threads,
# copied per device with its own pids and rewritten every 5 s with moving
# values, as the library does. One Prometheus (scrape interval S, default
# 15 s, docs/zksys-alerts.yml and docs/zksys-rules.yml loaded) scrapes them
# all for S seconds (default 180). Everything runs inside
# tests/sandbox/zk-sandbox, on 127.0.0.1, and is stopped by its process id.
#
# The figures go to standard output and, unless --no-docs, between the
# fleet-sim markers of docs/fleet.md. Run it by hand (about 4 minutes with
# the defaults; 60 node_exporters take some 1.5 GB); CI runs only a two-device
# smoke of it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd -P)
devices=60 seconds=180 interval=15 build="$root/build/default" docs=1
args=("$@")
while [ $# -gt 0 ]; do
	case "$1" in
	--devices) devices=$2; shift 2 ;;
	--seconds) seconds=$2; shift 2 ;;
	--interval) interval=$2; shift 2 ;;
	--build) build=$(cd "$2" && pwd -P); shift 2 ;;
	--no-docs) docs=0; shift ;;
	*) echo "usage: $0 [--devices N] [--seconds S] [--interval S] [--build DIR] [--no-docs]" >&2; exit 2 ;;
	esac
done
zksys="$build/tools/zksys/zksys"
[ -x "$zksys" ] || { echo "fleet-sim: no $zksys (build the default preset first)" >&2; exit 2; }

# Outside the sandbox: run inside it, then write the figures into the docs.
if [ "${ZK_SANDBOXED:-}" != 1 ]; then
	out="$build/fleet-sim.out"
	"$root/tests/sandbox/zk-sandbox" "$0" "${args[@]}" --no-docs | tee "$out"
	[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
	[ "$docs" = 1 ] || exit 0
	python3 "$root/scripts/docs_block.py" "$root/docs/fleet.md" fleet-sim <"$out"
	echo "(written to $root/docs/fleet.md)" >&2
	exit 0
fi

tmp=$(mktemp -d /tmp/fleet-sim-XXXXXX)
pids=()
stop_all() {
	local p
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

# 1. Three daemons of a device: "name:count" pairs; a count of -N makes N
#    threads with a name each (name-1 ... name-N). One thread in ten wakes
#    every 100 ms for a little work, so that the values move.
workload() {
	exec python3 -c '
import ctypes, sys, threading, time
libc = ctypes.CDLL(None)
def run(name, wakes):
	libc.prctl(15, name.encode()[:15])
	while True:
		if wakes:
			end = time.monotonic() + 0.005
			while time.monotonic() < end:
				pass
			time.sleep(0.1)
		else:
			time.sleep(3600)
n = 0
for pair in sys.argv[1:]:
	name, count = pair.rsplit(":", 1)
	count = int(count)
	names = [f"{name}-{i}" for i in range(1, -count + 1)] if count < 0 else [name] * count
	for t in names:
		threading.Thread(target=run, args=(t, n % 10 == 0), daemon=True).start()
		n += 1
print("ready", flush=True)
while True:
	time.sleep(3600)
' "$@"
}
declare -A profile=(
	[routed]="spf:1 rib-worker:8 bgp-io:4 keepalive:1 fib-sync:2"
	[mgmtd]="conn:-200 http-pool:8 db-writer:1"
	[sysd]="watchdog:1 log-writer:1 poll:4"
)
declare -A wpid
for d in "${!profile[@]}"; do
	# shellcheck disable=SC2086
	workload ${profile[$d]} >"$tmp/$d.ready" &
	wpid[$d]=$!
	pids+=($!)
done
for d in "${!profile[@]}"; do
	for _ in $(seq 100); do grep -q ready "$tmp/$d.ready" && break; sleep 0.1; done
done

# 2. One cycle of each, as the library writes it.
tops=()
for d in "${!profile[@]}"; do
	timeout 30 "$zksys" top --prom "${wpid[$d]}" >"$tmp/$d.prom" &
	tops+=($!)
done
for p in "${tops[@]}"; do wait "$p" || true; done
for d in "${!profile[@]}"; do
	[ -s "$tmp/$d.prom" ] || { echo "fleet-sim: zksys top --prom gave nothing for $d" >&2; exit 1; }
done

# 3. The devices' files, rewritten every 5 s; free loopback ports for them.
python3 - "$tmp" "$devices" "${!profile[@]}" >"$tmp/ports" <<'PY' &
import os, random, re, socket, sys, time
tmp, devices, daemons = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
socks = []
for _ in range(devices + 1):
	s = socket.socket()
	s.bind(("127.0.0.1", 0))
	socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks), flush=True)
for s in socks:
	s.close()
sys.stdout.close()

sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')
templates = {}
for d in daemons:
	kinds, lines = {}, []
	for line in open(f"{tmp}/{d}.prom"):
		line = line.rstrip("\n")
		if line.startswith("# TYPE "):
			_, _, name, kind = line.split(" ", 3)
			kinds[name] = kind
		m = sample.match(line)
		if m:
			name, labels, value = m.groups()
			kind = kinds.get(name, "gauge")
			moves = kind == "counter" or "_ratio_" in name or "_load_" in name
			lines.append((line, name, labels or "", float(value), kind if moves else None))
		else:
			lines.append((line, None, None, None, None))
	templates[d] = lines

rng = random.Random(1)
state = {}
while True:
	start = time.monotonic()
	for dev in range(devices):
		dir = f"{tmp}/dev{dev}"
		os.makedirs(dir, exist_ok=True)
		for n, d in enumerate(daemons):
			pid = 1000 + 10 * dev + n
			out = []
			for i, (line, name, labels, value, kind) in enumerate(templates[d]):
				if kind is None:
					out.append(line)
					continue
				key = (dev, d, i)
				v = state.get(key, value)
				if kind == "counter":
					v += rng.random() * (0.5 if name.endswith("seconds_total") else 1)
				else:
					v = max(0.0, v + rng.uniform(-0.01, 0.01))
					if "_ratio_" in name:
						v = min(v, 1.0)
				state[key] = v
				text = f"{v:.3f}" if kind != "counter" or "seconds" in name else str(int(v))
				out.append(f"{name}{labels} {text}")
			body = "\n".join(out) + "\n"
			body = re.sub(r'pid="\d+"', f'pid="{pid}"', body)
			body = body.replace('process="python3"', f'process="{d}"')
			path = f"{dir}/zksys_{d}_{pid}_4026531836.prom"
			with open(path + ".tmp", "w") as f:
				f.write(body)
			os.rename(path + ".tmp", path)
	time.sleep(max(0.0, 5 - (time.monotonic() - start)))
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/ports" ] && [ -d "$tmp/dev$((devices - 1))" ] && break; sleep 0.1; done
read -r -a ports <"$tmp/ports"

# 4. A node_exporter per device, one Prometheus for all.
targets=""
for ((i = 0; i < devices; i++)); do
	/usr/bin/prometheus-node-exporter --collector.disable-defaults --collector.textfile \
		--collector.textfile.directory="$tmp/dev$i" \
		--web.listen-address="127.0.0.1:${ports[$i]}" >"$tmp/ne$i.log" 2>&1 &
	pids+=($!)
	targets+="'127.0.0.1:${ports[$i]}',"
done
prom_port=${ports[$devices]}
cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: ${interval}s
  evaluation_interval: ${interval}s
rule_files:
  - $root/docs/zksys-alerts.yml
  - $root/docs/zksys-rules.yml
scrape_configs:
  - job_name: device
    static_configs:
      - targets: [${targets%,}]
EOF
/usr/bin/prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
	--web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)

# 5. Measure: Prometheus' own metrics at the start and after the run, and
#    the query API.
python3 - "$prom_port" "${ports[0]}" "$devices" "$seconds" "$interval" "$tmp" <<'PY'
import gzip, json, sys, time, urllib.parse, urllib.request
port, ne_port, devices, seconds, interval, tmp = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
base = f"http://127.0.0.1:{port}"

def get(url, gz=False):
	req = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"} if gz else {})
	with urllib.request.urlopen(req, timeout=10) as r:
		return r.read()

def own(name):
	for line in get(base + "/metrics").decode().splitlines():
		if line.startswith(name + " "):
			return float(line.split()[1])
	return float("nan")

def own_sum(name):
	return sum(float(line.rsplit(" ", 1)[1]) for line in get(base + "/metrics").decode().splitlines()
		   if line.startswith(name + "{") or line.startswith(name + " "))

def q(expr):
	body = json.loads(get(base + "/api/v1/query?query=" + urllib.parse.quote(expr)))
	res = body["data"]["result"]
	return float(res[0]["value"][1]) if res else float("nan")

end = time.monotonic() + 60
while time.monotonic() < end:
	try:
		if get(base + "/-/ready"):
			break
	except OSError:
		time.sleep(0.2)
heap0, rss0, series0 = own("go_memstats_heap_inuse_bytes"), own("process_resident_memory_bytes"), own("prometheus_tsdb_head_series")
time.sleep(seconds)
heap1, rss1, series1 = own("go_memstats_heap_inuse_bytes"), own("process_resident_memory_bytes"), own("prometheus_tsdb_head_series")
rules = own_sum("prometheus_rule_group_last_duration_seconds")
r = f"{min(seconds, 300)}s"
up = q('count(up{job="device"} == 1)')
zk = q('count({job="device",__name__=~"zksys_.+"})') / devices
samples = q('avg(scrape_samples_scraped{job="device"})')
dur_avg = q('avg(scrape_duration_seconds{job="device"})')
dur_max = q(f'max(max_over_time(scrape_duration_seconds{{job="device"}}[{r}]))')
ne_cpu = q(f'avg(rate(process_cpu_seconds_total{{job="device"}}[{r}]))') * interval
recorded = q('count({__name__=~"instance:zksys_.+"})') / devices
raw = get(f"http://127.0.0.1:{ne_port}/metrics")
packed = get(f"http://127.0.0.1:{ne_port}/metrics", gz=True)
series = series1 - series0
print(f"fleet-sim: {devices} devices ({up:.0f} up), scrape every {interval} s for {seconds} s, three monitored daemons a device")
print(f"series per device (zksys_*)          {zk:8.0f}")
print(f"samples per scrape (all of /metrics) {samples:8.0f}")
print(f"bytes per scrape                     {len(raw):8d} ({len(packed)} gzip, as Prometheus asks)")
print(f"scrape duration, mean / max          {dur_avg * 1000:8.1f} / {dur_max * 1000:.1f} ms")
print(f"node_exporter CPU per scrape         {ne_cpu * 1000:8.1f} ms")
print(f"Prometheus head series               {series1:8.0f}")
print(f"Prometheus heap per series           {(heap1 - heap0) / max(series, 1):8.0f} bytes (heap growth over the run / series added)")
print(f"Prometheus resident memory           {rss1 / 2**20:8.0f} MiB ({rss1 / max(series1, 1):.0f} bytes a series, fixed part included)")
print(f"rule evaluation, every group        {rules * 1000:8.1f} ms")
print(f"recorded series per device           {recorded:8.1f} (instance:zksys_*, what a fleet store gets)")
if up != devices or not zk > 0 or not recorded > 0:
	sys.exit("fleet-sim: a device was not scraped, or its series were not recorded")
PY
