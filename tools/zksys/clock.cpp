// SPDX-License-Identifier: MIT
/*
 * clock.cpp - zksys tz and zksys clock: the time, the time zone, its
 * daylight-saving rule and the system clock.
 *
 *   1. The time, a zone and a rule in words and as JSON.
 *   2. Making a change: the installer, the change notice, the exit status.
 *   3. tz (show), tz set, tz remove.
 *   4. tz dst.
 *   5. clock (show) and clock set.
 *
 * Every input is checked here first, so the library's -1 can only mean that
 * the change itself failed. tz set and tz dst install the zone with
 * create_tz_file and then send the change notice (zksys_cli_change)
 * themselves, so the two results stay apart (zksys_set_timezone takes the
 * same two steps but returns one code for both). tz remove has only
 * zksys_close_timezone; the zone in force afterwards tells its two failures
 * apart.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "api.h"
#include "cli.h"
#include "parse.h"
#include "zk_paths.h"
#include "zk_sys_clock_zone.h"

namespace zksys {

namespace {

/* ---- 1. the time, zones and rules ------------------------------------------ */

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

/* The offset of `z` east of UTC, in seconds. */
long offset_seconds(const clock_zone_t &z)
{
	long s = z.hour * 3600L + z.minute * 60L;
	return z.sign == '-' ? -s : s;
}

