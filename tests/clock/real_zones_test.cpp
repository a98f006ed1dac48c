// SPDX-License-Identifier: MIT
// Real zones through the library. Each zone's rule is taken from the TZ
// string at the end of its compiled file in the machine's tz database,
// turned into records, installed with create_tz_file (the shipped installer
// and the machine's zic), and the local time then compared with
// TZ=Area/City every 15 minutes and around each transition (-1 h, -1 s, 0,
// +1 s, +1 h) over 2027-2030: the fields of struct tm, tm_isdst, the offset
// and the abbreviation.
#include "clock_test_util.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

using zktest::slurp;

namespace {

/* One date of a TZ string rule: Mm.w.d/time (time in seconds, local). */
struct posix_date {
	int month, week, wday;
	long time;
};

/* A TZ string of the form the records can carry: std offset [dst [offset]
 * ,start,end], with offsets in whole minutes and dates as Mm.w.d. */
struct posix_tz {
	std::string std_name, dst_name;
	long std_west = 0, dst_west = 0;
	bool dst = false;
	posix_date start{}, end{};
};

class tz_parser {
public:
	explicit tz_parser(const std::string &s) : p_(s.c_str()) {}

	bool parse(posix_tz &tz)
	{
		if (!name(tz.std_name) || !offset(tz.std_west))
			return false;
		if (*p_ == '\0')
			return true;
		tz.dst = true;
		if (!name(tz.dst_name))
			return false;
		tz.dst_west = tz.std_west - 3600;
		if (*p_ != ',' && !offset(tz.dst_west))
			return false;
		return *p_++ == ',' && date(tz.start) && *p_++ == ',' && date(tz.end) && *p_ == '\0';
	}

private:
	bool name(std::string &out)
	{
		if (*p_ == '<') {
			const char *e = std::strchr(p_, '>');
			if (!e)
				return false;
			out.assign(p_ + 1, e);
			p_ = e + 1;
			return true;
		}
		const char *b = p_;
		while (std::isalpha(static_cast<unsigned char>(*p_)))
			p_++;
		out.assign(b, p_);
		return out.size() >= 3;
	}

	/* [+-]h[:mm[:ss]] in seconds; seconds of their own cannot be
	 * written in a record. */
	bool hms(long &out)
	{
		long sign = 1;
		if (*p_ == '+' || *p_ == '-')
			sign = *p_++ == '-' ? -1 : 1;
		if (!std::isdigit(static_cast<unsigned char>(*p_)))
			return false;
		long h = std::strtol(p_, const_cast<char **>(&p_), 10), m = 0, s = 0;
		if (*p_ == ':') {
			p_++;
			m = std::strtol(p_, const_cast<char **>(&p_), 10);
			if (*p_ == ':') {
				p_++;
				s = std::strtol(p_, const_cast<char **>(&p_), 10);
			}
		}
		out = sign * (h * 3600 + m * 60 + s);
		return s == 0;
	}

	bool offset(long &west) { return hms(west); }

	/* Only Mm.w.d: the Julian forms have no record. */
	bool date(posix_date &d)
	{
		if (*p_++ != 'M')
			return false;
		d.month = static_cast<int>(std::strtol(p_, const_cast<char **>(&p_), 10));
		if (*p_++ != '.')
			return false;
		d.week = static_cast<int>(std::strtol(p_, const_cast<char **>(&p_), 10));
		if (*p_++ != '.')
			return false;
		d.wday = static_cast<int>(std::strtol(p_, const_cast<char **>(&p_), 10));
		d.time = 7200;
		if (*p_ == '/') {
			p_++;
			return hms(d.time);
		}
		return true;
	}

