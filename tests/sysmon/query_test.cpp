// SPDX-License-Identifier: MIT
// The exported sysmon queries, settings and change notice: each function's
// connection and exact request text, what is made of the reply, and the
// failure values when no daemon runs.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "fake_daemon.h"
#include "sys_proc_lib.h"
#include "sysmon_test_util.h"
#include "zk_sys_msg.h"
#include "zk_sys_proc.h"

namespace {

using zktest::FakeDaemon;
using zktest::reply;
using Then = FakeDaemon::Then;

// Runs the client's exported functions against an in-process fake daemon, one socket for each of
// two connections. A table pairs each call with its connection and request text; one test walks it
// with daemons listening and another with none, so a new row is covered by both. The remaining
// tests look at single stages: turning reply text into an integer, scaling that to a percentage,
// the trace output, and arguments turned down before any connection is made.
struct Call {
	const char *name;
	// A double holds every int and every float exactly, so one signature fits both kinds of getter
	// and results can still be compared with EXPECT_EQ.
	std::function<double()> fn;
	int conn;
	const char *text;
	// True where the function divides the reply by ten. The same text can be used both ways:
	// 2#1#1#0# gives 12.3 through sys_get_cpu_usage_min1() but 123 through
	// zksys_query_cpu_rate(MIN1).
	bool is_float;
};

/* Every exported exchange, with the connection and text it must use. */
const Call kCalls[] = {
	{"sys_get_proc_cpu_usage(3)", [] { return sys_get_proc_cpu_usage(3); }, 0, "2#1#3#0#", true},
	{"sys_get_proc_cpu_usage(9)", [] { return sys_get_proc_cpu_usage(9); }, 0, "2#1#9#0#", true},
	{"sys_get_vsd_proc_cpu_usage(1, 5)", [] { return sys_get_vsd_proc_cpu_usage(1, 5); }, 0,
	 "2#2#1#5#", false},
	{"sys_get_vsd_proc_cpu_usage(-2, -7)", [] { return sys_get_vsd_proc_cpu_usage(-2, -7); }, 0,
	 "2#2#-2#-7#", false},
	{"sys_get_vsd_cpu_usage_sec5(4)", [] { return sys_get_vsd_cpu_usage_sec5(4); }, 0, "2#2#7#4#",
	 false},
	{"sys_get_cpu_usage()", [] { return sys_get_cpu_usage(); }, 0, "2#1#0#0#", true},
	{"sys_get_cpu_usage_sec5()", [] { return sys_get_cpu_usage_sec5(); }, 0, "2#1#3#0#", true},
	{"sys_get_cpu_usage_min1()", [] { return sys_get_cpu_usage_min1(); }, 0, "2#1#1#0#", true},
	{"sys_get_cpu_usage_min5()", [] { return sys_get_cpu_usage_min5(); }, 0, "2#1#2#0#", true},
	{"sys_get_sampletime()", [] { return sys_get_sampletime(); }, 0, "2#1#4#0#", false},
	{"sys_set_sampletime(30)", [] { return sys_set_sampletime(30); }, 0, "3#4#30#", false},
	{"sys_set_sampletime(INT_MIN)", [] { return sys_set_sampletime(INT_MIN); }, 0,
	 "3#4#-2147483648#", false},
	{"sys_get_statwindowtime()", [] { return sys_get_statwindowtime(); }, 0, "2#1#5#0#", false},
	{"sys_set_statwindowtime(60)", [] { return sys_set_statwindowtime(60); }, 0, "3#5#60#", false},
	{"sys_get_warnresendtime()", [] { return sys_get_warnresendtime(); }, 0, "2#1#6#0#", false},
	{"sys_set_warnresendtime(10)", [] { return sys_set_warnresendtime(10); }, 0, "3#6#10#", false},
	{"sys_query_proc_cpu_usage(2)", [] { return sys_query_proc_cpu_usage(2); }, 1, "2#1#2#0#",
	 false},
	{"sys_query_vsd_proc_cpu_usage(0, 3)", [] { return sys_query_vsd_proc_cpu_usage(0, 3); }, 1,
	 "2#2#0#3#", false},
	{"sys_query_vsd_cpu_usage_sec5(4)", [] { return sys_query_vsd_cpu_usage_sec5(4); }, 1,
	 "2#2#7#4#", false},
	{"zksys_query_cpu_rate(SEC5)", [] { return zksys_query_cpu_rate(ZKSYSCPU_SEC5); }, 1,
	 "2#1#3#0#", false},
	{"zksys_query_cpu_rate(MIN1)", [] { return zksys_query_cpu_rate(ZKSYSCPU_MIN1); }, 1,
	 "2#1#1#0#", false},
	{"zksys_query_cpu_rate(MIN5)", [] { return zksys_query_cpu_rate(ZKSYSCPU_MIN5); }, 1,
	 "2#1#2#0#", false},
	{"zksys_cli_change(1)", [] { return zksys_cli_change(1); }, 1, "4#1#0#", false},
};

TEST(Query, EachFunctionSendsItsTextOnItsConnection)
{
	for (const Call &c : kCalls) {
		SCOPED_TRACE(c.name);
		// Both sockets listen, so a request sent to the wrong one is noticed instead of just
		// failing to connect.
		FakeDaemon right(c.conn), wrong(1 - c.conn);
		ASSERT_TRUE(right.ok() && wrong.ok());
		// The answer has to be arranged first, because fn() sends the request and returns the
		// parsed reply in a single call.
		right.serve(Then::Answer, reply("123"));
		double got = c.fn();
		std::string text = c.text;
		// The length field counts the 4 header bytes too: 2#1#3#0# is 8 characters, so the message
		// says 12.
		EXPECT_EQ(right.received(), zktest::message(1, static_cast<uint16_t>(4 + text.size()), text));
		EXPECT_FALSE(wrong.pending());
		if (c.is_float)
			EXPECT_EQ(got, 12.3f);
		else
			EXPECT_EQ(got, 123);
	}
}

// Leading white space and a sign are accepted and anything after the digits is ignored. A number
// outside int gives -1 instead of being clamped, so a caller can't tell a reply of -1 from a
// failure.
TEST(Query, ReplyTextToInteger)
{
	struct Case {
		const char *text;
		int want;
	} cases[] = {
		{"250", 250},         {"  42 words", 42},    {"\t\n5#", 5},
		{"-3", -3},           {"+7", 7},             {"-1", -1},
		{"0", 0},             {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
		/* No leading integer: the failure value. */
		{"", -1},             {"abc", -1},           {"- 5", -1},
		{"#12", -1},          {"2147483648", -1},    {"99999999999999999999", -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("reply \"") + c.text + "\"");
		FakeDaemon d(0);
		ASSERT_TRUE(d.ok());
		d.serve(Then::Answer, reply(c.text));
		EXPECT_EQ(sys_get_var(0, 2, 1, 4, 0), c.want);
	}
}

// The failure value is scaled like any other: an unreadable reply becomes -1 and then -0.1f, which
// is what callers of the percent getters must test for.
TEST(Query, PercentGettersDivideInSinglePrecision)
{
	struct Case {
		const char *text;
		float want;
	} cases[] = {{"250", 25.0f}, {"7", 7 / 10.0f}, {"1000", 100.0f}, {"-1", -0.1f}, {"x", -0.1f}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		FakeDaemon d(0);
		ASSERT_TRUE(d.ok());
		d.serve(Then::Answer, reply(c.text));
		EXPECT_EQ(sys_get_cpu_usage(), c.want);
	}
}

TEST(Query, TracesTheRequestAndTheAnswer)
{
	// The marker files must exist before the call and be gone afterwards, or later tests would run
	// with tracing on.
	zktest::client_traces(true);
	FakeDaemon d(0);
	ASSERT_TRUE(d.ok());
	d.serve(Then::Answer, reply(" 61 s"));
	int got = 0;
	std::string trace = zktest::captured([&] { got = sys_get_sampletime(); });
	zktest::client_traces(false);
	EXPECT_EQ(got, 61);
	EXPECT_NE(trace.find("[sys_proc_lib,sys_get_var,"), std::string::npos) << trace;
	EXPECT_NE(trace.find("client send buf: 2#1#4#0#.\n"), std::string::npos) << trace;
	// Two spaces before 61: one belongs to the trace format, the other is the reply's own, showing
	// that the text is logged unparsed.
	EXPECT_NE(trace.find("client get str:  61 s, var=61.\n"), std::string::npos) << trace;
}

TEST(Query, RefusedArgumentsMakeNoConnection)
{
	// Both daemons are up, so an attempt to connect on either socket would show as pending.
	FakeDaemon d0(0), d1(1);
	ASSERT_TRUE(d0.ok() && d1.ok());
	zktest::client_traces(true);
	std::string trace = zktest::captured([] {
		// Commands 2, 3 and 4 are the ones requests use; these are their neighbours on both sides
		// and the extremes.
		for (int cmd : {INT_MIN, -1, 0, 1, 5, 6})
			EXPECT_EQ(sys_get_var(0, cmd, 1, 0, 0), -1) << cmd;
		// The first two are named options of the interface, yet they are refused just like numbers
		// outside it.
		for (int opt : {int(ZKSYSCPU_MIN15), int(ZKSYSCPU_CNTTIME), -1, INT_MAX})
			EXPECT_EQ(zksys_query_cpu_rate(opt), -1) << opt;
	});
	zktest::client_traces(false);
	// An empty trace with tracing on shows that the refusal comes before the request is logged,
	// and that it is not logged as an error either.
	EXPECT_EQ(trace, "");
	EXPECT_FALSE(d0.pending());
	EXPECT_FALSE(d1.pending());
}

TEST(Query, NoDaemonGivesTheFailureValues)
{
	// Init and fini report 0 without a daemon, whether or not they are given a pointer.
	EXPECT_EQ(zksys_query_cpu_rate_init(nullptr), 0);
	int x;
	EXPECT_EQ(zksys_query_cpu_rate_init(&x), 0);
	for (const Call &c : kCalls) {
		SCOPED_TRACE(c.name);
		if (c.is_float)
			EXPECT_EQ(c.fn(), -0.1f);
		else
			EXPECT_EQ(c.fn(), -1);
	}
	EXPECT_EQ(zksys_query_cpu_rate_fini(nullptr), 0);
}

} // namespace
