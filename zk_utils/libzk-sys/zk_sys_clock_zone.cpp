// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_zone.cpp - the zone as text: the zone the system library
 * applies, read into a record, and a record turned into the zone source
 * text that the installer compiles.
 *
 *   1. The zone in force: as this process sees it, zksys_get_zoneinfo()
 *      (which follows the host's TZ), and as the device has it installed,
 *      read_installed_zone() (the TZif footer of "/etc/localtime").
 *   2. The name tables and the checks of every field that goes into the
 *      source: zone words, rule weeks and times, offsets and savings.
 *   3. The source text: get_rule_date(), tz_file_buffer().
 */
#include "zk_sys_clock_zone.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_raii.h"
#include "zk_sys_clock_journal.h"

namespace zk::clock {

namespace {

/* The zone is always called "localtime" in the source the installer gets. */
constexpr char kZoneName[] = "localtime";
constexpr char kZoneStd[] = "Zone %s %c%d:%02d - %s\n";
constexpr char kZoneDst[] = "Rule ZELKOR min max - %s %s %s %s%d:%02d -\n"
			    "Rule ZELKOR min max - %s %s %s 0:00 -\n"
			    "\n"
			    "Zone %s %c%d:%02d ZELKOR %s/%s\n";

constexpr const char *tip_mon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
				     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *tip_aweek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

uint32_t be32(const unsigned char *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

/* A TZ string's name: letters, or anything of letters, digits, '+' and '-'
 * within <...>. */
bool tz_name(const char *&p, char *out, size_t size)
{
	size_t n = 0;
	if (*p == '<') {
		for (p++; *p && *p != '>'; p++) {
			if (n + 1 >= size)
				return false;
			out[n++] = *p;
		}
		if (*p++ != '>')
			return false;
	} else {
		for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); p++) {
			if (n + 1 >= size)
				return false;
			out[n++] = *p;
		}
	}
	out[n] = '\0';
	return n > 0;
}

/* A TZ string's offset, [+-]h[:mm[:ss]], in seconds west of UTC. */
bool tz_offset(const char *&p, long *west)
{
	long sign = 1;
	if (*p == '+' || *p == '-')
		sign = *p++ == '-' ? -1 : 1;
	long part[3] = {0, 0, 0};
	for (int i = 0; i < 3; i++) {
		if (i > 0) {
			if (*p != ':')
				break;
			p++;
		}
		if (!is_digit(*p))
			return false;
		for (int d = 0; is_digit(*p); d++, p++) {
			if (d == 3)
				return false;
			part[i] = part[i] * 10 + (*p - '0');
		}
	}
	*west = sign * (part[0] * 3600 + part[1] * 60 + part[2]);
	return true;
}

bool parse_tz_string(const char *s, installed_zone &z)
{
	long west = 0;
	if (!tz_name(s, z.std_name, sizeof z.std_name) || !tz_offset(s, &west))
		return false;
	z.std_east = -west;
	if (*s == '\0')
		return true;
	if (!tz_name(s, z.dst_name, sizeof z.dst_name))
		return false;
	z.has_dst = true;
	z.dst_east = z.std_east + 3600; // a TZ string's default saving
	if (*s == '+' || *s == '-' || is_digit(*s)) {
		if (!tz_offset(s, &west))
			return false;
		z.dst_east = -west;
	}
	return *s == '\0' || *s == ',';
}

} // namespace

/*
 * The zone of the TZif image @b of @size bytes, from its footer. The line of
 * the footer is cut in place (its newline becomes a NUL), so @b is written.
 */
int parse_installed_zone(unsigned char *b, size_t size, installed_zone &z)
{
	errno = EINVAL;
	/* Two headers and their data, 32-bit times then 64-bit times: the
	 * footer follows the second. The counts are those of the header that
	 * precedes each block. */
	uint64_t off = 0;
	for (int block = 0; block < 2; block++) {
		if (off + 44 > size || std::memcmp(b + off, "TZif", 4) != 0 || b[off + 4] < '2')
			return -1;
		const unsigned char *c = b + off + 20;
		uint64_t isut = be32(c), isstd = be32(c + 4), leap = be32(c + 8),
			 times = be32(c + 12), types = be32(c + 16), chars = be32(c + 20);
		uint64_t tlen = block == 0 ? 4 : 8;
		off += 44 + times * (tlen + 1) + types * 6 + chars + leap * (tlen + 4) + isstd + isut;
	}
	if (off + 2 > size || b[off] != '\n')
		return -1;
	auto *s = reinterpret_cast<char *>(b + off + 1);
	auto *end = static_cast<char *>(std::memchr(s, '\n', size - off - 1));
	if (!end)
		return -1;
	*end = '\0';
	return parse_tz_string(s, z) ? 0 : -1;
}

/*
 * What /etc/localtime says, read from the file itself: the C library's own
 * zone state follows the host's TZ when it is set, and keeps a file it has
 * read before when the new one has the same inode and time stamp (an
 * installer that copies in place within one second). The TZif file's
 * footer holds the zone as a TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), which
 * is what the C library applies from it for the years its table does not
 * cover; zic writes it for every zone made of rules from min to max.
 */
int read_installed_zone(installed_zone &z)
{
	zk::unique_fd fd = zk::open_fd(zk::paths::localtime, O_RDONLY);
	if (!fd)
		return -1;
	/* From here on a failure is a file that holds no zone we can read. */
	errno = EINVAL;
	struct stat st;
	if (::fstat(fd.get(), &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode) || st.st_size < 44 ||
	    static_cast<size_t>(st.st_size) >= zone_file_max)
		return -1;
	size_t size = static_cast<size_t>(st.st_size);
	zk::heap_ptr<unsigned char> buf = zk::heap_zalloc<unsigned char>(size + 1);
	if (!buf || read_all(fd.get(), reinterpret_cast<char *>(buf.get()), size) !=
			    static_cast<ssize_t>(size))
		return -1;
	return parse_installed_zone(buf.get(), size, z);
}

int installed_standard_zone(clock_zone_t *zone)
{
	installed_zone z;
	if (read_installed_zone(z) != 0) {
		if (errno != ENOENT)
			return -1;
		/* No zone file: the device runs on UTC, as the C library does. */
		std::memcpy(z.std_name, "UTC", sizeof "UTC");
		z.std_east = 0;
	}
	long t = z.std_east < 0 ? -z.std_east : z.std_east;
	std::memset(zone->name, 0, sizeof zone->name);
	std::memcpy(zone->name, z.std_name, sizeof zone->name - 1);
	zone->sign = z.std_east > 0 ? '+' : '-';
	zone->hour = static_cast<int>(t / 3600);
	zone->minute = static_cast<int>(t % 3600 / 60);
	return 0;
}

} // namespace zk::clock

