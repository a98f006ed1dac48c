// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock.cpp - time zone and clock of the device.
 *
 *   1. Reading the zone in force: zksys_get_zoneinfo(), zksys_get_timezone().
 *   2. The daylight-saving file "/etc/summertime": create_summerinfo(),
 *      zksys_get_summerinfo(), delete_summer_cfgfile(), set_summer_cfgfile().
 *   3. Zone source text: the name tables, the word check, get_rule_date(),
 *      tz_file_buffer().
 *   4. Installation: the installed zone read from its file, check_tz_file(),
 *      create_tz_file(). The zone lock and the rollback journal that make a
 *      change whole across processes and crashes: zk_zone_journal.cpp.
 *   5. Setting and removing the zone: get_name(), zksys_set_timezone(),
 *      zksys_close_timezone().
 *   6. The clock and its notification file: zksys_write_notify(),
 *      zksys_settimeofday().
 *
 * No state lives in memory between calls apart from the two notification
 * toggles; the zone lives in "/etc/localtime" (written by the installer) and
 * in "/etc/summertime". A zone change holds a lock file for all processes of
 * the device and keeps a rollback journal beside the two files, so that the
 * next call puts back a change whose host died on the way. The system
 * library's zone state (tzset, tzname, timezone) is process-wide.
 */
#include "zk_sys_clock.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_spawn.h"
#include "zk_sys_msg.h"
#include "zk_trace.h"
#include "zk_zone_journal.h"

