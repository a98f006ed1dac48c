/* SPDX-License-Identifier: MIT */
/*
 * sys_proc_task_cpu.h - the entry of the task CPU monitor: its start, the
 * cycle driver and the task scan, above the state and the files it calls
 * (sys_proc_task_state.h, which this header hands on, so that a user of the
 * monitor's records includes only this one).
 *
 * The functions declared here are internals of sys_proc_task_cpu.cpp; they
 * stay hidden from the shared object and are declared so that the unit
 * tests can drive them. No file of the monitor below the entry includes
 * this header.
 */
#ifndef SYS_PROC_TASK_CPU_H
#define SYS_PROC_TASK_CPU_H

#include <sched.h>

#include "sys_proc_task_state.h"

int check_range(int val, int min, int max);
int cpu_count(const cpu_set_t *cpu_set);

/* Start-up without (start_thread 0) or with the sampling thread. */
int monitor_start(int pid, int flag_windowtime, int istsk, int start_thread);
int init_system(void);
void destroy_system(void);

/* One cycle without taking the lock (the caller holds it): 0, -1, or
 * kFolded for a full cycle that came too soon after another thread's
 * reading (global.min_interval): it measured nothing. */
constexpr int kFolded = 1;
int scan_proc_locked(int sysscan_cnt);

/* Mean busy share of the system cores the latest reading listed,
 * per-mille; 0 when there are none. */
uint64_t get_cpu_average_utilization(void);
int proc_get_cpu_percent(int sysscan_cnt);

int proc_scan_dir(int store);

int check_waiting(void);

/* The sampling thread's pause after a cycle that began at @began and ended
 * at @now (monotonic ns), so that cycles begin @every ns apart, and a cycle
 * that overran its slot is followed at the next one: a cycle's own time
 * does not stretch the windows (180 cycles stay 15 minutes). */
uint64_t cycle_pause_ns(uint64_t began, uint64_t now, uint64_t every);

#endif /* SYS_PROC_TASK_CPU_H */
