/* SPDX-License-Identifier: MIT */
/*
 * second_user.h - the sandbox's second account, for tests that play another
 * user for real: a process, a file or a daemon of an account that is not
 * root. The sandbox maps it only when the machine's root runs it (as CI
 * does); elsewhere second_user() is -1 and such tests skip.
 */
#ifndef ZK_TEST_SECOND_USER_H
#define ZK_TEST_SECOND_USER_H

#include <cstdlib>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zktest {

/* The uid (and gid) of the second account, or -1 when the sandbox has none. */
inline int second_user()
{
	const char *s = std::getenv("ZK_SANDBOX_USER");
	return s && *s ? std::atoi(s) : -1;
}

/* In a child process: become the second account for good (groups, gid, uid).
 * False when that failed; the child should then _exit(). */
inline bool become_second_user()
{
	int id = second_user();
	return id >= 0 && ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(id)) == 0 &&
	       ::setuid(static_cast<uid_t>(id)) == 0;
}

/* Runs @fn in a child as the second account; its exit status: fn()'s int,
 * 125 when the account could not be taken, -1 when the child died. */
template <class Fn> int as_second_user(Fn fn)
{
	pid_t pid = ::fork();
	if (pid == 0)
		::_exit(become_second_user() ? fn() : 125);
	int st = 0;
	if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

} // namespace zktest

#endif /* ZK_TEST_SECOND_USER_H */
