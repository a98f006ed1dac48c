// SPDX-License-Identifier: MIT
// Descriptors around every way an exchange with the sysmon daemon can end.
// The daemon is a forked child that serves one connection as scripted, so
// its own sockets are not counted; /tmp is the sandbox's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_count.h"
#include "sys_proc_lib.h"
#include "zk_paths.h"
#include "zk_sys_msg.h"
#include "zk_sys_proc.h"

namespace {

using zktest::open_fds;

enum class act { none, close, reply, late_close };

struct script {
	const char *what;
	act action;
	std::string bytes; /* what the daemon sends back */
	int conn;
	int rc; /* of the call below */
};

/* Test names and failures show the case, not its bytes. */
void PrintTo(const script &s, std::ostream *os) { *os << s.what; }

std::string msg(uint16_t type, uint16_t length, const std::string &text)
{
	sysmon_msg_header_t hdr{type, length};
	return std::string(reinterpret_cast<const char *>(&hdr), sizeof hdr) + text;
}

std::string sock_path(int conn)
{
	char p[108];
	std::snprintf(p, sizeof p, zk::paths::sysmon_sock_fmt, conn);
	return p;
}

/* Forks the daemon of @s, listening on connection @s.conn; its pid, or -1. */
pid_t start_daemon(const script &s)
{
	int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd < 0)
		return -1;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path(s.conn).c_str());
	::unlink(addr.sun_path);
	if (::bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
	    ::listen(lfd, 4) != 0) {
		::close(lfd);
		return -1;
	}
	pid_t pid = ::fork();
	if (pid != 0) {
		::close(lfd);
		return pid;
	}
	int c = ::accept(lfd, nullptr, nullptr);
	if (c < 0)
		_exit(2);
	char req[600];
	(void)::recv(c, req, sizeof req, 0);
	if (s.action == act::reply)
		(void)::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
	else if (s.action == act::late_close)
		::usleep(3300 * 1000); /* past the client's 3-second wait */
	::close(c);
	_exit(0);
}

class SysmonFds : public testing::TestWithParam<script> {};

TEST_P(SysmonFds, ExchangeLeavesNothingOpen)
{
	const script &s = GetParam();
	pid_t daemon = -1;
	if (s.action != act::none) {
		daemon = start_daemon(s);
		ASSERT_GT(daemon, 0) << std::strerror(errno);
	}

	int fds = open_fds();
	int rc = s.conn == 0 ? sys_get_sampletime() : zksys_cli_change(1);
	EXPECT_EQ(rc, s.rc);
	EXPECT_EQ(open_fds(), fds);

	if (daemon > 0) {
		int status = 0;
		EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

const std::string ok = msg(2, 6, "42");

INSTANTIATE_TEST_SUITE_P(
	Transport, SysmonFds,
	testing::Values(script{"no daemon", act::none, "", 0, -1},
			script{"closes without a reply", act::close, "", 0, -1},
			script{"short reply", act::reply, ok.substr(0, 2), 0, -1},
			script{"reply of type request", act::reply, msg(1, 6, "42"), 0, -1},
			script{"length beyond the bytes sent", act::reply, msg(2, 9, "42"), 0, -1},
			script{"length below the header", act::reply, msg(2, 3, "42"), 0, -1},
			script{"silent past the wait, then closes", act::late_close, "", 0, -1},
			script{"good reply", act::reply, ok, 0, 42},
			script{"change notice answered", act::reply, ok, 1, 42}),
	[](const testing::TestParamInfo<script> &i) {
		std::string n;
		for (const char *p = i.param.what; *p; p++)
			n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
		return n;
	});

/* A text too long for one message is refused after the connect. */
TEST(SysmonFdsTransport, OversizedRequestLeavesNothingOpen)
{
	pid_t daemon = start_daemon(script{"", act::close, "", 0, -1});
	ASSERT_GT(daemon, 0);
	std::string text(512, '7');
	char reply[512];
	int fds = open_fds();
	EXPECT_EQ(get_net_str(0, text.data(), reply), -1);
	EXPECT_EQ(open_fds(), fds);
	int status;
	EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);
}

} // namespace
