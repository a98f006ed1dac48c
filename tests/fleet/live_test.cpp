// SPDX-License-Identifier: MIT
// The shipped rules, dashboard and operator queries on a real Prometheus:
// Debian's node_exporter serves this process's metrics file, Prometheus
// scrapes it every second with docs/zksys-alerts.yml and docs/zksys-rules.yml
// loaded, and remote-writes the recorded series into Debian's
// VictoriaMetrics. All three run on free loopback ports inside the sandbox,
// their files in its private /tmp, and are stopped by their id.
//
// The test drives the monitor's cycles itself, one every 100 ms instead of
// every 5 s, so that a 15-minute window (180 cycles) is full in about 20
// seconds and the alerts that wait for full windows can fire.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sys/stat.h>

#include "engine.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

#ifndef ZKSYS_TEST_SOURCE_DIR
#error "ZKSYS_TEST_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kDocs = std::string(ZKSYS_TEST_SOURCE_DIR) + "/docs/";

/* One thread that keeps a processor busy under @name, until destroyed. */
class spinner {
public:
	explicit spinner(const char *name) : t_([this, name] { run(name); }) {}
	spinner(const spinner &) = delete;
	spinner &operator=(const spinner &) = delete;
	~spinner()
	{
		stop_ = true;
		t_.join();
	}

private:
	void run(const char *name)
	{
		prctl(PR_SET_NAME, name);
		while (!stop_.load(std::memory_order_relaxed)) {
		}
	}
	std::atomic<bool> stop_{false};
	std::thread t_;
};

/* Full monitor cycles, each followed by a write of the file, every 100 ms
 * until destroyed. */
class cycles {
public:
	cycles() : t_([this] { run(); }) {}
	cycles(const cycles &) = delete;
	cycles &operator=(const cycles &) = delete;
	~cycles()
	{
		stop_ = true;
		t_.join();
	}
	int failures() const { return failures_.load(); }

private:
	void run()
	{
		while (!stop_.load(std::memory_order_relaxed)) {
			if (scan_proc(1) != 0 || monitor_export_now() != 0)
				failures_++;
			std::this_thread::sleep_for(100ms);
		}
	}
	std::atomic<bool> stop_{false};
	std::atomic<int> failures_{0};
	std::thread t_;
};

bool firing(int port, const std::string &alert, const std::string &thread)
{
	return zkfleet::has_data(zkfleet::wait_for(port,
				 "ALERTS{alertname=\"" + alert + "\",alertstate=\"firing\",thread=\"" +
					 thread + "\"}",
				 90s, zkfleet::has_data));
}

/* The text of every JSON string that follows `"expr":` in @json. */
std::vector<std::string> dashboard_queries(const std::string &json)
{
	std::vector<std::string> out;
	const std::string key = "\"expr\":";
	for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
		at = json.find('"', at + key.size());
		std::string s;
		for (at++; at < json.size() && json[at] != '"'; at++) {
			if (json[at] == '\\' && at + 1 < json.size()) {
				char c = json[++at];
				s += c == 'n' ? '\n' : c == 't' ? '\t' : c;
			} else {
				s += json[at];
			}
		}
		out.push_back(s);
	}
	return out;
}

/* Every query of the ```promql blocks of a Markdown file: a block holds
 * queries parted by blank lines, each after its "#" comment lines. */
std::vector<std::string> markdown_queries(const std::string &md)
{
	std::vector<std::string> out;
	const std::string open = "```promql\n";
	for (size_t at = md.find(open); at != std::string::npos; at = md.find(open, at)) {
		at += open.size();
		size_t end = md.find("```", at);
		if (end == std::string::npos)
			break;
		std::istringstream block(md.substr(at, end - at));
		std::string line, q;
		while (std::getline(block, line)) {
			if (line.empty() && !q.empty()) {
				out.push_back(q);
				q.clear();
			} else if (!line.empty() && line[0] != '#') {
				q += line + "\n";
			}
		}
		if (!q.empty())
			out.push_back(q);
		at = end;
	}
	return out;
}

/* A dashboard's variables as the test picks them: every device and
 * process, and a rate range of a few scrapes. */
std::string fill_variables(std::string q)
{
	const std::pair<const char *, const char *> vars[] = {
		{"$__rate_interval", "30s"}, {"$instance", ".+"}, {"$process", ".+"}};
	for (const auto &[var, val] : vars)
		for (size_t at = q.find(var); at != std::string::npos; at = q.find(var, at))
			q.replace(at, std::strlen(var), val);
	return q;
}

