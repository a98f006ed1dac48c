/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_notify.h - the notification files of a clock change
 * (zk_sys_clock_notify.cpp). Internal.
 */
#ifndef ZK_SYS_CLOCK_NOTIFY_H
#define ZK_SYS_CLOCK_NOTIFY_H

#include "zk_sys_clock_state.h"

namespace zk::clock {

/* Buffer size of a notification path. */
inline constexpr int notify_buf_len = 128;

/* File names of the notification kinds under the notification directory,
 * and the value each kind writes next (0, then -1, 0, ... in turn). */
extern const char *const notify_path[NOTIFY_SUM];
extern std::atomic<int> notify_var[NOTIFY_SUM];

/* Rewrite the notification file of kind @type with notify_var[type] and
 * its NUL; flip the value on success. 0 or -1. */
int zksys_write_notify(int type);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_NOTIFY_H */