/* "+08:00" for an offset in seconds east of UTC. */
std::string iso_offset(long east)
{
	char buf[32];
	long a = east < 0 ? -east : east;
	std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", east < 0 ? '-' : '+', a / 3600, a / 60 % 60);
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

std::string rule_end_json(int month, const char *week, int weekday, const char *time)
{
	return "{\"month\":" + std::to_string(month) + ",\"week\":" + json_string(week) +
	       ",\"weekday\":" + std::to_string(weekday) + ",\"time\":" + json_string(time) + "}";
}

/* The zone this process sees now (re-read by the library), or false. */
bool zone_in_force(clock_zone_t *z)
{
	std::memset(z, 0, sizeof *z);
	return zksys_get_zoneinfo(z) == 0;
}

/* The standard zone installed on the device, as the library puts a rule on
 * it (the zone file, whatever TZ shows this process), or false. */
bool device_zone(clock_zone_t *z)
{
	std::memset(z, 0, sizeof *z);
	return zk::clock::installed_standard_zone(z) == 0;
}

/* Where the zone in force comes from: TZ in the environment (which wins
 * over the file), the zone file, or nothing (UTC). */
enum class zone_source { env, file, none };

/* TZ from the environment, or "" */
const char *tz_env()
{
	const char *tz = getenv("TZ");
	return tz ? tz : "";
}

zone_source source_of_zone()
{
	if (getenv("TZ"))
		return zone_source::env;
	struct stat st;
	if (lstat(zk::paths::localtime, &st) == 0)
		return zone_source::file;
	return zone_source::none;
}

/* The time now, as local time of the zone in force (its state must be
 * current: tzset, which the library's zone reading calls) and as UTC. */
struct instant {
	time_t t;
	struct tm local, utc;
};

instant now()
{
	instant n;
	n.t = time(nullptr);
	localtime_r(&n.t, &n.local);
	gmtime_r(&n.t, &n.utc);
	return n;
}

/* The forms a time is shown in. */
enum class form { text, text_utc, iso, iso_utc };

std::string format_tm(const struct tm &tm, form f)
{
	char buf[96];
	size_t n = 0;
	switch (f) {
	case form::text:
		n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
		break;
	case form::text_utc:
		n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
		break;
	case form::iso:
		n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
		break;
	case form::iso_utc:
		n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
		break;
	}
	return std::string(buf, n);
}

/* The "local time:" and "UTC time:" lines of tz and clock. */
void print_time_lines(const instant &n)
{
	std::printf("local time:      %s\n", display_text(format_tm(n.local, form::text)).c_str());
	std::printf("UTC time:        %s\n", format_tm(n.utc, form::text_utc).c_str());
}

/* The JSON members "local_time", "utc_time" (ISO 8601) and "unix_seconds". */
std::string time_json(const instant &n)
{
	std::string local = format_tm(n.local, form::iso) + iso_offset(n.local.tm_gmtoff);
	return "\"local_time\":" + json_string(local) + ",\"utc_time\":" +
	       json_string(format_tm(n.utc, form::iso_utc)) +
	       ",\"unix_seconds\":" + std::to_string(static_cast<long long>(n.t));
}

/* --json, or nothing: true and `*json` set; otherwise the usage error in
 * `*bad`. */
bool only_json(args &a, const char *cmd, bool *json, int *bad)
{
	*json = false;
	while (!a.done()) {
		if (a.peek() != "--json") {
			*bad = usage_error(cmd, "unexpected argument '%s'", a.peek().c_str());
			return false;
		}
		*json = true;
		a.i++;
	}
	return true;
}

/* ---- 2. making a change ------------------------------------------------------ */

/* False, with the complaint, when the zone installer cannot run: the
 * library is then not called at all (its shell would only say "not
 * found"). */
bool installer_ready(const char *cmd)
{
	if (access(zk::paths::clock_installer, X_OK) == 0)
		return true;
	if (errno == ENOENT)
		error(cmd, "the zone installer %s is missing; nothing changed", zk::paths::clock_installer);
	else
		error(cmd, "the zone installer %s cannot be run (%s); nothing changed", zk::paths::clock_installer,
		      std::strerror(errno));
	return false;
}

/* Takes --no-notify out of the arguments after the subcommand; true when
 * it was there. */
bool take_no_notify(args &a)
{
	bool found = false;
	for (size_t k = a.i; k < a.v.size();) {
		if (a.v[k] == "--no-notify") {
			a.v.erase(a.v.begin() + static_cast<std::ptrdiff_t>(k));
			found = true;
		} else {
			k++;
		}
	}
	return found;
}

/* The change `what` is in force; `notice` is the daemon's answer to the
 * change notice (0 when none was sent). A failed notice is told as no
 * daemon, or a daemon that refused it (a harmless question tells which). */
int report_change(const char *cmd, int notice, const char *what)
{
	std::printf("%s\n", what);
	if (notice >= 0)
		return EXIT_OK;
	char sock[64];
	std::snprintf(sock, sizeof sock, zk::paths::sysmon_sock_fmt, 1);
	std::string why;
	if (sys_get_sampletime() >= 0)
		error(cmd, "the change is in force, but the sysmon daemon refused the change notice");
	else if (daemon_refused(1, why))
		error(cmd, "the change is in force, but %s", why.c_str());
	else
		error(cmd, "the change is in force, but no sysmon daemon took the change notice (none "
			   "answers on %s; --no-notify sends none)",
		      sock);
	return EXIT_NOTICE;
}

/* Installs `z` (with its rule, or without one), then sends the change
 * notice unless `quiet`; `what` is the success line. */
int install_zone(const char *cmd, clock_zone_t *z, bool quiet, const char *what)
{
	if (!installer_ready(cmd))
		return EXIT_FAIL;
	if (create_tz_file(z) != 0) {
		error(cmd, "installing the zone failed (the installer %s failed, or the installed "
			   "zone file does not hold %s afterwards)",
		      zk::paths::clock_installer, z->name);
		return EXIT_FAIL;
	}
	return report_change(cmd, quiet ? 0 : zksys_cli_change(1), what);
}

/* ---- 3. tz, tz set, tz remove ------------------------------------------------- */

void tz_show_text(const clock_zone_t &z, zone_source src, const clock_zone_t *rule)
{
	print_time_lines(now());
	std::printf("time zone:       %s, %s\n", display_text(z.name).c_str(), offset_text(z).c_str());
	if (src == zone_source::env)
		std::printf("zone source:     TZ=%s (the environment)\n", display_text(tz_env()).c_str());
	else if (src == zone_source::file)
		std::printf("zone source:     %s\n", zk::paths::localtime);
	else
		std::printf("zone source:     none (UTC)\n");
	if (!rule) {
		std::printf("daylight saving: none (no rule file %s)\n", zk::paths::summertime);
		return;
	}
	std::printf("daylight saving: %s, %d:%02d ahead (rule file %s)\n", display_text(rule->dst_name).c_str(),
		    rule->dst_hour, rule->dst_minute, zk::paths::summertime);
	std::printf("  from %s\n",
		    display_text(rule_end_text(rule->s_month, rule->s_num_week, rule->s_week, rule->s_time)).c_str());
	std::printf("  to   %s\n",
		    display_text(rule_end_text(rule->e_month, rule->e_num_week, rule->e_week, rule->e_time)).c_str());
}

void tz_show_json(const clock_zone_t &z, zone_source src, const clock_zone_t *rule)
{
	long off = offset_seconds(z);
	std::string out = "{" + time_json(now());
	out += ",\"zone\":{\"name\":" + json_string(z.name) + ",\"offset\":\"" + iso_offset(off) +
	       "\",\"offset_seconds\":" + std::to_string(off) + ",\"source\":";
	if (src == zone_source::env)
		out += "\"TZ\"";
	else if (src == zone_source::file)
		out += json_string(zk::paths::localtime);
	else
		out += "null";
	out += std::string("},\"rule_file\":") + (rule ? "true" : "false") + ",\"dst\":";
	if (rule) {
		char save[16];
		std::snprintf(save, sizeof save, "%d:%02d", rule->dst_hour, rule->dst_minute);
		out += "{\"name\":" + json_string(rule->dst_name) + ",\"save\":" + json_string(save) +
		       ",\"start\":" + rule_end_json(rule->s_month, rule->s_num_week, rule->s_week, rule->s_time) +
		       ",\"end\":" + rule_end_json(rule->e_month, rule->e_num_week, rule->e_week, rule->e_time) + "}";
	} else {
		out += "null";
	}
	std::printf("%s}\n", out.c_str());
}

int tz_show(args &a)
{
	const char *cmd = "tz";
	if (!a.done() && a.peek()[0] != '-')
		return usage_error(cmd, "unknown subcommand '%s' (set, dst or remove)", a.peek().c_str());
	bool json;
	int bad;
	if (!only_json(a, cmd, &json, &bad))
		return bad;
	clock_zone_t z;
	if (!zone_in_force(&z)) {
		error(cmd, "the system reports no time zone name");
		return EXIT_FAIL;
	}
	clock_zone_t rule = z;
	int r = zksys_get_summerinfo(&rule);
	if (r < 0 && r != -ENOENT) {
		error(cmd, "cannot read the daylight-saving rule %s: %s", zk::paths::summertime, std::strerror(-r));
		return EXIT_FAIL;
	}
	if (json)
		tz_show_json(z, source_of_zone(), r >= 0 ? &rule : nullptr);
	else
		tz_show_text(z, source_of_zone(), r >= 0 ? &rule : nullptr);
	return EXIT_OK;
}

int tz_set(args &a)
{
	const char *cmd = "tz set";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz set NAME HOURS [MINUTES] [--no-notify]\n"
			   "Set the time zone, without daylight saving (any rule is removed), and\n"
			   "send the sysmon daemon the change notice.\n"
			   "\n"
			   "  NAME         abbreviation of the zone, 3 to 31 letters (CST, UTC, ...)\n"
			   "  HOURS        offset from UTC, -12 to 12, positive east of UTC\n"
			   "  MINUTES      minutes of the offset, 0 to 59 (default 0); they take the\n"
			   "               sign of HOURS, and HOURS 0 is east of UTC\n"
			   "  --no-notify  send no change notice (where no sysmon daemon runs)\n"
			   "\n"
			   "Exit status 3: the zone is set, but no daemon took the change notice.\n"
			   "Example: zksys tz set CST 8     (UTC+8:00)\n"
			   "         zksys tz set NST -3 30 (UTC-3:30)\n",
			   stdout);
		return EXIT_OK;
	}
	bool quiet = take_no_notify(a);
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

	/* The record zksys_set_timezone builds: no rule, the sign from the
	 * hours alone. */
	clock_zone_t z = {};
	std::snprintf(z.name, sizeof z.name, "%s", name.c_str());
	z.sign = h >= 0 ? '+' : '-';
	z.hour = static_cast<int>(h < 0 ? -h : h);
	z.minute = static_cast<int>(m);
	z.dst = 0;
	char what[96];
	std::snprintf(what, sizeof what, "time zone set: %s, UTC%c%d:%02d", name.c_str(), z.sign, z.hour,
		      z.minute);
	return install_zone(cmd, &z, quiet, what);
}