TEST(LiveRules, AlertsFireDashboardAndQueriesAnswerAndTheFleetStoreGetsTheDeviceSeries)
{
	spinner busy("fleet-pool");
	zkfleet::named_threads idle;
	idle.add("fleet-idle");

	std::string base = zkfleet::make_tmp_dir("live");
	std::string dir = base + "/textfile";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
	ASSERT_EQ(scan_proc(0), 0);

	zkfleet::server vm;
	ASSERT_TRUE(vm.start({"/usr/bin/victoria-metrics", "-httpListenAddr=127.0.0.1:{PORT}",
			      "-storageDataPath=" + base + "/vm", "-retentionPeriod=1d",
			      "-search.latencyOffset=1s", "-search.disableCache"},
			     "/health", base + "/vm.log"))
		<< vm.log();
	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", base + "/node_exporter.log"))
		<< ne.log();
	std::string config = base + "/prometheus.yml";
	std::ofstream(config) << zkfleet::kEverySecond
			      << "rule_files:\n"
				 "  - " << kDocs << "zksys-alerts.yml\n"
				 "  - " << kDocs << "zksys-rules.yml\n"
				 "scrape_configs:\n"
				 "  - job_name: device\n"
				 "    static_configs:\n"
				 "      - targets: ['127.0.0.1:" << ne.port() << "']\n"
				 "remote_write:\n"
				 "  - url: 'http://127.0.0.1:" << vm.port() << "/api/v1/write'\n"
				 "    queue_config: {batch_send_deadline: 1s}\n"
				 "    write_relabel_configs:\n"
				 "      - source_labels: [__name__]\n"
				 "        regex: 'instance:zksys_.*'\n"
				 "        action: keep\n"
				 "      - regex: 'pid|pid_ns'\n"
				 "        action: labeldrop\n";
	zkfleet::server prom;
	ASSERT_TRUE(prom.start(zkfleet::prometheus_args(config, base),
			       "/-/ready", base + "/prometheus.log"))
		<< prom.log();
	const int p = prom.port();
	/* Only now, so that the servers' start does not weigh on the busy
	 * thread's window. */
	cycles driver;

	auto t0 = std::chrono::steady_clock::now();
	auto since = [&t0] {
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	};
	/* 1. A thread with a name of its own, busy once its window is full. */
	ASSERT_TRUE(firing(p, "ZksysThreadBusy", "fleet-pool"))
		<< zkfleet::query(p, "zksys_thread_group_busiest_cpu_busy_ratio_15m") << "\n"
		<< zkfleet::query(p, "zksys_monitor_cycles_total") << "\n"
		<< prom.log();
	EXPECT_FALSE(zkfleet::has_data(zkfleet::query(p, "ALERTS{alertname=\"ZksysPoolThreadStuck\"}")))
		<< "a thread alone is no pool";
	std::printf("ZksysThreadBusy fired %.1f s after the servers were up\n", since());

	/* 2. The fleet store has the device's busiest thread, recorded by the
	 *    rules and remote-written; nothing else was sent. */
	std::string stored = zkfleet::wait_for(vm.port(), "instance:zksys_thread_busiest:ratio_5m", 60s,
				      [](const std::string &b) { return zkfleet::first_value(b) >= 0.9; });
	EXPECT_GE(zkfleet::first_value(stored), 0.9) << stored << "\n" << vm.log();
	EXPECT_LE(zkfleet::first_value(stored), 1.05) << stored;
	EXPECT_FALSE(zkfleet::has_data(zkfleet::query(vm.port(), "{__name__=~\"zksys_.+\"}")))
		<< "the raw series stay in Prometheus";
	EXPECT_FALSE(zkfleet::has_data(zkfleet::query(vm.port(), "{pid!=\"\"}")))
		<< "no restart makes a new series in the fleet store";

	/* 3. The pool grows: three idle threads take the busy one's name, which
	 *    makes it a stuck member of a pool of four. */
	for (int i = 0; i < 3; i++)
		idle.add("fleet-pool");
	ASSERT_TRUE(firing(p, "ZksysPoolThreadStuck", "fleet-pool"))
		<< zkfleet::query(p, "zksys_thread_group_busiest_cpu_busy_ratio_15m") << "\n"
		<< zkfleet::query(p, "zksys_thread_group_threads");
	std::printf("ZksysThreadBusy fired, then ZksysPoolThreadStuck %.1f s after the servers were up\n",
		    since());

	/* 4. Every panel of the dashboard has data. */
	auto panels = dashboard_queries(zkfleet::slurp(kDocs + "zksys-dashboard.json"));
	EXPECT_GE(panels.size(), 10u);
	for (const std::string &q : panels) {
		std::string body = zkfleet::wait_for(p, fill_variables(q), 20s, zkfleet::has_data);
		EXPECT_TRUE(zkfleet::has_data(body)) << fill_variables(q) << "\n" << body;
	}

	/* 5. The operator's queries of docs/fleet.md run; those on threads
	 *    find the stuck one (a query on busy cores may find none here). */
	auto ops = markdown_queries(zkfleet::slurp(kDocs + "fleet.md"));
	EXPECT_GE(ops.size(), 3u);
	for (const std::string &q : ops) {
		std::string body = zkfleet::query(p, q);
		EXPECT_FALSE(body.empty()) << q;
		if (q.find("thread") != std::string::npos) {
			EXPECT_NE(body.find("\"thread\":\"fleet-pool\""), std::string::npos)
				<< q << "\n" << body;
		}
	}
	EXPECT_EQ(driver.failures(), 0);
	zksys_proc_cpu_rate_export(nullptr, 0);
}

} // namespace
