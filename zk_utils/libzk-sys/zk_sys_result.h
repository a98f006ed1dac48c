/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_result.h - the results of libzk-sys by name. The values are those
 * the library has always returned; the names only let a caller (and the
 * manual) say which one it means.
 *
 * A function returns 0 or a non-negative value on success. The negative
 * results:
 *   ZKSYS_EFAIL   every function: the call failed - a resource, file or
 *                 state failure, no sample yet, a thread without a record,
 *                 a failed exchange with the sysmon daemon (which the
 *                 daemon's own -1 cannot be told apart from), or a failed
 *                 zone change;
 *   ZKSYS_EARG    the CPU monitor: an argument out of range, or a
 *                 per-record query in system-only mode;
 *   ZKSYS_EEXPORTED zksys_proc_cpu_rate_export: the monitor runs and
 *                 another writer that lives keeps this process's metrics
 *                 file in that folder; nothing changed;
 *   ZKSYS_ETVNULL zksys_settimeofday: a null timeval, nothing done;
 *   ZKSYS_ENOTIFY zksys_settimeofday: the clock was set, but the clock
 *                 notification was not written.
 * ZKSYS_ETVNULL and ZKSYS_ENOTIFY have the values of -EACCES and -EIO; any
 * other negative result of zksys_settimeofday is a negated errno of
 * settimeofday(2), which never fails with EACCES or EIO, so compare with
 * the names first. The clock functions that hand on a system call's error
 * return its negated errno (-ENOENT, ...); -EPERM has the value of
 * ZKSYS_EFAIL.
 *
 * The float getters of the sysmon client return ZKSYS_EFAIL_PERCENT
 * (-0.1: ZKSYS_EFAIL divided by 10, exactly as they compute it) when the
 * exchange fails; test for a value below 0.
 */
#ifndef ZK_SYS_RESULT_H
#define ZK_SYS_RESULT_H

#define ZKSYS_OK 0
#define ZKSYS_EFAIL (-1)
#define ZKSYS_EEXPORTED (-2)
#define ZKSYS_EARG (-3)
#define ZKSYS_ENOTIFY (-5)
#define ZKSYS_ETVNULL (-13)
#define ZKSYS_EFAIL_PERCENT (-1 / 10.0f)

#endif /* ZK_SYS_RESULT_H */
