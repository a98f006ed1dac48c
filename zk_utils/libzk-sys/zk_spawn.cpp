// SPDX-License-Identifier: MIT
/*
 * zk_spawn.cpp - a fixed command line run through the shell, with a
 * time-out, its status carried back through a pipe.
 *
 *   1. The status pipe, whose write end becomes descriptor 3 of the shell,
 *      and the gate, a socket pair whose far end becomes descriptor 4.
 *   2. posix_spawn() of /bin/sh -c "read <&4 || exit; exec 4<&-; (CMD) 3>&-;
 *      printf '%d\n' \"$?\" >&3": a new process group, default signal
 *      actions (SIGCHLD included, so that the shell can wait for the
 *      command even when the host ignores it), an empty signal mask, every
 *      descriptor above 4 closed and PATH fixed. The subshell keeps even an
 *      exit of the command from ending the shell before it has written the
 *      status.
 *   3. The caller records the group; run() opens the gate.
 *   4. Read the status line (not up to the end of the pipe: a host thread
 *      that forks without exec at that moment holds a copy of its write end
 *      for as long as its child lives), or until the time-out: then the
 *      group gets SIGTERM, so that an installer can remove its temporary
 *      files, and SIGKILL if it is still there a second later; it is waited
 *      for until it has gone.
 *   5. Reap the shell. With SIGCHLD ignored the kernel has already done so
 *      (ECHILD), which costs nothing: the status came through the pipe.
 *
 * At the end, zk::libc::spawn_close_from(): the C library's close-from
 * action, or where it has none (before glibc 2.34) the closes of step 2
 * one by one.
 */
#include "zk_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zk_libc.h"
#include "zk_paths.h"
#include "zk_raii.h"

extern char **environ;

