/* SPDX-License-Identifier: MIT */
/*
 * task_stat.h - a thread's run time as its stat file gives it, for tests
 * that hold the monitor's readings against the kernel's own.
 */
#ifndef ZK_TEST_TASK_STAT_H
#define ZK_TEST_TASK_STAT_H

#include <cstdint>
#include <cstdio>

#include "sys_proc_task_cpu.h"

namespace zktest {

/* utime + stime of thread @tid of @pid from its stat file, or -1. */
inline long long stat_ticks(int pid, uint32_t tid)
{
	char path[128], buf[512];
	std::snprintf(path, sizeof path, "/proc/%d/task/%u/stat", pid, tid);
	FILE *f = std::fopen(path, "re");
	if (!f)
		return -1;
	size_t n = std::fread(buf, 1, sizeof buf - 1, f);
	std::fclose(f);
	buf[n] = '\0';
	stat_fields_t fl;
	if (procps_parse_stat(buf, &fl) != 0)
		return -1;
	return static_cast<long long>(fl.utime + fl.stime);
}

} // namespace zktest

#endif /* ZK_TEST_TASK_STAT_H */
