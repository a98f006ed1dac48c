/* SPDX-License-Identifier: MIT */
/*
 * sys_proc_export.h - the monitor's windows as a Prometheus text file.
 *
 * Once a host has named a directory (zksys_proc_cpu_rate_export), the
 * sampling thread writes DIR/zksys_<process>_<pid>.prom after every full
 * cycle, for node_exporter's textfile collector to serve. The file holds the
 * system cores' busy share, the process's and its threads' CPU (summed over
 * the threads that share a name, and optionally the N busiest threads one by
 * one) per window, and the monitor's own health.
 *
 * Everything here is internal; the unit tests drive the pieces directly.
 */
#ifndef SYS_PROC_EXPORT_H
#define SYS_PROC_EXPORT_H

#include <cstddef>
#include <cstdint>

#include "sys_proc_task_cpu.h"

/* After a full cycle of the sampling thread: the file, when an export is
 * on. A failure is counted and traced; the cycle is never affected. */
void monitor_export_cycle(void);

/* The same, with the result: 0 written (or nothing to do), -1 failed. */
int monitor_export_now(void);

/* Writes that have failed since the process started. */
uint64_t monitor_export_errors(void);

/*
 * fork() in the host, called from the monitor's fork handlers. Prepare
 * takes the export's lock, before the monitor's (the order a write takes
 * them), so that no write is half-way at the fork; parent releases it. The
 * child is a process of its own: it forgets the parent's export - the
 * directory and the file last written are the parent's - storing words
 * only (async-signal-safe), and releases the lock. The two strings are
 * freed at the child's next call of zksys_proc_cpu_rate_export().
 */
void monitor_export_fork_prepare(void);
void monitor_export_fork_parent(void);
void monitor_export_fork_child(void);

/* ---- internals reached by the unit tests -------------------------------- */

/* Text that goes to a descriptor in chunks (fd >= 0), or that grows on the
 * heap (fd < 0). After a failed write or allocation `failed` is set and
 * further appends do nothing; `err` holds the errno. */
typedef struct text_out_s {
	char *buf;
	size_t len;
	size_t cap;
	int fd;
	int failed;
	int err;
} text_out_t;

void text_append(text_out_t *out, const char *s, size_t n);
/* Whatever is buffered, to the descriptor. 0 or -1. */
int text_flush(text_out_t *out);
void text_release(text_out_t *out);

/* Longest label value a 31-byte name can become: every byte replaced by
 * U+FFFD (3 bytes), and the NUL. */
enum { EXPORT_LABEL_MAX = 31 * 3 + 1 };

/* @s (@n bytes) as the inside of a quoted label value: backslash, double
 * quote and line end escaped, every byte that is not part of a valid UTF-8
 * sequence replaced by U+FFFD. @dst holds EXPORT_LABEL_MAX bytes for n <= 31;
 * the result's length, without the NUL. */
size_t export_label_value(char *dst, size_t cap, const char *s, size_t n);

/* "zksys_<comm>_<pid>.prom" into @dst, every byte of @comm other than a
 * letter, digit, '_' or '-' replaced by '_', so that the name can neither
 * leave the directory nor be hidden. Its length, or 0 when it does not fit. */
size_t export_file_name(char *dst, size_t cap, const char *comm, uint32_t pid);

/* One thread record, its name already a label value; the group fields are
 * export_render's. */
typedef struct export_task_s {
	uint32_t tid;
	int v[PS_HISTORY_NUM];
	uint32_t label_len;
	char label[EXPORT_LABEL_MAX];
	uint32_t leader; /* the first task of its group */
	uint32_t members;
	uint64_t sum[PS_HISTORY_NUM];
} export_task_t;

/* Scratch indices export_render needs for @n tasks. */
size_t export_scratch_len(uint32_t n);

/*
 * export_render - the whole exposition text for @view and its @n tasks.
 * @scratch holds export_scratch_len(n) indices; @top is how many of the
 * busiest threads to write by id; @errors the failed writes so far. Groups
 * come in the order of their first thread.
 */
void export_render(text_out_t *out, const monitor_view_t *view, export_task_t *tasks, uint32_t n,
		   uint32_t *scratch, uint32_t top, uint64_t errors);

#endif /* SYS_PROC_EXPORT_H */
