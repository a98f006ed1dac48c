/* SPDX-License-Identifier: MIT */
/*
 * zk_spawn.h - run one fixed command line of the library and learn how it
 * ended, whatever the host does with SIGCHLD.
 *
 * Daemons often ignore SIGCHLD (or reap every child from a handler); the
 * kernel then reaps a child by itself and waitpid() can no longer tell its
 * exit status. Here the shell that runs the command is only a carrier: it
 * writes the command's status into a pipe, which the caller reads. No
 * process-wide setting of the host is touched.
 */
#ifndef ZK_SPAWN_H
#define ZK_SPAWN_H

#include <sys/types.h>

namespace zk {

/*
 * A fixed command line run with "/bin/sh -c" in a process group of its own
 * (named by pid()), with every signal at its default action and none
 * blocked, with standard input, output and error as the only descriptors,
 * and with the host's environment but for PATH, which is always the system
 * directories. @cmdline is the library's own text, never a caller's.
 *
 * start() spawns the shell, which then waits at a gate: the command itself
 * runs only once run() opens it. A caller can so record the group before
 * anything of the command runs; if the caller dies first, the shell finds
 * the gate closed and ends without running the command. The destructor of a
 * command that was started but not run does the same and reaps the shell.
 */
class command {
public:
	command() noexcept = default;
	command(const command &) = delete;
	command &operator=(const command &) = delete;
	~command();

	/* 0, or -1 with errno. */
	int start(const char *cmdline) noexcept;
	/* The shell's pid, which is also the id of its process group. */
	pid_t pid() const noexcept { return pid_; }
	/* Let the command run, and wait at most @timeout_ms milliseconds.
	 * Returns the command's exit status as the shell reports it (0 ...
	 * 255; 128 + n after signal n; 127 when the command is missing), or
	 * -1 with errno set: ETIMEDOUT when the time-out passed (the whole
	 * group was then killed and the shell reaped), EIO when the shell
	 * ended without a status, else the error of the wait. */
	int run(int timeout_ms) noexcept;

private:
	pid_t pid_ = -1;
	int status_fd_ = -1, gate_fd_ = -1;
};

/* start() and run() in one. */
int run_command(const char *cmdline, int timeout_ms) noexcept;

/* The process group @pgid is asked to end (SIGTERM), made to a second later
 * (SIGKILL), and waited for until it has gone. */
void end_group(pid_t pgid) noexcept;

} // namespace zk

#endif /* ZK_SPAWN_H */