using namespace zk::clock;

/* ---- 1. the zone in force ------------------------------------------------ */

extern "C" ZKSYS_API int zksys_get_zoneinfo(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	recover_zone_change();
	::tzset();
	const char *std_name = tzname[0];
	if (!std_name)
		return -1;
	std::memset(zone->name, 0, sizeof zone->name);
	std::strncpy(zone->name, std_name, sizeof zone->name - 1);
	CLK_TRACE("name:%s\r\n", zone->name);

	/* timezone counts seconds west of UTC, so UTC itself reads '-'. */
	long tz = ::timezone;
	zone->sign = tz < 0 ? '+' : '-';
	long t = tz < 0 ? -tz : tz;
	zone->hour = static_cast<int>(t / 3600);
	zone->minute = static_cast<int>((t - zone->hour * 3600L) / 60);
	CLK_TRACE("timezone:%ld, sign:%c, t:%ld hour:%d, minute:%d\r\n", tz, zone->sign, t,
		  zone->hour, zone->minute);
	return 0;
}

namespace zk::clock {

/* ---- 2. the checks of the source's fields --------------------------------- */

namespace {

/* The field's text when it ends within its @size bytes, else nullptr. */
const char *field_text(const char *s, size_t size)
{
	return std::memchr(s, '\0', size) ? s : nullptr;
}

/*
 * A zone abbreviation as zic takes it literally: letters, digits, '+' and
 * '-', at least one. Anything else may be syntax in the zone source ('/'
 * and '%' in a format, '#' a comment, '"' a quote, white space a new
 * field or line) and in "/etc/summertime" (white space).
 */
bool zone_word(const char *field, size_t size)
{
	const char *s = field_text(field, size);
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
		if (!letter && !is_digit(*s) && c != '+' && c != '-')
			return false;
	}
	return true;
}

/* The week of a rule: a digit 1 ... 5 or the word "last". */
bool rule_week(const char *field, size_t size)
{
	const char *s = field_text(field, size);
	if (!s)
		return false;
	return std::strcmp(s, "last") == 0 || (s[0] >= '1' && s[0] <= '5' && s[1] == '\0');
}

/*
 * The time of day of a rule, as zic reads it: an optional minus, hours,
 * optionally :MM (00 ... 59), then optionally one of zic's w (wall clock),
 * s (standard time) or u, g, z (UTC). "2", "1u", "26:00" and "-1:00" are all
 * times; the hours stop at 167, the most the TZ string at the end of a
 * compiled zone can carry (beyond it zic writes the zone without one).
 * Only digits, the minus, the colon and one letter get into the source, so
 * the field stays one token.
 */
bool rule_time(const char *field, size_t size)
{
	const char *s = field_text(field, size);
	if (!s)
		return false;
	if (*s == '-')
		s++;
	int h = 0, digits = 0;
	for (; is_digit(*s) && digits < 3; s++, digits++)
		h = h * 10 + (*s - '0');
	if (digits == 0 || h > 167)
		return false;
	if (*s == ':') {
		if (!is_digit(s[1]) || !is_digit(s[2]) || s[1] > '5')
			return false;
		s += 3;
	}
	return *s == '\0' || (std::strchr("wsugz", *s) && s[1] == '\0');
}

/* A standard offset: a sign and at most 15:00, which every zone keeps
 * within (they span -12:00 ... +14:00). */
bool std_offset(const clock_zone_t &z)
{
	return (z.sign == '+' || z.sign == '-') && check_range(z.hour, 0, 15) == 0 &&
	       check_range(z.minute, 0, 59) == 0 && z.hour * 60 + z.minute <= 15 * 60;
}

/* A daylight saving of 0:01 ... 2:00 (zones use 0:30, 1:00 and 2:00), or a
 * negative one of -2:00 ... -0:30, which zic and the system library keep
 * apart from standard time by its daylight flag (Ireland's winter time is a
 * saving of -1:00 from IST). */
bool saving(const clock_zone_t &z)
{
	int m = saving_minutes(z);
	return check_range(m, 1, 120) == 0 || check_range(m, -120, -30) == 0;
}

/* Everything of a rule record that goes into the source or the rule file. */
bool rule_ok(const clock_zone_t &z)
{
	return zone_word(z.dst_name, sizeof z.dst_name) &&
	       rule_week(z.s_num_week, sizeof z.s_num_week) &&
	       rule_week(z.e_num_week, sizeof z.e_num_week) &&
	       rule_time(z.s_time, sizeof z.s_time) && rule_time(z.e_time, sizeof z.e_time) &&
	       check_range(z.s_month, 1, 12) == 0 && check_range(z.e_month, 1, 12) == 0 &&
	       check_range(z.s_week, 0, 6) == 0 && check_range(z.e_week, 0, 6) == 0 && saving(z);
}

} // namespace

