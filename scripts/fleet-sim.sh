#!/bin/bash
# SPDX-License-Identifier: MIT
# fleet-sim.sh - a simulated fleet of devices, run as a fleet that outgrew
# one Prometheus is run, and what it costs: series per device, samples per
# second ingested, Prometheus memory per series at a steady head, and the
# servers that 10 000 devices of five daemons would need.
#
#   scripts/fleet-sim.sh [--devices N] [--seconds S] [--interval S]
#                        [--restart S] [--build DIR] [--no-docs]
#
# Each device is a node_exporter (textfile collector only) on its own
# loopback port, serving the files of five daemons, each written by the
# real export: a `zksys export --textfile DEVDIR` per daemon and device.
# The daemons are processes with named threads: a routing daemon with pools
# of workers (its 5 busiest threads also by `tid`), a management daemon with
# a thread per connection (200 names, more than a file's group limit), a
# system daemon, an SNMP agent, and a small daemon of each device's own that
# crashes every S seconds (--restart, default 60) and is started again with
# a new pid. Device 0 also exports a daemon of 600 thread names with
# `--groups 600`, which takes it over the job's sample_limit of 5 000.
#
# Three Prometheus shards (docs/zksys-alerts.yml and docs/zksys-rules.yml
# loaded, extra-scrape-metrics on) each keep the devices of their
# hashmod(instance) share and remote-write the recorded series, without
# pid, into one VictoriaMetrics; a fourth Prometheus with the same rules and
# no device is the baseline for memory. After S seconds (default 720, so
# that every series holds a full chunk of 120 samples at a 5 s scrape) the
# script checks that VictoriaMetrics answers fleet-wide queries with the sum
# of the shards' answers. Everything runs inside tests/sandbox/zk-sandbox,
# on 127.0.0.1, and is stopped by its process id.
#
# The figures go to standard output and, unless --no-docs, between the
# fleet-sim markers of docs/fleet.md. Run it by hand (about 13 minutes with
# the defaults); CI runs only a two-device smoke of it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd -P)
devices=20 seconds=720 interval=5 restart=60 build="$root/build/default" docs=1
args=("$@")
while [ $# -gt 0 ]; do
	case "$1" in
	--devices) devices=$2; shift 2 ;;
	--seconds) seconds=$2; shift 2 ;;
	--interval) interval=$2; shift 2 ;;
	--restart) restart=$2; shift 2 ;;
	--build) build=$(cd "$2" && pwd -P); shift 2 ;;
	--no-docs) docs=0; shift ;;
	*) echo "usage: $0 [--devices N] [--seconds S] [--interval S] [--restart S] [--build DIR] [--no-docs]" >&2; exit 2 ;;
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

exec python3 - "$root" "$zksys" "$devices" "$seconds" "$interval" "$restart" <<'PY'
import atexit, json, os, signal, socket, subprocess, sys, tempfile, time, urllib.parse, urllib.request

root, zksys = sys.argv[1], sys.argv[2]
devices, seconds, interval, restart = (int(a) for a in sys.argv[3:7])
SHARDS, LIMIT, BIG = 3, 5000, 0
tmp = tempfile.mkdtemp(prefix="fleet-sim-")
procs = []  # every process started here, stopped by its id at the end


def start(argv, log, **kw):
	p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(f"{tmp}/{log}", "w"),
			     stderr=subprocess.STDOUT, **kw)
	procs.append(p)
	return p


# A SIGTERM (or ^C) ends the run through the same clean-up.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


@atexit.register
def stop_all():
	"""SIGTERM to every process at once, SIGKILL to any still there 10 s on."""
	for p in procs:
		if p.poll() is None:
			p.terminate()
	end = time.monotonic() + 10
	for p in procs:
		try:
			p.wait(max(0.1, end - time.monotonic()))
		except subprocess.TimeoutExpired:
			p.kill()
			p.wait()


def free_port():
	with socket.socket() as s:
		s.bind(("127.0.0.1", 0))
		return s.getsockname()[1]


def get(port, path):
	with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
		return r.read().decode()


def ready(port, path, limit=60):
	end = time.monotonic() + limit
	while time.monotonic() < end:
		try:
			get(port, path)
			return
		except OSError:
			time.sleep(0.2)
	sys.exit(f"fleet-sim: nothing answers on port {port}")


