// SPDX-License-Identifier: MIT
// Zone records without the installer: the zone source text, rule dates,
// zone names, the two readers of the zone in force, the daylight-saving file,
// and the refusal of records whose words would change the zone source.
#include "clock_test_util.h"

#include <algorithm>
#include <sys/stat.h>

using namespace zk::clock;
using zktest::slurp;
using zktest::spit;

namespace {

/* ---- record layouts (the C ABI that callers compile against) ------------ */

TEST(ZoneRecord, Layouts)
{
	struct {
		const char *field;
		size_t offset, want;
	} cases[] = {
		{"name", offsetof(clock_zone_t, name), 0},
		{"sign", offsetof(clock_zone_t, sign), 32},
		{"reserved", offsetof(clock_zone_t, reserved), 33},
		{"hour", offsetof(clock_zone_t, hour), 36},
		{"minute", offsetof(clock_zone_t, minute), 40},
		{"dst", offsetof(clock_zone_t, dst), 44},
		{"dst_name", offsetof(clock_zone_t, dst_name), 48},
		{"dst_hour", offsetof(clock_zone_t, dst_hour), 80},
		{"dst_minute", offsetof(clock_zone_t, dst_minute), 84},
		{"s_month", offsetof(clock_zone_t, s_month), 88},
		{"s_num_week", offsetof(clock_zone_t, s_num_week), 92},
		{"s_time", offsetof(clock_zone_t, s_time), 100},
		{"s_week", offsetof(clock_zone_t, s_week), 108},
		{"e_month", offsetof(clock_zone_t, e_month), 112},
		{"e_num_week", offsetof(clock_zone_t, e_num_week), 116},
		{"e_time", offsetof(clock_zone_t, e_time), 124},
		{"e_week", offsetof(clock_zone_t, e_week), 132},
		{"sizeof clock_zone_t", sizeof(clock_zone_t), 136},
		{"short hour", offsetof(zksys_zone_t, hour), 32},
		{"short minute", offsetof(zksys_zone_t, minute), 36},
		{"sizeof zksys_zone_t", sizeof(zksys_zone_t), 40},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.offset, c.want) << c.field;
	EXPECT_EQ(NOTIFY_CLOCK, 0);
	EXPECT_EQ(NOTIFY_CALENDAR, 1);
	EXPECT_EQ(NOTIFY_SUM, 2);
	EXPECT_EQ(LAST_SUFFIX, 0);
	EXPECT_EQ(TH_SUFFIX, 4);
}

/* ---- zone source text ---------------------------------------------------- */

TEST(ZoneText, StandardZoneLines)
{
	struct {
		const char *name;
		char sign;
		int hour, minute;
		const char *want;
	} cases[] = {
		{"CST", '+', 8, 0, "Zone localtime +8:00 - CST\n"},
		{"UTC", '-', 0, 0, "Zone localtime -0:00 - UTC\n"},
		{"NPT", '+', 5, 45, "Zone localtime +5:45 - NPT\n"},
		{"ABC", '-', 3, 5, "Zone localtime -3:05 - ABC\n"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", '+', 12, 0,
		 "Zone localtime +12:00 - ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE\n"},
	};
	for (const auto &c : cases) {
		clock_zone_t z = zktest::filled_zone();
		ZK_SET(z.name, c.name);
		z.sign = c.sign;
		z.hour = c.hour;
		z.minute = c.minute;
		z.dst = 0;
		char buf[tz_buf_len];
		ASSERT_EQ(tz_file_buffer(buf, &z), 0) << c.name;
		EXPECT_STREQ(buf, c.want);
	}
}

TEST(ZoneText, RuleDates)
{
	struct {
		const char *num_week;
		int week;
		int rc;
		const char *want;
	} cases[] = {
		{"1", 0, 0, "Sun>=1"},     {"2", 0, 0, "Sun>=8"},  {"3", 3, 0, "Wed>=15"},
		{"4", 1, 0, "Mon>=22"},    {"5", 6, 0, "Sat>=29"}, {"last", 5, 0, "lastFri"},
		{"last", 0, 0, "lastSun"}, {"1", 7, -1, nullptr},  {"1", -1, -1, nullptr},
	};
	for (const auto &c : cases) {
		char date[rule_date_len] = "untouched";
		char nw[8];
		ZK_SET(nw, c.num_week);
		EXPECT_EQ(get_rule_date(date, nw, c.week), c.rc) << c.num_week << " " << c.week;
		if (c.want) {
			EXPECT_STREQ(date, c.want);
		}
	}
}

TEST(ZoneText, DaylightSavingKeepsTheZoneInForce)
{
	zktest::install_zone_file("CET");
	zktest::use_tz("JST-9"); // the process's view: not what the device has installed
	clock_zone_t z = zktest::cest_rule();
	ZK_SET(z.name, "XYZ"); // the caller's own standard zone is discarded
	z.sign = '-';
	z.hour = 7;
	z.minute = 30;
	char buf[tz_buf_len];
	ASSERT_EQ(tz_file_buffer(buf, &z), 0);
	EXPECT_STREQ(buf, "Rule ZELKOR min max - Mar lastSun 2:00 1:00 -\n"
			  "Rule ZELKOR min max - Oct lastSun 3:00 0:00 -\n"
			  "\n"
			  "Zone localtime +1:00 ZELKOR CET/CEST\n");
	EXPECT_STREQ(z.name, "CET");
	EXPECT_EQ(z.sign, '+');
	EXPECT_EQ(z.hour, 1);
	EXPECT_EQ(z.minute, 0);

	// Week digits and another amount.
	z = zktest::cest_rule();
	ZK_SET(z.s_num_week, "2");
	z.s_week = 0;
	ZK_SET(z.e_num_week, "5");
	z.e_week = 6;
	z.dst_minute = 30;
	ASSERT_EQ(tz_file_buffer(buf, &z), 0);
	EXPECT_STREQ(buf, "Rule ZELKOR min max - Mar Sun>=8 2:00 1:30 -\n"
			  "Rule ZELKOR min max - Oct Sat>=29 3:00 0:00 -\n"
			  "\n"
			  "Zone localtime +1:00 ZELKOR CET/CEST\n");
}

/* Every record in the shared table of refused ones: the text generation
 * refuses it and leaves it as it was given, and create_tz_file refuses it
 * before the scratch file or the rule file is touched. */
TEST(ZoneText, RefusedRecordsComeBackUntouched)
{
	zktest::use_tz("CET-1");
	spit(zk::paths::summertime, "OLD 3 last 0 2:00 10 last 0 3:00 1 0");
	for (const auto &c : zktest::refused_cases) {
		clock_zone_t z = zktest::refused_base(c);
		clock_zone_t before = z;
		char buf[tz_buf_len];
		EXPECT_EQ(tz_file_buffer(buf, &z), -1) << c.what;
		EXPECT_EQ(std::memcmp(&z, &before, sizeof z), 0) << c.what;

		EXPECT_EQ(create_tz_file(&z), -1) << c.what;
		EXPECT_FALSE(zktest::exists(zk::paths::tz_scratch)) << c.what;
		EXPECT_EQ(slurp(zk::paths::summertime), "OLD 3 last 0 2:00 10 last 0 3:00 1 0")
			<< c.what;
	}
}

/* The ends of what real zones use are taken. */
TEST(ZoneText, RangesOfRealZonesAreAccepted)
{
	zktest::install_zone_file("CET");
	struct {
		const char *what;
		int dst;
		void (*set)(clock_zone_t &);
		const char *line; // expected in the text
	} cases[] = {
		{"offset +15:00", 0, [](clock_zone_t &z) { z.hour = 15; }, "+15:00 - CST"},
		{"offset -12:00", 0, [](clock_zone_t &z) { z.sign = '-'; z.hour = 12; }, "-12:00 - CST"},
		{"offset +5:45", 0, [](clock_zone_t &z) { z.hour = 5; z.minute = 45; }, "+5:45 - CST"},
		{"numeric name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "+0545"); }, "- +0545\n"},
		{"name with minus", 0, [](clock_zone_t &z) { ZK_SET(z.name, "-03"); }, "- -03\n"},
		{"saving 0:30", 1, [](clock_zone_t &z) { z.dst_hour = 0; z.dst_minute = 30; }, " 0:30 -"},
		{"saving 2:00", 1, [](clock_zone_t &z) { z.dst_hour = 2; }, " 2:00 -"},
		{"time 24:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "24:00"); }, " 24:00 1:00"},
		{"time 0:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "0:00"); }, " 0:00 1:00"},
		{"time 02:59", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "02:59"); }, " 02:59 1:00"},
		{"time 1:00u", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "1:00u"); }, " 1:00u 0:00"},
		{"time 2:00s", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "2:00s"); }, " 2:00s 0:00"},
		{"time 2:00w", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "2:00w"); }, " 2:00w 0:00"},
		// Beyond the day, before it, and zic's short forms, each one token.
		{"time 26:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "26:00"); }, " 26:00 1:00"},
		{"time 50:00", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "50:00"); }, " 50:00 0:00"},
		{"time 167:59", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "167:59"); }, " 167:59 0:00"},
		{"time -1:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "-1:00"); }, " -1:00 1:00"},
		{"time -167", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "-167"); }, " -167 1:00"},
		{"time 2", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2"); }, " 2 1:00"},
		{"time 1u", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "1u"); }, " 1u 0:00"},
		{"time 1:00g", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "1:00g"); }, " 1:00g 0:00"},
		{"time 0z", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "0z"); }, " 0z 0:00"},
		// Negative savings: the sign on the hours, or on the minutes alone.
		{"saving -1:00", 1, [](clock_zone_t &z) { z.dst_hour = -1; }, " 2:00 -1:00 -"},
		{"saving -2:00", 1, [](clock_zone_t &z) { z.dst_hour = -2; }, " 2:00 -2:00 -"},
		{"saving -1:30", 1, [](clock_zone_t &z) { z.dst_hour = -1; z.dst_minute = 30; }, " -1:30 -"},
		{"saving -0:30", 1, [](clock_zone_t &z) { z.dst_hour = 0; z.dst_minute = -30; }, " -0:30 -"},
		{"week 5", 1, [](clock_zone_t &z) { ZK_SET(z.s_num_week, "5"); }, " Sun>=29 "},
		{"dst_name +0630", 1, [](clock_zone_t &z) { ZK_SET(z.dst_name, "+0630"); }, "CET/+0630\n"},
	};
	for (const auto &c : cases) {
		clock_zone_t z = zktest::cest_rule();
		ZK_SET(z.name, "CST");
		z.sign = '+';
		z.hour = 8;
		z.minute = 0;
		z.dst = c.dst;
		c.set(z);
		char buf[tz_buf_len];
		ASSERT_EQ(tz_file_buffer(buf, &z), 0) << c.what;
		EXPECT_NE(std::string(buf).find(c.line), std::string::npos) << c.what << ": " << buf;
	}
}

