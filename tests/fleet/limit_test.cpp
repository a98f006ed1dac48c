// SPDX-License-Identifier: MIT
// A device over the scrape's sample_limit, on a real Prometheus: the scrape
// fails whole, and the shipped alerts must name that cause instead of
// calling the device down. Debian's node_exporter serves this process's
// metrics file; Prometheus scrapes it as two devices of the "device" job,
// one whose limit is below the file's samples and one whose limit the file
// fills to nine tenths. Both run on free loopback ports inside the sandbox
// and are stopped by their id.
#include <gtest/gtest.h>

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

/* A scrape job of node_exporter at @port under the job name "device", as
 * the device @instance, with @limit. */
std::string device_job(const char *name, const char *instance, int port, long limit)
{
	return std::string("  - job_name: ") + name + "\n    sample_limit: " + std::to_string(limit) +
	       "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) +
	       "']\n    relabel_configs:\n"
	       "      - {target_label: job, replacement: device}\n"
	       "      - {target_label: instance, replacement: '" + instance + "'}\n";
}

bool alert_on(int port, const char *alert, const char *instance)
{
	return zkfleet::has_data(zkfleet::wait_for(
		port, std::string("ALERTS{alertname=\"") + alert + "\",instance=\"" + instance + "\"}", 60s,
		zkfleet::has_data));
}

TEST(SampleLimit, AScrapeOverTheLimitIsNamedAndNoDeviceDown)
{
	zkfleet::named_threads pool;
	for (int i = 0; i < 4; i++)
		pool.add("limit-pool-" + std::to_string(i));
	std::string base = zkfleet::make_tmp_dir("limit");
	std::string dir = base + "/textfile";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	/* A file with every window, then left as it is: its samples no longer
	 * change, so the limits below stay where they were put. */
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_EQ(monitor_export_now(), 0);
	}

	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", base + "/node_exporter.log"))
		<< ne.log();
	/* What a scrape brings: node_exporter's own series beside the file's. */
	size_t samples = zkfleet::samples(zkfleet::http_get(ne.port(), "/metrics").body, "").size();
	ASSERT_GT(samples, 100u);
	std::string config = base + "/prometheus.yml";
	std::ofstream(config) << zkfleet::kEverySecond
			      << "rule_files:\n"
				 "  - " << kDocs << "zksys-alerts.yml\n"
				 "scrape_configs:\n"
			      << device_job("over", "over:9100", ne.port(), static_cast<long>(samples) / 2)
			      << device_job("near", "near:9100", ne.port(),
					    static_cast<long>(samples) * 10 / 9 + 1);
	zkfleet::server prom;
	ASSERT_TRUE(prom.start(
		zkfleet::prometheus_args(config, base, {"--enable-feature=extra-scrape-metrics"}),
		"/-/ready", base + "/prometheus.log"))
		<< prom.log();
	const int p = prom.port();

	EXPECT_TRUE(alert_on(p, "ZksysSampleLimitExceeded", "over:9100"))
		<< zkfleet::query(p, "{__name__=~\"up|scrape_.*\"}") << "\n" << prom.log();
	EXPECT_TRUE(alert_on(p, "ZksysSampleLimitNear", "near:9100"))
		<< zkfleet::query(p, "{__name__=~\"up|scrape_.*\"}");
	/* The same evaluations saw the over-limit device, so it is not down. */
	EXPECT_EQ(zkfleet::first_value(zkfleet::query(p, "up{instance=\"over:9100\"}")), 0);
	EXPECT_FALSE(zkfleet::has_data(zkfleet::query(p, "ALERTS{alertname=\"ZksysDeviceDown\"}")));
	EXPECT_FALSE(zkfleet::has_data(
		zkfleet::query(p, "ALERTS{alertname=\"ZksysSampleLimitNear\",instance=\"over:9100\"}")));
	zksys_proc_cpu_rate_export(nullptr, 0);
}

} // namespace
