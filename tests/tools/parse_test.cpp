// SPDX-License-Identifier: MIT
/*
 * parse_test.cpp - the zksys parsers: what they accept, what they turn it
 * into, and which field a refusal names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "parse.h"

namespace {

using zksys::parse_iso8601;

// Most rows spell one moment, 14:30 UTC, in different ways, so they share one expected value. A
// zone offset is subtracted from the written time: 15:30 at +01:00 and 11:00 at -03:30 both come
// to 14:30. Digits past the microsecond are cut, not rounded: .123456789 gives 123456, where
// rounding would give 123457.
TEST(ZksysParse, Iso8601Accepted)
{
	struct {
		const char *text;
		long long sec;
		long usec;
	} cases[] = {
		{"1970-01-01T00:00:00Z", 0, 0},
		{"2026-12-22T14:30:00Z", 1797949800, 0},
		{"2026-12-22 14:30Z", 1797949800, 0},
		{"2026-12-22t14:30:00z", 1797949800, 0},
		{"2026-12-22T15:30:00+01:00", 1797949800, 0},
		{"2026-12-22T15:30:00+0100", 1797949800, 0},
		{"2026-12-22T15:30:00+01", 1797949800, 0},
		{"2026-12-22T11:00:00-03:30", 1797949800, 0},
		{"2026-12-22T14:30:00.25Z", 1797949800, 250000},
		{"2026-12-22T14:30:00,123456789Z", 1797949800, 123456},
		{"2024-02-29T00:00:00Z", 1709164800, 0}, /* leap day */
		{"2000-02-29T00:00:00Z", 951782400, 0},	 /* divisible by 400 */
	};
	for (const auto &c : cases) {
		struct timeval tv = {};
		// An empty string means success; a refusal returns its message instead.
		EXPECT_EQ(parse_iso8601(c.text, &tv), "") << c.text;
		EXPECT_EQ(tv.tv_sec, c.sec) << c.text;
		EXPECT_EQ(tv.tv_usec, c.usec) << c.text;
	}
}

// A time without a zone is read as local time. EST5 lies five hours behind UTC and has no summer
// time, so 09:30 there is 14:30 UTC, the same second count as in the table above.
TEST(ZksysParse, Iso8601LocalTimeFollowsTheZone)
{
	setenv("TZ", "EST5", 1);
	// setenv changes only the environment; tzset makes the C library take up the new zone.
	tzset();
	struct timeval tv = {};
	EXPECT_EQ(parse_iso8601("2026-12-22T09:30:00", &tv), "");
	EXPECT_EQ(tv.tv_sec, 1797949800);
}

// Some rows also fix which check speaks first. 1900-02-29 is no real date, yet the year is what
// gets named. In the last row each field is valid, but 00:30 at +01:00 is 23:30 UTC on the day
// before the epoch, so only the resulting moment can be refused.
TEST(ZksysParse, Iso8601RefusedNamesTheField)
{
	struct {
		const char *text;
		const char *says;
	} cases[] = {
		{"", "TIME must look like"},
		{"2026-12-22", "TIME must look like"},
		{"2026-12-22T14", "TIME must look like"},
		{"26-12-22T14:30:00Z", "TIME must look like"},
		{"2026-12-22T14:30:00Zjunk", "TIME must look like"},
		{"2026-12-22T14:30:00+1", "TIME must look like"},
		{"2026-12-22T14:30:00.Z", "fraction of a second must have 1 to 9 digits"},
		{"2026-12-22T14:30:00.1234567890Z", "fraction of a second must have 1 to 9 digits"},
		{"2026-00-10T00:00:00Z", "month must be 01 to 12 (got 00)"},
		{"2026-13-10T00:00:00Z", "month must be 01 to 12 (got 13)"},
		{"2026-02-29T00:00:00Z", "day must be 01 to the last day of the month (got 29)"},
		{"1900-02-29T00:00:00Z", "year must be 1970 to 9999"},
		{"2026-04-31T00:00:00Z", "day must be 01 to the last day of the month (got 31)"},
		{"2026-04-00T00:00:00Z", "day must be 01"},
		{"2026-04-10T24:00:00Z", "hour must be 00 to 23 (got 24)"},
		{"2026-04-10T23:60:00Z", "minute must be 00 to 59 (got 60)"},
		{"2026-04-10T23:59:60Z", "second must be 00 to 59 (got 60)"},
		{"2026-04-10T23:59:00+15:00", "offset must be from -14:00 to +14:00"},
		{"1969-12-31T23:59:59Z", "year must be 1970 to 9999 (got 1969)"},
		{"1970-01-01T00:30:00+01:00", "must not lie before 1970-01-01"},
	};
	for (const auto &c : cases) {
		struct timeval tv = {};
		std::string why = parse_iso8601(c.text, &tv);
		EXPECT_NE(why.find(c.says), std::string::npos) << c.text << ": " << why;
	}
}