/* ---- zone names ---------------------------------------------------------- */

TEST(ZoneName, LettersOnlyThreeToThirtyOne)
{
	struct {
		const char *buf;
		int rc;
	} cases[] = {
		{"AB", -1},
		{"ABC", 0},
		{"abcDEF", 0},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", 0},   // 31
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", -1}, // 32
		{"ABCD1", -1},
		{"A-B", -1},
		{"AB C", -1},
		{"", -1},
	};
	for (const auto &c : cases) {
		char buf[32] = {};
		std::memcpy(buf, c.buf, std::min(sizeof buf, std::strlen(c.buf))); // 32: no NUL
		char name[32];
		std::memset(name, 0x5a, sizeof name);
		EXPECT_EQ(get_name(name, buf), c.rc) << "'" << c.buf << "'";
		if (c.rc == 0) {
			EXPECT_STREQ(name, c.buf);
		}
	}
}

/* ---- reading the zone in force ------------------------------------------- */

TEST(ZoneRead, BothReadersFromTheLibrarysOffset)
{
	struct {
		const char *tz;
		const char *name;
		char sign;
		int hour, minute;  // full record
		int shour, smin;   // short record
	} cases[] = {
		{"XYZ-8", "XYZ", '+', 8, 0, 8, 0},
		{"ABC3:30", "ABC", '-', 3, 30, -3, 30},
		{"NPT-5:45", "NPT", '+', 5, 45, 5, 45},
		{"UTC0", "UTC", '-', 0, 0, 0, 0},
		{"<+053017>-5:30:17", "+053017", '+', 5, 30, 5, 30}, // seconds dropped
		{"EST5EDT,M3.2.0,M11.1.0", "EST", '-', 5, 0, -5, 0},
	};
	for (const auto &c : cases) {
		zktest::use_tz(c.tz);
		clock_zone_t z = zktest::filled_zone();
		clock_zone_t before = z;
		ASSERT_EQ(zksys_get_zoneinfo(&z), 0) << c.tz;
		EXPECT_STREQ(z.name, c.name) << c.tz;
		EXPECT_EQ(z.sign, c.sign) << c.tz;
		EXPECT_EQ(z.hour, c.hour) << c.tz;
		EXPECT_EQ(z.minute, c.minute) << c.tz;
		// reserved, dst and the rule stay as they were.
		EXPECT_EQ(std::memcmp(z.reserved, before.reserved, sizeof z.reserved), 0) << c.tz;
		EXPECT_EQ(std::memcmp(&z.dst, &before.dst, sizeof z - offsetof(clock_zone_t, dst)), 0)
			<< c.tz;

		zksys_zone_t s;
		std::memset(&s, 0x5a, sizeof s);
		ASSERT_EQ(zksys_get_timezone(&s), 0) << c.tz;
		EXPECT_STREQ(s.name, c.name) << c.tz;
		EXPECT_EQ(s.hour, c.shour) << c.tz;
		EXPECT_EQ(s.minute, c.smin) << c.tz;
	}
}

