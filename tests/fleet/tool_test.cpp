// SPDX-License-Identifier: MIT
// zksys export and zksys top --prom, run as an operator runs them: the file
// appears in the collector's directory, passes promtool, and goes when zksys
// is told to stop or the process it watches ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "engine.h"

namespace {

using namespace std::chrono_literals;

using zkfleet::metrics_files;

/* Everything in @dir but . and .., for the checks made once no write can
 * be under way (a temporary file that stayed behind is seen). */
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				out.push_back(e->d_name);
		closedir(d);
	}
	return out;
}

/* Until @dir holds @n metrics files, for at most 20 s. */
std::vector<std::string> wait_for_files(const std::string &dir, size_t n)
{
	auto end = std::chrono::steady_clock::now() + 20s;
	std::vector<std::string> f;
	while ((f = metrics_files(dir)).size() < n && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(50ms);
	return f;
}

TEST(ZksysExport, KeepsTheFileUntilSigtermThenRemovesIt)
{
	std::string dir = zkfleet::make_tmp_dir("export");
	/* Every write of zksys keeps its temporary file a while. A sanitizer's
	 * runtime, which the shim brings along, need not come first then. */
	std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
	setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
	setenv("LD_PRELOAD", SLOW_RENAME_SHIM, 1);
	pid_t pid = zkfleet::spawn({ZKSYS_PATH, "export", "--textfile", dir, "--top", "2"},
				   dir + "/../export.log");
	unsetenv("LD_PRELOAD");
	setenv("ASAN_OPTIONS", asan.c_str(), 1);
	ASSERT_GT(pid, 0);
	auto f = wait_for_files(dir, 1);
	ASSERT_EQ(f.size(), 1u) << zkfleet::slurp(dir + "/../export.log");
	EXPECT_EQ(f[0].rfind("zksys_zksys_" + std::to_string(pid) + "_", 0), 0u) << f[0];
	std::string path = dir + "/" + f[0];

	/* Rewritten after the next cycle. */
	struct stat st0, st1;
	ASSERT_EQ(stat(path.c_str(), &st0), 0);
	auto end = std::chrono::steady_clock::now() + 15s;
	while (std::chrono::steady_clock::now() < end && stat(path.c_str(), &st1) == 0 &&
	       st1.st_ino == st0.st_ino)
		std::this_thread::sleep_for(100ms);
	EXPECT_NE(st1.st_ino, st0.st_ino) << "the file was not replaced after a cycle";

	auto r = zkfleet::run({"/usr/bin/promtool", "check", "metrics"}, path);
	EXPECT_EQ(r.rc, 0) << r.out;
	std::string text = zkfleet::slurp(path);
	EXPECT_NE(text.find("thread=\"busy-100\""), std::string::npos);
	EXPECT_NE(text.find("zksys_thread_cpu_busy_ratio_5s{"), std::string::npos);
	EXPECT_NE(text.find("zksys_thread_group_cpu_seconds_total{"), std::string::npos);

	kill(pid, SIGTERM);
	EXPECT_EQ(zkfleet::wait_exit(pid, 10s), 0);
	EXPECT_TRUE(entries(dir).empty());
}

TEST(ZksysExport, RemovesTheFileWhenTheProcessEnds)
{
	std::string dir = zkfleet::make_tmp_dir("export-end");
	pid_t sleeper = zkfleet::spawn({"/bin/sleep", "30"}, "/dev/null");
	ASSERT_GT(sleeper, 0);
	pid_t pid = zkfleet::spawn({ZKSYS_PATH, "export", "--textfile", dir, std::to_string(sleeper)},
				   dir + "/../export-end.log");
	ASSERT_GT(pid, 0);
	auto f = wait_for_files(dir, 1);
	ASSERT_EQ(f.size(), 1u) << zkfleet::slurp(dir + "/../export-end.log");
	EXPECT_EQ(f[0].rfind("zksys_sleep_" + std::to_string(sleeper) + "_", 0), 0u) << f[0];

	kill(sleeper, SIGKILL);
	waitpid(sleeper, nullptr, 0);
	EXPECT_EQ(zkfleet::wait_exit(pid, 10s), 1);
	EXPECT_TRUE(entries(dir).empty());
	EXPECT_NE(zkfleet::slurp(dir + "/../export-end.log").find("has ended"), std::string::npos);
}

/* A second zksys export for a process that one already exports is refused,
 * and leaves the first's file to the first. */
TEST(ZksysExport, ASecondExportOfOneProcessIsRefused)
{
	std::string dir = zkfleet::make_tmp_dir("export-twice");
	pid_t sleeper = zkfleet::spawn({"/bin/sleep", "60"}, "/dev/null");
	ASSERT_GT(sleeper, 0);
	const std::vector<std::string> argv = {ZKSYS_PATH, "export", "--textfile", dir, std::to_string(sleeper)};
	pid_t first = zkfleet::spawn(argv, dir + "/../first.log");
	ASSERT_GT(first, 0);
	auto f = wait_for_files(dir, 1);
	ASSERT_EQ(f.size(), 1u) << zkfleet::slurp(dir + "/../first.log");

	pid_t second = zkfleet::spawn(argv, dir + "/../second.log");
	ASSERT_GT(second, 0);
	EXPECT_EQ(zkfleet::wait_exit(second, 20s), 1);
	EXPECT_NE(zkfleet::slurp(dir + "/../second.log").find("already exported"), std::string::npos)
		<< zkfleet::slurp(dir + "/../second.log");
	EXPECT_EQ(metrics_files(dir), f);

	kill(first, SIGTERM);
	EXPECT_EQ(zkfleet::wait_exit(first, 10s), 0);
	EXPECT_TRUE(entries(dir).empty());
	kill(sleeper, SIGKILL);
	waitpid(sleeper, nullptr, 0);
}

TEST(ZksysExport, RefusesBadUsage)
{
	struct {
		std::vector<std::string> args;
		int rc;
	} cases[] = {
		{{"export"}, 2},
		{{"export", "--textfile"}, 2},
		{{"export", "--textfile", "/tmp", "--top", "65536"}, 2},
		{{"export", "--textfile", "/tmp", "--top", "x"}, 2},
		{{"export", "--textfile", "/tmp", "--groups", "0"}, 2},
		{{"export", "--textfile", "/tmp", "--groups", "32768"}, 2},
		{{"export", "--textfile", "/tmp", "0"}, 2},
		{{"export", "--textfile", "/no/such/dir"}, 1},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {ZKSYS_PATH};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		auto r = zkfleet::run(argv, "/dev/null", 20s);
		EXPECT_EQ(r.rc, c.rc) << c.args.back() << ": " << r.out;
	}
}

TEST(ZksysTopProm, PrintsOneCycleThatPromtoolAccepts)
{
	std::string out = "/tmp/top-prom.txt";
	pid_t pid = zkfleet::spawn({ZKSYS_PATH, "top", "--prom"}, out);
	ASSERT_GT(pid, 0);
	ASSERT_EQ(zkfleet::wait_exit(pid, 30s), 0) << zkfleet::slurp(out);
	std::string text = zkfleet::slurp(out);
	EXPECT_EQ(text.rfind("# HELP zksys_system_cpu_busy_ratio_5s ", 0), 0u) << text;
	EXPECT_NE(text.find("thread=\"busy-100\""), std::string::npos);
	auto r = zkfleet::run({"/usr/bin/promtool", "check", "metrics"}, out);
	EXPECT_EQ(r.rc, 0) << r.out;
	/* Its temporary directory is gone again. */
	for (const auto &e : metrics_files("/tmp"))
		ADD_FAILURE() << "left behind: " << e;
	DIR *d = opendir("/tmp");
	ASSERT_NE(d, nullptr);
	while (dirent *e = readdir(d))
		EXPECT_NE(std::string(e->d_name).rfind("zksys-prom-", 0), 0u) << e->d_name;
	closedir(d);
}

} // namespace
