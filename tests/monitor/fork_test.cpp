// SPDX-License-Identifier: MIT
// A host that forks while the monitor runs cycles back to back: every child
// answers at once, as a process in which no monitor ran, and a child may
// start a monitor of its own and measure its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_proc_task_cpu.h"

// A child of a multi-threaded process may not start threads under
// ThreadSanitizer, and this AddressSanitizer's allocator is not safe to use
// in such a child (a lock held by a parent's thread at the fork stays held),
// so there the children only ask; a child may still allocate, and start a
// monitor without a thread, under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define CHILDREN_START_MONITORS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define CHILDREN_START_MONITORS 0
#endif
#endif
#ifndef CHILDREN_START_MONITORS
#define CHILDREN_START_MONITORS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CHILDREN_ALLOCATE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILDREN_ALLOCATE 0
#endif
#endif
#ifndef CHILDREN_ALLOCATE
#define CHILDREN_ALLOCATE 1
#endif

namespace {

using namespace std::chrono_literals;

enum child_result {
	OK = 0,
	ANSWERED_A_VALUE = 10, // a query answered as if the parent's monitor ran
	NO_START = 11,
	NO_PRIMING = 12,
	WRONG_LOAD = 13,
	NO_PUBLICATION = 14,
};

// What a child does once it has answered.
enum child_next {
	EXIT,
	MEASURE,   // a monitor with its sampling thread, measuring a thread
	PUBLISH,   // a monitor without a thread; cycles that publish both buffers
};

// Readers the parent had inside a query at the moment of the fork, as the
// child's copy of their counts showed them before the library's handler
// ran: this handler is registered at load, before any start registers the
// library's, and child handlers run in the order of registration.
uint64_t g_readers_in_at_fork;

void note_readers_in(void)
{
	uint64_t n = 0;
	for (const auto &c : global.snap.count)
		n += c.in[0].load(std::memory_order_relaxed) + c.in[1].load(std::memory_order_relaxed);
	g_readers_in_at_fork = n;
}

[[maybe_unused]] const int g_noted = pthread_atfork(nullptr, nullptr, note_readers_in);

long long cpu_ns(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long wall_ns()
{
	return cpu_ns(CLOCK_MONOTONIC);
}

// In the child: a monitor of its own, in task mode on itself, measuring a
// thread that spins, against that thread's own CPU clock.
int measure_own_spinner()
{
	std::atomic<bool> stop{false};
	std::atomic<pid_t> tid{0};
	std::thread spinner([&] {
		tid = gettid();
		while (!stop.load(std::memory_order_relaxed)) {
		}
	});
	while (tid.load() == 0)
		std::this_thread::yield();
	clockid_t clock;
	pthread_getcpuclockid(spinner.native_handle(), &clock);

	int rc = OK;
	if (zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK) != 0) {
		rc = NO_START;
	} else {
		// Its sampling thread primes first; then the cycles are ours.
		bool primed = false;
		for (int i = 0; i < 600 && !primed; i++) {
			pthread_mutex_lock(&global.idlst_lock);
			primed = global.read_ticks != UINT64_MAX;
			pthread_mutex_unlock(&global.idlst_lock);
			std::this_thread::sleep_for(5ms);
		}
		long long c0 = cpu_ns(clock), w0 = wall_ns();
		if (!primed || scan_proc(0) != 0) {
			rc = NO_PRIMING;
		} else {
			std::this_thread::sleep_for(1s);
			int got = scan_proc(1) == 0 ? zksys_proc_cpu_rate(tid, ZKSYSCPU_SEC5, 1) : -1;
			long long want = (cpu_ns(clock) - c0) * 1000 / (wall_ns() - w0);
			if (got < 0 || got < want - 150 || got > want + 150 || got < 300)
				rc = WRONG_LOAD;
		}
	}
	stop = true;
	spinner.join();
	return rc;
}

// In the child: a monitor of its own without a thread, whose cycles fill
// and publish both buffers, each once every reader count of it is 0.
int publish_own(void)
{
	if (monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0) != 0)
		return NO_START;
	if (scan_proc(0) != 0 || scan_proc(1) != 0 || scan_proc(1) != 0)
		return NO_PUBLICATION;
	return zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1) >= 0 ? OK : NO_PUBLICATION;
}