TEST(ZoneRead, LongNameIsCutToThirtyOne)
{
	const std::string longname = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN"; // 40
	zktest::use_tz(("<" + longname + ">-2").c_str());
	ASSERT_STREQ(tzname[0], longname.c_str());
	clock_zone_t z = zktest::filled_zone();
	ASSERT_EQ(zksys_get_zoneinfo(&z), 0);
	EXPECT_EQ(std::string(z.name), longname.substr(0, 31));
	zksys_zone_t s;
	std::memset(&s, 0x5a, sizeof s);
	ASSERT_EQ(zksys_get_timezone(&s), 0);
	EXPECT_EQ(std::string(s.name), longname.substr(0, 31));
	EXPECT_EQ(s.hour, 2);
}

TEST(ZoneRead, TracesTheOffset)
{
	zktest::use_tz("NPT-5:45");
	zktest::clock_traces(true);
	clock_zone_t z = zktest::filled_zone();
	std::string out = zktest::captured([&] { zksys_get_zoneinfo(&z); });
	zktest::clock_traces(false);
	EXPECT_NE(out.find("[zk_sys_clock,zksys_get_zoneinfo,"), std::string::npos) << out;
	EXPECT_NE(out.find("]name:NPT\r\n"), std::string::npos) << out;
	EXPECT_NE(out.find("]timezone:-20700, sign:+, t:20700 hour:5, minute:45\r\n"),
		  std::string::npos)
		<< out;
}

