/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock.h - internals of the clock and time-zone functions that the
 * unit tests drive. Not installed and not exported: the library is built
 * with hidden visibility and the version script keeps these local.
 */
#ifndef ZK_SYS_CLOCK_H
#define ZK_SYS_CLOCK_H

#include <atomic>

#include "zk_sys_time.h"

namespace zk::clock {

/* Buffer sizes of the zone text, a rule date and a notification path. */
inline constexpr int tz_buf_len = 1024;
inline constexpr int rule_date_len = 31;
inline constexpr int notify_buf_len = 128;

/* Milliseconds the installer and the other commands may run; the device
 * allows zk::paths::installer_timeout_s, tests shorten it. */
extern std::atomic<int> command_timeout_ms;

/* 0 when min <= dat <= max (signed), else -1. */
static inline int check_range(int dat, int min, int max)
{
	return (dat < min || dat > max) ? -1 : 0;
}

/* File names of the notification kinds under the notification directory,
 * and the value each kind writes next (0, then -1, 0, ... in turn). */
extern const char *const notify_path[NOTIFY_SUM];
extern std::atomic<int> notify_var[NOTIFY_SUM];

/* Rewrite the notification file of kind @type with notify_var[type] and
 * its NUL; flip the value on success. 0 or -1. */
int zksys_write_notify(int type);

/* Validate the zone name @buf (3 ... 31 letters) and copy it into @name
 * (32 bytes). 0 or -1. */
int get_name(char *name, char *buf);

/* The zic rule date of week @num_week ("1" ... "5" or "last") and weekday
 * @week into @date (31 bytes): "Sun>=8", "lastFri". 0 or -1. */
int get_rule_date(char *date, char *num_week, int week);

/* The zone source text of @zone into @buf (1024 bytes). 0 or -1; -1 also for
 * a record no zone could have: a text field that is empty, unterminated or
 * holds anything but letters, digits, '+' and '-'; a standard offset beyond
 * 15:00; a saving other than 0:01 ... 2:00 or -2:00 ... -0:30; a rule time
 * other than zic's [-]H[:MM] (H up to 167) with an optional w, s, u, g or z;
 * a week other than 1 ... 5 or
 * "last". A refused record is left as it was. With dst 1 the standard zone
 * fields are replaced by the zone in force. */
int tz_file_buffer(char *buf, clock_zone_t *zone);

/* 0 when the zone file installed at /etc/localtime has the record's
 * standard name and offset, and with dst 1 also its daylight name and
 * saving; else -1. Calls tzset() so that the process takes up the zone, but
 * neither the host's TZ nor the C library's cached zone decides. */
int check_tz_file(clock_zone_t *zone);

/* Roll back a zone change whose owner died on the way, if there is one and
 * no change is under way; the readers of the zone files call it first. */
void recover_zone_change();

/* The points of a zone change at which a test may stop its host (tests
 * only: nullptr on the device). */
enum class change_step { before_installer, after_installer, after_check, restoring };
extern std::atomic<void (*)(change_step)> change_probe;

/* Write "/etc/summertime" from the rule fields (atomically). 0 or -errno. */
int create_summerinfo(clock_zone_t *zone);

/* The two halves of create_summerinfo(): write the new rule file beside the
 * old one (with the old one's mode and owner), then rename it over the old
 * one. 0 or -errno. */
int prepare_summerinfo(clock_zone_t *zone);
int commit_summerinfo();

/* The rule fields of @zone from the content of "/etc/summertime" in @buf
 * (@len bytes, not NUL-terminated), as zksys_get_summerinfo() reads the file
 * (which reads at most summer_read_max bytes of it): the eleven words in
 * file order, any blank between them; a field not given keeps its content.
 * 0; -ENODATA for nothing but blanks; -EOVERFLOW, with the record
 * untouched, for a word longer than its field or a number beyond an int. */
inline constexpr int summer_read_max = 4096;
int parse_summerinfo(const char *buf, size_t len, clock_zone_t *zone);

/* Bring "/etc/summertime" in line with zone->dst. 0, -1 or -errno. */
int set_summer_cfgfile(clock_zone_t *zone);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_H */
