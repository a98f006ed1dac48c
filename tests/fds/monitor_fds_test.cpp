// Descriptors around the monitor's start, its cycle and its queries. The
// same source makes three binaries: with the real core-partition library,
// with one whose partition fails, and with none at all (ZK_CPURULE_BROKEN).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "fd_count.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

using zktest::open_fds;
using zktest::threads;

#ifdef ZK_CPURULE_BROKEN

TEST(MonitorFds, StartWithoutPartitionLeavesNothingOpen)
{
	int fds = open_fds(), thr = threads();
	for (int istsk : {ZKSYSCPU_PROC, ZKSYSCPU_TASK, ZKSYSCPU_SYS}) {
		SCOPED_TRACE(istsk);
		EXPECT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, istsk), -1);
		EXPECT_EQ(open_fds(), fds);
		EXPECT_EQ(threads(), thr);
	}
}

#else

/* Descriptors while no cycle runs: the sampling thread holds the lock for
 * a whole cycle, so a file it has open is closed again before we count. */
int quiet_fds()
{
	pthread_mutex_lock(&global.idlst_lock);
	int n = open_fds();
	pthread_mutex_unlock(&global.idlst_lock);
	return n;
}

/* A pid that names no process now. */
int unused_pid()
{
	for (int pid = 32000; pid > 300; pid--) {
		std::string dir = "/proc/" + std::to_string(pid);
		if (::access(dir.c_str(), F_OK) != 0)
			return pid;
	}
	return -1;
}

TEST(MonitorFds, FailedStartsLeaveNothingOpen)
{
	int gone = unused_pid();
	ASSERT_GT(gone, 0);
	const struct {
		const char *what;
		int pid, window, istsk, rc;
	} cases[] = {
		{"no such process", gone, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, -1},
		{"no such process, whole process only", gone, ZKSYSCPU_SEC5, ZKSYSCPU_PROC, -1},
		{"pid 0", 0, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, -1},
		{"pid out of range", -1, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, -3},
		{"window out of range", getpid(), 4, ZKSYSCPU_TASK, -3},
		{"mode out of range", getpid(), ZKSYSCPU_MIN1, 4, -3},
	};
	int fds = open_fds(), thr = threads();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(zksys_proc_cpu_rate_init(c.pid, c.window, c.istsk), c.rc);
		EXPECT_EQ(open_fds(), fds);
		EXPECT_EQ(threads(), thr);
	}
}

TEST(MonitorFds, RunningMonitorKeepsNothingOpen)
{
	int fds = open_fds();
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	EXPECT_EQ(quiet_fds(), fds) << "after the start";

	/* Cycles driven here beside the thread's own, and the queries. */
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(scan_proc(i == 0 ? 0 : 1), 0);
	EXPECT_GE(zksys_sys_cpu_rate(ZKSYSCPU_SEC5), 0);
	EXPECT_GE(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0), 0);
	EXPECT_GE(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1), 0);
	EXPECT_EQ(zksys_proc_cpu_rate_fini(), 0);
	EXPECT_EQ(quiet_fds(), fds) << "after cycles and queries";
}

#endif

} // namespace
