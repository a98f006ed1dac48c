// SPDX-License-Identifier: MIT
// The stand-in daemon's answers, driven without sockets: framing, the
// request grammar, settings and their ranges, who may change them, VSDs.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "fake_daemon.h"
#include "sysmond_proto.h"

namespace {

using sysmond::answer;
using sysmond::state;

// Feeds request bytes straight to the daemon's framing, parser and reply builder, with a local
// state object in place of a running daemon. ask() passes a text and a peer uid to answer(), which
// reads or changes that state and gets CPU figures through its cpu_rate hook. The hook here is
// fake_cpu(), which leaves the window it was asked for in this variable, so tests must reset it
// before each question. Settings persist in a state between calls, so tests either rely on the
// order of their cases or take a fresh state for each.
int g_window = -2; /* the window the last CPU question asked the monitor */
int fake_cpu(int window)
{
	g_window = window;
	// The window shows in the result, so 402 can only come from window 2.
	return 400 + window;
}

// The peer is root unless a test says otherwise, so settings can be changed by default. The length
// is passed explicitly, which lets a NUL reach the parser as an ordinary byte.
int ask(state &st, const std::string &text, uid_t peer = 0)
{
	return answer(st, text.data(), text.size(), peer);
}

// The result is the whole message's length once it has arrived, 0 while more bytes are needed, and
// -1 when the header can't begin a request. A bad length is refused from the header alone: 516
// gives -1 with no text there, while 12 gives 0.
TEST(SysmondProto, Framing)
{
	struct Case {
		const char *what;
		// A std::string, as the header contains zero bytes that would end a C string early.
		std::string bytes;
		int want;
	} cases[] = {
		{"nothing yet", "", 0},
		{"part of the header", std::string("\x01\x00", 2), 0},
		{"header only, text to come", zktest::message(1, 12, ""), 0},
		{"whole", zktest::message(1, 12, "2#1#0#0#"), 12},
		{"extra bytes after it", zktest::message(1, 12, "2#1#0#0#junk"), 12},
		{"empty text", zktest::message(1, 4, ""), 4},
		{"longest", zktest::message(1, 515, std::string(511, '1')), 515},
		{"reply type", zktest::message(2, 12, "2#1#0#0#"), -1},
		{"length below header", zktest::message(1, 3, "2#1#0#0#"), -1},
		{"length past any request", zktest::message(1, 516, ""), -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sysmond::request_frame(reinterpret_cast<const unsigned char *>(c.bytes.data()),
						 c.bytes.size()),
			  c.want)
			<< c.what;
}

TEST(SysmondProto, GetAnswers)
{
	state st;
	st.cpu_rate = fake_cpu;
	// Only the first vsd_count entries count as known, so the id and the count are set together.
	st.vsd[0] = 3;
	st.vsd_count = 1;
	struct Case {
		const char *text;
		int want;
		int window; /* asked of the monitor, -2 none */
	} cases[] = {
		{"2#1#0#0#", 400, 0}, {"2#1#3#0#", 400, 0}, {"2#1#1#0#", 401, 1},
		{"2#1#2#0#", 402, 2}, {"2#1#7#0#", -1, -2}, {"2#1#8#0#", -1, -2},
		{"2#1#-1#0#", -1, -2}, {"2#1#4#0#", 5, -2}, {"2#1#5#0#", 60, -2},
		{"2#1#6#0#", 300, -2},
		/* VSD 3 is known, 4 is not. */
		{"2#2#7#3#", 400, 0}, {"2#2#1#3#", 401, 1}, {"2#2#4#3#", -1, -2},
		{"2#2#7#4#", -1, -2}, {"2#3#0#0#", -1, -2},
		{"4#1#0#", 0, -2}, {"4#0#0#", 0, -2},
	};
	for (const Case &c : cases) {
		// Clears the previous case's window, so that -2 afterwards proves the monitor was not
		// asked.
		g_window = -2;
		EXPECT_EQ(ask(st, c.text), c.want) << c.text;
		EXPECT_EQ(g_window, c.window) << c.text;
	}

	// Without a monitor every CPU answer is the failure value.
	state bare;
	// Only CPU questions depend on the hook; the sample time still gives its default of 5.
	EXPECT_EQ(ask(bare, "2#1#0#0#"), -1);
	EXPECT_EQ(ask(bare, "2#1#4#0#"), 5);
}

// Every number must end in # and the field count must be exact: four for command 2, three for
// commands 3 and 4. Spaces, a plus sign, hex and values beyond int are refused, unlike in the
// client's lenient reading of replies.
TEST(SysmondProto, UnparsableRequests)
{
	state st;
	st.cpu_rate = fake_cpu;
	for (const char *text :
	     {"", "#", "2", "2#", "2#1#4#", "2#1#4#0", "2#1#4#0##", "2#1#4#0#x", " 2#1#4#0#",
	      "2#1#4# 0#", "2#1#+4#0#", "2#1#4#-#", "2#1#4#0x1#", "3#4#", "3#4#30#1#", "4#1#",
	      "5#1#0#", "-2#1#4#0#", "2#1#4#2147483648#", "3#4#99999999999999999999#",
	      "2\0#1#4#0#"}) {
		EXPECT_EQ(ask(st, text), -1) << '"' << text << '"';
	}
	// A NUL inside the text is not the end of it.
	std::string nul("3#4#30#\0", 8);
	// The first 7 bytes alone are a valid request to set 30. A parser that stopped at the NUL
	// would accept it, so the setting is checked as well as the answer.
	EXPECT_EQ(ask(st, nul), -1);
	EXPECT_EQ(st.sampletime.value, 5);
}

TEST(SysmondProto, SettingsKeepTheirRanges)
{
	// One state serves all rows, so their order matters: 3601 is refused and the value read back
	// is the 3600 stored by the row before.
	state st;
	struct Case {
		const char *set;
		int want;
		const char *get;
		// What the get must return after the set: the new value if it was accepted, the earlier
		// one if not.
		int then;
	} cases[] = {
		{"3#4#30#", 0, "2#1#4#0#", 30},        {"3#4#1#", 0, "2#1#4#0#", 1},
		{"3#4#3600#", 0, "2#1#4#0#", 3600},    {"3#4#3601#", -1, "2#1#4#0#", 3600},
		{"3#4#0#", -1, "2#1#4#0#", 3600},      {"3#4#-5#", -1, "2#1#4#0#", 3600},
		{"3#5#60#", 0, "2#1#5#0#", 60},        {"3#5#4#", -1, "2#1#5#0#", 60},
		{"3#5#86400#", 0, "2#1#5#0#", 86400},  {"3#5#86401#", -1, "2#1#5#0#", 86400},
		{"3#6#10#", 0, "2#1#6#0#", 10},        {"3#6#-2147483648#", -1, "2#1#6#0#", 10},
		/* Not a setting. */
		{"3#0#10#", -1, "2#1#0#0#", -1},       {"3#7#10#", -1, "2#1#4#0#", 3600},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(ask(st, c.set), c.want) << c.set;
		EXPECT_EQ(ask(st, c.get), c.then) << c.set << " then " << c.get;
	}
}

TEST(SysmondProto, OnlyRootOrTheDaemonsUserMayChangeSettings)
{
	struct Case {
		uid_t own, peer;
		int want;
	} cases[] = {
		{0, 0, 0}, {0, 1000, -1}, {1000, 1000, 0}, {1000, 0, 0}, {1000, 1001, -1},
	};
	for (const Case &c : cases) {
		// A fresh state for each case, or a 30 stored by an allowed peer would still be there when
		// a refused one is checked against the default 5.
		state st;
		st.own_uid = c.own;
		EXPECT_EQ(ask(st, "3#4#30#", c.peer), c.want) << c.peer << " to a daemon of " << c.own;
		EXPECT_EQ(ask(st, "2#1#4#0#", c.peer), c.want == 0 ? 30 : 5);
		// Reading and the change notice are open to everyone.
		EXPECT_EQ(ask(st, "4#1#0#", c.peer), 0);
	}
}

TEST(SysmondProto, ReplyMessage)
{
	unsigned char out[sysmond::msg_max];
	struct Case {
		int value;
		std::string text;
	} cases[] = {{0, "0"}, {-1, "-1"}, {1000, "1000"}, {INT_MIN, "-2147483648"}};
	for (const Case &c : cases) {
		// The returned length covers header and text, so the comparison checks the complete
		// message byte for byte.
		size_t len = sysmond::build_reply(c.value, out);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), zktest::reply(c.text));
	}
}