	const char *p_;
};

/* The TZ string: the last line of the compiled zone. */
std::string footer(const std::string &zone)
{
	std::string f = slurp(("/usr/share/zoneinfo/" + zone).c_str());
	if (f.size() < 2 || f.back() != '\n')
		return "";
	size_t b = f.rfind('\n', f.size() - 2);
	return b == std::string::npos ? "" : f.substr(b + 1, f.size() - b - 2);
}

/* Seconds as a rule time or a saving in zic's notation: [-]H:MM. */
std::string hm(long secs)
{
	char b[48];
	long a = secs < 0 ? -secs : secs;
	std::snprintf(b, sizeof b, "%s%ld:%02ld", secs < 0 ? "-" : "", a / 3600, a / 60 % 60);
	return b;
}

clock_zone_t standard_record(const posix_tz &tz)
{
	clock_zone_t z;
	std::memset(&z, 0, sizeof z);
	ZK_SET(z.name, tz.std_name.c_str());
	long east = -tz.std_west, a = east < 0 ? -east : east;
	z.sign = east < 0 ? '-' : '+';
	z.hour = static_cast<int>(a / 3600);
	z.minute = static_cast<int>(a / 60 % 60);
	return z;
}

void set_date(const posix_date &d, int &month, char *num_week, int &wday, char *time)
{
	month = d.month;
	wday = d.wday;
	zktest::set_text(num_week, 8, d.week == 5 ? "last" : std::to_string(d.week).c_str());
	zktest::set_text(time, 8, hm(d.time).c_str());
}

/* The rule record: a negative saving (Ireland) carries its sign on the
 * hours, or on the minutes below an hour. */
clock_zone_t rule_record(const posix_tz &tz)
{
	clock_zone_t z;
	std::memset(&z, 0, sizeof z);
	z.dst = 1;
	ZK_SET(z.dst_name, tz.dst_name.c_str());
	int save = static_cast<int>((tz.std_west - tz.dst_west) / 60);
	z.dst_hour = save / 60;
	z.dst_minute = z.dst_hour == 0 ? save : (save < 0 ? -save : save) % 60;
	set_date(tz.start, z.s_month, z.s_num_week, z.s_week, z.s_time);
	set_date(tz.end, z.e_month, z.e_num_week, z.e_week, z.e_time);
	return z;
}

/* What the local time of one instant looks like. */
struct local {
	int sec, min, hour, mday, mon, year, wday, yday, isdst;
	long gmtoff;
	char zone[16];

	bool operator==(const local &o) const
	{
		return sec == o.sec && min == o.min && hour == o.hour && mday == o.mday &&
		       mon == o.mon && year == o.year && wday == o.wday && yday == o.yday &&
		       isdst == o.isdst && gmtoff == o.gmtoff && std::strcmp(zone, o.zone) == 0;
	}
};

local local_at(time_t t)
{
	struct tm tm;
	local l{};
	if (!::localtime_r(&t, &tm)) {
		l.year = -1;
		return l;
	}
	l = {tm.tm_sec,  tm.tm_min,  tm.tm_hour,  tm.tm_mday,   tm.tm_mon, tm.tm_year,
	     tm.tm_wday, tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff, {}};
	zktest::set_text(l.zone, sizeof l.zone, tm.tm_zone ? tm.tm_zone : "");
	return l;
}

std::string show(time_t t, const local &l)
{
	char b[128];
	std::snprintf(b, sizeof b, "%lld: %04d-%02d-%02d %02d:%02d:%02d isdst %d off %ld %s",
		      static_cast<long long>(t), l.year + 1900, l.mon + 1, l.mday, l.hour, l.min,
		      l.sec, l.isdst, l.gmtoff, l.zone);
	return b;
}

bool same_state(const local &a, const local &b)
{
	return a.gmtoff == b.gmtoff && a.isdst == b.isdst && std::strcmp(a.zone, b.zone) == 0;
}

constexpr time_t kFrom = 1798761600; // 2027-01-01 00:00 UTC
constexpr time_t kTo = 1924992000;   // 2031-01-01 00:00 UTC

/* Every 15 minutes, and around each transition of the zone in force. */
std::vector<time_t> instants()
{
	std::vector<time_t> v;
	local prev = local_at(kFrom);
	for (time_t t = kFrom; t < kTo; t += 900) {
		v.push_back(t);
		local next = local_at(t + 900);
		if (!same_state(prev, next)) {
			time_t lo = t, hi = t + 900; // state changes in (lo, hi]
			while (hi - lo > 1) {
				time_t mid = lo + (hi - lo) / 2;
				(same_state(prev, local_at(mid)) ? lo : hi) = mid;
			}
			for (time_t d : {-3600, -1, 0, 1, 3600})
				v.push_back(hi + d);
		}
		prev = next;
	}
	return v;
}

std::vector<local> locals(const std::vector<time_t> &at)
{
	std::vector<local> v;
	v.reserve(at.size());
	for (time_t t : at)
		v.push_back(local_at(t));
	return v;
}

/* Both hemispheres, zones without daylight saving, half- and quarter-hour
 * offsets, rule times past midnight, before it and past a day, negative
 * and two-hour savings. */
const char *const all_zones[] = {
	"Asia/Jerusalem",      "Asia/Gaza",           "Europe/Dublin",     "America/Scoresbysund",
	"America/Nuuk",        "Australia/Lord_Howe", "Antarctica/Troll",  "Pacific/Chatham",
	"Asia/Kathmandu",      "Pacific/Kiritimati",  "Europe/London",     "Europe/Berlin",
	"Europe/Helsinki",     "Europe/Chisinau",     "Atlantic/Azores",   "America/New_York",
	"America/Chicago",     "America/Denver",      "America/Los_Angeles", "America/Anchorage",
	"America/St_Johns",    "America/Havana",      "America/Miquelon",  "Asia/Beirut",
	"Africa/Cairo",        "America/Santiago",    "Pacific/Easter",    "Australia/Sydney",
	"Australia/Adelaide",  "Pacific/Auckland",    "Pacific/Norfolk",   "Asia/Kolkata",
	"Asia/Tehran",         "Australia/Eucla",     "Pacific/Marquesas", "Asia/Tokyo",
	"Pacific/Honolulu",    "America/Sao_Paulo",   "Pacific/Pago_Pago", "Etc/UTC",
};

/* Under a sanitizer or an emulator a few zones of each kind suffice. */
#ifdef ZKSYS_TEST_FEW_ZONES
const char *const zones[] = {"Asia/Jerusalem", "Europe/Dublin", "America/Nuuk",
			     "Australia/Lord_Howe", "Asia/Kathmandu"};
#else
const auto &zones = all_zones;
#endif

class RealZone : public testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		zktest::install_real_installer();
		zktest::use_tz(nullptr);
	}
};

