// SPDX-License-Identifier: MIT
// The metrics file as the fleet reads it: Debian's node_exporter (textfile
// collector only) serves it, and a real Prometheus server scrapes that
// node_exporter. Both run on free loopback ports inside the sandbox, their
// files in its private /tmp, and are stopped by their id at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <vector>

#include "engine.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

using namespace std::chrono_literals;
using zkfleet::key;

const char *const window_names[] = {"5s", "1m", "5m", "15m"};

std::vector<int> own_tasks()
{
	std::vector<int> ids;
	if (DIR *d = opendir("/proc/self/task")) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
				ids.push_back(std::atoi(e->d_name));
		closedir(d);
	}
	return ids;
}

std::string task_comm(int tid)
{
	std::string s = zkfleet::slurp("/proc/self/task/" + std::to_string(tid) + "/comm");
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

/* A thread's own CPU clock: the first field of its schedstat is the time
 * it has run, in nanoseconds. -1 when it cannot be read. */
long long thread_cpu_ns(int tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
	long long ns = -1;
	if (!(f >> ns))
		return -1;
	return ns;
}

TEST(NodeExporter, ServesEverySeriesWithTheValuesTheQueriesAnswer)
{
	zkfleet::named_threads threads;
	threads.add("fleet-pair", true);
	threads.add("fleet-pair");
	const int solo = threads.add("fleet-solo", true);
	threads.add("fleet-idle");

	std::string dir = zkfleet::make_tmp_dir("textfile");
	const int top = 3, last = ZKSYSCPU_MIN5;
	ASSERT_EQ(monitor_start(getpid(), last, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(top)), 0);
	ASSERT_EQ(scan_proc(0), 0);
	/* Until the lone spinning thread has run 300 ms itself (bounded): on a
	 * loaded machine the process's other threads may take the time. */
	const long long from = thread_cpu_ns(solo);
	for (auto end = std::chrono::steady_clock::now() + 30s;
	     thread_cpu_ns(solo) - from < 300000000LL && std::chrono::steady_clock::now() < end;)
		std::this_thread::sleep_for(10ms);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);

	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", dir + "/../node_exporter.log"))
		<< ne.log();
	auto got = zkfleet::samples(zkfleet::http_get(ne.port(), "/metrics").body, "zksys_");

	/* What the queries answer for the same cycle (no cycle runs meanwhile). */
	std::map<std::string, double> want;
	const std::map<std::string, std::string> common = {{"pid", std::to_string(getpid())},
							   {"pid_ns", std::to_string(export_pid_ns())},
							   {"process", global.topps->comm}};
	/* Series whose values no query answers: counters, the start, the build. */
	std::vector<std::string> counters;
	auto with = [&](std::map<std::string, std::string> extra) {
		extra.insert(common.begin(), common.end());
		return extra;
	};
	for (int w = 0; w <= ZKSYSCPU_MIN5; w++) {
		want[key(std::string("zksys_system_cpu_busy_ratio_") + window_names[w], common)] =
			zksys_sys_cpu_rate(w) / 1000.0;
		want[key(std::string("zksys_process_cpu_load_") + window_names[w], common)] =
			zksys_proc_cpu_rate(getpid(), w, 0) / 1000.0;
	}
	struct row {
		int tid;
		std::string name;
		int v[3];
	};
	std::vector<row> rows;
	struct group {
		int threads;
		std::array<long, 3> sum, max;
	};
	std::map<std::string, group> groups;
	for (int tid : own_tasks()) {
		row r{tid, task_comm(tid), {}};
		for (int w = 0; w <= last; w++) {
			r.v[w] = zksys_proc_cpu_rate(tid, w, 1);
			ASSERT_GE(r.v[w], 0) << tid;
			auto &g = groups[r.name];
			g.sum[static_cast<size_t>(w)] += r.v[w];
			g.max[static_cast<size_t>(w)] =
				std::max<long>(g.max[static_cast<size_t>(w)], std::min(r.v[w], 1000));
		}
		groups[r.name].threads++;
		rows.push_back(r);
	}
	for (const auto &[name, g] : groups) {
		want[key("zksys_thread_group_threads", with({{"thread", name}}))] = g.threads;
		counters.push_back(key("zksys_thread_group_cpu_seconds_total", with({{"thread", name}})));
		for (int w = 0; w <= last; w++) {
			want[key(std::string("zksys_thread_group_cpu_load_") + window_names[w],
				 with({{"thread", name}}))] =
				static_cast<double>(g.sum[static_cast<size_t>(w)]) / 1000.0;
			want[key(std::string("zksys_thread_group_busiest_cpu_busy_ratio_") + window_names[w],
				 with({{"thread", name}}))] =
				static_cast<double>(g.max[static_cast<size_t>(w)]) / 1000.0;
		}
	}
	std::sort(rows.begin(), rows.end(), [](const row &a, const row &b) {
		return a.v[0] != b.v[0] ? a.v[0] > b.v[0] : a.tid < b.tid;
	});
	for (size_t i = 0; i < std::min<size_t>(top, rows.size()); i++) {
		auto labels = with({{"thread", rows[i].name}, {"tid", std::to_string(rows[i].tid)}});
		counters.push_back(key("zksys_thread_cpu_seconds_total", labels));
		for (int w = 0; w <= last; w++)
			want[key(std::string("zksys_thread_cpu_busy_ratio_") + window_names[w], labels)] =
				std::min(rows[i].v[w], 1000) / 1000.0;
	}
	for (const char *mode : {"user", "system"})
		counters.push_back(key("zksys_process_cpu_seconds_total", with({{"mode", mode}})));
	for (const char *name : {"zksys_system_cpu_busy_seconds_total", "zksys_system_cpu_seconds_total",
				 "zksys_system_cpus", "zksys_monitor_start_time_seconds",
				 "zksys_thread_unseen_cpu_seconds_total"})
		counters.push_back(key(name, common));
	counters.push_back(key("zksys_build_info", with({{"version", export_version}})));
	want[key("zksys_monitor_cycles_total", common)] = 1;
	want[key("zksys_monitor_cycle_failures_total", common)] = 0;
	want[key("zksys_monitor_threads", common)] = static_cast<double>(rows.size());
	want[key("zksys_monitor_export_errors_total", common)] = 0;

	std::printf("%zu series compared\n", want.size());
	for (const auto &[k, v] : want) {
		auto it = got.find(k);
		ASSERT_NE(it, got.end()) << "node_exporter does not serve " << k;
		EXPECT_NEAR(it->second, v, 1e-9) << k;
	}
	for (const auto &k : counters) {
		auto it = got.find(k);
		ASSERT_NE(it, got.end()) << "node_exporter does not serve " << k;
		EXPECT_GE(it->second, 0) << k;
	}
	/* The spinning threads' counters have counted their time. */
	EXPECT_GT(got[key("zksys_thread_group_cpu_seconds_total", with({{"thread", "fleet-solo"}}))], 0.1);
	const std::string duration = key("zksys_monitor_last_cycle_duration_seconds", common);
	ASSERT_EQ(got.count(duration), 1u);
	EXPECT_GT(got[duration], 0);
	EXPECT_EQ(got.size(), want.size() + counters.size() + 1) << "series beyond the expected";
	zksys_proc_cpu_rate_export(nullptr, 0);
}

