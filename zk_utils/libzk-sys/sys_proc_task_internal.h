/* SPDX-License-Identifier: MIT */
/*
 * sys_proc_task_internal.h - what the monitor's own files share with one
 * another and with nobody else: the trace macros, the lock's guard, and the
 * helpers that one file defines and another calls in the cycle.
 *
 * Every file of the monitor traces as "sys_proc_task_cpu", whichever of them
 * the line comes from: the traces name the subsystem, as they always have.
 */
#ifndef SYS_PROC_TASK_INTERNAL_H
#define SYS_PROC_TASK_INTERNAL_H

#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "sys_proc_task_state.h"
#include "zk_paths.h"
#include "zk_trace.h"

#define SRC "sys_proc_task_cpu"
#define TRACE2(fmt, ...) ZK_TRACE2(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)
#define TRACE2S(fmt, ...) ZK_TRACE2S(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)

namespace task_cpu {

/* Uptime in ticks of a reading that has not happened. */
constexpr uint64_t kNoReading = UINT64_MAX;
/* Per-mille of one processor: all a thread can use. */
constexpr uint64_t kOneProcessor = 1000;

/* RAII for the lock, so no path of an entry point can leave it held. */
class lock_guard {
public:
	lock_guard() noexcept { pthread_mutex_lock(&global.idlst_lock); }
	~lock_guard() { pthread_mutex_unlock(&global.idlst_lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};

/* ---- sys_proc_task_parse.cpp -------------------------------------------- */

/* read(2) that retries on EINTR. */
ssize_t read_retry(int fd, char *buf, size_t len);
/* One read(2) of at most 511 bytes of @filename, relative to the directory
 * @dirfd (or AT_FDCWD), NUL-terminated. */
int read_file_to_buf_at(int dirfd, const char *filename, char *buf);
int read_file_to_buf(const char *filename, char *buf);
/* Next decimal number at *p after blanks; false when there is none. */
bool next_number(const char **p, uint64_t *out);
/* The task id named by a directory entry; false for any other name. */
bool task_entry_id(const char *name, uint32_t *id);

/* ---- sys_proc_task_record.cpp ------------------------------------------- */

/* A new run time @ticks of record @ps, whose task started at @start_time:
 * the delta of the interval and, when @store, its sample. */
void apply_ticks(ps_t *ps, uint64_t ticks, uint64_t start_time, int store);
/* The stat file of the task directory @path (relative to @dirfd). */
int procps_read_stat_at(int dirfd, const char *path, int flag, int store);
/* How many samples make window @w, given the latest at @cur. */
uint32_t window_count(int w, int cur, int wrapped);

/* ---- sys_proc_task_source.cpp ------------------------------------------- */

/* The descriptors this cycle may keep, and the extra ones given back when
 * the host lowered its budget or its limit. */
void fast_prepare(void);
/* Gives record @ps (just read from its stat file in the task directory
 * @dfd) a cheaper source for the next cycles, when there is one. */
void fast_attach(ps_t *ps, int dfd);
/* Gives up the kept descriptor of @ps: closed when it is still the one
 * opened, only forgotten when not (the number is the host's now). */
void kept_release(ps_t *ps);
/* Drops every kept descriptor in the child of a fork(): the child never
 * holds the parent's. Async-signal-safe; frees nothing. */
void kept_drop_in_child(void);
/* Thread @id from its fast source, else from its stat file in @dfd
 * (which then may give it a fast source). 0 read, -1 not. */
int read_thread(ps_t *ps, uint32_t id, int dfd, int store);
/* read_thread() of @ps needs the task directory this cycle. */
bool thread_needs_dir(const ps_t *ps);
/* The ids handed out since the previous scan, from ns_last_pid: see
 * global.issued_lo. Called once per thread scan, before any read. */
void note_issued_ids(void);

/* ---- sys_proc_task_snapshot.cpp ----------------------------------------- */

/* Full cycles and how the latest went; written under the lock by scan_proc,
 * atomics so that a reader need not care. */
struct cycle_health {
	std::atomic<uint64_t> cycles{0};
	std::atomic<uint64_t> failed{0};
	std::atomic<uint64_t> last_ns{0};
};
extern cycle_health health;

uint64_t mono_ns(void);
/* The system value for window @flag; -1 while no system sample exists. */
int sys_rate_locked(int flag);
/* Both buffers released; the queries answer that nothing exists. */
void snap_clear(snap_pub_t *pub);

} // namespace task_cpu

#endif /* SYS_PROC_TASK_INTERNAL_H */