// A list is taken whole or not at all: 1,,2 fails and leaves the count at 0, although its first
// entry is a good number.
TEST(SysmondProto, VsdList)
{
	struct Case {
		const char *list;
		int rc, count, first, last;
	} cases[] = {
		{"3", 0, 1, 3, 3},     {"1,2,5", 0, 3, 1, 5},  {"0,2147483647", 0, 2, 0, INT_MAX},
		{"", -1, 0, 0, 0},     {",1", -1, 0, 0, 0},    {"1,", -1, 0, 0, 0},
		{"1,,2", -1, 0, 0, 0}, {"-1", -1, 0, 0, 0},    {"1;2", -1, 0, 0, 0},
		{"x", -1, 0, 0, 0},    {"2147483648", -1, 0, 0, 0},
	};
	for (const Case &c : cases) {
		state st;
		EXPECT_EQ(sysmond::parse_vsd_list(st, c.list), c.rc) << c.list;
		EXPECT_EQ(st.vsd_count, c.count) << c.list;
		// With a count of 0 there is no last entry, and count - 1 would index before the array.
		if (c.count) {
			EXPECT_EQ(st.vsd[0], c.first);
			EXPECT_EQ(st.vsd[c.count - 1], c.last);
		}
	}
	// Builds a list of exactly vsd_max ids, from 0 to vsd_max - 1. That many must fit, and one
	// more must be refused.
	std::string many = "0";
	for (int i = 1; i < sysmond::vsd_max; i++)
		many += "," + std::to_string(i);
	state st;
	EXPECT_EQ(sysmond::parse_vsd_list(st, many.c_str()), 0);
	EXPECT_EQ(sysmond::parse_vsd_list(st, (many + ",99").c_str()), -1);
}

