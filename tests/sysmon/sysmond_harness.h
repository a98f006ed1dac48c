/* SPDX-License-Identifier: MIT */
/*
 * sysmond_harness.h - starting, stopping and poking the real stand-in daemon
 * from a test inside its sandbox (private /tmp and /run): the daemon as a
 * service with its pid file, raw client connections, what a connection
 * receives, and the daemon's CPU time.
 */
#ifndef ZK_TEST_SYSMOND_HARNESS_H
#define ZK_TEST_SYSMOND_HARNESS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fake_daemon.h"

namespace zktest {

inline constexpr char kPidFile[] = "/run/sysmond.pid";

inline bool exists(const std::string &path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0;
}

/* How to run one sysmond. */
struct launch {
	launch(std::vector<std::string> a = {}, std::vector<std::string> e = {}, rlim_t n = 0,
	       bool q = false)
		: args(std::move(a)), env(std::move(e)), nofile(n), quiet(q)
	{
	}
	std::vector<std::string> args;
	std::vector<std::string> env; /* added to ours */
	rlim_t nofile;		      /* its descriptor limit, 0: ours */
	bool quiet;		      /* standard error to /dev/null */
};

/* In a forked child: become the sysmond of @l. */
[[noreturn]] inline void exec_sysmond(const launch &l)
{
	std::vector<char *> argv{const_cast<char *>(SYSMOND_PATH)};
	for (const std::string &a : l.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const std::string &e : l.env)
		::putenv(const_cast<char *>(e.c_str()));
	if (l.nofile) {
		struct rlimit rl;
		::getrlimit(RLIMIT_NOFILE, &rl);
		rl.rlim_cur = l.nofile;
		::setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (l.quiet) {
		int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
		::dup2(null, 2);
	}
	::execv(SYSMOND_PATH, argv.data());
	::_exit(127);
}

/* Run sysmond to its end (or, with -d, until it is ready); its exit status,
 * or -1. */
inline int run_sysmond(const launch &l)
{
	pid_t pid = ::fork();
	if (pid == 0)
		exec_sysmond(l);
	int status;
	if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

inline int run_sysmond(const std::vector<std::string> &args) { return run_sysmond(launch{args}); }

/* The environment that preloads the peer-credential shim (see
 * peer_uid_shim.c) with @setting, e.g. "ZK_TEST_PEER_UID=4242". */
inline std::vector<std::string> peer_shim_env(const std::string &setting)
{
	// Under AddressSanitizer the shim may not come before its runtime.
	const char *asan = std::getenv("ASAN_OPTIONS");
	return {"LD_PRELOAD=" PEER_UID_SHIM, setting,
		std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

/* The daemon as a service, stopped at the end of each test. */
class Sysmond : public testing::Test {
protected:
	void SetUp() override
	{
		// The daemon detaches twice; as subreaper we still reap it.
		ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	}
	void TearDown() override
	{
		// A clean stop also says that no sanitizer found anything in it
		// (its reports went to the detached daemon's /dev/null).
		if (pid_ > 0) {
			EXPECT_EQ(stop(), 0);
		}
	}

	/* Start the daemon as a service; it has answered "ready" when this
	 * returns. */
	void start(launch l = {})
	{
		l.args.insert(l.args.begin(), {"-d", "-p", kPidFile});
		ASSERT_EQ(run_sysmond(l), 0);
		FILE *f = std::fopen(kPidFile, "re");
		ASSERT_NE(f, nullptr);
		ASSERT_EQ(std::fscanf(f, "%d", &pid_), 1);
		std::fclose(f);
		ASSERT_GT(pid_, 0);
	}

	/* SIGTERM; the daemon's exit status. */
	int stop()
	{
		int status = -1;
		// Without a daemon (a start that failed) kill(0) would end the
		// whole process group the tests run in.
		if (pid_ <= 0)
			return -1;
		::kill(pid_, SIGTERM);
		pid_t got = ::waitpid(pid_, &status, 0);
		pid_ = 0;
		return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	pid_t pid_ = 0;
};

/* A raw client connection to socket @conn; -1 when nobody listens. */
inline int raw_connect(int conn, int flags = 0)
{
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path(conn).c_str());
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

/* What the daemon sends on @fd before closing it (waits up to @ms). */
inline std::string read_all(int fd, int ms)
{
	std::string in;
	char buf[600];
	struct pollfd p = {fd, POLLIN, 0};
	while (::poll(&p, 1, ms) == 1) {
		ssize_t n = ::recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			break;
		in.append(buf, static_cast<size_t>(n));
	}
	return in;
}

/* True once the daemon has closed @fd (within @ms). */
inline bool closed_by_daemon(int fd, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	char c;
	return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

/* User plus system CPU time of process @pid, in clock ticks; -1 when it
 * cannot be read. */
inline long cpu_ticks(pid_t pid)
{
	char path[64], line[1024];
	std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	FILE *f = std::fopen(path, "re");
	if (!f)
		return -1;
	size_t n = std::fread(line, 1, sizeof line - 1, f);
	std::fclose(f);
	line[n] = '\0';
	// Fields 14 and 15, counted after the name's closing parenthesis.
	const char *p = std::strrchr(line, ')');
	unsigned long utime, stime;
	if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
			      &stime) != 2)
		return -1;
	return static_cast<long>(utime + stime);
}

/* Raise our own soft descriptor limit to the hard one (tests that hold
 * hundreds of connections). */
inline void raise_nofile()
{
	struct rlimit rl;
	ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
	rl.rlim_cur = rl.rlim_max;
	ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

} // namespace zktest

#endif /* ZK_TEST_SYSMOND_HARNESS_H */
