/*
 * clock.cpp - zksys tz and zksys clock: the time zone, its daylight-saving
 * rule and the system clock.
 *
 *   1. Showing a zone and a rule in words.
 *   2. tz (show), tz set, tz remove.
 *   3. tz dst.
 *   4. clock set.
 *
 * Every input is checked here first, so the library's -1 can only mean that
 * the change itself failed; where the library folds two failures into one
 * code (the change, and the change notice to the sysmon daemon after it),
 * the zone in force afterwards tells them apart.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "api.h"
#include "cli.h"
#include "parse.h"

namespace zksys {

namespace {

/* ---- 1. zones and rules in words ------------------------------------------ */

const char *const month_names[] = {"January", "February", "March",     "April",   "May",      "June",
				   "July",    "August",   "September", "October", "November", "December"};
const char *const weekday_names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

/* "UTC+8:00"; the full record's sign is '-' for UTC itself. */
std::string offset_text(const clock_zone_t &z)
{
	char buf[32];
	bool east = z.sign == '+' || (z.hour == 0 && z.minute == 0);
	std::snprintf(buf, sizeof buf, "UTC%c%d:%02d", east ? '+' : '-', z.hour, z.minute);
	return buf;
}

std::string rule_end_text(int month, const char *week, int weekday, const char *time)
{
	static const char *const nth[] = {"first", "second", "third", "fourth", "fifth"};
	const char *w = "last";
	if (week[0] >= '1' && week[0] <= '5' && week[1] == '\0')
		w = nth[week[0] - '1'];
	char buf[128];
	if (month >= 1 && month <= 12 && weekday >= 0 && weekday <= 6)
		std::snprintf(buf, sizeof buf, "the %s %s of %s at %s", w, weekday_names[weekday],
			      month_names[month - 1], time);
	else
		std::snprintf(buf, sizeof buf, "month %d, week %s, weekday %d at %s", month, week, weekday,
			      time);
	return buf;
}

/* The zone this process sees now (re-read by the library), or false. */
bool zone_in_force(clock_zone_t *z)
{
	std::memset(z, 0, sizeof *z);
	return zksys_get_zoneinfo(z) == 0;
}

bool zone_is(const clock_zone_t &z, const char *name, char sign, int hour, int minute)
{
	if (std::strcmp(z.name, name) != 0 || z.hour != hour || z.minute != minute)
		return false;
	return (hour == 0 && minute == 0) || z.sign == sign;
}

/* After a change that returned `r`: the library's own failure, or only the
 * notice to the daemon that follows it. `done` tells whether the change is
 * in force. */
int report_change(const char *cmd, int r, bool done, const char *what)
{
	if (r >= 0) {
		std::printf("%s\n", what);
		return EXIT_OK;
	}
	if (done) {
		std::printf("%s\n", what);
		error(cmd, "the change is in force, but the sysmon daemon did not take the change "
			   "notice (is it running? it listens on /tmp/.sysmon1.proc.sock)");
	}
	return EXIT_FAIL;
}

/* ---- 2. tz, tz set, tz remove ----------------------------------------------- */

int tz_show(args &a)
{
	const char *cmd = "tz";
	if (!a.done())
		return usage_error(cmd, "unknown subcommand '%s' (set, dst or remove)", a.peek().c_str());
	clock_zone_t z;
	if (!zone_in_force(&z)) {
		error(cmd, "the system reports no time zone name");
		return EXIT_FAIL;
	}
	std::printf("time zone: %s, %s\n", z.name, offset_text(z).c_str());

	int r = zksys_get_summerinfo(&z);
	if (r == -ENOENT) {
		std::printf("daylight saving: none\n");
		return EXIT_OK;
	}
	if (r < 0) {
		std::printf("daylight saving: unknown\n");
		error(cmd, "cannot read the daylight-saving rule /etc/summertime: %s", std::strerror(-r));
		return EXIT_FAIL;
	}
	std::printf("daylight saving: %s, %d:%02d ahead\n", z.dst_name, z.dst_hour, z.dst_minute);
	std::printf("  from %s\n",
		    rule_end_text(z.s_month, z.s_num_week, z.s_week, z.s_time).c_str());
	std::printf("  to   %s\n",
		    rule_end_text(z.e_month, z.e_num_week, z.e_week, z.e_time).c_str());
	return EXIT_OK;
}

