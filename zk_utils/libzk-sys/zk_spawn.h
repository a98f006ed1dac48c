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

namespace zk {

/*
 * Run @cmdline with "/bin/sh -c" in a process group of its own, with every
 * signal at its default action and none blocked, and wait at most
 * @timeout_ms milliseconds. @cmdline is the library's own text, never a
 * caller's.
 *
 * Returns the command's exit status as the shell reports it (0 ... 255;
 * 128 + n after signal n; 127 when the command is missing), or -1 with
 * errno set: ETIMEDOUT when the time-out passed (the whole group was then
 * killed and the shell reaped), EIO when the shell ended without a status,
 * else the error of the spawn or of the wait.
 */
int run_command(const char *cmdline, int timeout_ms) noexcept;

} // namespace zk

#endif /* ZK_SPAWN_H */
