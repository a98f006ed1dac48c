/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_zone.h - the zone as text (zk_sys_clock_zone.cpp): the
 * zone installed on the device, the checks of a record and its zone source
 * text. Internal.
 */
#ifndef ZK_SYS_CLOCK_ZONE_H
#define ZK_SYS_CLOCK_ZONE_H

#include "zk_sys_clock_state.h"

namespace zk::clock {

/* The zone that the TZif file at /etc/localtime describes, from its
 * footer's TZ string. */
struct installed_zone {
	char std_name[32] = {};
	long std_east = 0;
	bool has_dst = false;
	char dst_name[32] = {};
	long dst_east = 0;
};

/* 0 with @z filled from the footer of the TZif image @b of @size bytes
 * (written: the footer's line is cut in place), else -1 with errno EINVAL.
 * Bytes past @size are never read. */
int parse_installed_zone(unsigned char *b, size_t size, installed_zone &z);

/* 0 with @z filled from the footer of the file at /etc/localtime (followed
 * where it is a link, as the C library does), else -1 with errno (ENOENT
 * when there is no zone file). */
int read_installed_zone(installed_zone &z);

/* The standard zone installed on the device into @zone's name, sign, hour
 * and minute (seconds dropped): the zone file's, UTC without one. 0, or -1
 * for a zone file the library cannot read (@zone then untouched). */
int installed_standard_zone(clock_zone_t *zone);

/* Buffer sizes of the zone text and a rule date. */
inline constexpr int tz_buf_len = 1024;
inline constexpr int rule_date_len = 31;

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
 * fields are replaced by the zone installed on the device
 * (installed_standard_zone()). */
int tz_file_buffer(char *buf, clock_zone_t *zone);

/* The saving of a rule record in minutes, signed; INT_MIN for a record
 * whose dst_hour and dst_minute make no saving. */
int saving_minutes(const clock_zone_t &z);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_ZONE_H */
