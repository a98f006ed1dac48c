// SPDX-License-Identifier: MIT
// Descriptors around the monitor's start, its cycle and its queries. The
// same source makes three binaries: with the real core-partition library,
// with one whose partition fails, and with none at all (ZK_CPURULE_BROKEN).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <vector>
#include <string>
#include <unistd.h>

#include "fd_count.h"
#include "thread_child.h"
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

/* Descriptors numbered @floor or above, and below it. */
struct fd_split {
	int high, low;
};

fd_split split_fds(int floor)
{
	fd_split r{0, 0};
	DIR *d = ::opendir("/proc/self/fd");
	if (!d)
		return r;
	int own = dirfd(d);
	while (struct dirent *e = ::readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = std::atoi(e->d_name);
		if (fd == own)
			continue;
		(fd >= floor ? r.high : r.low)++;
	}
	::closedir(d);
	return r;
}

/* Every thread of the child answered; the record count. */
void expect_every_thread_answered(int threads)
{
	EXPECT_EQ(global.ps_num, static_cast<uint32_t>(threads));
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		EXPECT_GE(zksys_proc_cpu_rate(static_cast<int>(ps->ps_id), 0, 1), 0) << ps->ps_id;
	}
}

/* Another process's threads are read through kept descriptors, as many as
 * the budget allows, all at 1024 or above; lowering the budget gives the
 * extra ones back, threads that end give theirs back, and the end of the
 * monitor closes the rest. */
TEST(MonitorFds, KeptDescriptorsFollowTheBudgetAndTheThreads)
{
	zktest::thread_child child(7, 0); /* 8 threads with the main one */
	ASSERT_TRUE(child.ok());
	const fd_split base = split_fds(TASK_FD_FLOOR);
	ASSERT_EQ(base.high, 0);
	const int all = child.threads();
	const struct {
		int budget, kept;
	} cases[] = {{0, 0}, {3, 3}, {task_fd_budget_default(), all}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "budget " << c.budget);
		ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(c.budget), 0);
		ASSERT_EQ(monitor_start(child.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(scan_proc(i == 0 ? 0 : 1), 0);
		fd_split now = split_fds(TASK_FD_FLOOR);
		EXPECT_EQ(now.high, c.kept);
		EXPECT_EQ(now.low, base.low);
		EXPECT_EQ(global.fd_kept, static_cast<uint32_t>(c.kept));
		expect_every_thread_answered(all);
		destroy_system();
		global.started = 0;
		EXPECT_EQ(split_fds(TASK_FD_FLOOR).high, 0);
		EXPECT_EQ(open_fds(), base.low);
	}

	/* A budget lowered while running, then threads that end. */
	ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(task_fd_budget_default()), 0);
	ASSERT_EQ(monitor_start(child.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(split_fds(TASK_FD_FLOOR).high, all);
	ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(5), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(split_fds(TASK_FD_FLOOR).high, 5);
	expect_every_thread_answered(all);
	for (int i = 0; i < 3; i++)
		child.end_one();
	for (int i = 0; i < 2000 && child.threads() > all - 3; i++)
		::usleep(1000);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(global.ps_num, static_cast<uint32_t>(all - 3));
	EXPECT_LE(split_fds(TASK_FD_FLOOR).high, 5);
	EXPECT_EQ(static_cast<int>(global.fd_kept), split_fds(TASK_FD_FLOOR).high);
	expect_every_thread_answered(all - 3);
	destroy_system();
	global.started = 0;
	EXPECT_EQ(open_fds(), base.low);
	EXPECT_EQ(zksys_proc_cpu_rate_fd_budget(-1), -3);
}

/* A limit that leaves no room above 1024 keeps no descriptor; a host that
 * has used up its limit fails the cycles, leaks nothing, and is measured
 * again once it has room. */
TEST(MonitorFds, AtTheDescriptorLimitThreadsAreReadAsBefore)
{
	zktest::thread_child child(3, 0);
	ASSERT_TRUE(child.ok());
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	const int base = open_fds();

	/* 1. No room above the floor. */
	struct rlimit low = saved;
	low.rlim_cur = TASK_FD_FLOOR;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	ASSERT_EQ(monitor_start(child.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(scan_proc(i == 0 ? 0 : 1), 0);
	EXPECT_EQ(global.fd_kept, 0u);
	expect_every_thread_answered(child.threads());

	/* 2. Every descriptor taken. */
	std::vector<int> hog;
	for (;;) {
		int fd = ::dup(0);
		if (fd < 0)
			break;
		hog.push_back(fd);
	}
	EXPECT_EQ(scan_proc(1), -1);
	EXPECT_EQ(scan_proc(1), -1);
	for (int fd : hog)
		::close(fd);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	EXPECT_EQ(open_fds(), base);

	/* 3. Room again: the cycles go on, and keep descriptors now. */
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(scan_proc(1), 0);
	EXPECT_EQ(global.fd_kept, static_cast<uint32_t>(child.threads()));
	expect_every_thread_answered(child.threads());
	destroy_system();
	global.started = 0;
	EXPECT_EQ(open_fds(), base);
}

#endif

} // namespace
