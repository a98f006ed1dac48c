// SPDX-License-Identifier: MIT
// The cycle on fixture /proc files (proc_fixture.h): /proc/stat readings and
// a monitored process whose ticks the test sets, so that every value is
// known exactly. Each interval, every listed processor spends 50 ticks busy
// and 50 idle, and the process keeps one processor busy (100 ticks), so the
// system value is 500 and the process's is 1000.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "proc_fixture.h"
#include "sys_proc_task_cpu.h"

namespace {

using zktest::cpu_ticks;
using zktest::proc_stat_text;
using zktest::stat_line;

class FixtureCycle : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fx_.ok()) << "no private mount namespace";
		ncpu_ = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
		for (int i = 0; i < ncpu_; i++)
			listed_.push_back(i);
		// The mount point for the process's fixture folder.
		child_ = fork();
		if (child_ == 0) {
			pause();
			_exit(0);
		}
		ASSERT_GT(child_, 0);
	}
	void TearDown() override
	{
		kill(child_, SIGKILL);
		waitpid(child_, nullptr, 0);
	}

	// /proc/stat at interval @t, listing the processors of listed_.
	std::string reading(unsigned long t) const
	{
		std::vector<cpu_ticks> cpus;
		for (int no : listed_)
			cpus.push_back({no, 1000 + 50 * t, 1000 + 50 * t});
		return proc_stat_text(cpus);
	}
	// The process at interval @t: 100 ticks an interval, started at boot.
	std::string process(unsigned long t, unsigned long start = 1) const
	{
		return stat_line(static_cast<unsigned>(child_), "host", 100 * t, 0, 20, start);
	}
	// Both files at interval @t.
	void at(unsigned long t)
	{
		fx_.stat(reading(t));
		fx_.process(child_, process(t));
		fx_.thread(child_, child_, process(t));
	}
	void start(int mode) { ASSERT_EQ(monitor_start(child_, ZKSYSCPU_MIN1, mode, 0), 0); }
	int process_value() { return zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0); }
	int thread_value() { return zksys_proc_cpu_rate(child_, ZKSYSCPU_SEC5, 1); }

	zktest::proc_fixture fx_;
	pid_t child_ = -1;
	int ncpu_ = 0;
	std::vector<int> listed_;
};

TEST_F(FixtureCycle, FailedReadingLeavesTheNextSampleWhole)
{
	at(0);
	start(ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	at(1);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(process_value(), 1000);
	ASSERT_EQ(zksys_sys_cpu_rate(0), 500);

	// A reading that fails at its first line, then one that fails at its
	// third; each is followed by a good reading. The interval after a
	// failure spans two, for the processors and the tasks alike.
	auto cut_at_third_line = [this](unsigned long t) {
		std::string good = reading(t);
		return good.substr(0, good.find('\n', good.find('\n') + 1) + 1) + "cpu1 1 2\n";
	};
	unsigned long t = 1;
	for (int third : {0, 1}) {
		SCOPED_TRACE(third ? "fails at the third line" : "fails at the first line");
		++t;
		fx_.stat(third ? cut_at_third_line(t) : "cpu  1 2\n");
		fx_.process(child_, process(t));
		EXPECT_EQ(scan_proc(1), -1);
		at(++t);
		ASSERT_EQ(scan_proc(1), 0);
		EXPECT_EQ(process_value(), 1000);
		EXPECT_EQ(thread_value(), 1000);
		EXPECT_EQ(zksys_sys_cpu_rate(0), 500);
	}
}

TEST_F(FixtureCycle, FailedPrimingReadingStoresNoMadeUpSample)
{
	fx_.stat("garbage\n");
	fx_.process(child_, process(0));
	start(ZKSYSCPU_PROC);
	EXPECT_EQ(scan_proc(0), -1);

	// The first good reading has nothing to be compared with: it counts
	// as the priming one, so no value exists yet rather than a 0.
	at(1);
	EXPECT_EQ(scan_proc(1), 0);
	EXPECT_EQ(process_value(), -1);
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	at(2);
	EXPECT_EQ(scan_proc(1), 0);
	EXPECT_EQ(process_value(), 1000);
	EXPECT_EQ(zksys_sys_cpu_rate(0), 500);
}

TEST_F(FixtureCycle, TaskWithoutBaselineGetsNoSample)
{
	at(0);
	start(ZKSYSCPU_TASK);
	// The priming reading works, but the process's stat reads empty.
	fx_.process(child_, "");
	ASSERT_EQ(scan_proc(0), 0);
	at(1);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(process_value(), -1) << "no baseline yet, so no sample";
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN1, 0), -1);
	at(2);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(process_value(), 1000);
	EXPECT_EQ(thread_value(), 1000);
}