/*
 * The saving in minutes, signed. A negative saving carries its sign on the
 * hours (-1 h 30 min is -1:30), or on the minutes when there are no hours
 * (0 h -30 min is -0:30); a record with a sign on both, or a positive hour
 * and negative minutes, has no saving and gives INT_MIN.
 */
int saving_minutes(const clock_zone_t &z)
{
	if (check_range(z.dst_hour, -2, 2) != 0 || check_range(z.dst_minute, -59, 59) != 0)
		return INT_MIN;
	if (z.dst_minute < 0)
		return z.dst_hour == 0 ? z.dst_minute : INT_MIN;
	return z.dst_hour < 0 ? z.dst_hour * 60 - z.dst_minute : z.dst_hour * 60 + z.dst_minute;
}

/* ---- 3. the source text -------------------------------------------------- */

int get_rule_date(char *date, char *num_week, int week)
{
	if (!date || !num_week || check_range(week, 0, 6) != 0)
		return -1;
	signed char c = static_cast<signed char>(num_week[0]);
	int n;
	/* A digit d names the d-th weekday: the first one on or after day
	 * 7d - 6 of the month. A word ("last") is put before the weekday. */
	if (c < '6')
		n = std::snprintf(date, rule_date_len, "%s>=%d", tip_aweek[week], 7 * (c - '0') - 6);
	else
		n = std::snprintf(date, rule_date_len, "%s%s", num_week, tip_aweek[week]);
	return n < 0 ? -1 : 0;
}

int tz_file_buffer(char *buf, clock_zone_t *zone)
{
	if (!buf || !zone)
		return -1;
	int n;
	if (zone->dst == 0) {
		/* The sign starts the offset: anything but the two signs
		 * would install another offset than the check expects. */
		if (!zone_word(zone->name, sizeof zone->name) || !std_offset(*zone))
			return -1;
		n = std::snprintf(buf, tz_buf_len, kZoneStd, kZoneName, zone->sign, zone->hour,
				  zone->minute, zone->name);
		return n < 0 ? -1 : 0;
	}
	if (zone->dst != 1 || !rule_ok(*zone))
		return -1;

	/* The standard zone stays what the device has installed, whatever
	 * the host's TZ shows this process; only the rule is added. It is
	 * taken over only once it is known to be fit for the source, so that a
	 * refused record comes back as it was given. */
	clock_zone_t cur = *zone;
	if (installed_standard_zone(&cur) != 0 || !zone_word(cur.name, sizeof cur.name) ||
	    !std_offset(cur))
		return -1;
	char s_date[rule_date_len], e_date[rule_date_len];
	if (get_rule_date(s_date, zone->s_num_week, zone->s_week) != 0)
		return -1;
	if (get_rule_date(e_date, zone->e_num_week, zone->e_week) != 0)
		return -1;
	std::memcpy(zone->name, cur.name, sizeof zone->name);
	zone->sign = cur.sign;
	zone->hour = cur.hour;
	zone->minute = cur.minute;
	int save = saving_minutes(*zone);
	int save_abs = save < 0 ? -save : save;
	n = std::snprintf(buf, tz_buf_len, kZoneDst, tip_mon[zone->s_month - 1], s_date,
			  zone->s_time, save < 0 ? "-" : "", save_abs / 60, save_abs % 60,
			  tip_mon[zone->e_month - 1],
			  e_date, zone->e_time, kZoneName, zone->sign, zone->hour, zone->minute,
			  zone->name, zone->dst_name);
	return n < 0 ? -1 : 0;
}

} // namespace zk::clock
