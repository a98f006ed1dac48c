// SPDX-License-Identifier: MIT
// The message transport of the sysmon client: one request out, one reply in,
// every reply checked against what actually arrived, every descriptor closed.
// A fake daemon on the real socket path (private /tmp of the sandbox) scripts
// the other end.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_daemon.h"
#include "sys_proc_lib.h"
#include "sysmon_test_util.h"

namespace {

using zktest::FakeDaemon;
using zktest::message;
using zktest::reply;
using Then = FakeDaemon::Then;

constexpr char kRequest[] = "2#1#0#0#";

struct Exchange {
	int rc;
	std::string text; /* what get_net_str left in its output buffer */
	std::string trace;
	std::string sent; /* the bytes the daemon received */
};

/* One get_net_str() call on connection 0 against a daemon doing @then. */
Exchange exchange(Then then, const std::string &bytes, const std::string &request = kRequest,
		  int delay_ms = 0)
{
	FakeDaemon d(0);
	EXPECT_TRUE(d.ok());
	d.serve(then, bytes, delay_ms);
	Exchange e;
	char str[512];
	std::memset(str, 'x', sizeof str);
	std::string req = request;
	e.trace = zktest::captured([&] { e.rc = get_net_str(0, req.data(), str); });
	e.text.assign(str, strnlen(str, sizeof str));
	e.sent = d.received();
	return e;
}

class Transport : public testing::Test {
protected:
	void SetUp() override
	{
		// A send on a connection the daemon closed must fail, not kill us:
		// keep SIGPIPE deadly so that a missing MSG_NOSIGNAL shows.
		std::signal(SIGPIPE, SIG_DFL);
		zktest::client_traces(true);
	}
	void TearDown() override
	{
		zktest::peercred_hook = nullptr;
		zktest::client_traces(false);
	}
};

TEST_F(Transport, RequestGoesOutAsOneMessageInHostByteOrder)
{
	Exchange e = exchange(Then::Answer, reply("0"));
	ASSERT_EQ(e.rc, 0) << e.trace;
	// type 1 and length 4 + 8, least significant byte first on a
	// little-endian host, most significant first on the device.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	const std::string header("\x01\x00\x0c\x00", 4);
#else
	const std::string header("\x00\x01\x00\x0c", 4);
#endif
	EXPECT_EQ(e.sent, header + kRequest);
}

TEST_F(Transport, ReplyChecks)
{
	const std::string t511(511, '7');
	const std::string t512(512, '7');
	struct Case {
		const char *what;
		Then then;
		std::string bytes;
		int rc;
		std::string text;  /* expected output text */
		const char *trace; /* expected in the trace output */
	} cases[] = {
		{"plain answer", Then::Answer, reply("250"), 0, "250", "client recv str num=7.\n"},
		{"empty text", Then::Answer, message(2, 4, ""), 0, "", "client recv str num=4.\n"},
		{"longest text", Then::Answer, reply(t511), 0, t511, "client recv str num=515.\n"},
		{"extra bytes ignored", Then::Answer, message(2, 6, "42 and more"), 0, "42",
		 "client recv str num=15.\n"},
		{"request type", Then::Answer, message(1, 7, "250"), -1, "",
		 "invalid pkt(type:1, recv_msg->length:7 totallen:7)\n"},
		{"unknown type", Then::Answer, message(0x0300, 7, "250"), -1, "",
		 "invalid pkt(type:768, recv_msg->length:7 totallen:7)\n"},
		{"length below header", Then::Answer, message(2, 3, "250"), -1, "",
		 "invalid pkt(type:2, recv_msg->length:3 totallen:7)\n"},
		{"length zero", Then::Answer, message(2, 0, "250"), -1, "",
		 "invalid pkt(type:2, recv_msg->length:0 totallen:7)\n"},
		{"length beyond bytes", Then::Answer, message(2, 8, "250"), -1, "",
		 "invalid pkt(type:2, recv_msg->length:8 totallen:7)\n"},
		{"text of 512", Then::Answer, message(2, 516, t512), -1, "",
		 "invalid pkt(type:2, recv_msg->length:516 totallen:516)\n"},
		{"length far beyond", Then::Answer, message(2, 0xffff, "1"), -1, "",
		 "invalid pkt(type:2, recv_msg->length:65535 totallen:5)\n"},
		{"short header", Then::Answer, std::string("\x02\x00", 2), -1, "",
		 "invalid pkt len(2)\n"},
		{"closed without answer", Then::Close, "", -1, "", "invalid pkt len(0)\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Exchange e = exchange(c.then, c.bytes);
		EXPECT_EQ(e.rc, c.rc);
		EXPECT_EQ(e.text, c.text);
		EXPECT_NE(e.trace.find(c.trace), std::string::npos) << e.trace;
		EXPECT_NE(e.trace.find("[sys_proc_lib,get_net_str,"), std::string::npos) << e.trace;
	}
}

/* The check on the received bytes alone: a short header and a refused
 * message are told apart, and a refused one leaves the text as it was. */
TEST(ReplyBuffer, CheckedAsReceived)
{
	struct {
		const char *what;
		std::string bytes;
		int rc;
		std::string text;
	} cases[] = {
		{"answer", reply("250"), 0, "250"},
		{"bytes beyond the length", message(2, 5, "7 more") + std::string(500, 'x'), 0, "7"},
		{"short header", std::string("\x02\x00\x04", 3), -1, "untouched"},
		{"nothing", "", -1, "untouched"},
		{"request type", message(1, 7, "250"), -2, "untouched"},
		{"length beyond bytes", message(2, 8, "250"), -2, "untouched"},
	};
	for (const auto &c : cases) {
		char str[512] = "untouched";
		EXPECT_EQ(sys_check_reply(reinterpret_cast<const unsigned char *>(c.bytes.data()),
					  static_cast<int>(c.bytes.size()), str),
			  c.rc)
			<< c.what;
		EXPECT_EQ(std::string(str), c.text) << c.what;
	}
}

TEST_F(Transport, RequestTextLimit)
{
	// 511 characters make the longest message, 515 bytes.
	const std::string longest(511, '1');
	Exchange ok = exchange(Then::Answer, reply("0"), longest);
	EXPECT_EQ(ok.rc, 0) << ok.trace;
	EXPECT_EQ(ok.sent.size(), 515u);
	EXPECT_EQ(ok.sent.substr(4), longest);

	// One more is refused after the connect, before anything is sent.
	Exchange bad = exchange(Then::Close, "", std::string(512, '1'));
	EXPECT_EQ(bad.rc, -1);
	EXPECT_EQ(bad.sent, "");
	EXPECT_NE(bad.trace.find("[get_net_str, "), std::string::npos) << bad.trace;
	EXPECT_NE(bad.trace.find("] [pid=" + std::to_string(getpid()) + "] buf len 512 invalid.\n"),
		  std::string::npos)
		<< bad.trace;
	// The output buffer is untouched when nothing was sent.
	EXPECT_EQ(bad.text.substr(0, 4), "xxxx");
}

TEST_F(Transport, LateReplyIsStillReceived)
{
	// The 3-second wait runs out; the receive still gets the answer.
	Exchange e = exchange(Then::Answer, reply("77"), kRequest, 10000);
	EXPECT_EQ(e.rc, 0) << e.trace;
	EXPECT_EQ(e.text, "77");
}

TEST_F(Transport, SilentDaemonFailsAtTheReceiveTimeOut)
{
	Exchange e = exchange(Then::Hold, "");
	EXPECT_EQ(e.rc, -1);
	EXPECT_EQ(e.text, "");
	EXPECT_NE(e.trace.find("recv failed(11:"), std::string::npos) << e.trace;
}

TEST_F(Transport, NoDaemonFailsAtTheConnect)
{
	char str[512] = "untouched";
	char req[] = "2#1#0#0#";
	std::string trace = zktest::captured([&] { EXPECT_EQ(get_net_str(0, req, str), -1); });
	EXPECT_NE(trace.find("connect fail(2:No such file or directory).\n"), std::string::npos)
		<< trace;
	EXPECT_STREQ(str, "untouched");
}

TEST_F(Transport, DaemonGoneBeforeTheSendGivesAFailedSend)
{
	FakeDaemon d(0);
	ASSERT_TRUE(d.ok());
	// Right after the connect, the daemon takes the connection and drops it.
	zktest::peercred_hook = [&](int, struct ucred *) {
		int fd = ::accept4(d.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
		if (fd >= 0)
			::close(fd);
	};
	char str[512];
	char req[] = "2#1#0#0#";
	std::string trace = zktest::captured([&] { EXPECT_EQ(get_net_str(0, req, str), -1); });
	EXPECT_NE(trace.find("send fail(32:Broken pipe).\n"), std::string::npos) << trace;
}

TEST_F(Transport, PeerOfAnotherUserIsNotBelieved)
{
	// The daemon's account (root unless the build names a service account)
	// and the caller's own user are believed, nobody else.
	struct Case {
		uid_t peer, self, daemon;
		bool trusted;
	} cases[] = {
		{0, 0, 0, true},	   {0, 1000, 0, true},	  {1000, 1000, 0, true},
		{1001, 1000, 0, false},	   {1000, 0, 0, false},	  {65534, 0, 0, false},
		{998, 0, 998, true},	   {998, 1000, 998, true}, {0, 1000, 998, false},
		{1000, 1000, 998, true},   {997, 0, 998, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sys_peer_trusted(c.peer, c.self, c.daemon), c.trusted)
			<< c.peer << " for " << c.self << " with the daemon's account " << c.daemon;
	EXPECT_EQ(sys_daemon_uid(), static_cast<uid_t>(ZKSYS_TEST_SYSMON_UID)) << "the build's account";

	// End to end: a listener whose credentials say another user gets no
	// request and the call fails like a failed connect.
	FakeDaemon d(0);
	ASSERT_TRUE(d.ok());
	d.serve(Then::Answer, reply("0"));
	zktest::peercred_hook = [](int, struct ucred *cred) { cred->uid = ::geteuid() + 1; };
	char str[512];
	char req[] = "2#1#0#0#";
	std::string trace = zktest::captured([&] { EXPECT_EQ(get_net_str(0, req, str), -1); });
	zktest::peercred_hook = nullptr;
	EXPECT_NE(trace.find("connect fail(1:Operation not permitted).\n"), std::string::npos)
		<< trace;
	EXPECT_EQ(d.received(), "");
}

TEST_F(Transport, EveryPathClosesItsDescriptors)
{
	int before = zktest::open_fds();
	exchange(Then::Answer, reply("1"));
	exchange(Then::Answer, message(1, 5, "1"));
	exchange(Then::Close, "");
	exchange(Then::Close, "", std::string(600, '1'));
	char str[512];
	char req[] = "2#1#0#0#";
	EXPECT_EQ(get_net_str(0, req, str), -1); /* no daemon */
	EXPECT_EQ(zktest::open_fds(), before);
}

TEST(SelectFd, ReadyTimeOutAndBadDescriptor)
{
	int p[2];
	ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
	int before = zktest::open_fds();

	EXPECT_EQ(sys_select_fd(p[0], EPOLLIN, 10.9), 0);
	ASSERT_EQ(::write(p[1], "x", 1), 1);
	EXPECT_EQ(sys_select_fd(p[0], EPOLLIN, 1000), 1);

	zktest::client_traces(true);
	std::string trace = zktest::captured([] { EXPECT_EQ(sys_select_fd(-1, EPOLLIN, 10), -1); });
	zktest::client_traces(false);
	EXPECT_NE(trace.find("[sys_proc_lib,sys_select_fd,"), std::string::npos) << trace;
	EXPECT_NE(trace.find("epoll add ctl fail, fd -1.\n"), std::string::npos) << trace;

	EXPECT_EQ(zktest::open_fds(), before);
	::close(p[0]);
	::close(p[1]);
}

TEST(ClientTraces, SilentWithoutMarkers)
{
	zktest::client_traces(false);
	char str[512];
	char req[] = "2#1#0#0#";
	std::string trace = zktest::captured([&] { EXPECT_EQ(get_net_str(0, req, str), -1); });
	EXPECT_EQ(trace, "");
}

} // namespace