namespace zk {

namespace {

constexpr int kStatusFd = 3;
constexpr int kGateFd = 4;
/* The shell's ends are moved at least this high before they are placed at 3
 * and 4, so that placing one never overwrites the other. */
constexpr int kFirstFree = 5;

long long now_ms() noexcept
{
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Attributes of the shell; destroyed with the owner. */
struct spawn_attr {
	posix_spawnattr_t attr;
	posix_spawn_file_actions_t actions;
	bool attr_ok = false, actions_ok = false;
	spawn_attr() = default;
	spawn_attr(const spawn_attr &) = delete;
	spawn_attr &operator=(const spawn_attr &) = delete;
	~spawn_attr()
	{
		if (attr_ok)
			::posix_spawnattr_destroy(&attr);
		if (actions_ok)
			::posix_spawn_file_actions_destroy(&actions);
	}
};

/* posix_spawn's errors are results, not errno. */
int set_errno(int err) noexcept
{
	errno = err;
	return -1;
}

int prepare(spawn_attr &sa, int status_fd, int gate_fd) noexcept
{
	int err = ::posix_spawnattr_init(&sa.attr);
	if (err)
		return set_errno(err);
	sa.attr_ok = true;
	err = ::posix_spawn_file_actions_init(&sa.actions);
	if (err)
		return set_errno(err);
	sa.actions_ok = true;

	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
	if ((err = ::posix_spawnattr_setflags(&sa.attr, flags)) != 0 ||
	    (err = ::posix_spawnattr_setpgroup(&sa.attr, 0)) != 0 ||
	    (err = ::posix_spawnattr_setsigdefault(&sa.attr, &all)) != 0 ||
	    (err = ::posix_spawnattr_setsigmask(&sa.attr, &none)) != 0 ||
	    (err = ::posix_spawn_file_actions_adddup2(&sa.actions, status_fd, kStatusFd)) != 0 ||
	    (err = ::posix_spawn_file_actions_adddup2(&sa.actions, gate_fd, kGateFd)) != 0 ||
	    /* Whatever else the host left open without close-on-exec. */
	    (err = zk::libc::spawn_close_from(&sa.actions, kFirstFree)) != 0)
		return set_errno(err);
	return 0;
}

/* @fd moved to kFirstFree or above (close-on-exec), or -1. */
int above_shell_fds(unique_fd &fd) noexcept
{
	if (fd.get() >= kFirstFree)
		return 0;
	fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFree));
	return fd ? 0 : -1;
}

/* The host's environment with PATH replaced by the system directories: a
 * host's PATH must not choose which zic an installer runs. Points into
 * environ; only the array is ours. */
heap_ptr<char *> command_env() noexcept
{
	size_t n = 0;
	for (char **e = environ; e && *e; e++)
		n++;
	heap_ptr<char *> env = heap_zalloc<char *>(n + 2);
	if (!env) {
		errno = ENOMEM;
		return env;
	}
	size_t k = 0;
	for (char **e = environ; e && *e; e++)
		if (std::strncmp(*e, "PATH=", 5) != 0)
			env.get()[k++] = *e;
	env.get()[k] = const_cast<char *>(zk::paths::command_path);
	return env;
}

/* The shell's status line: 1 to 3 digits, at most 255, and a line end. */
int parse_status(const char *s, size_t n) noexcept
{
	if (n < 2 || n > 4 || s[n - 1] != '\n')
		return set_errno(EIO);
	n--;
	int v = 0;
	for (size_t i = 0; i < n; i++) {
		if (s[i] < '0' || s[i] > '9')
			return set_errno(EIO);
		v = v * 10 + (s[i] - '0');
	}
	return v <= 255 ? v : set_errno(EIO);
}

constexpr int kGraceMs = 1000;

/* @pid, once it has ended; false when it still runs (@block false) or when it
 * is not ours to wait for (reaped by the kernel or by the host): ECHILD. */
bool reap(pid_t pid, bool block) noexcept
{
	int saved = errno;
	pid_t r;
	while ((r = ::waitpid(pid, nullptr, block ? 0 : WNOHANG)) < 0 && errno == EINTR)
		;
	errno = saved;
	return r == pid;
}

/* The group of @pid is stopped: asked to end, then made to, and waited for
 * (a second for each), so that nothing of it still writes once the caller
 * goes on. The shell's pid names the group; it stays unused by any other
 * process while a member of the group lives, so the signals reach nothing
 * else. True when the shell has been reaped on the way. */
bool stop_group(pid_t pid) noexcept
{
	bool reaped = false;
	const int sigs[] = {SIGTERM, SIGKILL};
	for (int sig : sigs) {
		::kill(-pid, sig);
		for (long long end = now_ms() + kGraceMs; now_ms() < end;) {
			/* A zombie shell still counts as a member: take it first. */
			if (!reaped)
				reaped = reap(pid, false);
			if (::kill(-pid, 0) != 0 && errno == ESRCH)
				return reaped;
			struct timespec step = {0, 10000000L}; // 10 ms
			::nanosleep(&step, nullptr);
		}
	}
	return reaped;
}

} // namespace

void end_group(pid_t pgid) noexcept
{
	if (pgid > 0)
		stop_group(pgid);
}

command::~command()
{
	if (pid_ > 0) {
		/* Never let through: the shell reads the end of the gate and
		 * leaves without running the command. */
		::close(gate_fd_);
		reap(pid_, true);
		::close(status_fd_);
	}
}

int command::start(const char *cmdline) noexcept
{
	if (!cmdline || pid_ > 0)
		return set_errno(EINVAL);
	char line[1024];
	int n = std::snprintf(line, sizeof line,
			      "read -r zk_gate <&%d || exit 125; exec %d<&-; (%s) %d>&-; "
			      "printf '%%d\\n' \"$?\" >&%d",
			      kGateFd, kGateFd, cmdline, kStatusFd, kStatusFd);
	if (n < 0 || n >= static_cast<int>(sizeof line))
		return set_errno(E2BIG);

	/* 1. A socket for the gate: writing to a shell that is already gone
	 * must not raise SIGPIPE in the host. */
	int p[2], g[2];
	if (::pipe2(p, O_CLOEXEC) != 0)
		return -1;
	unique_fd rd(p[0]), wr(p[1]);
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g) != 0)
		return -1;
	unique_fd gate(g[0]), gate_far(g[1]);
	if (above_shell_fds(wr) != 0 || above_shell_fds(gate_far) != 0)
		return -1;
	heap_ptr<char *> env = command_env();
	if (!env)
		return -1;

	/* 2. */
	spawn_attr sa;
	if (prepare(sa, wr.get(), gate_far.get()) != 0)
		return -1;
	char sh[] = "sh", dash_c[] = "-c";
	char *argv[] = {sh, dash_c, line, nullptr};
	pid_t pid;
	int err = ::posix_spawn(&pid, zk::paths::shell, &sa.actions, &sa.attr, argv, env.get());
	if (err)
		return set_errno(err);
	pid_ = pid;
	status_fd_ = rd.take();
	gate_fd_ = gate.take();
	return 0;
}