/* ---- the daylight-saving file -------------------------------------------- */

constexpr char kCestLine[] = "CEST 3 last 0 2:00 10 last 0 3:00 1 0";

TEST(Summertime, WritesTheLineAndReadsItBack)
{
	clock_zone_t z = zktest::cest_rule();
	ASSERT_EQ(create_summerinfo(&z), 0);
	std::string got = slurp(zk::paths::summertime);
	EXPECT_EQ(got, kCestLine);
	EXPECT_EQ(got.size(), 37u);
	EXPECT_FALSE(zktest::exists(zk::paths::summertime_tmp));

	clock_zone_t r = zktest::filled_zone();
	clock_zone_t before = r;
	ASSERT_EQ(zksys_get_summerinfo(&r), 0);
	EXPECT_STREQ(r.dst_name, "CEST");
	EXPECT_EQ(r.s_month, 3);
	EXPECT_STREQ(r.s_num_week, "last");
	EXPECT_EQ(r.s_week, 0);
	EXPECT_STREQ(r.s_time, "2:00");
	EXPECT_EQ(r.e_month, 10);
	EXPECT_STREQ(r.e_num_week, "last");
	EXPECT_EQ(r.e_week, 0);
	EXPECT_STREQ(r.e_time, "3:00");
	EXPECT_EQ(r.dst_hour, 1);
	EXPECT_EQ(r.dst_minute, 0);
	// The zone and dst are not the file's.
	EXPECT_EQ(std::memcmp(&r, &before, offsetof(clock_zone_t, dst_name)), 0);
}

