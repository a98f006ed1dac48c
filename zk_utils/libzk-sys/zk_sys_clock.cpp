// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock.cpp - time zone and clock of the device: the entry.
 *
 * The subsystem's files:
 *   zk_sys_clock.cpp           this file: the zone in force as a short
 *                              record, setting and removing the zone,
 *                              removing the rule file
 *   zk_sys_clock_zone.cpp      the zone as text: the zone in force as a
 *                              record, the zone installed on the device
 *                              (its file's footer), the checks of every
 *                              field, the zone source text
 *   zk_sys_clock_rule.cpp      the daylight-saving file "/etc/summertime"
 *   zk_sys_clock_journal.cpp   the transaction: the zone lock and the
 *                              rollback journal of a change
 *   zk_sys_clock_install.cpp   the installation: the scratch file, the
 *                              installer, its check, create_tz_file()
 *   zk_sys_clock_time.cpp      the clock: zksys_settimeofday()
 *   zk_sys_clock_notify.cpp    the notification files of a clock change
 *   zk_sys_clock_state.cpp     what every file shares, below them all: the
 *                              traces, the commands' time-out, the test
 *                              probe, the I/O helpers, where a write to a
 *                              linked file lands and how it is replaced
 *   zk_sys_clock_*.h           each file's declarations for the others
 *   zk_sys_clock.h             all of them together, for the tests
 *
 * This file calls down into the others, and none of them calls back into
 * it. This file:
 *   1. The zone in force as a short record: zksys_get_timezone().
 *   2. Setting and removing the zone: get_name(), zksys_set_timezone(),
 *      zksys_close_timezone().
 *   3. Removing the rule file: delete_summer_cfgfile().
 *
 * No state lives in memory between calls (a notification toggles what its
 * file holds); the zone lives in "/etc/localtime" (written by the
 * installer) and in "/etc/summertime" (or at the ends of their links). A
 * zone change holds a lock file for all processes of the device and keeps a
 * rollback journal in the library's own directory under /run, so that the
 * next call puts back a change whose host died on the way. The system
 * library's zone state (tzset, tzname, timezone) is process-wide.
 */
#include "zk_sys_clock.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "zk_spawn.h"
#include "zk_sys_clock_journal.h"
#include "zk_sys_msg.h"

using namespace zk::clock;

/* ---- 1. the zone in force as a short record ------------------------------- */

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

/* ---- 2. setting and removing the zone ------------------------------------ */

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

/*
 * Removing the zone removes its rule with it, in one change: the zone file
 * and the rule file (its target, where it is a link) both go, or, on any
 * failure, both stay as they were.
 *   1. The zone lock; a change left unfinished is rolled back.
 *   2. The journal.
 *   3. The zone file, by the fixed command line.
 *   4. The rule file.
 *   5. The journal goes.
 */
extern "C" ZKSYS_API int zksys_close_timezone(void)
{
	/* A fixed command line: no caller text reaches the shell. */
	char cmd[64];
	int n = std::snprintf(cmd, sizeof cmd, "rm -rf %s", zk::paths::localtime);
	{
		/* 1. */
		zone_lock lock;
		if (n < 0 || n >= static_cast<int>(sizeof cmd) ||
		    lock.take(command_timeout_ms.load()) != 0 || recover_locked() != 0) {
			CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
			return -1;
		}
		/* 2. */
		if (begin_change() != 0) {
			CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
			return -1;
		}
		/* 3., 4. */
		if (zk::run_command(cmd, command_timeout_ms.load()) != 0 ||
		    remove_summerinfo(true) != 0) {
			CLK_TRACE_AT("err: %s.\n", std::strerror(errno));
			(void)roll_back();
			return -1;
		}
		/* 5. */
		commit_change();
	}
	/* Let this process forget the removed zone. */
	::tzset();
	return zksys_cli_change(1);
}

/* ---- 3. removing the rule file ------------------------------------------- */

/*
 * The rule file exists exactly while the installed zone has a rule: a
 * caller's removal is refused (-EBUSY) while the installed zone has one,
 * and is made under the zone lock, so that a change under way is finished
 * (or rolled back) first and the decision rests on the zone it left. A
 * zone change removes the file itself when it drops the rule
 * (set_summer_cfgfile()), and zksys_close_timezone() when it removes the
 * zone.
 */
extern "C" ZKSYS_API int delete_summer_cfgfile(clock_zone_t *zone)
{
	if (!zone)
		return -EINVAL;
	if (zone->dst != 0)
		return 0;
	zone_lock lock;
	if (lock.take(command_timeout_ms.load()) != 0 || recover_locked() != 0)
		return errno ? -errno : -EAGAIN;
	if (installed_rule() == 1)
		return -EBUSY;
	return remove_summerinfo(false);
}
