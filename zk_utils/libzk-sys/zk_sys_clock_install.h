/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_install.h - the check of an installed zone
 * (zk_sys_clock_install.cpp). Internal.
 */
#ifndef ZK_SYS_CLOCK_INSTALL_H
#define ZK_SYS_CLOCK_INSTALL_H

#include "zk_sys_clock_state.h"

namespace zk::clock {

/* 0 when the zone file installed at /etc/localtime has the record's
 * standard name and offset, and with dst 1 also its daylight name and
 * saving; else -1. Calls tzset() so that the process takes up the zone, but
 * neither the host's TZ nor the C library's cached zone decides. */
int check_tz_file(clock_zone_t *zone);

/* 1 when the zone file installed at /etc/localtime has a daylight-saving
 * rule, 0 when it has none, -1 when there is no zone file the library can
 * read. */
int installed_rule();

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_INSTALL_H */