/* The new line goes into a new file that replaces the old one: a reader
 * holding the old file still sees the old rule whole, and a stale half
 * write from before does not get in the way. The replacement keeps the old
 * file's mode; a file where there was none gets a new stream's. */
TEST(Summertime, ReplacedByRenameKeepingTheModeOrWithStreamPermissions)
{
	spit(zk::paths::summertime, "OLD 4 1 0 1:00 9 1 0 1:00 1 0", 0640);
	spit(zk::paths::summertime_tmp, "HALF 4 1");
	ASSERT_EQ(::link(zk::paths::summertime, "/etc/summertime.old"), 0);
	struct stat old_st;
	ASSERT_EQ(::stat(zk::paths::summertime, &old_st), 0);

	for (bool replace : {true, false}) {
		for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
			if (!replace)
				::unlink(zk::paths::summertime);
			mode_t prev = ::umask(mask);
			clock_zone_t z = zktest::cest_rule();
			ASSERT_EQ(create_summerinfo(&z), 0);
			::umask(prev);
			struct stat st;
			ASSERT_EQ(::stat(zk::paths::summertime, &st), 0);
			EXPECT_NE(st.st_ino, old_st.st_ino);
			EXPECT_EQ(st.st_mode & 07777, replace ? 0640 : 0666 & ~mask)
				<< std::oct << mask << (replace ? " replacing" : " new");
			EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
		}
	}
	EXPECT_EQ(slurp("/etc/summertime.old"), "OLD 4 1 0 1:00 9 1 0 1:00 1 0");
	EXPECT_FALSE(zktest::exists(zk::paths::summertime_tmp));
}

TEST(Summertime, ShortAndMissingFiles)
{
	// Only two fields: the rest keep their content.
	spit(zk::paths::summertime, "CEST 3");
	clock_zone_t r = zktest::filled_zone();
	clock_zone_t before = r;
	ASSERT_EQ(zksys_get_summerinfo(&r), 0);
	EXPECT_STREQ(r.dst_name, "CEST");
	EXPECT_EQ(r.s_month, 3);
	EXPECT_EQ(std::memcmp(r.s_num_week, before.s_num_week,
			      sizeof r - offsetof(clock_zone_t, s_num_week)),
		  0);

	// An empty file has no rule: negative, record untouched.
	spit(zk::paths::summertime, "");
	r = before;
	EXPECT_EQ(zksys_get_summerinfo(&r), -ENODATA);
	EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);

	::unlink(zk::paths::summertime);
	EXPECT_EQ(zksys_get_summerinfo(&r), -ENOENT);
}

/* The parser on buffers: only @len bytes count (no NUL needed after them),
 * a NUL byte inside a word ends the text stored, as the file reader always
 * did, and blanks of every kind separate. */
TEST(Summertime, ParserTakesABuffer)
{
	struct {
		const char *what;
		std::string buf;
		int rc;
		const char *dst_name, *e_time;
		int dst_minute;
	} cases[] = {
		{"whole line", "CEST 3 last 0 2:00 10 last 0 3:00 1 0", 0, "CEST", "3:00", 0},
		{"cut by the length", std::string("CEST 3 last 0 2:00 10 last 0 3:00 1 30", 37), 0,
		 "CEST", "3:00", 3},
		{"NUL inside a word", std::string("CE\0ST 3 last 0 2:00 10 last 0 3:0\0 1 0", 38), 0,
		 "CE", "3:0", 0},
		{"tabs and line ends", "CEST\t3\nlast 0\r2:00 10 last 0 3:00\v1\f0\n", 0, "CEST",
		 "3:00", 0},
		{"blanks only", " \t\n", -ENODATA, "OLD", "4:00", 0x5a5a5a5a},
		{"nothing", "", -ENODATA, "OLD", "4:00", 0x5a5a5a5a},
	};
	for (const auto &c : cases) {
		clock_zone_t r = zktest::filled_zone();
		ZK_SET(r.dst_name, "OLD");
		ZK_SET(r.e_time, "4:00");
		EXPECT_EQ(parse_summerinfo(c.buf.data(), c.buf.size(), &r), c.rc) << c.what;
		EXPECT_STREQ(r.dst_name, c.dst_name) << c.what;
		EXPECT_STREQ(r.e_time, c.e_time) << c.what;
		EXPECT_EQ(r.dst_minute, c.dst_minute) << c.what;
	}

	// The reader hands over the first few KiB of the file: a rule behind
	// more blanks than that is none.
	spit(zk::paths::summertime, std::string(summer_read_max, ' ') + "CEST 3");
	clock_zone_t r = zktest::filled_zone();
	EXPECT_EQ(zksys_get_summerinfo(&r), -ENODATA);
}

