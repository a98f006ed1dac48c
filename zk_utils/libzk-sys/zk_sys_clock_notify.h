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

/* File names of the notification kinds under the notification directory. */
extern const char *const notify_path[NOTIFY_SUM];

/* Rewrite the notification file of kind @type with the complement of the
 * value it holds (0 when it holds no -1 or 0 of ours) and its NUL. Only a
 * regular file of the caller's with one link is written. 0 or -1. */
int zksys_write_notify(int type);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_NOTIFY_H */