def query(port, expr, at=None):
	q = "query=" + urllib.parse.quote(expr) + (f"&time={at:.3f}" if at else "")
	res = json.loads(get(port, "/api/v1/query?" + q))["data"]["result"]
	return res


def scalar(port, expr, at=None):
	res = query(port, expr, at)
	return float(res[0]["value"][1]) if res else 0.0


def own(port, name):
	"""The sum of a server's own metric family @name, read from /metrics."""
	total = 0.0
	for line in get(port, "/metrics").splitlines():
		if line.startswith(name + " ") or line.startswith(name + "{"):
			total += float(line.rsplit(" ", 1)[1])
	return total


# 1. The daemons: "name:count" pairs; a count of -N makes N threads with a
#    name each. One thread in ten wakes every 100 ms for a little work, so
#    that the values move. The main thread takes the daemon's name, which
#    is the process name the files and labels carry.
WORKLOAD = r'''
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
libc.prctl(15, sys.argv[1].encode())
n = 0
for pair in sys.argv[2:]:
	name, count = pair.rsplit(":", 1)
	count = int(count)
	names = [f"{name}-{i}" for i in range(1, -count + 1)] if count < 0 else [name] * count
	for t in names:
		threading.Thread(target=run, args=(t, n % 10 == 0), daemon=True).start()
		n += 1
print("ready", flush=True)
while True:
	time.sleep(3600)
'''
SHARED = {
	"routed": (["spf:1", "rib-worker:8", "bgp-io:4", "keepalive:1", "fib-sync:2"], ["--top", "5"]),
	"mgmtd": (["conn:-200", "http-pool:8", "db-writer:1"], []),
	"sysd": (["watchdog:1", "log-writer:1", "poll:4"], []),
	"snmpd": (["agent:1", "trap:2"], []),
}
CRASHD = ["crash-io:2", "crash-timer:1"]


def daemon(name, threads):
	"""A daemon that runs; a start that fails (on a shared machine, most
	likely a thread that could not be made) is tried twice more."""
	for _ in range(3):
		log = f"{tmp}/{name}.{time.monotonic_ns()}.log"
		p = subprocess.Popen([sys.executable, "-c", WORKLOAD, name, *threads],
				     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
				     stderr=open(log, "w"), text=True)
		procs.append(p)
		if p.stdout.readline().strip() == "ready":
			return p
		p.kill()
		p.wait()
		time.sleep(1)
	sys.exit(f"fleet-sim: daemon {name} did not start: {open(log).read()[-500:]}")


def export(dev, pid, extra):
	return start([zksys, "export", "--textfile", f"{tmp}/dev{dev}", *extra, str(pid)],
		     f"export{dev}.{pid}.log")


shared = {name: daemon(name, threads) for name, (threads, _) in SHARED.items()}
big = daemon("bigd", ["peer:-600"])
exporters, crashd = [], {}
for dev in range(devices):
	os.makedirs(f"{tmp}/dev{dev}")
	for name, (_, extra) in SHARED.items():
		exporters.append(export(dev, shared[name].pid, extra))
	if dev == BIG:
		exporters.append(export(dev, big.pid, ["--groups", "600"]))
	d = daemon("crashd", CRASHD)
	crashd[dev] = (d, export(dev, d.pid, []))

# 2. A node_exporter per device; three shards and an empty baseline server.
ne_ports = []
for dev in range(devices):
	port = free_port()
	start(["/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
	       "--collector.textfile", f"--collector.textfile.directory={tmp}/dev{dev}",
	       f"--web.listen-address=127.0.0.1:{port}"], f"ne{dev}.log")
	ne_ports.append(port)
vm_port = free_port()
start(["/usr/bin/victoria-metrics", f"-httpListenAddr=127.0.0.1:{vm_port}",
       f"-storageDataPath={tmp}/vm", "-retentionPeriod=1d", "-search.latencyOffset=1s",
       "-search.disableCache"], "vm.log")


