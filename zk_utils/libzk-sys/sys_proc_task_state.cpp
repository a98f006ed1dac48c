// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_state.cpp - the monitor's state: the one record `global`,
 * the jiffies of the latest interval and the window lengths, and the
 * questions about the latest /proc/stat reading that every file above asks
 * of it. It calls nothing of the monitor's other files.
 */
#include "sys_proc_task_state.h"

/* Zero at load, apart from the static mutex and an empty thread list, so a
 * query before any start finds a usable lock and a walkable list. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
/* The list head points at itself: clang takes that address for a read. */
#pragma GCC diagnostic ignored "-Wuninitialized"
constinit global_t global = {.tid_head = LIST_HEAD_INIT(global.tid_head)};
#pragma GCC diagnostic pop
uint64_t g_total_jif = 0;
const uint32_t step_val[PS_HISTORY_NUM] = {1, 12, 60, 180};

bool syscore_online(uint32_t cpu)
{
	return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &global.syscore) &&
	       CPU_ISSET(cpu, &global.cpu_online);
}

uint32_t syscores_listed(void)
{
	uint32_t n = 0;
	for (uint32_t cpu = 0; cpu < global.cpu_core_num; cpu++)
		n += syscore_online(cpu);
	return n;
}
