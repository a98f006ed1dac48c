// SPDX-License-Identifier: MIT
// A host in a pid namespace of its own that still sees the /proc of the
// namespace around it (unshare -p without a /proc of its own): getpid()
// counts in the host's namespace, /proc in the outer one, where the same
// number names another process. The host monitoring getpid() must be
// measured itself, or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

constexpr char kHost[] = "pidns-host";
constexpr char kSpin[] = "pidns-spin";
constexpr int kSpinners = 2;

/* What went wrong in the host, one bit each. */
enum {
	NOT_FIRST = 1,   /* the host is not pid 1 of its namespace */
	NO_START = 2,    /* the start or a cycle failed */
	OTHER_NAME = 4,  /* the process record names another process */
	OTHER_TASKS = 8, /* a thread record that is not one of the host's */
	RUN_TIME = 16,   /* the process's run time is not the host's */
	STARTED_ON_OTHER = 32, /* a start that had to be refused was made */
};

std::atomic<int> named{0};

void *spin(void *)
{
	prctl(PR_SET_NAME, kSpin);
	named++;
	for (;;) {
		struct timespec t0, t;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		do
			clock_gettime(CLOCK_MONOTONIC, &t);
		while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 2000000L);
		struct timespec nap = {0, 2000000L};
		nanosleep(&nap, nullptr);
	}
	return nullptr;
}

long long own_ticks()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	long hz = sysconf(_SC_CLK_TCK);
	return (static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) /
	       (1000000000LL / (hz > 0 ? hz : 100));
}

/* The host: pid 1 of its namespace, two busy threads, a monitor of itself. */
int host()
{
	if (getpid() != 1)
		return NOT_FIRST;
	prctl(PR_SET_NAME, kHost);
	for (int i = 0; i < kSpinners; i++) {
		pthread_t t;
		if (pthread_create(&t, nullptr, spin, nullptr) != 0)
			return NO_START;
	}
	/* Until both threads have named themselves. */
	for (int i = 0; i < 2000 && named.load() < kSpinners; i++) {
		struct timespec ms = {0, 1000000L};
		nanosleep(&ms, nullptr);
	}
	if (monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0) != 0 || scan_proc(0) != 0)
		return NO_START;
	struct timespec nap = {0, 50000000L};
	nanosleep(&nap, nullptr);
	if (scan_proc(1) != 0 || scan_proc(1) != 0)
		return NO_START;
	long long truth = own_ticks();

	int rc = 0;
	if (std::strcmp(global.topps->comm, kHost) != 0)
		rc |= OTHER_NAME;
	/* Every record a thread of the host's (a runtime may have threads of
	 * its own beside the test's), both spinners among them. */
	int spinners = 0;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		char path[64];
		std::snprintf(path, sizeof path, "/proc/self/task/%u", ps->ps_id);
		if (access(path, F_OK) != 0)
			rc |= OTHER_TASKS;
		spinners += std::strcmp(ps->comm, kSpin) == 0;
	}
	if (spinners != kSpinners)
		rc |= OTHER_TASKS;
	long long ticks = static_cast<long long>(global.topps->ticks);
	if (ticks > truth + 2 || ticks < truth - 10)
		rc |= RUN_TIME;
	return rc;
}

/* Runs @fn as pid 1 of a new pid namespace whose /proc is the outer one;
 * its result, or -1 when the namespace cannot be made here. */
int in_new_pidns(int (*fn)())
{
	pid_t x = fork();
	if (x < 0)
		return -1;
	if (x == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(125);
		pid_t h = fork();
		if (h < 0)
			_exit(125);
		if (h == 0)
			_exit(fn());
		int st = 0;
		if (waitpid(h, &st, 0) != h || !WIFEXITED(st))
			_exit(126);
		_exit(WEXITSTATUS(st));
	}
	int st = 0;
	if (waitpid(x, &st, 0) != x || !WIFEXITED(st))
		return 126;
	return WEXITSTATUS(st) == 125 ? -1 : WEXITSTATUS(st);
}

TEST(PidNamespace, HostWithoutItsOwnProcIsMeasuredItself)
{
	int rc = in_new_pidns(host);
	if (rc < 0)
		GTEST_SKIP() << "no new pid namespace here";
	EXPECT_EQ(rc & NOT_FIRST, 0);
	EXPECT_EQ(rc & NO_START, 0) << "the start or a cycle failed";
	EXPECT_EQ(rc & OTHER_NAME, 0) << "the process record is another process's";
	EXPECT_EQ(rc & OTHER_TASKS, 0) << "thread records that are not the host's";
	EXPECT_EQ(rc & RUN_TIME, 0) << "the process's run time is not the host's";
	EXPECT_LT(rc, 32) << rc;
}

/* The host sees the /proc of a pid namespace below its own, which shows
 * the host under no number, and in which another process has the host's
 * getpid() number. Such a start is refused, not made on that process. */
int refused_where_proc_does_not_show_the_host()
{
	pid_t me = getpid();
	int ready[2];
	if (pipe(ready) != 0 || unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return 125;
	pid_t c = fork();
	if (c < 0)
		return 125;
	if (c == 0) {
		/* pid 1 of the new namespace: its /proc over ours, then a
		 * process numbered as the host is in its own namespace. */
		char last[16];
		int n = std::snprintf(last, sizeof last, "%d", static_cast<int>(me) - 1);
		if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
			_exit(1);
		int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
		if (fd < 0 || write(fd, last, static_cast<size_t>(n)) != n)
			_exit(1);
		close(fd);
		pid_t d = fork();
		if (d == 0) {
			prctl(PR_SET_NAME, "pidns-other");
			for (;;)
				pause();
		}
		char ok = d == me ? 'y' : 'n';
		(void)!write(ready[1], &ok, 1);
		for (;;)
			pause();
	}
	char ok = 0;
	int rc;
	if (read(ready[0], &ok, 1) != 1 || ok != 'y')
		rc = 125; /* the number could not be had */
	else
		rc = monitor_start(me, ZKSYSCPU_SEC5, ZKSYSCPU_PROC, 0) == -1 ? 0 : STARTED_ON_OTHER;
	kill(c, SIGKILL);
	waitpid(c, nullptr, 0);
	return rc;
}

TEST(PidNamespace, HostThatProcDoesNotShowIsRefused)
{
	pid_t x = fork();
	ASSERT_GE(x, 0);
	if (x == 0)
		_exit(refused_where_proc_does_not_show_the_host());
	int st = 0;
	ASSERT_EQ(waitpid(x, &st, 0), x);
	ASSERT_TRUE(WIFEXITED(st));
	if (WEXITSTATUS(st) == 125)
		GTEST_SKIP() << "no pid namespace with a chosen number here";
	EXPECT_EQ(WEXITSTATUS(st), 0) << "the monitor started on another process";
}

} // namespace
