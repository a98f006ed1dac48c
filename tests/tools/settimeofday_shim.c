/* SPDX-License-Identifier: MIT */
/*
 * settimeofday_shim.c - preloaded into zksys by the tests: a settimeofday()
 * that succeeds without touching the clock, so that the path after a set
 * clock (the notification file, the messages) can be driven.
 */
#include <sys/time.h>

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
	(void)tv;
	(void)tz;
	return 0;
}
