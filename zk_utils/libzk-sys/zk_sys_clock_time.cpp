// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_time.cpp - the system clock: zksys_settimeofday() sets it and
 * has watchers told through the notification file.
 */
#include "zk_sys_clock_notify.h"

#include <cerrno>
#include <sys/time.h>

using namespace zk::clock;

extern "C" ZKSYS_API int zksys_settimeofday(struct timeval *tv)
{
	if (!tv)
		return -EACCES;
	if (::settimeofday(tv, nullptr) != 0)
		return -errno;
	if (zksys_write_notify(NOTIFY_CLOCK) != 0)
		return -EIO;
	return 0;
}
