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

#include "sys_proc_task_state.h"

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

/* "zksys_<comm>_<pid>_<pidns>.prom" into @dst, every byte of @comm other
 * than a letter, digit, '_' or '-' replaced by '_', so that the name can
 * neither leave the directory nor be hidden; @pidns (the writer's pid
 * namespace) keeps apart the files of processes with one pid in containers
 * that share the directory. Its length, or 0 when it does not fit. */
size_t export_file_name(char *dst, size_t cap, const char *comm, uint32_t pid, uint64_t pidns);

/* The pid and pid namespace of @name when it is a metrics file of this
 * library ("zksys_..._<pid>_<pidns>.prom") or the temporary of one
 * (".zksys_..._<pid>_<pidns>.prom.<anything>.tmp"). 0, or -1: another name. */
int export_parse_name(const char *name, uint32_t *pid, uint64_t *pidns);

/* The number of this process's pid namespace (the inode of
 * /proc/self/ns/pid), or 0 when it cannot be read. */
uint64_t export_pid_ns(void);

/* Removes from the directory @dfd the metrics files (and temporaries) of
 * namespace @pidns whose process no longer exists, and that are regular
 * files of this account; files of other namespaces are left alone (no
 * process here can tell whether theirs lives). How many it removed. */
unsigned export_remove_stale(int dfd, uint64_t pidns);

/* One thread record, its name already a label value; leader and group are
 * export_render's. */
typedef struct export_task_s {
	uint32_t tid;
	int v[PS_HISTORY_NUM];
	uint64_t ticks; /* CPU time so far, clock ticks */
	uint32_t label_len;
	char label[EXPORT_LABEL_MAX];
	uint32_t leader; /* the first task of its name */
	uint32_t group;	 /* its slot in export_groups_t */
} export_task_t;

/* Scratch indices export_render needs for @n tasks. */
size_t export_scratch_len(uint32_t n);

/* Groups per file unless the host says otherwise: with every window kept
 * and no thread by id, a file stays under 700 series. */
enum { EXPORT_GROUPS_DEFAULT = 64 };

/* One group of the file: a thread name with a slot of its own, or, in the
 * last slot, every other name. `ticks` only grows while the export is on. */
typedef struct export_group_s {
	uint64_t ticks; /* CPU time of its members, ended ones included */
	uint32_t used;	/* 1 once a name (or, for the last slot, any) has it */
	uint32_t members;
	uint64_t sum[PS_HISTORY_NUM];
	uint32_t max[PS_HISTORY_NUM];
	uint32_t label_len;
	char label[EXPORT_LABEL_MAX];
} export_group_t;

/* What one thread brought to its group at the previous cycle. */
typedef struct export_seen_s {
	uint32_t tid;
	uint32_t group;
	uint64_t ticks;
} export_seen_t;

/* The groups of one export, kept from cycle to cycle. */
typedef struct export_groups_s {
	uint32_t limit;		/* named groups; slot[limit] is "other" */
	export_group_t *slot;	/* limit + 1 */
	uint32_t *table;	/* label hash -> slot + 1, table_len entries */
	uint32_t table_len;
	export_seen_t *seen;	/* the previous cycle's threads, by tid */
	uint32_t nseen;
	uint32_t cap_seen;
	export_seen_t *next;	/* this cycle's, cap_seen entries */
	/* The process's user and system time, the system cores' busy and
	 * total time as last written: a counter never goes back. */
	uint64_t floor[4];
} export_groups_t;

/* Room for @limit groups and @n threads; 0, or -1 (nothing changed) when
 * there is no memory. */
int export_groups_reserve(export_groups_t *g, uint32_t limit, uint32_t n);
void export_groups_release(export_groups_t *g);

/* What the file says besides the cycle. */
typedef struct export_opts_s {
	uint32_t top;	 /* busiest threads written by id */
	uint64_t pidns;	 /* the writer's pid namespace */
	uint64_t errors; /* failed writes so far */
} export_opts_t;

/*
 * export_render - the whole exposition text for @view and its @n tasks.
 * @scratch holds export_scratch_len(n) indices; @groups (reserved for n
 * tasks) carries the groups' counters from the previous cycle to this one.
 * Groups come in the order of their slots.
 */
void export_render(text_out_t *out, const monitor_view_t *view, export_task_t *tasks, uint32_t n,
		   uint32_t *scratch, export_groups_t *groups, const export_opts_t *opts);

/* The version written in zksys_build_info. */
extern const char export_version[];

#endif /* SYS_PROC_EXPORT_H */