// The child's first questions, and word to the parent that they came back
// (2: a reader of the parent was inside a query at the fork).
int child_main(int answered_fd, child_next next)
{
	int rc = OK;
	if (zksys_sys_cpu_rate(ZKSYSCPU_SEC5) != -1 || zksys_proc_cpu_rate(getpid(), 0, 0) != -1 ||
	    zksys_proc_cpu_rate(getpid(), 0, 1) != -1 || scan_proc(1) != -1)
		rc = ANSWERED_A_VALUE;
	char c = g_readers_in_at_fork ? 2 : 1;
	if (::write(answered_fd, &c, 1) != 1)
		return 99;
	if (rc == OK && next == MEASURE)
		rc = measure_own_spinner();
	if (rc == OK && next == PUBLISH)
		rc = publish_own();
	return rc;
}

// Waits for @pid at most @bound; its exit status, or -1 when it had to be
// killed.
int reap(pid_t pid, std::chrono::milliseconds bound)
{
	auto until = std::chrono::steady_clock::now() + bound;
	int status = 0;
	while (::waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() > until) {
			::kill(pid, SIGKILL);
			::waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(2ms);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A host with two threads running cycles back to back forks @children
// times; every @every_start-th child (0: none) starts a monitor of its own.
// Failures are reported as the children come back.
void fork_busy_host(int children, int every_start)
{
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	std::atomic<bool> stop{false};
	std::vector<std::thread> drivers;
	for (int i = 0; i < 2; i++)
		drivers.emplace_back([&] {
			while (!stop)
				scan_proc(1);
		});

	int blocked = 0, starters = 0;
	for (int i = 0; i < children; i++) {
		bool start = every_start && i % every_start == 0;
		int p[2];
		ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
		pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
			_exit(child_main(p[1], start ? MEASURE : EXIT));
		::close(p[1]);
		pollfd pfd{p[0], POLLIN, 0};
		bool answered = ::poll(&pfd, 1, 1000) == 1;
		::close(p[0]);
		if (!answered) {
			blocked++;
			::kill(child, SIGKILL);
		}
		int rc = reap(child, start ? 20s : 2s);
		if (answered && rc != OK)
			ADD_FAILURE() << "child " << i << ": " << rc;
		starters += start && rc == OK;
	}
	stop = true;
	for (auto &t : drivers)
		t.join();
	EXPECT_EQ(blocked, 0) << "children whose first query did not return within a second";
	if (every_start) {
		EXPECT_EQ(starters, (children + every_start - 1) / every_start);
	}
}

TEST(Fork, ChildrenOfABusyHostAnswerAtOnce)
{
	fork_busy_host(40, 0);
}

// A reader of the parent is inside a query at every fork (held there, as
// by a preemption in the middle of its lookup), in either buffer: the
// child's copy of its count stands for a thread the child does not have.
// The child's first queries return at once, and the cycles of a monitor of
// its own publish both buffers, each only once no reader is counted in it.
TEST(Fork, ChildrenForkedWhileAQueryReadsAnswerAndPublish)
{
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	struct hold {
		std::atomic<bool> inside{false}, release{false};
	};
	for (int i = 0; i < 20; i++) {
		ASSERT_EQ(scan_proc(1), 0) << "fork " << i; /* the other buffer now */
		int p[2];
		ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
		hold h;
		std::thread reader([&h] {
			monitor_snapshot_visit([](const cpu_snapshot_t *, void *arg) {
				auto *held = static_cast<hold *>(arg);
				held->inside = true;
				while (!held->release)
					std::this_thread::yield();
			}, &h);
		});
		while (!h.inside)
			std::this_thread::yield();
		pid_t child = ::fork();
		if (child == 0)
			_exit(child_main(p[1], CHILDREN_ALLOCATE ? PUBLISH : EXIT));
		h.release = true;
		reader.join();
		ASSERT_GE(child, 0);
		::close(p[1]);
		pollfd pfd{p[0], POLLIN, 0};
		char c = 0;
		bool answered = ::poll(&pfd, 1, 5000) == 1 && ::read(p[0], &c, 1) == 1;
		::close(p[0]);
		if (!answered)
			::kill(child, SIGKILL);
		int rc = reap(child, 5s);
		EXPECT_TRUE(answered) << "fork " << i << ": the child's first query did not return";
		EXPECT_EQ(c, 2) << "fork " << i << ": no reader was counted in the child's copy";
		EXPECT_EQ(rc, OK) << "fork " << i << (rc < 0 ? ": killed, it did not end" : "");
	}
}

TEST(Fork, ChildOfABusyHostStartsAMonitorOfItsOwn)
{
	if (!CHILDREN_START_MONITORS)
		GTEST_SKIP() << "a sanitizer's child of a multi-threaded process starts no threads";
	fork_busy_host(10, 2);
}

} // namespace
