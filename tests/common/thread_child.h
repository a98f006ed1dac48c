/* SPDX-License-Identifier: MIT */
/*
 * thread_child.h - a child process with threads the test controls, for the
 * monitor pointed at another process.
 *
 * The child is forked before the calling test starts threads of its own,
 * makes @idle threads that wait on a pipe and @busy threads that keep a
 * processor about half busy, and reports "ready" on a second pipe. Each
 * byte written with end_one() ends one waiting thread. The destructor
 * kills and reaps the child.
 */
#ifndef ZK_TEST_THREAD_CHILD_H
#define ZK_TEST_THREAD_CHILD_H

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_count.h"
#include "task_room.h"

namespace zktest {

class thread_child {
public:
	thread_child(int idle, int busy)
	{
		int ready[2];
		if (::pipe2(ctl_, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
			return;
		pid_ = ::fork();
		if (pid_ == 0) {
			::close(ctl_[1]);
			::close(ready[0]);
			ctl_fd = ctl_[0];
			for (int i = 0; i < idle; i++)
				start(waiter);
			for (int i = 0; i < busy; i++)
				start(spinner);
			(void)!::write(ready[1], "r", 1);
			for (;;)
				::pause();
		}
		::close(ready[1]);
		char c;
		ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
		::close(ready[0]);
	}
	~thread_child()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			::waitpid(pid_, nullptr, 0);
		}
		::close(ctl_[0]);
		::close(ctl_[1]);
	}
	thread_child(const thread_child &) = delete;
	thread_child &operator=(const thread_child &) = delete;

	bool ok() const { return ok_; }
	pid_t pid() const { return pid_; }
	/* Its threads now, the main one and any its runtime made included. */
	int threads() const
	{
		char dir[64];
		std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid_));
		return count_entries(dir, false);
	}
	/* Ends one idle thread; it leaves /proc at once after. */
	void end_one() { (void)!::write(ctl_[1], "x", 1); }

private:
	static inline int ctl_fd = -1;

	static void start(void *(*fn)(void *))
	{
		pthread_t t;
		pthread_attr_t a;
		pthread_attr_init(&a);
		pthread_attr_setstacksize(&a, 128 * 1024);
		pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
		(void)create_thread(&t, &a, fn, nullptr);
		pthread_attr_destroy(&a);
	}
	static void *waiter(void *)
	{
		char c;
		(void)!::read(ctl_fd, &c, 1);
		return nullptr;
	}
	static void *spinner(void *)
	{
		for (;;) {
			struct timespec t0, t;
			clock_gettime(CLOCK_MONOTONIC, &t0);
			do
				clock_gettime(CLOCK_MONOTONIC, &t);
			while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) <
			       5000000L);
			struct timespec nap = {0, 5000000L};
			nanosleep(&nap, nullptr);
		}
		return nullptr;
	}

	int ctl_[2] = {-1, -1};
	pid_t pid_ = -1;
	bool ok_ = false;
};

} // namespace zktest

#endif /* ZK_TEST_THREAD_CHILD_H */