TEST_P(RealZone, LocalTimeMatchesTheTzDatabase)
{
	const std::string zone = GetParam();
	std::string f = footer(zone);
	ASSERT_NE(f, "") << zone;
	posix_tz tz;
	ASSERT_TRUE(tz_parser(f).parse(tz)) << zone << ": " << f;

	// 1. The standard zone, then the rule on top of it.
	clock_zone_t std_zone = standard_record(tz);
	ASSERT_EQ(create_tz_file(&std_zone), 0) << zone << ": " << f;
	if (tz.dst) {
		clock_zone_t rule = rule_record(tz);
		ASSERT_EQ(create_tz_file(&rule), 0)
			<< zone << ": " << f << "\n"
			<< slurp(zk::paths::tz_scratch);
	}
	EXPECT_EQ(zktest::exists(zk::paths::summertime), tz.dst) << zone;

	// 2. The installed zone against the tz database's own.
	zktest::use_tz(nullptr);
	std::vector<local> installed_probe = locals({kFrom});
	zktest::use_tz(zone.c_str());
	std::vector<time_t> at = instants();
	std::vector<local> want = locals(at);
	zktest::use_tz(nullptr);
	std::vector<local> got = locals(at);
	ASSERT_EQ(got.front(), installed_probe.front());

	size_t bad = 0;
	for (size_t i = 0; i < at.size(); i++) {
		if (got[i] == want[i])
			continue;
		if (bad++ < 3)
			ADD_FAILURE() << zone << " " << f << "\n  got  " << show(at[i], got[i])
				      << "\n  want " << show(at[i], want[i]);
	}
	EXPECT_EQ(bad, 0u) << zone << ": mismatches of " << at.size() << " instants";
	EXPECT_GT(at.size(), 4u * 365 * 96) << zone;
}

std::string zone_test_name(const testing::TestParamInfo<const char *> &info)
{
	std::string s = info.param;
	std::replace_if(s.begin(), s.end(), [](char c) { return !std::isalnum(c); }, '_');
	return s;
}

INSTANTIATE_TEST_SUITE_P(Zones, RealZone, testing::ValuesIn(zones), zone_test_name);

} // namespace