namespace zk::clock {

namespace {

constexpr char kFile[] = "zk_sys_clock";
constexpr const char *kMarker = zk::paths::marker_clock;

#define CLK_TRACE(fmt, ...) ZK_TRACE(kMarker, kFile, fmt, ##__VA_ARGS__)
/* The entry points repeat function, line and pid in brackets. */
#define CLK_TRACE_AT(fmt, ...)                                                 \
	CLK_TRACE("[%s, %d][%d]" fmt, __func__, __LINE__,                      \
		  static_cast<int>(::getpid()), ##__VA_ARGS__)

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

const char *tzname0() { return tzname[0] ? tzname[0] : ""; }

} // namespace

std::atomic<int> command_timeout_ms{zk::paths::installer_timeout_s * 1000};

} // namespace zk::clock

using namespace zk::clock;

/* ---- 1. reading the zone in force ---------------------------------------- */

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

extern "C" ZKSYS_API int zksys_get_timezone(zksys_zone_t *zone)
{
	if (!zone)
		return -1;
	clock_zone_t cur;
	std::memset(&cur, 0, sizeof cur);
	if (zksys_get_zoneinfo(&cur) != 0)
		return -1;

	/* Another thread's tzset() may be under way; give it a moment. */
	int tries;
	for (tries = 0; tries < 5; tries++) {
		const char *n = tzname[0];
		if (n) {
			std::memset(zone->name, 0, sizeof zone->name);
			std::strncpy(zone->name, n, sizeof zone->name);
			break;
		}
		::usleep(100000);
	}
	if (tries == 5)
		return -1;
	zone->name[sizeof zone->name - 1] = '\0';
	zone->hour = cur.sign == '-' ? -cur.hour : cur.hour;
	zone->minute = cur.minute;
	return 0;
}

/* ---- 2. the daylight-saving file ----------------------------------------- */

namespace zk::clock {

/*
 * The file is replaced, never rewritten in place: a power cut leaves either
 * the old rule or the new one, never an empty or partial file. A zone change
 * prepares the new file first and renames it only once the zone is in force,
 * so that a failed change keeps the old rule.
 *   1. Write the line to a fresh file beside it: with the mode and owner of
 *      the file it replaces, or the permissions a new stream would get
 *      (0666 less the umask) when there is none.
 *   2. Flush it to storage.
 *   3. Rename it over the old file, then flush the directory entry.
 */
int prepare_summerinfo(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	const char *tmp = zk::paths::summertime_tmp;

	/* A leftover of an interrupted write is ours to discard. */
	if (::unlink(tmp) != 0 && errno != ENOENT)
		return -errno;
	zk::unique_fd fd = zk::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
	if (!fd)
		return -errno;
	/* A file that replaces another keeps what its owner set: the owner
	 * first, since a change of owner clears the set-id bits. */
	struct stat old;
	if (::lstat(zk::paths::summertime, &old) == 0 && S_ISREG(old.st_mode)) {
		if (((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
		     ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) ||
		    ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
			int err = errno;
			::unlink(tmp);
			return -err;
		}
	}
	zk::unique_file fp(::fdopen(fd.get(), "w"));
	if (!fp) {
		int err = errno;
		::unlink(tmp);
		return -err;
	}
	fd.take();

	/* 1. The precisions only guard a record whose words lack their NUL;
	 * a well-formed record prints exactly with the plain format. */
	int err = 0;
	if (std::fprintf(fp.get(), "%.31s %d %.7s %d %.7s %d %.7s %d %.7s %d %d", zone->dst_name,
			 zone->s_month, zone->s_num_week, zone->s_week, zone->s_time, zone->e_month,
			 zone->e_num_week, zone->e_week, zone->e_time, zone->dst_hour,
			 zone->dst_minute) < 0)
		err = errno ? errno : EIO;
	/* 2. */
	if (!err && std::fflush(fp.get()) != 0)
		err = errno;
	if (!err && ::fsync(::fileno(fp.get())) != 0)
		err = errno;
	if (std::fclose(fp.take()) != 0 && !err)
		err = errno;
	if (err) {
		::unlink(tmp);
		return -err;
	}
	return 0;
}

int commit_summerinfo()
{
	/* 3. */
	if (::rename(zk::paths::summertime_tmp, zk::paths::summertime) != 0) {
		int err = errno;
		::unlink(zk::paths::summertime_tmp);
		return -err;
	}
	zk::unique_fd dir = zk::open_fd(zk::paths::summertime_dir, O_RDONLY | O_DIRECTORY);
	if (dir)
		::fsync(dir.get());
	return 0;
}

int create_summerinfo(clock_zone_t *zone)
{
	int r = prepare_summerinfo(zone);
	return r != 0 ? r : commit_summerinfo();
}

namespace {

/* One integer field of the file, read as a word: an optional sign and
 * digits, the whole word. 1 for a number, 0 for a word that is none (the
 * read stops there, as a scan with %d would), -1 for a number beyond an
 * int. */
int summer_number(const char *word, int *out)
{
	const char *p = word;
	bool neg = *p == '-';
	if (*p == '+' || *p == '-')
		p++;
	if (*p < '0' || *p > '9')
		return 0;
	long long v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		v = v * 10 + (*p - '0');
		if (v > 2147483648LL)
			return -1;
	}
	if (*p != '\0')
		return 0;
	if (neg)
		v = -v;
	if (v > 2147483647LL)
		return -1;
	*out = static_cast<int>(v);
	return 1;
}

} // namespace

namespace {

bool blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The next word of [*p, end), as a scan with %<width>s takes it: blanks
 * skipped, then at most @width bytes up to the next blank (a NUL byte is
 * part of the word, and ends the text stored). False at the end. */
bool next_word(const char *&p, const char *end, size_t width, char *out)
{
	while (p < end && blank(static_cast<unsigned char>(*p)))
		p++;
	if (p == end)
		return false;
	size_t n = 0;
	while (p < end && n < width && !blank(static_cast<unsigned char>(*p)))
		out[n++] = *p++;
	out[n] = '\0';
	return true;
}

} // namespace

/*
 * The words are read one byte wider than their fields: a word that fills the
 * extra byte is too long for the record, and the read fails with -EOVERFLOW
 * leaving the record untouched, rather than storing a cut word. The numbers
 * are read as words too, so that one beyond an int fails the same way
 * instead of overflowing a %d conversion.
 */
int parse_summerinfo(const char *buf, size_t len, clock_zone_t *zone)
{
	if (!zone || (!buf && len))
		return -EINVAL;

	/* A number word holds an int's 11 characters and a run of leading
	 * zeros; 32 characters are taken as too long for any. */
	constexpr size_t num_len = 32;
	char dst_name[sizeof zone->dst_name + 1];
	char s_num_week[sizeof zone->s_num_week + 1], s_time[sizeof zone->s_time + 1];
	char e_num_week[sizeof zone->e_num_week + 1], e_time[sizeof zone->e_time + 1];
	char s_month[num_len + 1], s_week[num_len + 1], e_month[num_len + 1], e_week[num_len + 1];
	char dst_hour[num_len + 1], dst_minute[num_len + 1];

	/* Position in the file: the word read, the field's size (0 for a
	 * number), the word field or the number field of the record. */
	struct field {
		char *word;
		size_t size;
		char *dest;
		int *num_dest;
	} fields[] = {
		{dst_name, sizeof zone->dst_name, zone->dst_name, nullptr},
		{s_month, 0, nullptr, &zone->s_month},
		{s_num_week, sizeof zone->s_num_week, zone->s_num_week, nullptr},
		{s_week, 0, nullptr, &zone->s_week},
		{s_time, sizeof zone->s_time, zone->s_time, nullptr},
		{e_month, 0, nullptr, &zone->e_month},
		{e_num_week, sizeof zone->e_num_week, zone->e_num_week, nullptr},
		{e_week, 0, nullptr, &zone->e_week},
		{e_time, sizeof zone->e_time, zone->e_time, nullptr},
		{dst_hour, 0, nullptr, &zone->dst_hour},
		{dst_minute, 0, nullptr, &zone->dst_minute},
	};
	const char *p = buf, *end = buf + len;
	int n = 0;
	for (field &f : fields) {
		if (!next_word(p, end, f.num_dest ? num_len : f.size, f.word))
			break;
		n++;
	}
	/* Nothing but blanks: no rule, and no error of the system's. */
	if (n == 0)
		return -ENODATA;

	int nums[11] = {};
	for (int i = 0; i < n; i++) {
		if (fields[i].num_dest) {
			int r = std::strlen(fields[i].word) >= num_len
					? -1
					: summer_number(fields[i].word, &nums[i]);
			if (r < 0)
				return -EOVERFLOW;
			if (r == 0) {
				n = i; // not a number: the read ends here
				break;
			}
		} else if (std::strlen(fields[i].word) >= fields[i].size) {
			return -EOVERFLOW;
		}
	}
	for (int i = 0; i < n; i++) {
		if (fields[i].num_dest)
			*fields[i].num_dest = nums[i];
		else
			std::memcpy(fields[i].dest, fields[i].word, std::strlen(fields[i].word) + 1);
	}
	return 0;
}

} // namespace zk::clock

/* The file holds one line of at most about 110 characters; what lies
 * beyond the first few KiB is not a rule the library wrote. */
extern "C" ZKSYS_API int zksys_get_summerinfo(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	recover_zone_change();
	zk::unique_fd fd = zk::open_fd(zk::paths::summertime, O_RDONLY);
	if (!fd)
		return -errno;
	char buf[summer_read_max];
	size_t got = 0;
	while (got < sizeof buf) {
		ssize_t k = ::read(fd.get(), buf + got, sizeof buf - got);
		if (k < 0 && errno == EINTR)
			continue;
		if (k < 0)
			return -errno;
		if (k == 0)
			break;
		got += static_cast<size_t>(k);
	}
	return parse_summerinfo(buf, got, zone);
}

extern "C" ZKSYS_API int delete_summer_cfgfile(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	if (zone->dst != 0)
		return 0;
	if (::access(zk::paths::summertime, F_OK) != 0)
		return 0;
	return std::remove(zk::paths::summertime) == 0 ? 0 : -errno;
}

namespace zk::clock {

int set_summer_cfgfile(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	switch (zone->dst) {
	case 0:
		/* A stale rule file does not stop the installation. */
		(void)delete_summer_cfgfile(zone);
		return 0;
	case 1:
		return create_summerinfo(zone);
	default:
		return -1;
	}
}

/* ---- 3. zone source text ------------------------------------------------- */

namespace {

/* The field's text when it ends within its @size bytes, else nullptr. */
const char *field_text(const char *s, size_t size)
{
	return std::memchr(s, '\0', size) ? s : nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

	/* The standard zone stays what is installed; only the rule is added.
	 * It is taken over only once it is known to be fit for the source, so
	 * that a refused record comes back as it was given. */
	clock_zone_t cur = *zone;
	if (zksys_get_zoneinfo(&cur) != 0 || !zone_word(cur.name, sizeof cur.name) ||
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

/* ---- 4. installation ----------------------------------------------------- */

/* The lock and the journal of a change are in zk_zone_journal.cpp. */

namespace {

/* ---- 4a. the zone the installed file describes ---- */

/*
 * What /etc/localtime says, read from the file itself: the C library's own
 * zone state follows the host's TZ when it is set, and keeps a file it has
 * read before when the new one has the same inode and time stamp (an
 * installer that copies in place within one second). The TZif file's
 * footer holds the zone as a TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), which
 * is what the C library applies from it for the years its table does not
 * cover; zic writes it for every zone made of rules from min to max.
 */
struct installed_zone {
	char std_name[32] = {};
	long std_east = 0;
	bool has_dst = false;
	char dst_name[32] = {};
	long dst_east = 0;
};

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

/* 0 with @z filled from the footer of the file at /etc/localtime (followed
 * where it is a link, as the C library does), else -1. */
int read_installed_zone(installed_zone &z)
{
	zk::unique_fd fd = zk::open_fd(zk::paths::localtime, O_RDONLY);
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode) || st.st_size < 44 ||
	    static_cast<size_t>(st.st_size) >= zone_file_max)
		return -1;
	size_t size = static_cast<size_t>(st.st_size);
	zk::heap_ptr<unsigned char> buf = zk::heap_zalloc<unsigned char>(size + 1);
	if (!buf || read_all(fd.get(), reinterpret_cast<char *>(buf.get()), size) !=
			    static_cast<ssize_t>(size))
		return -1;
	const unsigned char *b = buf.get();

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
	const char *s = reinterpret_cast<const char *>(b + off + 1);
	const char *end = static_cast<const char *>(std::memchr(s, '\n', size - off - 1));
	if (!end)
		return -1;
	buf.get()[end - reinterpret_cast<const char *>(b)] = '\0';
	return parse_tz_string(s, z) ? 0 : -1;
}

} // namespace

int check_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	CLK_TRACE("name:%s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	/* Seconds west of UTC, as the C library counts them. Computed in long
	 * so that no record can overflow it. */
	long t = zone->hour * 3600L + zone->minute * 60L;
	if (zone->sign == '+')
		t = -t;
	CLK_TRACE("t:%ld\r\n", t);
	CLK_TRACE("before tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	/* The process takes up the new zone (unless its TZ says otherwise);
	 * the decision rests on the file alone. */
	::tzset();
	CLK_TRACE("after tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	installed_zone got;
	bool read = read_installed_zone(got) == 0;
	if (!read || std::strcmp(got.std_name, zone->name) != 0 || -got.std_east != t) {
		CLK_TRACE("zone->name:%s tzname[0]:%s timezone:%ld, t:%ld\r\n", zone->name,
			  got.std_name, -got.std_east, t);
		return -1;
	}
	/* With a rule, the daylight part too: an installer that exits 0 and
	 * installs nothing leaves the standard part (taken from the zone in
	 * force) matching. */
	long saving = saving_minutes(*zone) * 60L;
	if (zone->dst == 1 && (!got.has_dst || std::strcmp(got.dst_name, zone->dst_name) != 0 ||
			       got.dst_east != got.std_east + saving)) {
		CLK_TRACE("zone->dst_name:%s tzname[1]:%s daylight:%d\r\n", zone->dst_name,
			  got.dst_name, got.has_dst ? 1 : 0);
		return -1;
	}
	return 0;
}

namespace {

/* The scratch file sits in a directory every user can write. Only a file
 * that this user created and that has no other name may be emptied and
 * handed to the installer: never a file someone planted there, nor a hard
 * link to a file elsewhere. */
bool scratch_is_ours(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		return false;
	if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
		errno = EPERM;
		return false;
	}
	return true;
}

} // namespace

} // namespace zk::clock

#define ZONE_ARGS zone->name, zone->sign, zone->hour, zone->minute

/*
 * A zone change leaves either the new zone and its rule, or the old zone
 * file and the old rule file exactly as they were, also when its host dies
 * on the way or another change is asked for meanwhile:
 *   1. The zone lock; a change its owner left unfinished is rolled back.
 *   2. The zone source text; every field is checked here, before anything
 *      is touched.
 *   3. The scratch file with the text.
 *   4. The journal: copies of both files, then what they were.
 *   5. The rule file written (with a rule) or removed (without), so that
 *      the installer finds the new one.
 *   6. The installer, with a time-out.
 *   7. The check that the installed file describes the zone asked for.
 *   8. The journal goes. Any failure from step 4 on rolls it back.
 */
extern "C" ZKSYS_API int create_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	char buf[tz_buf_len];

