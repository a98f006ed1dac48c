/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock.h - internals of the clock and time-zone functions that the
 * unit tests drive. Not installed and not exported: the library is built
 * with hidden visibility and the version script keeps these local. The
 * subsystem's own files include the header of the part they use.
 */
#ifndef ZK_SYS_CLOCK_H
#define ZK_SYS_CLOCK_H

#include "zk_sys_clock_install.h"
#include "zk_sys_clock_journal.h"
#include "zk_sys_clock_notify.h"
#include "zk_sys_clock_rule.h"
#include "zk_sys_clock_state.h"
#include "zk_sys_clock_zone.h"

namespace zk::clock {

/* Validate the zone name @buf (3 ... 31 letters) and copy it into @name
 * (32 bytes). 0 or -1. */
int get_name(char *name, char *buf);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_H */