def prometheus(name, shard, devs=()):
	"""A Prometheus that scrapes its @shard of the devices @devs and
	remote-writes what it records, or (no shard) all of @devs, or none."""
	port = free_port()
	targets = ", ".join(f"'127.0.0.1:{ne_ports[d]}'" for d in devs)
	share = remote = ""
	if shard is not None:
		share = f"""    relabel_configs:
      - source_labels: [__address__]
        modulus: {SHARDS}
        target_label: __tmp_hash
        action: hashmod
      - source_labels: [__tmp_hash]
        regex: '{shard}'
        action: keep
"""
		remote = f"""remote_write:
  - url: 'http://127.0.0.1:{vm_port}/api/v1/write'
    queue_config: {{batch_send_deadline: 1s}}
    write_relabel_configs:
      - source_labels: [__name__]
        regex: 'instance:zksys_.*'
        action: keep
      - regex: 'pid|pid_ns'
        action: labeldrop
"""
	jobs = "scrape_configs: []\n" if not devs else f"""scrape_configs:
  - job_name: device
    sample_limit: {LIMIT}
    static_configs:
      - targets: [{targets}]
{share}{remote}"""
	with open(f"{tmp}/{name}.yml", "w") as f:
		f.write(f"""global:
  scrape_interval: {interval}s
  evaluation_interval: {interval}s
rule_files:
  - {root}/docs/zksys-alerts.yml
  - {root}/docs/zksys-rules.yml
{jobs}""")
	start(["/usr/bin/prometheus", f"--config.file={tmp}/{name}.yml",
	       f"--storage.tsdb.path={tmp}/{name}", f"--web.listen-address=127.0.0.1:{port}",
	       "--enable-feature=extra-scrape-metrics"], f"{name}.log")
	return port


# The device over sample_limit has a server of its own: a scrape over the
# limit still creates its first sample_limit series in the head, empty,
# which would spoil the shards' memory per series.
fleet = [d for d in range(devices) if d != BIG]
shards = [prometheus(f"shard{i}", i, fleet) for i in range(SHARDS)]
baseline = prometheus("baseline", None)
limited = prometheus("limited", None, [BIG])
for port in [*shards, baseline, limited]:
	ready(port, "/-/ready")
ready(vm_port, "/health")


def every(expr, at=None):
	"""@expr on every shard, the results together."""
	return [r for port in shards for r in query(port, expr, at)]


# 3. The run: each device's crashd is killed at its turn, which ends its
#    exporter (removing the file), and a new one starts.
begin = time.monotonic()
samples0 = sum(own(p, "prometheus_tsdb_head_samples_appended_total") for p in shards)
restarts, turn = 0, 0
while time.monotonic() - begin < seconds:
	time.sleep(max(0.0, min(1.0, seconds - (time.monotonic() - begin))))
	due = int((time.monotonic() - begin) * devices / restart) if restart > 0 else 0
	while turn < due:
		dev = turn % devices
		# Its exporter notices the end within a cycle and removes the file.
		d, _ = crashd[dev]
		d.kill()
		d.wait()
		d = daemon("crashd", CRASHD)
		crashd[dev] = (d, export(dev, d.pid, []))
		restarts += 1
		turn += 1
elapsed = time.monotonic() - begin
samples1 = sum(own(p, "prometheus_tsdb_head_samples_appended_total") for p in shards)

# 4. The figures. Queries of the past run at one moment a few scrapes back,
#    which every shard has evaluated and remote-written by now.
time.sleep(2 * interval)
at = time.time() - interval
head = [own(p, "prometheus_tsdb_head_series") for p in shards]
heap = [own(p, "go_memstats_heap_inuse_bytes") for p in shards]
rss = [own(p, "process_resident_memory_bytes") for p in shards]
heap0, rss0 = own(baseline, "go_memstats_heap_inuse_bytes"), own(baseline, "process_resident_memory_bytes")
up = sum(1 for r in every('up{job="device"}') if float(r["value"][1]) == 1)
normal = max(up, 1)
per_file = {}
for r in every('count by (instance, process) ({job="device",__name__=~"zksys_.+"})'):
	per_file.setdefault(r["metric"]["process"], []).append(float(r["value"][1]))
zk = sum(float(r["value"][1]) for r in every('count by (instance) ({job="device",__name__=~"zksys_.+"})')) / normal
scraped = [float(r["value"][1]) for r in every('scrape_samples_scraped{job="device"}')]
per_scrape = sum(scraped) / max(len(scraped), 1)
big_up = scalar(limited, 'up{job="device"}')
big_samples = scalar(limited, 'scrape_samples_scraped{job="device"}')
big_alerts = sorted({r["metric"]["alertname"] for r in query(limited, "ALERTS")})
loops = len({r["metric"]["instance"] for r in every('ALERTS{alertname="ZksysCrashLoop"}')})
recorded = sum(float(r["value"][1]) for r in every('count by (instance) ({__name__=~"instance:zksys_.+"})')) / normal
appended = sum(own(p, "prometheus_tsdb_head_samples_appended_total") for p in shards)
per_series = appended / max(sum(head), 1)
ingest = (samples1 - samples0) / elapsed

