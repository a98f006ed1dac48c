/* SPDX-License-Identifier: MIT */
/*
 * proc_fixture.h - kernel-shaped texts, and fixture files that stand in for
 * /proc files while a test drives the monitor's cycle.
 *
 * The fixture gives the calling thread a mount namespace of its own (inside
 * the sandbox's, so nothing outside the test sees it) and bind-mounts files
 * of a private folder over /proc/stat and over a process's /proc/<pid>
 * directory. Rewriting a fixture file in place changes what the next read
 * of the /proc path returns; the library's paths stay as they are.
 */
#ifndef ZK_TEST_PROC_FIXTURE_H
#define ZK_TEST_PROC_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zktest {

/* A task's stat line; fields not named here hold plausible values. */
inline std::string stat_line(unsigned id, const char *comm, unsigned long utime,
			     unsigned long stime, int priority = 20, unsigned long start = 5000,
			     int cpu = 3, char state = 'S', int threads = 1)
{
	char buf[512];
	std::snprintf(buf, sizeof buf,
		      "%u (%s) %c 77 88 1 34816 -1 4194560 10 0 0 0 %lu %lu 0 0 %d 0 %d 0 %lu "
		      "1000 200 18446744073709551615 4096 8192 140000 0 0 0 0 0 0 0 0 0 17 "
		      "%d 0 0 0 0 0\n",
		      id, comm, state, utime, stime, priority, threads, start, cpu);
	return buf;
}

/* One processor line of /proc/stat: user and idle ticks, the rest 0. */
struct cpu_ticks {
	int no; /* -1: the all-processor line */
	unsigned long usr, idle;
};

/* A /proc/stat text: the all-processor line (the sum of @cpus), one line
 * per entry of @cpus, then a line that is not a processor line. */
inline std::string proc_stat_text(const std::vector<cpu_ticks> &cpus)
{
	unsigned long usr = 0, idle = 0;
	for (const auto &c : cpus) {
		usr += c.usr;
		idle += c.idle;
	}
	std::string text;
	char line[128];
	std::snprintf(line, sizeof line, "cpu  %lu 0 0 %lu 0 0 0 0 0 0\n", usr, idle);
	text += line;
	for (const auto &c : cpus) {
		std::snprintf(line, sizeof line, "cpu%d %lu 0 0 %lu 0 0 0 0 0 0\n", c.no, c.usr,
			      c.idle);
		text += line;
	}
	return text + "intr 12345 0 0\n";
}

class proc_fixture {
public:
	proc_fixture()
	{
		ok_ = ::unshare(CLONE_NEWNS) == 0 &&
		      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
		char tmpl[] = "/tmp/zk-proc-fixture.XXXXXX";
		ok_ = ok_ && ::mkdtemp(tmpl) != nullptr;
		dir_ = tmpl;
	}
	~proc_fixture()
	{
		for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
			::umount2(it->c_str(), MNT_DETACH);
		if (ok_)
			::nftw(dir_.c_str(), remove_one, 8, FTW_DEPTH | FTW_PHYS);
	}
	proc_fixture(const proc_fixture &) = delete;
	proc_fixture &operator=(const proc_fixture &) = delete;

	bool ok() const { return ok_; }

	/* /proc/stat reads @text from now on. */
	void stat(const std::string &text)
	{
		write(dir_ + "/stat", text);
		bind_once(dir_ + "/stat", "/proc/stat");
	}

	/* /proc/<pid> is a folder holding "stat" (@text) and, for each thread,
	 * "task/<tid>/stat". An empty @text leaves the file empty; remove()
	 * takes it away. @pid must name a live process (the mount point). */
	void process(int pid, const std::string &text)
	{
		std::string d = dir_ + "/" + std::to_string(pid);
		::mkdir(d.c_str(), 0755);
		::mkdir((d + "/task").c_str(), 0755);
		write(d + "/stat", text);
		bind_once(d, "/proc/" + std::to_string(pid));
	}
	void thread(int pid, int tid, const std::string &text)
	{
		std::string d = dir_ + "/" + std::to_string(pid) + "/task/" + std::to_string(tid);
		::mkdir(d.c_str(), 0755);
		write(d + "/stat", text);
	}
	/* "task/<tid>/<name>" beside the thread's stat, e.g. its schedstat. */
	void thread_file(int pid, int tid, const char *name, const std::string &text)
	{
		std::string d = dir_ + "/" + std::to_string(pid) + "/task/" + std::to_string(tid);
		::mkdir(d.c_str(), 0755);
		write(d + "/" + name, text);
	}
	void remove(int pid)
	{
		std::string f = dir_ + "/" + std::to_string(pid) + "/stat";
		::unlink(f.c_str());
	}

private:
	static int remove_one(const char *path, const struct stat *, int, struct FTW *)
	{
		::remove(path);
		return 0;
	}
	/* In place, so that a bind mount of the file shows the new text. */
	static void write(const std::string &path, const std::string &text)
	{
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0) << path;
		ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		::close(fd);
	}
	void bind_once(const std::string &from, const std::string &onto)
	{
		for (const auto &m : mounts_)
			if (m == onto)
				return;
		ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
			<< onto;
		mounts_.push_back(onto);
	}

	bool ok_ = false;
	std::string dir_;
	std::vector<std::string> mounts_;
};

} // namespace zktest

#endif /* ZK_TEST_PROC_FIXTURE_H */