/* ---- the real server ------------------------------------------------------ */

/* The value of the first result of an instant query, or NaN. */
double query(int port, const std::string &promql)
{
	auto r = zkfleet::http_get(port, "/api/v1/query?query=" + zkfleet::url_encode(promql));
	size_t at = r.body.find("\"value\":[");
	if (r.status != 200 || at == std::string::npos)
		return std::nan("");
	at = r.body.find(",\"", at);
	return at == std::string::npos ? std::nan("") : std::strtod(r.body.c_str() + at + 2, nullptr);
}

/* @ms of this thread's own CPU time, spun. */
void spin_cpu_ms(int ms)
{
	auto now = [] {
		timespec ts;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return ts.tv_sec * 1000000000LL + ts.tv_nsec;
	};
	for (const long long end = now() + ms * 1000000LL; now() < end;) {
	}
}

/* The CPU seconds node_exporter serves: the process's (both modes), its
 * groups' summed, and the remainder's. */
std::array<double, 3> served_cpu(int port)
{
	std::array<double, 3> out{};
	for (const auto &[k, v] : zkfleet::samples(zkfleet::http_get(port, "/metrics").body, "zksys_")) {
		if (k.rfind("zksys_process_cpu_seconds_total{", 0) == 0)
			out[0] += v;
		else if (k.rfind("zksys_thread_group_cpu_seconds_total{", 0) == 0)
			out[1] += v;
		else if (k.rfind("zksys_thread_unseen_cpu_seconds_total{", 0) == 0)
			out[2] += v;
	}
	return out;
}

