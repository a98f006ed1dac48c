// SPDX-License-Identifier: MIT
// Starting the monitor through the exported function: the argument table,
// failures that must leave no thread behind, one monitor per process, and
// the sampling thread's name.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fd_count.h"
#include "sys_proc_task_cpu.h"

// pthread_create, failing on request, so that the start's unwinding after a
// failed thread creation can be seen.
static bool g_fail_thread_create;

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *),
			      void *arg)
{
	using real_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
	static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "pthread_create"));
	if (g_fail_thread_create)
		return EAGAIN;
	return real(t, a, fn, arg);
}

namespace {

// Names of this process's threads other than the caller, as the kernel
// keeps them (at most 15 characters).
std::vector<std::string> other_thread_names()
{
	std::vector<std::string> names;
	DIR *d = opendir("/proc/self/task");
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' || std::atoi(e->d_name) == gettid())
			continue;
		std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(f, name);
		names.push_back(name);
	}
	closedir(d);
	return names;
}

// Waits until one of the other threads carries @want as its name (a new
// thread starts with its creator's name); true when one does.
bool wait_for_thread_named(const std::string &want)
{
	for (int i = 0; i < 300; i++) {
		for (const auto &name : other_thread_names())
			if (name == want)
				return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

int pid_max()
{
	std::ifstream f("/proc/sys/kernel/pid_max");
	int v = 0;
	f >> v;
	return v;
}

TEST(Start, BeforeAnyStartNothingAnswers)
{
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -1);
	EXPECT_EQ(scan_proc(0), -1);
	EXPECT_EQ(scan_proc(1), -1);
	EXPECT_EQ(zksys_proc_cpu_rate_fini(), 0);
}

TEST(Start, ArgumentsOutOfRange)
{
	const int pm = pid_max();
	const int self = getpid();
	struct {
		int pid, window, mode, want;
	} cases[] = {
		{-1, 0, ZKSYSCPU_TASK, -3},
		{pm + 1, 0, ZKSYSCPU_TASK, -3},
		{self, 4, ZKSYSCPU_TASK, -3},
		{self, -1, ZKSYSCPU_TASK, -3},
		{self, 0, 4, -3},
		{self, 0, -1, -3},
		{-1, 99, 4, -3},
		{0, 0, ZKSYSCPU_TASK, -1},	// in range, but no such process
		{pm, ZKSYSCPU_MIN15, ZKSYSCPU_TASK, -1}, // likewise (pid_max is never used)
	};
	const int threads = zktest::threads();
	for (const auto &c : cases) {
		EXPECT_EQ(zksys_proc_cpu_rate_init(c.pid, c.window, c.mode), c.want)
			<< c.pid << " " << c.window << " " << c.mode;
		EXPECT_EQ(zktest::threads(), threads);
	}
	// Nothing runs, so the queries still wait, and a start still works.
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(self, 0, 0), -1);
	EXPECT_EQ(scan_proc(1), -1);
	EXPECT_EQ(zksys_proc_cpu_rate_init(self, ZKSYSCPU_MIN15, ZKSYSCPU_CNTTSK), 0);
}

TEST(Start, EndedProcessFailsAndLeavesNothing)
{
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, nullptr, 0);
	const int threads = zktest::threads();
	EXPECT_EQ(zksys_proc_cpu_rate_init(child, 0, ZKSYSCPU_TASK), -1);
	EXPECT_EQ(zktest::threads(), threads);
	EXPECT_EQ(global.topps, nullptr);
	EXPECT_EQ(global.cpu_percent, nullptr);
}

TEST(Start, FailedThreadCreationUnwinds)
{
	const int threads = zktest::threads();
	g_fail_thread_create = true;
	EXPECT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), -1);
	g_fail_thread_create = false;
	EXPECT_EQ(zktest::threads(), threads);
	EXPECT_EQ(global.topps, nullptr);
	EXPECT_EQ(global.cpu_jif, nullptr);
	EXPECT_EQ(global.started, 0);
	EXPECT_EQ(scan_proc(1), -1);
	// The lock survived the unwinding: queries take it and answer.
	EXPECT_EQ(zksys_sys_cpu_rate(1), -1);
	EXPECT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	EXPECT_GE(zktest::threads(), threads + 1); // a race detector may add its own
}

TEST(Start, OneMonitorPerProcess)
{
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	const int threads = zktest::threads();
	ps_t *top = global.topps;
	EXPECT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_SEC5, ZKSYSCPU_SYS), -1);
	EXPECT_EQ(zksys_proc_cpu_rate_init(-1, 9, 9), -1);
	EXPECT_EQ(zktest::threads(), threads);
	EXPECT_EQ(global.topps, top);
	EXPECT_EQ(global.istsk, ZKSYSCPU_TASK);
	EXPECT_EQ(global.flag_windowtime, ZKSYSCPU_MIN1);
	EXPECT_EQ(zksys_proc_cpu_rate_fini(), 0);
	EXPECT_EQ(zktest::threads(), threads); // fini stops nothing
	EXPECT_EQ(scan_proc(0), 0);
}

TEST(Start, SamplerIsNamedAfterTheProcess)
{
	struct {
		const char *comm, *want;
	} cases[] = {
		{"worker", "worker_cpu"},
		{"abcdefghijklmno", "abcdefghijklmno"}, // 15 characters: no room for the suffix
	};
	for (const auto &c : cases) {
		pid_t child = fork();
		if (child == 0) {
			prctl(PR_SET_NAME, c.comm);
			if (zksys_proc_cpu_rate_init(getpid(), 0, ZKSYSCPU_PROC) != 0)
				_exit(2);
			_exit(wait_for_thread_named(c.want) ? 0 : 1);
		}
		int status = 0;
		waitpid(child, &status, 0);
		EXPECT_TRUE(WIFEXITED(status)) << c.comm;
		EXPECT_EQ(WEXITSTATUS(status), 0) << c.comm;
	}
}

TEST(Start, SystemOnlyNeedsNoProcess)
{
	EXPECT_EQ(zksys_proc_cpu_rate_init(-5, -1, ZKSYSCPU_SYS), 0);
	EXPECT_EQ(global.flag_windowtime, ZKSYSCPU_MIN5);
	EXPECT_EQ(global.pid_max, 0u); // /proc/sys/kernel/pid_max was not read
	EXPECT_EQ(global.topps->ps_id, static_cast<uint32_t>(getpid()));
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -3);
}

} // namespace
