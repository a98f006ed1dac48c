/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_proc.h - the in-process CPU monitor of libzk-sys.
 *
 * A host starts the monitor once with zksys_proc_cpu_rate_init(); a detached
 * thread named "<process>_cpu" then samples /proc every 5 seconds. Every
 * figure is an integer in tenths of a percent (per-mille):
 *   - system value: mean busy share of the system cores, 1000 = all busy;
 *   - process/thread value: share of one processor, 1000 = one processor
 *     busy (a multi-threaded process can exceed 1000).
 *
 * Return codes (zk_sys_result.h): 0 or a non-negative value on success;
 * ZKSYS_EFAIL (-1) resource, file or state failure (also: no sample yet, no
 * record for a thread); ZKSYS_EARG (-3) argument out of range, or a
 * per-record query in system-only mode.
 */
#ifndef ZK_SYS_PROC_H
#define ZK_SYS_PROC_H

#include "zk_sys_export.h"
#include "zk_sys_result.h"

/* Averaging windows: the latest 5-second sample, or the mean over 1, 5 or
 * 15 minutes (12, 60, 180 samples). */
enum {
	ZKSYSCPU_SEC5 = 0,
	ZKSYSCPU_MIN1 = 1,
	ZKSYSCPU_MIN5 = 2,
	ZKSYSCPU_MIN15 = 3,
	ZKSYSCPU_CNTTIME = 4 /* number of windows; not a window */
};

/* Scan modes of the monitor. */
enum {
	ZKSYSCPU_PROC = 0, /* system cores and the process as a whole */
	ZKSYSCPU_TASK = 1, /* as ZKSYSCPU_PROC, plus every thread */
	ZKSYSCPU_SYS = 2,  /* system cores only */
	ZKSYSCPU_CNTTSK = 3 /* count; accepted at start, behaves as ZKSYSCPU_TASK */
};

ZKSYS_BEGIN_DECLS

/* Start the monitor for process `pid`, sizing the per-record history for the
 * window `flag_windowtime` (ZKSYSCPU_SEC5 ... ZKSYSCPU_MIN15), in scan mode
 * `istsk`. In ZKSYSCPU_SYS mode `pid` and `flag_windowtime` are ignored.
 * 0: the sampling thread runs. -3: argument out of range. -1: any other
 * failure (also when a monitor already runs in this process); nothing is
 * left behind. */
ZKSYS_API int zksys_proc_cpu_rate_init(int pid, int flag_windowtime, int istsk);

/* Returns 0. The sampling thread keeps running until the process exits. */
ZKSYS_API int zksys_proc_cpu_rate_fini(void);

/* How many descriptors the monitor may keep open to read the threads of
 * another process more cheaply (0: none). By default as many as pin at most
 * 1 MiB of kernel memory, each holding about one page (227 with 4 KiB
 * pages). Kept descriptors are numbered 1024 or above, and the monitor
 * keeps at most half of what the descriptor limit leaves above 1024.
 * Threads beyond the budget are read as before. Takes effect at the next
 * cycle; may be called at any time, also before the start. 0, or -3 for a
 * negative `max`. */
ZKSYS_API int zksys_proc_cpu_rate_fd_budget(int max);

/* Run one sampling cycle now: 0 a priming cycle (counters only), any other
 * value a full cycle that stores one sample. 0 or -1; -1 also when no
 * monitor runs. */
ZKSYS_API int scan_proc(int sysscan_cnt);

/* CPU share of the monitored process (`istsk` 0; `tsk` only range-checked)
 * or of its thread `tsk` (`istsk` 1 ... 3) over window `flag_time`
 * (0 ... the window given at start). Per-mille, -1 or -3. */
ZKSYS_API int zksys_proc_cpu_rate(int tsk, int flag_time, int istsk);

/* Busy share of the system cores: `opt` 0 latest sample, 1 one minute,
 * 2 five minutes. Per-mille, or -1 (no sample yet, other `opt`). */
ZKSYS_API int zksys_sys_cpu_rate(int opt);

/* Flags of zksys_proc_cpu_rate_export: the low 16 bits are N, the number of
 * busiest threads (by their latest 5-second value) written one by one under
 * their thread id, beside the groups by thread name; 0 writes groups only.
 * Bits 16 to 30 are L, the most thread names written as groups of their
 * own; the threads of every other name are summed into one group "other".
 * 0 means the default, 64. No other bit is defined. */
#define ZKSYSCPU_EXPORT_TOP_MASK 0xffff
#define ZKSYSCPU_EXPORT_TOP(n) (n) /* n = 0 ... ZKSYSCPU_EXPORT_TOP_MASK */
#define ZKSYSCPU_EXPORT_GROUPS_MAX 0x7fff
#define ZKSYSCPU_EXPORT_GROUPS_MASK (ZKSYSCPU_EXPORT_GROUPS_MAX << 16)
#define ZKSYSCPU_EXPORT_GROUPS(n) ((n) << 16) /* n = 0 ... ZKSYSCPU_EXPORT_GROUPS_MAX */

/* Keep the monitor's readings in the Prometheus text file
 * `dir`/zksys_<process>_<pid>_<pidns>.prom (pidns: the number of the
 * process's pid namespace), rewritten (atomically) by the sampling thread
 * after every full cycle, for node_exporter's textfile collector. A null
 * `dir` stops it and removes the file; another `dir` moves it; the file is
 * also removed when the process exits normally. The writer holds a lock on
 * its file (one descriptor) while the export is on; turning it on and every
 * write remove the files in `dir` whose writer ended (its lock is free),
 * of any pid namespace. The first live writer of a process's file keeps
 * it: another's writes are skipped and counted, and never remove it. A
 * file that cannot be written is counted and traced, never stops the
 * monitor. May be called before the start. 0 done; -3 `flags` has an
 * undefined bit, or `dir` is empty or too long; -2 the monitor runs and
 * another writer that lives keeps its process's file in `dir` (nothing
 * changed); -1 no memory. */
ZKSYS_API int zksys_proc_cpu_rate_export(const char *dir, int flags);

ZKSYS_END_DECLS

#endif /* ZK_SYS_PROC_H */