int tz_remove(args &a)
{
	const char *cmd = "tz remove";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz remove\n"
			   "Remove the time zone (/etc/localtime) and its daylight-saving rule\n"
			   "(/etc/summertime): the system runs on UTC from then on. The library\n"
			   "sends the sysmon daemon the change notice with every removal, so there\n"
			   "is no --no-notify.\n"
			   "\n"
			   "Exit status 3: the zone is removed, but no daemon took the change notice.\n",
			   stdout);
		return EXIT_OK;
	}
	if (!a.done() && a.peek() == "--no-notify")
		return usage_error(cmd, "--no-notify is not available for a removal: the library sends the "
					"change notice itself");
	if (!a.done())
		return usage_error(cmd, "takes no arguments (got '%s')", a.peek().c_str());
	int r = zksys_close_timezone();
	clock_zone_t z;
	bool done = zone_in_force(&z) && z.hour == 0 && z.minute == 0 && source_of_zone() != zone_source::file;
	if (r < 0 && !done) {
		error(cmd, "removing the time zone failed");
		return EXIT_FAIL;
	}
	return report_change(cmd, r, "time zone removed: UTC is in force");
}

/* ---- 4. tz dst ------------------------------------------------------------ */

void copy_field(char *dst, size_t n, const std::string &s)
{
	std::snprintf(dst, n, "%s", s.c_str());
}