/* Workers that each get a job, use up to 300 ms of CPU and end before any
 * cycle sees them (the groups miss them): the groups and the remainder, as
 * node_exporter serves them, grow as the process's counter does. */
TEST(NodeExporter, TheGroupsAndTheRemainderGrowAsTheProcessDoes)
{
	std::string dir = zkfleet::make_tmp_dir("short");
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", dir + "/../ne-short.log")) << ne.log();
	const auto before = served_cpu(ne.port());

	for (int cycle = 0; cycle < 4; cycle++) {
		/* 3 ms every 20 ms, then one of 300 ms. */
		for (int i = 0; i < 10; i++) {
			std::thread([] { spin_cpu_ms(3); }).join();
			std::this_thread::sleep_for(20ms);
		}
		std::thread([] { spin_cpu_ms(300); }).join();
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_EQ(monitor_export_now(), 0);
	}
	const auto after = served_cpu(ne.port());
	const double process = after[0] - before[0], groups = after[1] - before[1], rest = after[2] - before[2];
	EXPECT_GT(process, 1.0);
	EXPECT_NEAR(groups + rest, process, 0.05 * process) << "groups " << groups << ", remainder " << rest;
	EXPECT_LT(groups, 0.5 * process) << "the workers were seen: the case is not shown";
	zksys_proc_cpu_rate_export(nullptr, 0);
}