/* A word longer than its field fails the read and stores nothing. */
/* Each rule file of @files fails the read with -EOVERFLOW and leaves the
 * record as it was. */
template <size_t N>
void expect_overflow_untouched(const char *const (&files)[N])
{
	for (const char *f : files) {
		spit(zk::paths::summertime, f);
		clock_zone_t r = zktest::filled_zone();
		clock_zone_t before = r;
		EXPECT_EQ(zksys_get_summerinfo(&r), -EOVERFLOW) << f;
		EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << f;
	}
}

TEST(Summertime, OverlongWordsFailTheRead)
{
	const char *files[] = {
		"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF 3 last 0 2:00 10 last 0 3:00 1 0", // 32
		"CEST 3 lastlast 0 2:00 10 last 0 3:00 1 0",                         // 8
		"CEST 3 last 0 2:00 10 last 0 03:00:00 1 0",
		"CEST 3 last 0 2:00 10 last 0 3:00000000000000000000000000000000000000 1 0",
	};
	expect_overflow_untouched(files);
	// The longest words that fit are read whole.
	spit(zk::paths::summertime, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE 3 1234567 0 2:00 10 last 0 3:00 1 0");
	clock_zone_t r = zktest::filled_zone();
	ASSERT_EQ(zksys_get_summerinfo(&r), 0);
	EXPECT_STREQ(r.dst_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE");
	EXPECT_STREQ(r.s_num_week, "1234567");
}

/* A number that does not fit an int fails the read like an over-long word;
 * the ends of the range are read as they stand. */
TEST(Summertime, NumbersBeyondAnIntFailTheRead)
{
	const char *files[] = {
		"CEST 99999999999 last 0 2:00 10 last 0 3:00 1 0",
		"CEST 3 last 2147483648 2:00 10 last 0 3:00 1 0",
		"CEST 3 last 0 2:00 10 last 0 3:00 1 -2147483649",
		"CEST 3 last 0 2:00 10 last 0 3:00 1 000000000000000000000000000000000000001",
	};
	expect_overflow_untouched(files);
	spit(zk::paths::summertime, "CEST +3 last 0 2:00 10 last 0 3:00 2147483647 -2147483648");
	clock_zone_t r = zktest::filled_zone();
	ASSERT_EQ(zksys_get_summerinfo(&r), 0);
	EXPECT_EQ(r.s_month, 3);
	EXPECT_EQ(r.dst_hour, 2147483647);
	EXPECT_EQ(r.dst_minute, -2147483647 - 1);
}

TEST(Summertime, DeleteAndSetFollowDst)
{
	clock_zone_t z = zktest::cest_rule();

	// No file: removal succeeds without doing anything.
	z.dst = 0;
	EXPECT_EQ(delete_summer_cfgfile(&z), 0);

	spit(zk::paths::summertime, kCestLine);
	z.dst = 1;
	EXPECT_EQ(delete_summer_cfgfile(&z), 0);
	EXPECT_TRUE(zktest::exists(zk::paths::summertime));

	z.dst = 2;
	EXPECT_EQ(set_summer_cfgfile(&z), -1);
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);

	z.dst = 0;
	EXPECT_EQ(set_summer_cfgfile(&z), 0);
	EXPECT_FALSE(zktest::exists(zk::paths::summertime));

	z.dst = 1;
	EXPECT_EQ(set_summer_cfgfile(&z), 0);
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);

	// A removal that fails is handed on by delete, swallowed by set.
	ASSERT_EQ(::unlink(zk::paths::summertime), 0);
	ASSERT_EQ(::mkdir(zk::paths::summertime, 0755), 0);
	ASSERT_EQ(::mkdir("/etc/summertime/x", 0755), 0);
	z.dst = 0;
	EXPECT_LT(delete_summer_cfgfile(&z), 0);
	EXPECT_EQ(set_summer_cfgfile(&z), 0);
}

} // namespace