# The fleet store against the shards, at the same moment.
checks = []
for expr in ['sum(instance:zksys_monitors:count)', 'count(instance:zksys_process_cpu:rate5m)',
	     'sum(instance:zksys_process_cpu:rate5m)']:
	parts = [scalar(p, expr, at) for p in shards]
	whole = scalar(vm_port, expr, at)
	checks.append((expr, whole, parts, abs(whole - sum(parts)) <= 1e-6 * max(1.0, abs(whole))))

# 10 000 devices of five daemons at a 15 s scrape, from the figures above.
FLEET, SCRAPE, SHARD_GIB = 10000, 15, 32
mem = (sum(rss) - SHARDS * rss0) / max(sum(head), 1)
fleet_series = per_scrape * FLEET
fleet_samples = per_scrape * FLEET / SCRAPE
per_shard = SHARD_GIB * 2**30 / 2 / max(mem, 1)
fleet_recorded = recorded * FLEET

print(f"fleet-sim: {len(fleet)} devices ({up} up) in {SHARDS} shards and 1 over sample_limit, scrape every {interval} s for {elapsed:.0f} s, five daemons a device, {restarts} restarts")
print(f"series per device (zksys_*)        {zk:10.0f}  (files: " +
      ", ".join(f"{k} {sum(v) / len(v):.0f}" for k, v in sorted(per_file.items())) + ")")
print(f"samples per scrape (all /metrics)  {per_scrape:10.0f}")
print(f"samples per second ingested        {ingest:10.0f}  ({ingest / normal:.1f} a device at {interval} s)")
print(f"Prometheus head series, per shard  {' / '.join(f'{h:.0f}' for h in head)}  ({sum(head) / normal:.0f} a device, the restarts' ended series included)")
lasting = elapsed / interval
print(f"samples a lasting series holds     {lasting:10.0f}  ({'steady' if lasting >= 120 else 'not steady yet'}: a chunk holds 120; {per_series:.0f} a head series, ended ones included)")
print(f"Prometheus memory per head series  {mem:10.0f} bytes resident, {(sum(heap) - SHARDS * heap0) / max(sum(head), 1):.0f} heap (shards less an empty server with the rules)")
print(f"recorded series per device         {recorded:10.1f}  (instance:zksys_*, what the fleet store gets)")
print(f"crash loops seen                   {loops:10d}  devices with ZksysCrashLoop (crashd restarted every {restart} s)")
print(f"device over sample_limit {LIMIT}     {big_samples:10.0f}  samples, up {big_up:.0f}, alerts: {', '.join(big_alerts) or 'none'}")
for expr, whole, parts, ok in checks:
	print(f"fleet store = sum of shards        {whole:10.4g}  = {' + '.join(f'{p:.4g}' for p in parts)}  {expr}{'' if ok else '  MISMATCH'}")
print(f"for {FLEET} devices x 5 daemons at a {SCRAPE} s scrape:")
print(f"  raw series                       {fleet_series:10.3g}  (samples per scrape; restarts add theirs until a head compaction)")
print(f"  samples per second               {fleet_samples:10.3g}")
print(f"  Prometheus shards                {-(-fleet_series // per_shard):10.0f}  (hashmod(instance); {SHARD_GIB} GiB each, half of it for the head)")
print(f"  recorded series (fleet store)    {fleet_recorded:10.3g}  ({fleet_recorded / SCRAPE:.3g} samples/s into one VictoriaMetrics)")
sys.stdout.flush()

failed = []
if up != len(fleet) or big_up != 0:
	failed.append("every device but the one over sample_limit must be up")
if not zk > 0 or not recorded > 0:
	failed.append("no series were scraped or recorded")
if not all(ok for *_, ok in checks):
	failed.append("the fleet store does not answer the sum of the shards")
if "ZksysDeviceDown" in big_alerts or "ZksysSampleLimitExceeded" not in big_alerts:
	failed.append("the device over sample_limit must be named as such, not down")
if failed:
	sys.exit("fleet-sim: " + "; ".join(failed))
PY