TEST(Prometheus, ScrapesABusyAndAnIdleThreadThroughNodeExporter)
{
	zkfleet::named_threads threads;
	/* A pool of three, one of them stuck spinning. */
	int busy = threads.add("fleet-busy", true);
	threads.add("fleet-busy");
	threads.add("fleet-busy");
	threads.add("fleet-idle");

	std::string base = zkfleet::make_tmp_dir("prometheus");
	std::string dir = base + "/textfile";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	/* The library's own sampling thread, every 5 s, as on a device. */
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(5)), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);

	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", base + "/node_exporter.log"))
		<< ne.log();
	std::string config = base + "/prometheus.yml";
	std::ofstream(config) << zkfleet::kEverySecond
			      << "scrape_configs:\n"
				 "  - job_name: device\n"
				 "    static_configs:\n"
				 "      - targets: ['127.0.0.1:"
			      << ne.port() << "']\n";
	zkfleet::server prom;
	ASSERT_TRUE(prom.start(zkfleet::prometheus_args(config, base),
			       "/-/ready", base + "/prometheus.log"))
		<< prom.log();

	const std::string busy_q = "zksys_thread_group_cpu_load_5s{thread=\"fleet-busy\"}";
	const std::string idle_q = "zksys_thread_group_cpu_load_5s{thread=\"fleet-idle\"}";
	const std::string tid_q = "zksys_thread_cpu_busy_ratio_5s{tid=\"" + std::to_string(busy) + "\"}";
	const std::string busy_s = "zksys_thread_group_cpu_seconds_total{thread=\"fleet-busy\"}";
	/* Two scrapes of the file: the first cycle comes 5 s after the start.
	 * Meanwhile the busy thread's own CPU clock is read every 250 ms, as
	 * what it really got: a loaded machine may give it less than a whole
	 * processor, and the value must then say so. */
	struct sample {
		std::chrono::steady_clock::time_point at;
		long long cpu_ns;
	};
	std::vector<sample> clock;
	auto end = std::chrono::steady_clock::now() + 60s;
	double scrapes = 0;
	while (std::chrono::steady_clock::now() < end) {
		clock.push_back({std::chrono::steady_clock::now(), thread_cpu_ns(busy)});
		scrapes = query(prom.port(), "count_over_time(" + busy_q + "[1m])");
		if (scrapes >= 2)
			break;
		std::this_thread::sleep_for(250ms);
	}
	ASSERT_GE(scrapes, 2) << "Prometheus never scraped the file twice\n" << prom.log();

	double b = query(prom.port(), busy_q), i = query(prom.port(), idle_q),
	       t = query(prom.port(), tid_q);
	clock.push_back({std::chrono::steady_clock::now(), thread_cpu_ns(busy)});
	/* The value scraped last is that of a cycle which ended within the
	 * last few seconds: the thread's share of every 5-second span that ends
	 * in the last 7 s bounds it, with room for the clock ticks counted. */
	double lo = 2, hi = -1;
	for (size_t e = 0; e < clock.size(); e++) {
		if (clock.back().at - clock[e].at > 7s)
			continue;
		for (size_t s0 = 0; s0 < e; s0++) {
			auto span = clock[e].at - clock[s0].at;
			if (span < 4750ms || span > 5250ms || clock[s0].cpu_ns < 0 || clock[e].cpu_ns < 0)
				continue;
			double share = static_cast<double>(clock[e].cpu_ns - clock[s0].cpu_ns) /
				       static_cast<double>(std::chrono::nanoseconds(span).count());
			lo = std::min(lo, share);
			hi = std::max(hi, share);
		}
	}
	std::printf("busy %.3f (by id %.3f), own clock %.3f ... %.3f, idle %.3f, after %g scrapes\n",
		    b, t, lo, hi, i, scrapes);
	ASSERT_LE(lo, hi) << "no 5-second span of the busy thread's clock";
	EXPECT_GE(b, lo - 0.1);
	EXPECT_LE(b, std::min(hi + 0.1, 1.05));
	EXPECT_GE(t, lo - 0.1);
	EXPECT_LE(t, std::min(hi + 0.1, 1.05));
	EXPECT_GE(i, 0.0);
	EXPECT_LT(i, 0.05);
	/* The least the thread got over any 5-second span of the whole run
	 * bounds what the longer windows below may read. */
	double lo_all = 2;
	for (size_t e = 0; e < clock.size(); e++)
		for (size_t s0 = 0; s0 < e; s0++) {
			auto span = clock[e].at - clock[s0].at;
			if (span < 4750ms || clock[s0].cpu_ns < 0 || clock[e].cpu_ns < 0)
				continue;
			lo_all = std::min(lo_all, static_cast<double>(clock[e].cpu_ns - clock[s0].cpu_ns) /
							  static_cast<double>(std::chrono::nanoseconds(span).count()));
		}

	/* The counter through Prometheus, once it has changed twice (three
	 * cycles seen): no reset, and each change of the file (one cycle,
	 * 5 s) added the 5 s of a processor the thread spun for. */
	double changes = 0;
	for (end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
		changes = query(prom.port(), "changes(" + busy_s + "[1m])");
		if (changes >= 2)
			break;
		std::this_thread::sleep_for(250ms);
	}
	ASSERT_GE(changes, 2) << "the counter never changed twice\n" << prom.log();
	EXPECT_EQ(query(prom.port(), "resets(" + busy_s + "[1m])"), 0);
	double r = query(prom.port(), "(max_over_time(" + busy_s + "[1m]) - min_over_time(" + busy_s +
					      "[1m])) / (5 * changes(" + busy_s + "[1m]))");
	std::printf("busy by its counter %.3f\n", r);
	EXPECT_GE(r, std::min(0.8, lo_all - 0.1));
	EXPECT_LE(r, 1.2);

	/* The operator's queries of docs/fleet.md, as written there. */
	struct {
		const char *what, *promql;
		double lo, hi;
	} ops[] = {
		{"busiest threads across the fleet",
		 "topk(5, max by (instance, process, thread) (zksys_thread_group_busiest_cpu_busy_ratio_1m))",
		 0.8, 1.0},
		{"system cores' busy share per device (add > 0.9 to list the busy ones)",
		 "max by (instance) (rate(zksys_system_cpu_busy_seconds_total[1m]) / "
		 "rate(zksys_system_cpu_seconds_total[1m]))",
		 0.0, 1.0},
		{"a stuck member of a pool",
		 "zksys_thread_group_busiest_cpu_busy_ratio_1m > 0.8 and on (instance, pid, pid_ns, thread) "
		 "zksys_thread_group_threads > 1",
		 0.8, 1.0},
	};
	for (const auto &q : ops) {
		double v = query(prom.port(), q.promql);
		std::printf("%s: %.3f\n", q.what, v);
		EXPECT_GE(v, std::min(q.lo, lo_all - 0.1)) << q.what << ": " << q.promql;
		EXPECT_LE(v, q.hi) << q.what << ": " << q.promql;
	}
	zksys_proc_cpu_rate_export(nullptr, 0);
}

} // namespace
