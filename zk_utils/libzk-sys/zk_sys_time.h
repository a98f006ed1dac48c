/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_time.h - time zone and clock of the device.
 *
 * Read the zone in force, keep its daylight-saving rule in
 * "/etc/summertime", install a zone from a record (the installer script
 * "/usr/bin/clock.sh" compiles the zone source), remove the zone, and set
 * the system clock. Results (zk_sys_result.h): 0 (or a value from the
 * sysmon daemon) on success, ZKSYS_EFAIL (-1) in general, or a negated errno
 * where a system call's error is handed on.
 */
#ifndef ZK_SYS_TIME_H
#define ZK_SYS_TIME_H

#include <sys/time.h>

#include "zk_sys_export.h"
#include "zk_sys_result.h"

/* A full zone record: standard offset and an optional daylight-saving rule.
 * Every text field is NUL-terminated within its array and holds no white
 * space. */
typedef struct clock_zone_s {
	char name[32];      /* standard abbreviation, e.g. "CST" */
	char sign;          /* '+' east of UTC, '-' west (and for UTC) */
	char reserved[3];   /* unused */
	int hour;           /* hours of the standard offset, no sign */
	int minute;         /* minutes of the standard offset, 0 ... 59 */
	int dst;            /* 0 no daylight saving, 1 by the rule below */
	char dst_name[32];  /* daylight abbreviation, e.g. "CDT" */
	int dst_hour;       /* amount saved, hours */
	int dst_minute;     /* amount saved, minutes */
	int s_month;        /* start month, 1 = January ... 12 */
	char s_num_week[8]; /* start week: "1" ... "5" or "last" */
	char s_time[8];     /* start time of day, e.g. "2:00" */
	int s_week;         /* start weekday, 0 = Sunday ... 6 */
	int e_month;        /* end month */
	char e_num_week[8]; /* end week, as s_num_week */
	char e_time[8];     /* end time of day */
	int e_week;         /* end weekday */
} clock_zone_t;

/* The short zone record. */
typedef struct zksys_zone_s {
	char name[32]; /* zone abbreviation, 3 ... 31 letters */
	int hour;      /* signed offset from UTC in hours, positive east */
	int minute;    /* minutes of the offset, 0 ... 59, sign of hour */
} zksys_zone_t;

/* Kinds of clock-change notification (files under "/var/run/zk-sysmon"). */
enum { NOTIFY_CLOCK = 0, NOTIFY_CALENDAR = 1, NOTIFY_SUM = 2 };

/* Week suffixes for callers that print rules; the library does not use them. */
enum { LAST_SUFFIX = 0, ST_SUFFIX = 1, ND_SUFFIX = 2, RD_SUFFIX = 3, TH_SUFFIX = 4 };

ZKSYS_BEGIN_DECLS

/* Zone in force in this process (it follows the host's TZ where that is
 * set): fills name, sign, hour and minute only. 0 or -1. */
ZKSYS_API int zksys_get_zoneinfo(clock_zone_t *zone);
/* Zone in force as a short record. 0 or -1. */
ZKSYS_API int zksys_get_timezone(zksys_zone_t *zone);
/* The eleven rule fields from "/etc/summertime". 0 or -errno. */
ZKSYS_API int zksys_get_summerinfo(clock_zone_t *zone);
/* Remove "/etc/summertime" when zone->dst is 0. 0 or -errno. */
ZKSYS_API int delete_summer_cfgfile(clock_zone_t *zone);
/* Install the zone of @zone (dst 0 or 1) and check it is in force. 0 or -1.
 * With dst 1 the record's name, sign, hour and minute are replaced by the
 * standard zone installed on the device (the footer of /etc/localtime, UTC
 * without one, whatever the host's TZ), to which the rule is added. */
ZKSYS_API int create_tz_file(clock_zone_t *zone);
/* Install @zone without daylight saving, then notify sysmon: -1, or the
 * daemon's answer to the change notice. */
ZKSYS_API int zksys_set_timezone(zksys_zone_t *zone);
/* Remove "/etc/localtime", then notify sysmon: -1, or the daemon's answer. */
ZKSYS_API int zksys_close_timezone(void);
/* Set the system clock and signal it: 0, ZKSYS_ETVNULL (-13) for a null @tv,
 * -errno when the clock cannot be set, ZKSYS_ENOTIFY (-5) when it was set
 * but the notification failed. */
ZKSYS_API int zksys_settimeofday(struct timeval *tv);

ZKSYS_END_DECLS

#endif /* ZK_SYS_TIME_H */
