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
 * a text field that is unterminated or not a plain word. With dst 1 the
 * standard zone fields are replaced by the zone in force. */
int tz_file_buffer(char *buf, clock_zone_t *zone);

/* 0 when, after tzset(), the system library reports the record's standard
 * name and offset; else -1. */
int check_tz_file(clock_zone_t *zone);

/* Write "/etc/summertime" from the rule fields (atomically). 0 or -errno. */
int create_summerinfo(clock_zone_t *zone);

/* Bring "/etc/summertime" in line with zone->dst. 0, -1 or -errno. */
int set_summer_cfgfile(clock_zone_t *zone);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_H */