int tz_dst(args &a)
{
	const char *cmd = "tz dst";
	if (wants_help(a)) {
		std::fputs("Usage: zksys tz dst NAME START END [SAVE] [--no-notify]\n"
			   "       zksys tz dst off [--no-notify]\n"
			   "Give the time zone installed on the device (not the one TZ names) a\n"
			   "daylight-saving rule, or take it away, and send the sysmon daemon the\n"
			   "change notice.\n"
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
			   "  --no-notify  send no change notice (where no sysmon daemon runs)\n"
			   "\n"
			   "'off' without a rule on record changes nothing. Exit status 3: the\n"
			   "change is in force, but no daemon took the change notice.\n"
			   "Example: zksys tz dst CEST Mar,last,Sun,2:00 Oct,last,Sun,3:00\n",
			   stdout);
		return EXIT_OK;
	}
	bool quiet = take_no_notify(a);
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
		copy_field(z.dst_name, sizeof z.dst_name, name);
		z.s_month = s.month;
		copy_field(z.s_num_week, sizeof z.s_num_week, s.week);
		copy_field(z.s_time, sizeof z.s_time, s.time);
		z.s_week = s.weekday;
		z.e_month = e.month;
		copy_field(z.e_num_week, sizeof z.e_num_week, e.week);
		copy_field(z.e_time, sizeof z.e_time, e.time);
		z.e_week = e.weekday;
	} else {
		clock_zone_t rule = {};
		if (zksys_get_summerinfo(&rule) == -ENOENT) {
			std::printf("daylight saving: there was no rule; nothing changed\n");
			return EXIT_OK;
		}
		if (!device_zone(&z)) {
			error(cmd, "the installed zone file %s cannot be read", zk::paths::localtime);
			return EXIT_FAIL;
		}
	}
	/* With a rule the library keeps the standard zone installed on the
	 * device and only adds the rule; without one it reinstalls that zone
	 * plainly. The
	 * zone changed as much as with tz set, so the daemon hears of it the
	 * same way. */
	z.dst = off ? 0 : 1;
	char what[160];
	if (off) {
		std::snprintf(what, sizeof what, "daylight saving removed: %s, %s", z.name, offset_text(z).c_str());
	} else {
		/* The standard zone's name, for the success line. */
		clock_zone_t std_zone;
		if (device_zone(&std_zone))
			copy_field(z.name, sizeof z.name, std_zone.name);
		std::snprintf(what, sizeof what, "daylight saving set: %s/%s, %d:%02d ahead", z.name, z.dst_name,
			      z.dst_hour, z.dst_minute);
	}
	return install_zone(cmd, &z, quiet, what);
}

} // namespace

