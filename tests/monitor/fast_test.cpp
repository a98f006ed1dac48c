// SPDX-License-Identifier: MIT
// The cheaper per-thread reads: CPU clocks for the threads of this process,
// kept schedstat descriptors for another's; the thread directory listed
// only when something changed. The binary counts opendir() calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_proc_task_cpu.h"
#include "task_stat.h"
#include "fd_count.h"
#include "thread_child.h"
#include "open_hook.h"

namespace {

std::atomic<int> listings{0};

} // namespace

extern "C" DIR *opendir(const char *name)
{
	using fn_t = DIR *(*)(const char *);
	static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "opendir"));
	/* The monitor's listings; this test's own go through /proc/self. */
	std::string n(name);
	if (n.find("/task") != std::string::npos && n.find("/self/") == std::string::npos)
		listings++;
	return real(name);
}

namespace {

using zktest::stat_ticks;

std::vector<ps_t *> records()
{
	std::vector<ps_t *> v;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
		v.push_back(list_entry(p, ps_t, tid_lst));
	return v;
}

/* A thread of this process that keeps a processor about half busy. */
class spinner {
public:
	spinner()
	{
		t_ = std::thread([this] {
			while (!stop_.load()) {
				auto t0 = std::chrono::steady_clock::now();
				while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(5))
					;
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		});
	}
	~spinner()
	{
		stop_ = true;
		t_.join();
	}

private:
	std::atomic<bool> stop_{false};
	std::thread t_;
};

/* Every record with a fast source, read both ways at the same moment over
 * three intervals: the deltas agree within one clock tick. Returns the
 * records compared. */
int compare_paths(int pid)
{
	auto recs = records();
	std::vector<long long> fast0(recs.size()), stat0(recs.size());
	for (size_t i = 0; i < recs.size(); i++) {
		uint64_t t;
		fast0[i] = task_fast_ticks(recs[i], &t) == 0 ? static_cast<long long>(t) : -1;
		stat0[i] = stat_ticks(pid, recs[i]->ps_id);
	}
	int compared = 0;
	for (int interval = 0; interval < 3; interval++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_EQ(scan_proc(1), 0);
		for (size_t i = 0; i < recs.size(); i++) {
			uint64_t t;
			if (fast0[i] < 0 || task_fast_ticks(recs[i], &t) != 0)
				continue;
			long long s = stat_ticks(pid, recs[i]->ps_id);
			long long df = static_cast<long long>(t) - fast0[i], ds = s - stat0[i];
			EXPECT_LE(std::llabs(df - ds), 1)
				<< "thread " << recs[i]->ps_id << " interval " << interval << ": fast "
				<< df << " ticks, stat " << ds;
			fast0[i] = static_cast<long long>(t);
			stat0[i] = s;
			compared++;
		}
	}
	return compared;
}

TEST(FastReads, AgreeWithTheStatFilePerThreadPerInterval)
{
	// Another process, forked before this test has threads of its own.
	zktest::thread_child child(3, 2);
	ASSERT_TRUE(child.ok());
	{
		SCOPED_TRACE("another process: kept schedstat descriptors");
		ASSERT_EQ(monitor_start(child.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
		ASSERT_EQ(scan_proc(0), 0);
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_EQ(global.ps_num, static_cast<uint32_t>(child.threads()));
		for (ps_t *ps : records())
			EXPECT_GE(ps->src, TASK_FD_FLOOR) << ps->ps_id;
		EXPECT_EQ(compare_paths(child.pid()), 3 * child.threads());
		destroy_system();
		global.started = 0;
	}
	{
		SCOPED_TRACE("this process: thread CPU clocks");
		spinner a, b;
		ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
		ASSERT_EQ(scan_proc(0), 0);
		ASSERT_EQ(scan_proc(1), 0);
		for (ps_t *ps : records())
			EXPECT_EQ(ps->src, TASK_SRC_CLOCK) << ps->ps_id;
		EXPECT_GE(compare_paths(getpid()), 9);
	}
}

TEST(FastReads, TheDirectoryIsListedOnlyWhenSomethingChanged)
{
	// A runtime that starts a helper thread of its own with the first
	// thread (a sanitizer's) has it by now.
	std::thread([] {}).join();
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(global.ps_num, static_cast<uint32_t>(zktest::threads()));

	// Steady: no listing.
	listings = 0;
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(listings.load(), 0);

	// A new thread changes the count: one listing, and it has a record.
	std::atomic<bool> stop{false};
	std::atomic<pid_t> tid{0};
	std::thread t([&] {
		tid = gettid();
		while (!stop.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	while (tid.load() == 0)
		std::this_thread::yield();
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(listings.load(), 1);
	EXPECT_NE(procps_find_ps(&global.tid_head, tid.load()), nullptr);
	EXPECT_EQ(global.ps_num, static_cast<uint32_t>(zktest::threads()));
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(listings.load(), 1);

	// It ends: its read fails, the cycle lists and drops its record.
	stop = true;
	t.join();
	std::string dir = "/proc/self/task/" + std::to_string(tid.load());
	for (int i = 0; i < 1000 && ::access(dir.c_str(), F_OK) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(listings.load(), 2);
	EXPECT_EQ(procps_find_ps(&global.tid_head, tid.load()), nullptr);
	EXPECT_EQ(global.ps_num, static_cast<uint32_t>(zktest::threads()));
	EXPECT_EQ(zksys_proc_cpu_rate(tid.load(), 0, 1), -1);

	// Today's reads on request: every cycle lists.
	global.fast_off = 1;
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(listings.load(), 3);
}

} // namespace

/* A thread that names itself after the cycle that first saw it (threads
 * often name themselves just after they start) is known by its own name
 * from the next cycle on. */
TEST(FastReads, AThreadNamedAfterItsFirstReadIsSeenByItsName)
{
	std::thread([] {}).join();
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	std::atomic<int> step{0};
	std::atomic<pid_t> tid{0};
	std::thread t([&] {
		tid = gettid();
		while (step.load() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		pthread_setname_np(pthread_self(), "named-later");
		step = 2;
		while (step.load() != 3)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	while (tid.load() == 0)
		std::this_thread::yield();
	ASSERT_EQ(scan_proc(1), 0); /* its first read: the name it was born with */
	ASSERT_NE(procps_find_ps(&global.tid_head, tid.load()), nullptr);
	step = 1;
	while (step.load() != 2)
		std::this_thread::yield();
	ASSERT_EQ(scan_proc(1), 0);
	const ps_t *ps = procps_find_ps(&global.tid_head, tid.load());
	ASSERT_NE(ps, nullptr);
	EXPECT_STREQ(ps->comm, "named-later");
	step = 3;
	t.join();
}

namespace {

/* A thread that sleeps on a pipe and renames itself to @name on request; in
 * this process, or in a child forked for it. */
class renamer {
public:
	explicit renamer(bool other, const char *name = "renamed") : name_(name)
	{
		if (pipe2(cmd_, O_CLOEXEC) != 0 || pipe2(ack_, O_CLOEXEC) != 0)
			return;
		if (other) {
			child_ = fork();
			if (child_ == 0) {
				start();
				for (;;)
					pause();
			}
		} else {
			start();
		}
		ok_ = (!other || child_ > 0) && ::read(ack_[0], &tid_, sizeof tid_) == sizeof tid_;
	}
	~renamer()
	{
		if (child_ > 0) {
			kill(child_, SIGKILL);
			waitpid(child_, nullptr, 0);
		} else if (t_.joinable()) {
			(void)!::write(cmd_[1], "q", 1);
			t_.join();
		}
		for (int fd : {cmd_[0], cmd_[1], ack_[0], ack_[1]})
			::close(fd);
	}
	bool ok() const { return ok_; }
	int pid() const { return child_ > 0 ? child_ : getpid(); }
	pid_t tid() const { return tid_; }
	/* Renames the thread and returns once it has. */
	bool rename()
	{
		char c;
		return ::write(cmd_[1], "n", 1) == 1 && ::read(ack_[0], &c, 1) == 1;
	}

private:
	void start()
	{
		t_ = std::thread([this] {
			pid_t me = gettid();
			(void)!::write(ack_[1], &me, sizeof me);
			char c;
			while (::read(cmd_[0], &c, 1) == 1 && c == 'n') {
				pthread_setname_np(pthread_self(), name_);
				(void)!::write(ack_[1], "d", 1);
			}
		});
	}

	const char *name_;
	int cmd_[2] = {-1, -1}, ack_[2] = {-1, -1};
	pid_t child_ = 0;
	pid_t tid_ = 0;
	bool ok_ = false;
	std::thread t_;
};

} // namespace

/* A thread that renames itself long after it started shows its new name
 * within the longest window, whichever cheap source measures it, and
 * exactly as it is: blanks and a ")" are part of a name. */
TEST(FastReads, ARenameShowsWithinTheLongestWindow)
{
	struct {
		const char *what;
		bool other;
		int src_floor; /* the source the record must have */
		const char *name;
	} cases[] = {{"this process: thread CPU clock", false, TASK_SRC_CLOCK, "renamed"},
		     {"another process: kept schedstat", true, TASK_FD_FLOOR, "renamed"},
		     {"this process, a name with ) and blanks", false, TASK_SRC_CLOCK, "my ) w "},
		     {"another process, a name with ) and blanks", true, TASK_FD_FLOOR, "my ) w "}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		renamer r(c.other, c.name);
		ASSERT_TRUE(r.ok());
		ASSERT_EQ(monitor_start(r.pid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
		ASSERT_EQ(scan_proc(0), 0);
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_EQ(scan_proc(1), 0);
		const ps_t *ps = procps_find_ps(&global.tid_head, r.tid());
		ASSERT_NE(ps, nullptr);
		ASSERT_GE(ps->src, c.src_floor);
		ASSERT_TRUE(r.rename());
		int cycles = 1;
		for (; cycles <= static_cast<int>(step_val[MIN15]); cycles++) {
			ASSERT_EQ(scan_proc(1), 0);
			ps = procps_find_ps(&global.tid_head, r.tid());
			ASSERT_NE(ps, nullptr);
			if (std::strcmp(ps->comm, c.name) == 0)
				break;
		}
		EXPECT_STREQ(ps->comm, c.name);
		EXPECT_LE(cycles, static_cast<int>(step_val[MIN15]));
		EXPECT_GE(ps->src, c.src_floor) << "the record keeps its cheap source";
		destroy_system();
		global.started = 0;
	}
}

/* A thread of another process that ends between its stat read and the open
 * of its schedstat (the open finds no file, as on a kernel without
 * schedstat files) is one thread gone: the threads read after it in the
 * same cycle, and every later one, still get kept descriptors. */
TEST(FastReads, AThreadEndingBeforeItsSchedstatOpensTurnsNoSourceOff)
{
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
		rl.rlim_cur = 4096;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	}
	/* A child with a thread that waits until told to end and one that
	 * spins; it reports their ids. */
	int ids[2], ctl[2];
	ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(ctl, O_CLOEXEC), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		std::atomic<bool> told{false};
		std::thread([&] {
			pid_t me = gettid();
			(void)!::write(ids[1], &me, sizeof me);
			told = true;
			char c;
			(void)!::read(ctl[0], &c, 1);
		}).detach();
		while (!told.load())
			std::this_thread::yield();
		std::thread([&] {
			pid_t me = gettid();
			(void)!::write(ids[1], &me, sizeof me);
			std::atomic<unsigned> spins{0};
			for (;;)
				spins.fetch_add(1, std::memory_order_relaxed);
		}).detach();
		for (;;)
			pause();
	}
	struct child_reaper {
		pid_t pid;
		~child_reaper()
		{
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	} reaper{pid};
	pid_t waiter = 0, spinning = 0;
	ASSERT_EQ(::read(ids[0], &waiter, sizeof waiter), static_cast<ssize_t>(sizeof waiter));
	ASSERT_EQ(::read(ids[0], &spinning, sizeof spinning), static_cast<ssize_t>(sizeof spinning));
	for (int fd : {ids[0], ids[1], ctl[0]})
		::close(fd);
	std::string task = "/proc/" + std::to_string(pid) + "/task";

	ASSERT_EQ(monitor_start(pid, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0); /* every thread's first stat read */
	std::string gone = task + "/" + std::to_string(waiter);
	open_hook::once(std::to_string(waiter) + "/schedstat", [&] {
		(void)!::write(ctl[1], "x", 1);
		for (int i = 0; i < 2000 && ::access(gone.c_str(), F_OK) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	ASSERT_EQ(scan_proc(1), 0); /* the sources are chosen; the waiter ends */
	EXPECT_FALSE(open_hook::armed()) << "the waiter's schedstat was never opened";
	ASSERT_NE(::access(gone.c_str(), F_OK), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(procps_find_ps(&global.tid_head, static_cast<int>(waiter)), nullptr);
	const ps_t *ps = procps_find_ps(&global.tid_head, static_cast<int>(spinning));
	ASSERT_NE(ps, nullptr);
	EXPECT_GE(ps->src, TASK_FD_FLOOR) << "the spinner is read from a kept schedstat";
	EXPECT_EQ(global.no_schedstat, 0);
	open_hook::fn = nullptr;
	::close(ctl[1]);
	destroy_system();
	global.started = 0;
}