int tz_set(args &a)
{
	const char *cmd = "tz set";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz set NAME HOURS [MINUTES]\n"
			   "Set the time zone, without daylight saving (any rule is removed).\n"
			   "\n"
			   "  NAME     abbreviation of the zone, 3 to 31 letters (CST, UTC, ...)\n"
			   "  HOURS    offset from UTC, -12 to 12, positive east of UTC\n"
			   "  MINUTES  minutes of the offset, 0 to 59 (default 0); they take the\n"
			   "           sign of HOURS, and HOURS 0 is east of UTC\n"
			   "\n"
			   "Example: zksys tz set CST 8     (UTC+8:00)\n"
			   "         zksys tz set NST -3 30 (UTC-3:30)\n",
			   stdout);
		return EXIT_OK;
	}
	if (a.v.size() - a.i < 2 || a.v.size() - a.i > 3)
		return usage_error(cmd, "needs NAME HOURS [MINUTES]");
	std::string name = a.next(), hours = a.next();
	std::string minutes = a.done() ? "0" : a.next();

	std::string why = check_zone_name(name, "NAME");
	if (!why.empty())
		return usage_error(cmd, "%s", why.c_str());
	long h, m;
	if (!parse_int(hours, -12, 12, &h))
		return usage_error(cmd, "HOURS must be an integer from -12 to 12 (got '%s')", hours.c_str());
	if (!parse_int(minutes, 0, 59, &m))
		return usage_error(cmd, "MINUTES must be an integer from 0 to 59 (got '%s')",
				   minutes.c_str());

	zksys_zone_t zone = {};
	std::snprintf(zone.name, sizeof zone.name, "%s", name.c_str());
	zone.hour = static_cast<int>(h);
	zone.minute = static_cast<int>(m);
	int r = zksys_set_timezone(&zone);

	clock_zone_t now;
	char sign = h >= 0 ? '+' : '-';
	int ah = static_cast<int>(h < 0 ? -h : h);
	bool done = zone_in_force(&now) && zone_is(now, name.c_str(), sign, ah, static_cast<int>(m));
	char what[96];
	std::snprintf(what, sizeof what, "time zone set: %s, UTC%c%d:%02d", name.c_str(), sign, ah,
		      static_cast<int>(m));
	if (r < 0 && !done)
		error(cmd, "installing the zone failed (the installer /usr/bin/clock.sh failed, or the "
			   "system did not report %s afterwards)",
		      name.c_str());
	return report_change(cmd, r, done, what);
}

int tz_remove(args &a)
{
	const char *cmd = "tz remove";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz remove\n"
			   "Remove the time zone (/etc/localtime): the system runs on UTC from then\n"
			   "on. A daylight-saving rule stays on record.\n",
			   stdout);
		return EXIT_OK;
	}
	if (!a.done())
		return usage_error(cmd, "takes no arguments (got '%s')", a.peek().c_str());
	int r = zksys_close_timezone();
	clock_zone_t now;
	bool done = zone_in_force(&now) && now.hour == 0 && now.minute == 0;
	if (r < 0 && !done)
		error(cmd, "removing the time zone failed");
	return report_change(cmd, r, done, "time zone removed: UTC is in force");
}

/* ---- 3. tz dst ------------------------------------------------------------ */

void copy_field(char *dst, size_t n, const std::string &s)
{
	std::snprintf(dst, n, "%s", s.c_str());
}

int tz_dst(args &a)
{
	const char *cmd = "tz dst";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz dst NAME START END [SAVE]\n"
			   "       zksys tz dst off\n"
			   "Give the time zone in force a daylight-saving rule, or take it away.\n"
			   "\n"
			   "  NAME   abbreviation of daylight time, 3 to 31 letters (CEST, ...)\n"
			   "  START  when daylight saving starts, MONTH,WEEK,WEEKDAY,TIME:\n"
			   "           MONTH    1 to 12 or Jan to Dec\n"
			   "           WEEK     1 to 5 (the n-th such weekday of the month) or last\n"
			   "           WEEKDAY  0 to 6 (0 = Sunday) or Sun to Sat\n"
			   "           TIME     H or H:MM, 0:00 to 24:00 local time; add s for\n"
			   "                    standard time or u for UTC\n"
			   "  END    when it ends, in the same form\n"
			   "  SAVE   how far clocks go ahead, H or H:MM, 0:01 to 12:59 (default 1:00)\n"
			   "\n"
			   "Example: zksys tz dst CEST Mar,last,Sun,2:00 Oct,last,Sun,3:00\n",
			   stdout);
		return EXIT_OK;
	}
	size_t n = a.v.size() - a.i;
	bool off = n == 1 && a.peek() == "off";
	if (!off && (n < 3 || n > 4))
		return usage_error(cmd, "needs NAME START END [SAVE], or off");

	clock_zone_t z = {};
	if (!off) {
		std::string name = a.next(), start = a.next(), end = a.next();
		std::string save = a.done() ? "1:00" : a.next();
		std::string why = check_zone_name(name, "NAME");
		rule_end s, e;
		if (why.empty())
			why = parse_rule_end(start, "START", &s);
		if (why.empty())
			why = parse_rule_end(end, "END", &e);
		if (why.empty())
			why = parse_amount(save, &z.dst_hour, &z.dst_minute);
		if (!why.empty())
			return usage_error(cmd, "%s", why.c_str());
		z.dst = 1;
		copy_field(z.dst_name, sizeof z.dst_name, name);
		z.s_month = s.month;
		copy_field(z.s_num_week, sizeof z.s_num_week, s.week);
		copy_field(z.s_time, sizeof z.s_time, s.time);
		z.s_week = s.weekday;
		z.e_month = e.month;
		copy_field(z.e_num_week, sizeof z.e_num_week, e.week);
		copy_field(z.e_time, sizeof z.e_time, e.time);
		z.e_week = e.weekday;
	}
	if (off && !zone_in_force(&z)) {
		error(cmd, "the system reports no time zone name");
		return EXIT_FAIL;
	}
	/* With a rule the library keeps the standard zone in force and only
	 * adds the rule; without one it reinstalls that zone plainly. */
	z.dst = off ? 0 : 1;
	if (create_tz_file(&z) != 0) {
		error(cmd, "installing the zone failed (the installer /usr/bin/clock.sh failed, or the "
			   "system did not report the zone afterwards)");
		return EXIT_FAIL;
	}
	char what[160];
	if (off)
		std::snprintf(what, sizeof what, "daylight saving removed: %s, %s", z.name,
			      offset_text(z).c_str());
	else
		std::snprintf(what, sizeof what, "daylight saving set: %s/%s, %d:%02d ahead", z.name,
			      z.dst_name, z.dst_hour, z.dst_minute);
	/* The zone changed as much as with tz set, so the daemon hears of it
	 * the same way. */
	return report_change(cmd, zksys_cli_change(1), true, what);
}

} // namespace

