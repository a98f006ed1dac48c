// SPDX-License-Identifier: MIT
// The monitor beside a host that owns descriptors at the numbers the
// monitor keeps (1024 and above): a host that closes what it does not know
// and puts its own sockets and files there, and a forked child that does
// the same before it starts a monitor of its own. The library must close
// none of the host's descriptors and read none of them as run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "task_stat.h"
#include "thread_child.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

/* A soft descriptor limit with room above the kept floor, as hosts that
 * raise it have; the budget then lets every thread keep a descriptor. */
bool raise_soft_limit()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return false;
	rlim_t want = 4096;
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
		want = rl.rlim_max;
	if (want <= TASK_FD_FLOOR + 64)
		return false;
	if (rl.rlim_cur < want) {
		rl.rlim_cur = want;
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
			return false;
	}
	return true;
}

/* close_range(2) as a host calls it; older C runtimes have no wrapper. */
void close_from(unsigned first)
{
	(void)syscall(SYS_close_range, first, ~0U, 0U);
}

struct identity {
	dev_t dev = 0;
	ino_t ino = 0;
};

bool same(int fd, const identity &id)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

/* Descriptors the host put at given numbers, and what they are. */
struct planted {
	std::vector<int> fds;
	std::vector<identity> ids;

	/* @fd becomes one end of a new socket pair (the other end closed). */
	void socket_at(int fd)
	{
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		put(sv[0], fd);
		::close(sv[1]);
	}
	/* @fd becomes a file that reads like a schedstat file: read as run
	 * time, it says 99.9 s. */
	void file_at(int fd)
	{
		char path[] = "/tmp/host-fileXXXXXX";
		int raw = mkstemp(path);
		ASSERT_GE(raw, 0);
		::unlink(path);
		static const char text[] = "99999999999 0 0\n";
		ASSERT_EQ(::write(raw, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
		put(raw, fd);
	}
	void put(int raw, int fd)
	{
		ASSERT_EQ(dup2(raw, fd), fd);
		::close(raw);
		struct stat st;
		ASSERT_EQ(fstat(fd, &st), 0);
		fds.push_back(fd);
		ids.push_back({st.st_dev, st.st_ino});
	}
	/* How many of them are no longer what the host put there. */
	int lost() const
	{
		int n = 0;
		for (size_t i = 0; i < fds.size(); i++)
			n += !same(fds[i], ids[i]);
		return n;
	}
};

/* The kept descriptor numbers of the records, lowest first. */
std::vector<int> kept_numbers()
{
	std::vector<int> v;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src >= TASK_FD_FLOOR)
			v.push_back(ps->src);
	}
	std::sort(v.begin(), v.end());
	return v;
}

/* Every record's run time is the thread's own, within the few ticks the
 * thread ran between the cycle and this look. */
void expect_true_run_times(pid_t pid)
{
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		long long truth = zktest::stat_ticks(pid, ps->ps_id);
		ASSERT_GE(truth, 0) << ps->ps_id;
		EXPECT_LE(static_cast<long long>(ps->ticks), truth + 2) << "thread " << ps->ps_id;
		EXPECT_GE(static_cast<long long>(ps->ticks), truth - 5) << "thread " << ps->ps_id;
	}
}

class MonitorHostFds : public testing::Test {
protected:
	void SetUp() override
	{
		if (!raise_soft_limit())
			GTEST_SKIP() << "no room above descriptor " << TASK_FD_FLOOR;
		ASSERT_TRUE(child_.ok());
		ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(task_fd_budget_default()), 0);
		ASSERT_EQ(monitor_start(child_.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
		ASSERT_EQ(scan_proc(0), 0);
		ASSERT_EQ(scan_proc(1), 0);
		kept_ = kept_numbers();
		ASSERT_EQ(kept_.size(), static_cast<size_t>(child_.threads()));
	}
	void TearDown() override
	{
		destroy_system();
		global.started = 0;
	}

	zktest::thread_child child_{6, 1}; /* one thread keeps busy */
	std::vector<int> kept_;
};

/* 1. The host closes every descriptor above its own and puts sockets and
 *    files at some of the numbers the monitor kept; the rest stay closed.
 * 2. Later it puts a file at one kept number without closing anything.
 * The library reads neither as run time and closes none of them. */
TEST_F(MonitorHostFds, HostDescriptorsAtTheKeptNumbersStayTheHosts)
{
	planted host;
	close_from(TASK_FD_FLOOR);
	for (size_t i = 0; i < kept_.size(); i++) {
		if (i % 3 == 0)
			host.socket_at(kept_[i]);
		else if (i % 3 == 1)
			host.file_at(kept_[i]);
	}
	ASSERT_FALSE(HasFatalFailure());
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(scan_proc(1), 0) << "cycle " << i;
		expect_true_run_times(child_.pid());
		EXPECT_EQ(host.lost(), 0) << "cycle " << i;
	}
	/* The monitor keeps descriptors of its own again, at other numbers. */
	std::vector<int> again = kept_numbers();
	EXPECT_EQ(again.size(), kept_.size());
	for (int fd : again)
		for (int h : host.fds)
			EXPECT_NE(fd, h);
	EXPECT_EQ(static_cast<size_t>(global.fd_kept), again.size());

	/* 2. One number, the lowest the monitor holds now. */
	host.file_at(again.front());
	ASSERT_FALSE(HasFatalFailure());
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(scan_proc(1), 0);
		expect_true_run_times(child_.pid());
		EXPECT_EQ(host.lost(), 0);
	}
	destroy_system();
	global.started = 0;
	EXPECT_EQ(host.lost(), 0) << "after the end of the monitor";
	for (int fd : host.fds)
		::close(fd);
}

/* A child of the host holds none of the parent's kept descriptors from the
 * moment fork() returns, and a monitor it then starts, after it put
 * sockets at those numbers, closes none of them. */
TEST_F(MonitorHostFds, ForkedChildHoldsNoneOfTheParentsDescriptors)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int rc = 0;
		for (int fd : kept_)
			if (fcntl(fd, F_GETFD) >= 0)
				rc |= 1;
		planted host;
		for (int fd = TASK_FD_FLOOR; fd < TASK_FD_FLOOR + 20; fd++)
			host.socket_at(fd);
		if (monitor_start(child_.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0) != 0 ||
		    scan_proc(0) != 0 || scan_proc(1) != 0)
			rc |= 2;
		if (host.lost() != 0)
			rc |= 4;
		destroy_system();
		if (host.lost() != 0)
			rc |= 8;
		_exit(rc);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	int rc = WEXITSTATUS(status);
	EXPECT_EQ(rc & 1, 0) << "the child held the parent's descriptors";
	EXPECT_EQ(rc & 2, 0) << "the child's monitor did not start or run";
	EXPECT_EQ(rc & 4, 0) << "the child's monitor closed the child's sockets";
	EXPECT_EQ(rc & 8, 0) << "the end of the child's monitor closed its sockets";

	/* The parent's descriptors are its own still. */
	EXPECT_EQ(kept_numbers(), kept_);
	ASSERT_EQ(scan_proc(1), 0);
	expect_true_run_times(child_.pid());
}

} // namespace
