// SPDX-License-Identifier: MIT
// A thread id that the kernel hands to a new thread of this process while
// the monitor still holds the ended thread's record. The reuse is forced:
// the scenario runs as pid 1 of a private pid namespace (with its own /proc,
// inside the sandbox), where /proc/sys/kernel/ns_last_pid picks the next id.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sys_proc_task_cpu.h"

namespace {

/* What the scenario saw, sent back through a pipe. */
struct observed {
	char error[96];	  /* empty when the scenario ran */
	int reused;	  /* the new thread got the old one's id */
	int cycles;	  /* full cycles until the record showed the new thread */
	char comm[32];	  /* the record's name then */
	uint64_t start;	  /* its start time then */
	uint64_t b_start; /* the new thread's start time, from its stat */
	int answer;	  /* the record's 5-second value then */
};

void spin_cpu_ms(long ms)
{
	struct timespec t0, t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
	do
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < ms);
}

/* Field 22 of thread @tid's stat. */
uint64_t start_time_of(pid_t tid)
{
	char path[64], buf[512];
	std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	stat_fields_t f;
	return procps_parse_stat(buf, &f) == 0 ? f.start_time : 0;
}

/* One thread that names itself, spins for @busy_ms of CPU, then waits
 * until it is told to end. */
class named_thread {
public:
	named_thread(const char *name, long busy_ms)
	{
		t_ = std::thread([this, name, busy_ms] {
			pthread_setname_np(pthread_self(), name);
			spin_cpu_ms(busy_ms);
			tid_ = gettid();
			while (!stop_.load())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		});
		while (tid_.load() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	~named_thread() { end(); }
	void end()
	{
		if (!t_.joinable())
			return;
		stop_ = true;
		t_.join();
		/* Until the kernel has released the id. */
		std::string dir = "/proc/self/task/" + std::to_string(tid_.load());
		for (int i = 0; i < 2000 && access(dir.c_str(), F_OK) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	pid_t tid() const { return tid_.load(); }

private:
	std::atomic<bool> stop_{false};
	std::atomic<pid_t> tid_{0};
	std::thread t_;
};

/* The scenario, as pid 1 of the namespace: thread A is measured through its
 * CPU clock, ends, and B takes its id with the thread count unchanged.
 * @a_ms / @b_ms: their CPU time; B's run time reads below A's when a_ms is
 * the larger. */
observed scenario(long a_ms, long b_ms)
{
	observed o{};
	auto fail = [&o](const char *what) {
		std::snprintf(o.error, sizeof o.error, "%s: %s", what, std::strerror(errno));
		return o;
	};
	std::thread([] {}).join(); /* a runtime's helper thread, if any, exists now */
	if (monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0) != 0)
		return fail("monitor_start");
	scan_proc(0);

	named_thread a("old-name", a_ms);
	/* A thread made after A, so that the kernel's latest id has moved on
	 * past A's before B takes it, as when the ids come round again. */
	named_thread later("later", 0);
	scan_proc(1); /* its first read: the stat file */
	scan_proc(1); /* from now on its CPU clock */
	const ps_t *ps = procps_find_ps(&global.tid_head, a.tid());
	if (!ps || ps->src != TASK_SRC_CLOCK || std::strcmp(ps->comm, "old-name") != 0)
		return fail("thread A is not measured through its clock");
	pid_t old_tid = a.tid();
	/* B starts some clock ticks after A: their start times differ. */
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	a.end();

	/* The id can take a moment to become free after the thread's end. */
	std::unique_ptr<named_thread> b;
	for (int tries = 0; tries < 20 && !o.reused; tries++) {
		b.reset();
		int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
		std::string last = std::to_string(old_tid - 1);
		if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
			return fail("ns_last_pid");
		close(fd);
		b = std::make_unique<named_thread>("new-name", b_ms);
		o.reused = b->tid() == old_tid;
		if (!o.reused)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	o.b_start = start_time_of(b->tid());

	/* Every cycle of a 15-minute window, at most. */
	for (o.cycles = 1; o.cycles <= static_cast<int>(step_val[MIN15]); o.cycles++) {
		scan_proc(1);
		ps = procps_find_ps(&global.tid_head, old_tid);
		if (!ps)
			return fail("no record for the reused id");
		if (std::strcmp(ps->comm, "new-name") == 0)
			break;
	}
	std::memcpy(o.comm, ps->comm, sizeof o.comm);
	o.start = ps->start_time;
	o.answer = zksys_proc_cpu_rate(old_tid, ZKSYSCPU_SEC5, 1);
	return o;
}

/* Runs the scenario in a private pid and mount namespace; false (with a
 * reason) when this machine cannot make one. */
bool run_in_pid_namespace(long a_ms, long b_ms, observed *out, std::string *why)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return false;
	pid_t outer = fork();
	if (outer == 0) {
		close(p[0]);
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			_exit(2);
		pid_t inner = fork();
		if (inner == 0) {
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
				  nullptr) != 0)
				_exit(3);
			observed o = scenario(a_ms, b_ms);
			_exit(write(p[1], &o, sizeof o) == sizeof o ? 0 : 4);
		}
		int st = 0;
		if (inner < 0 || waitpid(inner, &st, 0) != inner)
			_exit(5);
		_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
	}
	close(p[1]);
	ssize_t n = outer > 0 ? read(p[0], out, sizeof *out) : -1;
	close(p[0]);
	int st = 0;
	if (outer > 0)
		waitpid(outer, &st, 0);
	if (n == sizeof *out)
		return true;
	*why = "no private pid namespace here (exit " + std::to_string(WEXITSTATUS(st)) + ")";
	return false;
}

TEST(ReusedThreadId, TheNewThreadIsMeasuredAsNewOnTheClockPath)
{
	struct {
		const char *what;
		long a_ms, b_ms;
		int within; /* cycles */
	} cases[] = {
		/* Detected by the first cycle, whatever the run times do: the
		 * id was handed out again since the cycle before. */
		{"run time went backwards", 200, 0, 1},
		{"run time went on rising", 0, 60, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		observed o{};
		std::string why;
		if (!run_in_pid_namespace(c.a_ms, c.b_ms, &o, &why))
			GTEST_SKIP() << why;
		ASSERT_STREQ(o.error, "");
		ASSERT_TRUE(o.reused) << "ns_last_pid did not hand out the old id";
		EXPECT_STREQ(o.comm, "new-name");
		EXPECT_LE(o.cycles, c.within);
		EXPECT_EQ(o.start, o.b_start) << "the record keeps the old thread's start time";
		EXPECT_GE(o.answer, 0) << "the new thread, running, has no value";
	}
}

} // namespace