	/* 1. The name may still lack its NUL here. */
	CLK_TRACE("name:%.31s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	zone_lock lock;
	if (lock.take(command_timeout_ms.load()) != 0 || recover_locked() != 0) {
		CLK_TRACE("lock %s err: %s.\n", zk::paths::zone_lock, std::strerror(errno));
		return -1;
	}

	/* 2. */
	if (tz_file_buffer(buf, zone) != 0) {
		CLK_TRACE("tz_file_buffer fail. name:%.31s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
		return -1;
	}
	CLK_TRACE("tz_file_buffer succ name:%s, sign:%c, hour:%d, min:%d, buf:%s\r\n", ZONE_ARGS,
		  buf);

	/* 3. Opened without truncating and without following a link, then
	 * emptied only once it is known to be ours. */
	zk::unique_fd fd = zk::open_fd(zk::paths::tz_scratch, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
	if (!fd || !scratch_is_ours(fd.get())) {
		CLK_TRACE("open err: %s.\n", std::strerror(errno));
		return -1;
	}
	if (::ftruncate(fd.get(), 0) != 0) {
		CLK_TRACE("ftruncate err: %s.\n", std::strerror(errno));
		return -1;
	}
	if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
		CLK_TRACE("lseek err: %s.\n", std::strerror(errno));
		return -1;
	}
	/* Unbuffered, so the installer reads the text whole. */
	if (::write(fd.get(), buf, std::strlen(buf)) < 0) {
		CLK_TRACE("write err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* The installer command: fixed paths only, no caller text. */
	if (std::snprintf(buf, sizeof buf, "%s %s", zk::paths::clock_installer,
			  zk::paths::tz_scratch) < 0) {
		CLK_TRACE("clock.sh err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 4. */
	if (begin_change() != 0) {
		CLK_TRACE("journal err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 5. */
	CLK_TRACE("before set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (set_summer_cfgfile(zone) != 0) {
		(void)roll_back();
		return -1;
	}
	probe(change_step::before_installer);

	/* 6. */
	CLK_TRACE("after set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	{
		zk::command installer;
		/* Not recorded, not run: the destructor keeps the gate shut. */
		int rc = installer.start(buf);
		if (rc == 0)
			rc = journal_installer(installer.pid());
		if (rc == 0)
			rc = installer.run(command_timeout_ms.load());
		if (rc != 0) {
			CLK_TRACE("system %s err: %s.\n", buf, std::strerror(errno));
			(void)roll_back();
			return -1;
		}
	}
	probe(change_step::after_installer);

	/* 7. */
	CLK_TRACE("before check_tz_file name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (check_tz_file(zone) != 0) {
		CLK_TRACE("check timezone file fail: %s.\n", std::strerror(errno));
		(void)roll_back();
		return -1;
	}
	probe(change_step::after_check);

	/* 8. */
	commit_change();
	return 0;
}

/* ---- 5. setting and removing the zone ------------------------------------ */

int zk::clock::get_name(char *name, char *buf)
{
	if (!name || !buf)
		return -1;
	/* The name field holds 32 bytes: never look past them. */
	int len = static_cast<int>(::strnlen(buf, sizeof(zksys_zone_t::name)));
	if (check_range(len, 3, 31) != 0)
		return -1;
	for (int i = 0; i < len; i++) {
		if (!std::isalpha(static_cast<unsigned char>(buf[i])))
			return -1;
		name[i] = buf[i];
	}
	name[len] = '\0';
	return 0;
}

extern "C" ZKSYS_API int zksys_set_timezone(zksys_zone_t *zone)
{
	if (!zone)
		return -1;
	clock_zone_t tz;
	std::memset(&tz, 0, sizeof tz);

	if (get_name(tz.name, zone->name) != 0)
		return -1;
	if (check_range(zone->hour, -12, 12) != 0) {
		CLK_TRACE_AT(" Invalid input zone hours-offset.\n");
		return -1;
	}
	/* The sign follows the hour alone: 0 h 30 min is +0:30. */
	if (zone->hour >= 0) {
		tz.sign = '+';
		tz.hour = zone->hour;
	} else {
		tz.sign = '-';
		tz.hour = -zone->hour;
	}
	if (check_range(zone->minute, 0, 59) != 0) {
		CLK_TRACE_AT(" Invalid input zone minutes-offset.\n");
		return -1;
	}
	tz.minute = zone->minute;
	tz.dst = 0;

	if (create_tz_file(&tz) != 0) {
		CLK_TRACE_AT(" Set time zone fail.\n");
		return -1;
	}
	return zksys_cli_change(1);
}

extern "C" ZKSYS_API int zksys_close_timezone(void)
{
	/* A fixed command line: no caller text reaches the shell. */
	char cmd[64];
	int n = std::snprintf(cmd, sizeof cmd, "rm -rf %s", zk::paths::localtime);
	{
		/* A removal is a zone change too: never in the middle of
		 * another, nor on top of one left unfinished. */
		zone_lock lock;
		if (n < 0 || n >= static_cast<int>(sizeof cmd) ||
		    lock.take(command_timeout_ms.load()) != 0 || recover_locked() != 0) {
			CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
			return -1;
		}
		if (zk::run_command(cmd, command_timeout_ms.load()) != 0) {
			CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
			return -1;
		}
	}
	/* Let this process forget the removed zone. */
	::tzset();
	return zksys_cli_change(1);
}

/* ---- 6. the clock and its notification file ------------------------------ */

namespace zk::clock {

const char *const notify_path[NOTIFY_SUM] = {"notify_clock", "notify_calendar"};
std::atomic<int> notify_var[NOTIFY_SUM];

/*
 * Watchers see a change of content: one process writes "0", "-1", "0", ...
 * (each with its NUL). The value flips only after a full success, so a
 * failed notification is repeated with the same value.
 */
int zksys_write_notify(int type)
{
	if (check_range(type, 0, NOTIFY_SUM - 1) != 0)
		return -1;
	char path[notify_buf_len];
	int n = std::snprintf(path, sizeof path, "%s/%s", zk::paths::notify_dir, notify_path[type]);
	if (n < 0 || n >= static_cast<int>(sizeof path))
		return -1;

	/* 1. The directory, when the file is missing (a fixed command line). */
	if (::access(path, F_OK) != 0) {
		char cmd[notify_buf_len];
		n = std::snprintf(cmd, sizeof cmd, "mkdir -p -m 0644 %s", zk::paths::notify_dir);
		if (n < 0 || n >= static_cast<int>(sizeof cmd))
			return -1;
		if (zk::run_command(cmd, command_timeout_ms.load()) != 0) {
			std::printf("make the dir %s failed: error:%s", zk::paths::notify_dir,
				    std::strerror(errno));
			return -1;
		}
	}

	/* 2. The file, emptied. The directory may belong to the daemon's
	 * account: a link there is never followed, and only a regular file is
	 * emptied, never a FIFO or a device someone put at its name (opened
	 * without blocking, so that neither can hold the call). */
	zk::unique_fd fd =
		zk::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0700);
	struct stat st;
	bool ok = fd && ::fstat(fd.get(), &st) == 0;
	if (ok && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		ok = false;
	}
	if (!ok || ::ftruncate(fd.get(), 0) != 0) {
		std::printf("open the file %s failed: error:%s", path, std::strerror(errno));
		return -1;
	}

	/* 3. The value and its NUL in one write. */
	int val = notify_var[type].load(std::memory_order_relaxed);
	char text[notify_buf_len];
	n = std::snprintf(text, sizeof text, "%d", val);
	if (n < 0)
		return -1;
	if (::write(fd.get(), text, static_cast<size_t>(n) + 1) < 0) {
		std::printf("write to file %s failed:error:%s", path, std::strerror(errno));
		return -1;
	}
	fd.reset();
	notify_var[type].store(~val, std::memory_order_relaxed);
	return 0;
}

} // namespace zk::clock

extern "C" ZKSYS_API int zksys_settimeofday(struct timeval *tv)
{
	if (!tv)
		return -EACCES;
	if (::settimeofday(tv, nullptr) != 0)
		return -errno;
	if (zksys_write_notify(NOTIFY_CLOCK) != 0)
		return -EIO;
	return 0;
}
