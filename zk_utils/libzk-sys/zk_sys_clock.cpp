/*
 * zk_sys_clock.cpp - time zone and clock of the device.
 *
 *   1. Reading the zone in force: zksys_get_zoneinfo(), zksys_get_timezone().
 *   2. The daylight-saving file "/etc/summertime": create_summerinfo(),
 *      zksys_get_summerinfo(), delete_summer_cfgfile(), set_summer_cfgfile().
 *   3. Zone source text: the name tables, the word check, get_rule_date(),
 *      tz_file_buffer().
 *   4. Installation: check_tz_file(), create_tz_file().
 *   5. Setting and removing the zone: get_name(), zksys_set_timezone(),
 *      zksys_close_timezone().
 *   6. The clock and its notification file: zksys_write_notify(),
 *      zksys_settimeofday().
 *
 * No state lives in memory between calls apart from the two notification
 * toggles; the zone lives in "/etc/localtime" (written by the installer) and
 * in "/etc/summertime". The system library's zone state (tzset, tzname,
 * timezone) is process-wide, so callers serialise zone changes.
 */
#include "zk_sys_clock.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_msg.h"
#include "zk_trace.h"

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
constexpr char kZoneDst[] = "Rule ZELKOR min max - %s %s %s %d:%02d -\n"
			    "Rule ZELKOR min max - %s %s %s 0:00 -\n"
			    "\n"
			    "Zone %s %c%d:%02d ZELKOR %s/%s\n";

constexpr const char *tip_mon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
				     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *tip_aweek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char *tzname0() { return tzname[0] ? tzname[0] : ""; }

} // namespace

} // namespace zk::clock

using namespace zk::clock;

/* ---- 1. reading the zone in force ---------------------------------------- */

extern "C" ZKSYS_API int zksys_get_zoneinfo(clock_zone_t *zone)
{
	if (!zone)
		return -1;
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
 * the old rule or the new one, never an empty or partial file.
 *   1. Write the line to a fresh file beside it (default stream permissions,
 *      0666 less the umask, as a new stream would get).
 *   2. Flush it to storage.
 *   3. Rename it over the old file, then flush the directory entry.
 */
int create_summerinfo(clock_zone_t *zone)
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
	/* 3. */
	if (::rename(tmp, zk::paths::summertime) != 0) {
		err = errno;
		::unlink(tmp);
		return -err;
	}
	zk::unique_fd dir = zk::open_fd(zk::paths::summertime_dir, O_RDONLY | O_DIRECTORY);
	if (dir)
		::fsync(dir.get());
	return 0;
}

} // namespace zk::clock

/*
 * The words are read one byte wider than their fields: a word that fills the
 * extra byte is too long for the record, and the read fails with -EOVERFLOW
 * leaving the record untouched, rather than storing a cut word.
 */
extern "C" ZKSYS_API int zksys_get_summerinfo(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	zk::unique_file fp = zk::open_file(zk::paths::summertime, "r");
	if (!fp)
		return -errno;

	char dst_name[sizeof zone->dst_name + 1];
	char s_num_week[sizeof zone->s_num_week + 1], s_time[sizeof zone->s_time + 1];
	char e_num_week[sizeof zone->e_num_week + 1], e_time[sizeof zone->e_time + 1];
	int s_month, s_week, e_month, e_week, dst_hour, dst_minute;

	errno = 0;
	int n = std::fscanf(fp.get(), "%32s %d %8s %d %8s %d %8s %d %8s %d %d", dst_name, &s_month,
			    s_num_week, &s_week, s_time, &e_month, e_num_week, &e_week, e_time,
			    &dst_hour, &dst_minute);
	if (n < 0) {
		/* An empty file ends the scan without an error of its own. */
		return errno ? -errno : -ENODATA;
	}

	/* Position in the file, word field (or null), integer field (or null). */
	struct field {
		char *word;
		size_t size;
		char *dest;
		int *num;
		int *num_dest;
	} fields[] = {
		{dst_name, sizeof zone->dst_name, zone->dst_name, nullptr, nullptr},
		{nullptr, 0, nullptr, &s_month, &zone->s_month},
		{s_num_week, sizeof zone->s_num_week, zone->s_num_week, nullptr, nullptr},
		{nullptr, 0, nullptr, &s_week, &zone->s_week},
		{s_time, sizeof zone->s_time, zone->s_time, nullptr, nullptr},
		{nullptr, 0, nullptr, &e_month, &zone->e_month},
		{e_num_week, sizeof zone->e_num_week, zone->e_num_week, nullptr, nullptr},
		{nullptr, 0, nullptr, &e_week, &zone->e_week},
		{e_time, sizeof zone->e_time, zone->e_time, nullptr, nullptr},
		{nullptr, 0, nullptr, &dst_hour, &zone->dst_hour},
		{nullptr, 0, nullptr, &dst_minute, &zone->dst_minute},
	};
	for (int i = 0; i < n; i++)
		if (fields[i].word && std::strlen(fields[i].word) >= fields[i].size)
			return -EOVERFLOW;
	for (int i = 0; i < n; i++) {
		if (fields[i].word)
			std::memcpy(fields[i].dest, fields[i].word, std::strlen(fields[i].word) + 1);
		else
			*fields[i].num_dest = *fields[i].num;
	}
	return 0;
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

/* A text field that may go into zone source and into "/etc/summertime":
 * terminated within its @size bytes, and no white space, control
 * character, comment sign or quote that would change the meaning of the
 * line (a line end in a name would add lines of its own). */
bool plain_word(const char *s, size_t size)
{
	const char *end = static_cast<const char *>(std::memchr(s, '\0', size));
	if (!end)
		return false;
	for (; s < end; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		if (c <= 0x20 || c == 0x7f || c == '#' || c == '"')
			return false;
	}
	return true;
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
		if (!plain_word(zone->name, sizeof zone->name))
			return -1;
		n = std::snprintf(buf, tz_buf_len, kZoneStd, kZoneName, zone->sign, zone->hour,
				  zone->minute, zone->name);
		return n < 0 ? -1 : 0;
	}
	if (zone->dst != 1)
		return -1;

	/* Check the rule before the zone in force replaces the standard
	 * fields, so that a refused record comes back as it was given. */
	if (!plain_word(zone->dst_name, sizeof zone->dst_name) ||
	    !plain_word(zone->s_num_week, sizeof zone->s_num_week) ||
	    !plain_word(zone->s_time, sizeof zone->s_time) ||
	    !plain_word(zone->e_num_week, sizeof zone->e_num_week) ||
	    !plain_word(zone->e_time, sizeof zone->e_time))
		return -1;
	if (check_range(zone->s_month, 1, 12) != 0 || check_range(zone->e_month, 1, 12) != 0 ||
	    check_range(zone->s_week, 0, 6) != 0 || check_range(zone->e_week, 0, 6) != 0)
		return -1;

	/* The standard zone stays what is installed; only the rule is added. */
	if (zksys_get_zoneinfo(zone) != 0)
		return -1;
	char s_date[rule_date_len], e_date[rule_date_len];
	if (get_rule_date(s_date, zone->s_num_week, zone->s_week) != 0)
		return -1;
	if (get_rule_date(e_date, zone->e_num_week, zone->e_week) != 0)
		return -1;
	n = std::snprintf(buf, tz_buf_len, kZoneDst, tip_mon[zone->s_month - 1], s_date,
			  zone->s_time, zone->dst_hour, zone->dst_minute, tip_mon[zone->e_month - 1],
			  e_date, zone->e_time, kZoneName, zone->sign, zone->hour, zone->minute,
			  zone->name, zone->dst_name);
	return n < 0 ? -1 : 0;
}