TEST(SysmondProto, AnyBytesGetAnAnswer)
{
	// Random texts, and random mutations of good ones, through the framing
	// and the parser: every outcome is a plain integer, never a crash or a
	// read past the bytes given.
	std::mt19937 rng(7);
	// The fixed seed above makes every run use the same inputs, so a failure can be repeated.
	const std::string good[] = {"2#1#0#0#", "3#4#30#", "4#1#0#", "2#2#7#4#"};
	state st;
	st.cpu_rate = fake_cpu;
	for (int i = 0; i < 20000; i++) {
		std::string s;
		// Odd rounds overwrite one to three bytes of a valid request, which gets past the first
		// checks more often than the pure noise of even rounds.
		if (i % 2) {
			s = good[rng() % 4];
			for (int k = 0, m = 1 + rng() % 3; k < m; k++)
				s[rng() % s.size()] = static_cast<char>(rng());
		} else {
			s.resize(rng() % 40);
			// The alphabet has 16 characters, the last being the explicit NUL, so the index
			// reaches all of them.
			for (char &ch : s)
				ch = "0123456789#-+ x\0"[rng() % 16];
		}
		std::string heap(s); /* exact-size copy so that overreads show */
		int v = answer(st, heap.data(), heap.size(), 1000);
		// Holds because -1 is the lowest answer here: settings stay positive and fake_cpu()
		// returns at least 400.
		EXPECT_GE(v, -1);
		// Type and length are drawn independently of the text, so headers often claim more bytes
		// than follow, or fewer.
		std::string msg = zktest::message(static_cast<uint16_t>(rng() % 3),
						  static_cast<uint16_t>(rng() % 600), s);
		int f = sysmond::request_frame(reinterpret_cast<const unsigned char *>(msg.data()),
					       msg.size());
		// A frame longer than the bytes supplied would make a caller read past its buffer; 0 and
		// -1 pass this check too.
		EXPECT_LE(f, static_cast<int>(msg.size()));
	}
}

} // namespace