int cmd_tz(args &a)
{
	if (!a.done()) {
		const std::string &s = a.peek();
		if (s == "-h" || s == "--help") {
			std::fputs("Usage: zksys tz\n"
				   "       zksys tz set NAME HOURS [MINUTES]\n"
				   "       zksys tz dst NAME START END [SAVE] | off\n"
				   "       zksys tz remove\n"
				   "Without a subcommand: the time zone in force and its daylight-saving\n"
				   "rule. 'zksys tz SUBCOMMAND --help' tells more.\n",
				   stdout);
			return EXIT_OK;
		}
		if (s == "set" || s == "dst" || s == "remove") {
			std::string sub = a.next();
			if (sub == "set")
				return tz_set(a);
			if (sub == "dst")
				return tz_dst(a);
			return tz_remove(a);
		}
	}
	return tz_show(a);
}

/* ---- 4. clock set ------------------------------------------------------------ */

int cmd_clock(args &a)
{
	const char *cmd = "clock set";
	if (a.done() || a.peek() != "set") {
		bool help = !a.done() && (a.peek() == "-h" || a.peek() == "--help");
		std::fputs("Usage: zksys clock set TIME\n", help ? stdout : stderr);
		if (help)
			return EXIT_OK;
		return a.done() ? EXIT_USAGE
				: usage_error("clock", "unknown subcommand '%s' (set)", a.peek().c_str());
	}
	a.next();
	if (wants_help(a)) {
		std::fputs("Usage: zksys clock set TIME\n"
			   "Set the system clock. TIME is ISO 8601:\n"
			   "  2026-12-22T14:30:00Z        UTC\n"
			   "  2026-12-22T15:30:00+01:00   with its offset from UTC\n"
			   "  2026-12-22T14:30:00         local time of the zone in force\n"
			   "  2026-12-22 14:30:00.250Z    a blank for the T, a fraction of a second\n"
			   "Seconds may be left out. Setting the clock needs the right to do so\n"
			   "(CAP_SYS_TIME).\n",
			   stdout);
		return EXIT_OK;
	}
	if (a.v.size() - a.i != 1)
		return usage_error(cmd, "needs exactly one TIME");
	std::string text = a.next();
	struct timeval tv;
	std::string why = parse_iso8601(text, &tv);
	if (!why.empty())
		return usage_error(cmd, "%s", why.c_str());

	int r = zksys_settimeofday(&tv);
	if (r == -EIO) {
		/* The notification writer's message on standard output ends
		 * without a line end. */
		std::printf("\n");
		error(cmd, "the clock was set, but the clock-change notification in /var/run/zk-sysmon "
			   "could not be written");
		return EXIT_FAIL;
	}
	if (r == -EPERM) {
		error(cmd, "not permitted to set the clock (it needs CAP_SYS_TIME)");
		return EXIT_FAIL;
	}
	if (r < 0) {
		error(cmd, "setting the clock failed: %s", std::strerror(-r));
		return EXIT_FAIL;
	}
	char buf[64];
	struct tm tm;
	time_t t = tv.tv_sec;
	gmtime_r(&t, &tm);
	std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
	std::printf("clock set to %s\n", buf);
	return EXIT_OK;
}

} // namespace zksys