int cmd_tz(args &a)
{
	if (!a.done()) {
		const std::string &s = a.peek();
		if (s == "-h" || s == "--help") {
			std::fputs("Usage: zksys tz [--json]\n"
				   "       zksys tz set NAME HOURS [MINUTES] [--no-notify]\n"
				   "       zksys tz dst NAME START END [SAVE] | off [--no-notify]\n"
				   "       zksys tz remove\n"
				   "Without a subcommand: the time (local and UTC), the time zone in\n"
				   "force, where it comes from (TZ, /etc/localtime or none), and its\n"
				   "daylight-saving rule, if the rule file /etc/summertime holds one.\n"
				   "  --json   one JSON object: local_time, utc_time, unix_seconds,\n"
				   "           zone {name, offset, offset_seconds, source}, rule_file,\n"
				   "           dst (null, or {name, save, start, end})\n"
				   "'zksys tz SUBCOMMAND --help' tells more.\n",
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

/* ---- 5. clock, clock set ------------------------------------------------------ */

namespace {

void clock_help()
{
	std::fputs("Usage: zksys clock [--json]\n"
		   "       zksys clock set TIME\n"
		   "Without a subcommand: the time now, as local time of the zone in force,\n"
		   "as UTC, and as Unix seconds (seconds since 1970-01-01T00:00:00Z).\n"
		   "  --json   one JSON object: local_time and utc_time (ISO 8601),\n"
		   "           unix_seconds\n"
		   "\n"
		   "'zksys clock set TIME' sets the system clock; TIME is ISO 8601, for\n"
		   "example 2026-12-22T14:30:00Z or 2026-12-22T15:30:00+01:00 ('zksys clock\n"
		   "set --help' tells every form). Setting the clock needs CAP_SYS_TIME.\n",
		   stdout);
}

int clock_show(args &a)
{
	bool json;
	int bad;
	if (!only_json(a, "clock", &json, &bad))
		return bad;
	tzset();
	instant n = now();
	if (json) {
		std::printf("{%s}\n", time_json(n).c_str());
		return EXIT_OK;
	}
	print_time_lines(n);
	std::printf("Unix seconds:    %lld\n", static_cast<long long>(n.t));
	return EXIT_OK;
}

int clock_set(args &a)
{
	const char *cmd = "clock set";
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
		error(cmd, "the clock was set, but the clock-change notification in %s could not be written",
		      zk::paths::notify_dir);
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

} // namespace

int cmd_clock(args &a)
{
	if (!a.done() && (a.peek() == "-h" || a.peek() == "--help")) {
		clock_help();
		return EXIT_OK;
	}
	if (a.done() || a.peek()[0] == '-')
		return clock_show(a);
	if (a.peek() != "set")
		return usage_error("clock", "unknown subcommand '%s' (set)", a.peek().c_str());
	a.next();
	return clock_set(a);
}

} // namespace zksys