TEST_F(FixtureCycle, OfflineSystemCoresAreNotInTheMean)
{
	at(0);
	start(ZKSYSCPU_PROC);
	int sys = -1;
	for (int i = 0; i < ncpu_ && sys < 0; i++)
		if (CPU_ISSET(i, &global.syscore))
			sys = i;
	ASSERT_GE(sys, 0) << "no system core";
	// Only one system core is online; the others have no line.
	listed_ = {sys};
	at(0);
	ASSERT_EQ(scan_proc(0), 0);
	at(1);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(zksys_sys_cpu_rate(0), 500);
	EXPECT_EQ(process_value(), 1000);
}

TEST_F(FixtureCycle, NoSystemCoreListedGivesNoSystemSample)
{
	if (ncpu_ < 2)
		GTEST_SKIP() << "needs two processors";
	at(0);
	start(ZKSYSCPU_PROC);
	// The system core is processor 1, and only processor 0 is online.
	CPU_ZERO(&global.syscore);
	CPU_SET(1, &global.syscore);
	global.syscore_num = 1;
	listed_ = {0};
	at(0);
	ASSERT_EQ(scan_proc(0), 0);
	at(1);
	scan_proc(1);
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	EXPECT_EQ(process_value(), 1000) << "the process is sampled all the same";
}

TEST_F(FixtureCycle, ReusedPidIsAnEndedProcess)
{
	at(0);
	start(ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	at(1);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(process_value(), 1000);

	// The pid now names another process, started later and as busy: the
	// monitored one has ended, and the newcomer is not reported.
	for (unsigned long t = 2; t <= 4; t++) {
		fx_.stat(reading(t));
		fx_.process(child_, process(t, 777777));
		fx_.thread(child_, child_, process(t, 777777));
		scan_proc(1);
		EXPECT_EQ(process_value(), -1) << t;
		EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN1, 0), -1) << t;
		EXPECT_EQ(thread_value(), -1) << t;
		EXPECT_EQ(zksys_sys_cpu_rate(0), 500) << "the system value goes on";
	}
	EXPECT_EQ(global.ps_num, 0u);
}

/* A kept schedstat is trusted only while it shows the run time that stat
 * shows: kernels before 5.14 with delay accounting off print "0 0 0" for
 * every task, and a thread measured by that would read 0 for good. */
TEST_F(FixtureCycle, SchedstatThatShowsNoRunTimeIsNotTaken)
{
	// Room above the kept descriptors' floor, whatever the runner's limit.
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
		rl.rlim_cur = 4096;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	}
	const long hz = sysconf(_SC_CLK_TCK);
	struct {
		const char *what;
		bool zeros;
	} cases[] = {{"schedstat counts the run time", false}, {"schedstat reads 0 0 0", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// 100 ticks an interval, in nanoseconds as schedstat counts them.
		auto sched = [&](unsigned long t) {
			return c.zeros ? std::string("0 0 0\n")
				       : std::to_string(100 * t * (1000000000 / hz)) + " 0 " +
						 std::to_string(t + 1) + "\n";
		};
		at(0);
		fx_.thread_file(child_, child_, "schedstat", sched(0));
		start(ZKSYSCPU_TASK);
		ASSERT_EQ(scan_proc(0), 0);
		for (unsigned long t = 1; t <= 5; t++) {
			at(t);
			fx_.thread_file(child_, child_, "schedstat", sched(t));
			ASSERT_EQ(scan_proc(1), 0) << t;
			EXPECT_EQ(thread_value(), 1000) << t;
		}
		const ps_t *ps = procps_find_ps(&global.tid_head, child_);
		ASSERT_NE(ps, nullptr);
		if (c.zeros)
			EXPECT_EQ(ps->src, TASK_SRC_STAT);
		else
			EXPECT_GE(ps->src, TASK_FD_FLOOR) << "the fixture reaches the kept path";
		destroy_system();
		global.started = 0;
	}
}

} // namespace