int command::run(int timeout_ms) noexcept
{
	if (pid_ <= 0)
		return set_errno(EINVAL);
	pid_t pid = pid_;
	unique_fd rd(status_fd_), gate(gate_fd_);
	pid_ = -1;
	status_fd_ = gate_fd_ = -1;

	/* 3. A shell that is gone already reports no status below. */
	(void)::send(gate.get(), "\n", 1, MSG_NOSIGNAL);
	gate.reset();

	/* 4. */
	char text[8];
	size_t got = 0;
	int err = 0;
	long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
	for (;;) {
		long long left = deadline - now_ms();
		if (left <= 0) {
			err = ETIMEDOUT;
			break;
		}
		struct pollfd pfd = {rd.get(), POLLIN, 0};
		int r = ::poll(&pfd, 1, static_cast<int>(left < 60000 ? left : 60000));
		if (r < 0 && errno != EINTR) {
			err = errno;
			break;
		}
		if (r <= 0)
			continue;
		ssize_t k = ::read(rd.get(), text + got, sizeof text - got);
		if (k < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			err = errno;
			break;
		}
		if (k == 0)
			break; // the shell ended: with its line, or without one
		got += static_cast<size_t>(k);
		if (std::memchr(text, '\n', got) || got == sizeof text)
			break; // the line, or more than any: parse_status judges
	}
	bool reaped = err && stop_group(pid);

	/* 5. */
	if (!reaped)
		reap(pid, true);
	if (err)
		return set_errno(err);
	return parse_status(text, got);
}

int run_command(const char *cmdline, int timeout_ms) noexcept
{
	command c;
	if (c.start(cmdline) != 0)
		return -1;
	return c.run(timeout_ms);
}

} // namespace zk

namespace zk::libc {

int spawn_close_from(posix_spawn_file_actions_t *actions, int low) noexcept
{
#if ZKSYS_HAVE_ADDCLOSEFROM
	return ::posix_spawn_file_actions_addclosefrom_np(actions, low);
#else
	/* A C library before 2.34 closes only what it is told to: one close
	 * action for each descriptor open now that would outlive the exec. The
	 * list is the kernel's, read without allocating beyond the actions.
	 * Unlike the C library's close-from, this leaves a window: a descriptor
	 * another thread of the host opens without close-on-exec after the
	 * listing reaches the command. One that thread closes meanwhile is
	 * harmless: glibc takes a failed close of a descriptor in range as
	 * done. */
	zk::unique_fd dir(::open(zk::paths::proc_self_fd, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir)
		return errno;
	alignas(struct dirent64) char buf[4096];
	for (;;) {
		ssize_t n = getdents64(dir.get(), buf, sizeof buf);
		if (n < 0)
			return errno;
		if (n == 0)
			return 0;
		for (ssize_t at = 0; at < n;) {
			const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
			at += e->d_reclen;
			int fd = 0;
			const char *c = e->d_name;
			for (; *c >= '0' && *c <= '9' && fd < (1 << 27); c++)
				fd = fd * 10 + (*c - '0');
			if (*c != '\0' || c == e->d_name || fd < low)
				continue; // ".", "..", or one the caller keeps
			int flags = ::fcntl(fd, F_GETFD);
			if (flags < 0 || (flags & FD_CLOEXEC))
				continue; // gone already, or goes at the exec (our listing too)
			int err = ::posix_spawn_file_actions_addclose(actions, fd);
			if (err)
				return err;
		}
	}
#endif
}

} // namespace zk::libc
