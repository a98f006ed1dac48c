/* SPDX-License-Identifier: MIT */
/*
 * task_room.h - for tests that make thousands of threads or processes.
 *
 * Such a test competes for the machine's task slots with everything else
 * running there, so before it starts them it waits for room: the tasks it
 * needs, plus a margin for the tests beside it, under each of pid_max,
 * threads-max and RLIMIT_NPROC, counted against the tasks now on the machine.
 * Short of room after a bounded wait it fails with what is short, rather
 * than with a thread that could not be made. CTest runs such tests one at a
 * time (zksys_gtest's MANY_TASKS, label many_tasks); the margin and the
 * retry below are for what else the machine runs.
 *
 * A thread or process creation that still fails with EAGAIN (another
 * program took the room meanwhile) is retried for a bounded time:
 * create_thread(), retry_eagain().
 */
#ifndef ZK_TEST_TASK_ROOM_H
#define ZK_TEST_TASK_ROOM_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace zktest {

/* Tasks left free for the tests that run beside a many-task test. */
constexpr long kTaskMargin = 2000;
/* The kernel hands out no process id below this one once it wraps. */
constexpr long kReservedPids = 300;

inline long read_long(const char *path)
{
	long v = -1;
	if (FILE *f = std::fopen(path, "re")) {
		if (std::fscanf(f, "%ld", &v) != 1)
			v = -1;
		std::fclose(f);
	}
	return v;
}

/* Tasks on the whole machine: the kernel's count, which /proc/loadavg
 * shows after the "/" whatever pid namespace reads it. */
inline long tasks_in_use()
{
	long running = 0, all = -1;
	if (FILE *f = std::fopen("/proc/loadavg", "re")) {
		if (std::fscanf(f, "%*f %*f %*f %ld/%ld", &running, &all) != 2)
			all = -1;
		std::fclose(f);
	}
	return all;
}

/* Tasks of this real user that /proc shows, for RLIMIT_NPROC. */
inline long tasks_of_user()
{
	long n = 0;
	DIR *d = ::opendir("/proc");
	if (d == nullptr)
		return -1;
	const uid_t me = ::getuid();
	while (struct dirent *e = ::readdir(d)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string path = std::string("/proc/") + e->d_name + "/status";
		FILE *f = std::fopen(path.c_str(), "re");
		if (f == nullptr)
			continue;
		char line[256];
		long uid = -1, threads = 0;
		while (std::fgets(line, sizeof line, f)) {
			std::sscanf(line, "Uid: %ld", &uid);
			std::sscanf(line, "Threads: %ld", &threads);
		}
		std::fclose(f);
		if (uid == static_cast<long>(me))
			n += threads;
	}
	::closedir(d);
	return n;
}

/* The user id that @uid of this user namespace is in the parent one (the
 * machine's, for the test sandbox), or -1. */
inline long outer_uid(uid_t uid)
{
	long in, out, count, found = -1;
	if (FILE *f = std::fopen("/proc/self/uid_map", "re")) {
		while (found < 0 && std::fscanf(f, "%ld %ld %ld", &in, &out, &count) == 3)
			if (static_cast<long>(uid) >= in && static_cast<long>(uid) < in + count)
				found = out + (static_cast<long>(uid) - in);
		std::fclose(f);
	}
	return found;
}

/* What limits the tasks one more test may make, and what is in use. */
struct task_limits {
	long pid_max = -1, threads_max = -1, in_use = -1;
	long nproc = -1, mine = -1; /* -1: RLIMIT_NPROC does not hold */
};

inline task_limits read_task_limits()
{
	task_limits l;
	l.pid_max = read_long("/proc/sys/kernel/pid_max");
	l.threads_max = read_long("/proc/sys/kernel/threads-max");
	l.in_use = tasks_in_use();
	/* The kernel holds no root-owned task to RLIMIT_NPROC. */
	struct rlimit rl {};
	if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    outer_uid(::getuid()) != 0) {
		l.nproc = static_cast<long>(rl.rlim_cur);
		l.mine = tasks_of_user();
	}
	return l;
}

/* "" when @l leaves room for @need more tasks and the margin, else the
 * first limit that does not: its value, the need and what is in use. */
inline std::string task_room_short(long need, const task_limits &l)
{
	char why[256] = "";
	const long want = need + kTaskMargin;
	if (l.in_use >= 0 && l.pid_max > 0 && l.in_use + want > l.pid_max - kReservedPids)
		std::snprintf(why, sizeof why,
			      "pid_max %ld (%ld of them reserved): needs %ld tasks and %ld spare, "
			      "%ld in use on the machine",
			      l.pid_max, kReservedPids, need, kTaskMargin, l.in_use);
	else if (l.in_use >= 0 && l.threads_max > 0 && l.in_use + want > l.threads_max)
		std::snprintf(why, sizeof why,
			      "threads-max %ld: needs %ld tasks and %ld spare, %ld in use on the machine",
			      l.threads_max, need, kTaskMargin, l.in_use);
	else if (l.nproc >= 0 && l.mine >= 0 && l.mine + want > l.nproc)
		std::snprintf(why, sizeof why,
			      "RLIMIT_NPROC %ld: needs %ld tasks and %ld spare, %ld in use by this user",
			      l.nproc, need, kTaskMargin, l.mine);
	return why;
}

/*
 * Waits up to @wait for room for @need more tasks; "" once there is room,
 * else which limit is short, for the test to fail with.
 */
inline std::string wait_for_task_room(long need,
				      std::chrono::seconds wait = std::chrono::seconds(120))
{
	const auto give_up = std::chrono::steady_clock::now() + wait;
	for (;;) {
		std::string why = task_room_short(need, read_task_limits());
		if (why.empty())
			return why;
		if (std::chrono::steady_clock::now() >= give_up)
			return "no room for the test's tasks after " + std::to_string(wait.count()) +
			       " s: " + why;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}
}

/*
 * @make() - a call that returns 0 or an error number, as pthread_create and
 * posix_spawn do - retried while it fails with EAGAIN (no task slot or
 * memory for one just now) for up to @wait; its last result.
 */
template <class Make>
int retry_eagain(Make make, std::chrono::seconds wait = std::chrono::seconds(30))
{
	const auto give_up = std::chrono::steady_clock::now() + wait;
	int rc;
	while ((rc = make()) == EAGAIN && std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	return rc;
}

inline int create_thread(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
	return retry_eagain([&] { return pthread_create(t, attr, fn, arg); });
}

} // namespace zktest

#endif /* ZK_TEST_TASK_ROOM_H */