/* ---- 4. installation ----------------------------------------------------- */

int check_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	CLK_TRACE("name:%s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	/* The system library counts seconds west of UTC. Computed in long so
	 * that no record can overflow it. */
	long t = zone->hour * 3600L + zone->minute * 60L;
	if (zone->sign == '+')
		t = -t;
	CLK_TRACE("t:%ld\r\n", t);
	CLK_TRACE("before tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	::tzset();
	CLK_TRACE("after tzset tzname(%s), timezone:%ld, daylight:%d\r\n", tzname0(), ::timezone,
		  ::daylight);
	if (tzname[0] && std::strcmp(tzname[0], zone->name) == 0 && ::timezone == t)
		return 0;
	CLK_TRACE("zone->name:%s tzname[0]:%s timezone:%ld, t:%ld\r\n", zone->name, tzname0(),
		  ::timezone, t);
	return -1;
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

extern "C" ZKSYS_API int create_tz_file(clock_zone_t *zone)
{
	if (!zone)
		return -1;
	char buf[tz_buf_len];

	/* 1. The zone source text; nothing is touched when it fails. The
	 * name may still lack its NUL here. */
	CLK_TRACE("name:%.31s, sign:%c, hour:%d, min:%d\r\n", zone->name, zone->sign, zone->hour,
		  zone->minute);
	if (tz_file_buffer(buf, zone) != 0) {
		CLK_TRACE("tz_file_buffer fail. name:%.31s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
		return -1;
	}
	CLK_TRACE("tz_file_buffer succ name:%s, sign:%c, hour:%d, min:%d, buf:%s\r\n", ZONE_ARGS,
		  buf);

	/* 2. The scratch file: opened without truncating and without following
	 * a link, then emptied only once it is known to be ours. */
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

	/* 3. The installer command: fixed paths only, no caller text. */
	if (std::snprintf(buf, sizeof buf, "%s %s", zk::paths::clock_installer,
			  zk::paths::tz_scratch) < 0) {
		CLK_TRACE("clock.sh err: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 4. The rule file first, so that it matches the zone once installed. */
	CLK_TRACE("before set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (set_summer_cfgfile(zone) != 0)
		return -1;

	/* 5. Install. */
	CLK_TRACE("after set_summer_cfgfile name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (std::system(buf) != 0) {
		CLK_TRACE("system %s err: %s.\n", buf, std::strerror(errno));
		return -1;
	}

	/* 6. The system library must now report the zone. */
	CLK_TRACE("before check_tz_file name:%s, sign:%c, hour:%d, min:%d\r\n", ZONE_ARGS);
	if (check_tz_file(zone) != 0) {
		CLK_TRACE("check timezone file fail: %s.\n", std::strerror(errno));
		return -1;
	}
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
	if (n < 0 || n >= static_cast<int>(sizeof cmd) || std::system(cmd) != 0) {
		CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
		return -1;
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
		if (std::system(cmd) != 0) {
			std::printf("make the dir %s failed: error:%s", zk::paths::notify_dir,
				    std::strerror(errno));
			return -1;
		}
	}

	/* 2. The file, emptied. */
	zk::unique_fd fd = zk::open_fd(path, O_RDWR | O_CREAT | O_TRUNC, 0700);
	if (!fd) {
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