// Names match in either case and become numbers, while the week comes back as lower-case text. The
// time stays as written: "3" is not widened to "3:00", and a trailing s or u is kept.
TEST(ZksysParse, RuleEnds)
{
	struct {
		const char *text;
		int month;
		const char *week;
		int weekday;
		const char *time;
	} ok[] = {
		{"Mar,last,Sun,2:00", 3, "last", 0, "2:00"},
		{"3,LAST,0,2:00", 3, "last", 0, "2:00"},
		{"oct,5,sat,3", 10, "5", 6, "3"},
		{"12,1,6,24:00", 12, "1", 6, "24:00"},
		{"Jan,2,Mon,1:00s", 1, "2", 1, "1:00s"},
		{"Jan,2,Mon,23:59u", 1, "2", 1, "23:59u"},
	};
	for (const auto &c : ok) {
		zksys::rule_end r;
		EXPECT_EQ(zksys::parse_rule_end(c.text, "START", &r), "") << c.text;
		EXPECT_EQ(r.month, c.month) << c.text;
		EXPECT_EQ(r.week, c.week) << c.text;
		EXPECT_EQ(r.weekday, c.weekday) << c.text;
		EXPECT_EQ(r.time, c.time) << c.text;
	}

	// A trailing comma still makes four fields, so "Mar,last,Sun," is refused for its empty time
	// and not for its shape. 24:00 is the latest time taken; 24:01 is already too late.
	struct {
		const char *text;
		const char *says;
	} bad[] = {
		{"Mar,last,Sun", "START must be MONTH,WEEK,WEEKDAY,TIME"},
		{"Mar,last,Sun,2:00,x", "START must be MONTH,WEEK,WEEKDAY,TIME"},
		{"0,last,Sun,2:00", "START month must be 1 to 12 or Jan to Dec (got '0')"},
		{"13,last,Sun,2:00", "START month must be 1 to 12"},
		{"March,last,Sun,2:00", "START month must be 1 to 12"},
		{"Mar,0,Sun,2:00", "START week must be 1 to 5 or last (got '0')"},
		{"Mar,6,Sun,2:00", "START week must be 1 to 5 or last (got '6')"},
		{"Mar,first,Sun,2:00", "START week must be 1 to 5 or last"},
		{"Mar,last,7,2:00", "START weekday must be 0 to 6 (0 = Sunday) or Sun to Sat (got '7')"},
		{"Mar,last,Sunday,2:00", "START weekday must be 0 to 6"},
		{"Mar,last,Sun,25:00", "START time must be H or H:MM from 0:00 to 24:00"},
		{"Mar,last,Sun,24:01", "START time must be H or H:MM"},
		{"Mar,last,Sun,2:60", "START time must be H or H:MM"},
		{"Mar,last,Sun,2:0", "START time must be H or H:MM"},
		{"Mar,last,Sun,2:00x", "START time must be H or H:MM"},
		{"Mar,last,Sun,", "START time must be H or H:MM"},
	};
	for (const auto &c : bad) {
		zksys::rule_end r;
		std::string why = zksys::parse_rule_end(c.text, "START", &r);
		EXPECT_NE(why.find(c.says), std::string::npos) << c.text << ": " << why;
	}
}

TEST(ZksysParse, AmountAndZoneName)
{
	// Starting at -1 shows whether both values get written: for "1", minutes left alone would give
	// 99 instead of 100.
	int h = -1, m = -1;
	EXPECT_EQ(zksys::parse_amount("1", &h, &m), "");
	EXPECT_EQ(h * 100 + m, 100);
	EXPECT_EQ(zksys::parse_amount("0:30", &h, &m), "");
	EXPECT_EQ(h * 100 + m, 30);
	for (const char *bad : {"0", "0:00", "13", "1:60", "-1", "1:5", ""})
		EXPECT_NE(zksys::parse_amount(bad, &h, &m), "") << bad;

	EXPECT_EQ(zksys::check_zone_name("ABC", "NAME"), "");
	EXPECT_EQ(zksys::check_zone_name(std::string(31, 'a'), "NAME"), "");
	for (const std::string &bad : std::vector<std::string>{"AB", "", "ABCD1", "A-B", "AB C", std::string(32, 'a')})
		EXPECT_EQ(zksys::check_zone_name(bad, "NAME").rfind("NAME must be 3 to 31 letters", 0), 0u)
			<< bad;
}

} // namespace
