// SPDX-License-Identifier: MIT
/*
 * account_test.cpp - the client as a build that names a service account for
 * the sysmon daemon compiles it (CMake's ZKSYS_SYSMON_UID; this binary is
 * built with the sandbox's second account, uid 1000): a daemon of that
 * account answers a root caller, and a daemon of no believed account is
 * still refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "fake_daemon.h"
#include "second_user.h"
#include "sys_proc_lib.h"

namespace {

using zktest::FakeDaemon;
using Then = FakeDaemon::Then;

/* The reply the client got from a daemon run as the second account, or
 * "refused" when the exchange failed. */
std::string ask_daemon_of_second_user()
{
	int ready[2];
	if (::pipe(ready) != 0)
		return "no pipe";
	pid_t pid = ::fork();
	if (pid == 0) {
		::close(ready[0]);
		if (!zktest::become_second_user())
			::_exit(125);
		FakeDaemon d(0);
		if (!d.ok())
			::_exit(124);
		d.serve(Then::Answer, zktest::reply("42"));
		(void)::write(ready[1], "r", 1);
		(void)d.received();
		::_exit(0);
	}
	::close(ready[1]);
	char c;
	bool up = ::read(ready[0], &c, 1) == 1;
	::close(ready[0]);
	std::string got = "refused";
	char str[512];
	char req[] = "2#1#0#0#";
	if (up && get_net_str(0, req, str) == 0)
		got = str;
	::kill(pid, SIGKILL);
	::waitpid(pid, nullptr, 0);
	return up ? got : "no daemon";
}

TEST(DaemonAccount, TheBuildsServiceAccountIsBelieved)
{
	int id = zktest::second_user();
	if (id < 0)
		GTEST_SKIP() << "needs the sandbox's second account";
	ASSERT_EQ(sys_daemon_uid(), static_cast<uid_t>(id)) << "built for another account";
	// A root host asks a daemon of the service account.
	EXPECT_EQ(ask_daemon_of_second_user(), "42");
}

TEST(DaemonAccount, AnyOtherAccountIsStillRefused)
{
	// A daemon of root, asked by a caller of the second account: neither
	// the build's account nor the caller's own.
	if (zktest::second_user() < 0)
		GTEST_SKIP() << "needs the sandbox's second account";
	FakeDaemon d(0);
	ASSERT_TRUE(d.ok());
	int rc = zktest::as_second_user([] {
		char str[512];
		char req[] = "2#1#0#0#";
		return get_net_str(0, req, str) == -1 ? 0 : 1;
	});
	EXPECT_EQ(rc, 0);
	EXPECT_FALSE(d.pending()) << "the connection is made, then dropped unanswered";
}

} // namespace
