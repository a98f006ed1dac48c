/* SPDX-License-Identifier: MIT */
/*
 * sys_proc_task_state.h - the task CPU monitor's state and the records it
 * is made of, at the bottom of the monitor's files: every one of them
 * includes this header, and it includes none of them.
 *
 * The monitor's whole state is the one process-wide record `global`
 * (sys_proc_task_state.cpp). It owns the system-core ring, the two counter
 * arrays of /proc/stat, the top record of the monitored process and the
 * list of thread records. Once the sampling thread runs, everything here is
 * read and written with global.idlst_lock held, except the few single words
 * that are std::atomic below and the published snapshot, which the queries
 * read without the lock (cpu_snapshot.h).
 *
 * The functions declared at the end are the internals of the files below
 * the entry (parsers, records, sources, snapshots); they stay hidden from
 * the shared object and are declared here so that those files reach one
 * another, and the unit tests drive them with fixture texts instead of the
 * real /proc, without anything reaching back up into the entry file.
 */
#ifndef SYS_PROC_TASK_STATE_H
#define SYS_PROC_TASK_STATE_H

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include <zk_sys/list.h>

#include "cpu_snapshot.h"
#include "tid_index.h"
#include "zk_sys_proc.h"

/* Window indices, as the public ZKSYSCPU_SEC5 ... ZKSYSCPU_MIN15. */
enum { SEC5 = 0, MIN1 = 1, MIN5 = 2, MIN15 = 3, PS_HISTORY_NUM = 4 };

/* Samples per window at one sample every 5 seconds. */
extern const uint32_t step_val[PS_HISTORY_NUM];

/* The counters of one processor line of /proc/stat, in clock ticks. */
typedef struct jiffy_count_s {
	uint64_t usr;
	uint64_t sys;
	uint64_t nice;
	uint64_t idle;
	uint64_t iowait;
	uint64_t irq;
	uint64_t softirq;
	uint64_t steal;
	uint64_t total; /* the eight above */
	uint64_t busy;	/* usr + nice + sys */
} jiffy_count_t;

/* One measured task: the monitored process (global.topps) or one thread.
 * The fields are ordered so that no padding is left between them: at
 * 10 000 threads every byte here is 10 kB. */
typedef struct ps_s {
	uint32_t ps_id; /* task id; fixed when the record is made */
	uint32_t ppid;
	uint32_t pgrp;
	uint32_t tty;
	list_head tid_lst; /* link in global.tid_head; unused in the top record */
	uint64_t ticks;	     /* utime + stime at the latest read */
	uint64_t prev_ticks; /* ticks before the latest read */
	uint64_t start_time; /* clock ticks after boot */
	uint64_t startstack;
	uint64_t code_start;
	uint64_t code_end;
	uint64_t vsz;
	/* Thread records: the sum of the samples in each window w = 1 ... 3
	 * (index w - 1), kept as the samples come and go (ps_store(),
	 * ring_advance_locked()), so that a window's mean costs a division
	 * and not a walk of its ring. Unused in the top record. */
	uint32_t sums[PS_HISTORY_NUM - 1];
	int32_t last_seen_cpu;
	int32_t priority;
	/* Where the run time comes from between stat reads: TASK_SRC_STAT,
	 * TASK_SRC_CLOCK, TASK_SRC_REOPEN, or a kept schedstat descriptor
	 * (>= TASK_FD_FLOOR). */
	int32_t src;
	/* The inode of the kept descriptor (low 32 bits; /proc numbers fit),
	 * with global.kept_dev the proof that src is still the one opened. */
	uint32_t src_ino;
	int8_t set; /* 1 from the read that reached it until the sweep */
	/* 0 until a read has set `ticks` as the baseline for the next delta. */
	int8_t has_base;
	/* 0 until a sample has been stored: until then the record's ring holds
	 * no value of this task, and its queries answer -1. */
	int8_t has_sample;
	/* The ring of per-mille samples, step_val[flag_windowtime] entries,
	 * in the same heap block right after the record: 2 bytes a sample in
	 * a thread record (a thread uses at most one processor; stored
	 * saturated at 65535), 4 in the top record (the process as a whole
	 * can pass that on a large machine), 0 for no ring (SYS mode). */
	uint8_t ring_width;
	char status;
	char comm[32];
} ps_t;
static_assert(sizeof(ps_t) % alignof(uint32_t) == 0, "the ring follows the record");
static_assert(std::is_standard_layout_v<ps_t> && offsetof(ps_t, ps_id) == 0,
	      "the id index reads a record's id from its first bytes");

/* The sources of a thread's run time. The stat file is read once per new
 * thread (its start time and name) and whenever the faster source fails. */
enum {
	TASK_SRC_STAT = 0,  /* read the stat file every cycle */
	TASK_SRC_CLOCK = 1, /* the thread's CPU clock: threads of this process */
	TASK_SRC_REOPEN = 2, /* schedstat opened, read and closed every cycle:
			      * another process's threads beyond the budget */
	TASK_FD_FLOOR = 1024 /* kept descriptors stay at or above this number */
};

/* Kernel memory the kept descriptors may pin unless the host sets a
 * budget. Each holds a file, a seq_file and the seq_file's buffer of one
 * page: 4.4 KiB with 4 KiB pages (bench/monitor_bench.cpp measures it), so
 * a budget by count alone would pin 16 times as much on 64 KiB pages. */
constexpr int64_t TASK_FD_KERNEL_DEFAULT = 1 << 20;
/* The kernel memory of one kept descriptor besides its page-sized buffer,
 * rounded up. */
constexpr int64_t TASK_FD_KERNEL_EXTRA = 512;
/* fd_budget until the host sets one: the default below applies. */
constexpr int32_t TASK_FD_BUDGET_UNSET = -1;

/* Kept descriptors a host allows unless it says otherwise: as many as fit
 * TASK_FD_KERNEL_DEFAULT (227 with 4 KiB pages). */
int32_t task_fd_budget_default(void);

/* What the latest ring advance asks of each thread record's window sums:
 * the new slot in, and for each window that was full the slot that fell
 * out of it. The same for every record, so it is worked out once and
 * applied by the next walk of the records (the snapshot's), which saves a
 * walk of every record per cycle. */
typedef struct ring_step_s {
	int32_t pending;		 /* 1 until every record has taken it */
	int32_t top;			 /* the longest window */
	int32_t add_top;		 /* that window takes the new slot too */
	uint32_t cur;			 /* the new slot */
	uint32_t gone[PS_HISTORY_NUM];	 /* the slot that left window w */
	uint8_t full[PS_HISTORY_NUM];	 /* window w was full */
} ring_step_t;

typedef struct global_s {
	/* What the queries read: the answers of the latest completed cycle,
	 * published by scan_proc() (cpu_snapshot.h). First, since its reader
	 * counts are aligned to cache lines. */
	snap_pub_t snap;
	list_head tid_head;
	/* Task id -> record of tid_head. Records enter and leave the list
	 * only through procps_alloc_ps, the sweep and destroy_system, which
	 * keep the two in step. */
	tid_index_t tid_index;
	pthread_mutex_t idlst_lock = PTHREAD_MUTEX_INITIALIZER;
	uint32_t ps_num;
	uint32_t scan_num;
	std::atomic<uint32_t> pid_max;
	int32_t interval;
	std::atomic<int32_t> sec; /* ring slot of the next per-record sample */
	int32_t prev_sec;	  /* ring slot of the latest one */
	std::atomic<int32_t> over_sec_max;
	uint32_t cpu_core_num;
	uint64_t uptime; /* hundredths of a second since boot */
	uint64_t *cpu_percent; /* system ring, cpu_pmax entries */
	int32_t cpu_flag;
	int32_t cpu_pcur;
	int32_t cpu_pmax;
	int32_t syscore_num;
	int32_t datacore_num;
	int32_t specialcore_num;
	int32_t unknown_num;
	cpu_set_t syscore;
	cpu_set_t datacore;
	cpu_set_t specialcore;
	jiffy_count_t *cpu_jif;	 /* latest /proc/stat reading */
	jiffy_count_t *prev_jif; /* the one before */
	std::atomic<int32_t> istsk;
	std::atomic<int32_t> flag_windowtime;
	uint32_t pid;
	/* The number the monitored process has in /proc: pid, except for the
	 * host's own process in a pid namespace that reads an outer /proc. */
	uint32_t proc_pid;
	ps_t *topps;
	char comm[32];

	/* 1 while a monitor runs in this process. */
	int32_t started;
	/* Processor lines in the latest /proc/stat reading: the scale from
	 * all-processor jiffies back to one processor. */
	uint32_t cpu_listed;
	/* The processors below cpu_core_num that the latest reading listed. */
	cpu_set_t cpu_online;
	/* 1 once the monitored process has ended (see procps_read_top). */
	int32_t proc_ended;
	/* Clock ticks per second, for task start times. */
	uint64_t clk_tck;
	/* Uptime in clock ticks at the latest and the previous successful
	 * /proc/stat reading; UINT64_MAX while there is none. A task that
	 * started after prev_read_ticks spent its whole life in the current
	 * interval. */
	uint64_t read_ticks;
	uint64_t prev_read_ticks;

	/* The monitored process's user and system time at its latest read,
	 * clock ticks, and when the monitor started (CLOCK_REALTIME, ns): for
	 * the metrics file's counters. */
	uint64_t top_utime;
	uint64_t top_stime;
	uint64_t start_real_ns;

	/* The cheaper per-thread reads. */
	std::atomic<int32_t> fd_budget{TASK_FD_BUDGET_UNSET}; /* set by the host */
	uint32_t fd_kept;      /* descriptors the records hold now */
	uint64_t kept_dev;     /* the device of every kept descriptor */
	/* The kept descriptor with the highest number, checked once a cycle:
	 * a host that closes every descriptor it does not know closes this
	 * one too. nullptr while none is chosen. */
	ps_t *canary;
	int32_t fd_room;       /* descriptors this cycle may still keep */
	int32_t fast_off;      /* 1: every thread's stat every cycle, as before */
	int32_t no_schedstat;  /* the kernel has no schedstat files */
	int32_t top_threads;   /* thread count of the latest process read, or -1 */
	int32_t last_threads;  /* the same at the cycle before */
	int32_t read_failed;   /* a thread read of this cycle failed */
	int32_t last_failed;   /* ... of the cycle before */
	int32_t own;	       /* the monitored process is this one (per cycle) */
	/* A thread on a cheap source has its name read again once every
	 * refresh_cycles full cycles (0: never), so a rename shows within the
	 * longest window: from its comm file on a kept descriptor, else from
	 * its stat, whose start time also catches an id reused unseen. */
	int32_t refresh_cycles;
	uint32_t cycle_no; /* full cycles of the thread scan, for the refresh */
	ring_step_t ring_step; /* the latest advance, until the records take it */
	/* Every record was read this cycle, so nothing was swept: the marks
	 * of the reads are cleared by the next walk of the records instead. */
	int32_t unmark;
	/* The shortest interval, in clock ticks, that a full cycle measures
	 * after a reading another thread took (a host's scan_proc() just
	 * after the sampling thread's cycle, or the other way round): a full
	 * cycle that comes sooner reads nothing, and its interval goes into
	 * the next one's. A caller's own cycles are its own pace. The start
	 * sets it with the sampling thread; 0 while none runs, as in the
	 * unit tests, which drive every cycle. */
	uint64_t min_interval;
	pthread_t read_by; /* the thread of the latest reading */
	/* 1 while a cycle that measures nothing reads the tasks: a record that
	 * has a baseline keeps it. */
	int32_t mark_only;
	/* The ids handed out since the previous thread scan: those after
	 * issued_lo up to issued_hi, counted round past pid_max (none when the
	 * two are equal), from ns_last_pid at each scan. A record of one of
	 * them may now be another thread's, whatever its run time reads, so
	 * its stat is read; the others cannot have changed hands. While
	 * issued_known is 0 (no earlier scan, no ns_last_pid, or a /proc of
	 * another pid namespace than this process's) every record whose source
	 * cannot tell is read so. ids_ours: /proc numbers tasks as this
	 * process's pid namespace does (set at the start). */
	uint32_t issued_lo;
	uint32_t issued_hi;
	int32_t issued_known;
	int32_t last_pid_known;
	int32_t ids_ours;
	/* The ids can also come all the way round within one interval, and
	 * the latest end where it was. That takes as many new tasks as there
	 * are ids in a round less the ids in use meanwhile (which are passed
	 * over), so the tasks made since the previous thread scan (/proc/stat's
	 * "processes", the machine's) and those alive at it (the machine's,
	 * from /proc/loadavg, read only while a record has no kept
	 * descriptor) bound it: when they cannot add up to a round, none
	 * passed; when they can, issued_known is 0 for that scan.
	 * forks: the latest /proc/stat reading's count (UINT64_MAX: none);
	 * forks_seen and tasks_seen: the counts at the previous thread scan;
	 * rounds_counted: 1 when this scan had both counts at both ends, so
	 * that no record needs its stat's start time for the check. */
	uint64_t forks;
	uint64_t forks_seen;
	uint64_t tasks_seen;
	int32_t counts_seen;
	int32_t rounds_counted;
} global_t;

extern global_t global;
extern uint64_t g_total_jif;

static inline bool ps_has_ring(const ps_t *ps)
{
	return ps->ring_width != 0;
}

static inline uint16_t *ps_ring16(const ps_t *ps)
{
	return ps->ring_width == 2 ? reinterpret_cast<uint16_t *>(const_cast<ps_t *>(ps) + 1)
				   : nullptr;
}

static inline uint32_t *ps_ring32(const ps_t *ps)
{
	return ps->ring_width == 4 ? reinterpret_cast<uint32_t *>(const_cast<ps_t *>(ps) + 1)
				   : nullptr;
}

/* Sample @i of a record that has a ring. */
static inline uint32_t ps_sample(const ps_t *ps, uint32_t i)
{
	return ps->ring_width == 4 ? ps_ring32(ps)[i] : ps_ring16(ps)[i];
}

/* Every sample of the ring 0 again, and so every window sum. */
static inline void ps_clear_ring(ps_t *ps, uint32_t len)
{
	if (ps_has_ring(ps))
		std::memset(ps + 1, 0, size_t{len} * ps->ring_width);
	std::memset(ps->sums, 0, sizeof ps->sums);
}

/* Stores @v at @i, saturated to the ring's width. Once the index has
 * wrapped, the window the ring spans is every slot, so its sum follows
 * each store. */
static inline void ps_store(ps_t *ps, uint32_t i, uint64_t v)
{
	if (uint32_t *r32 = ps_ring32(ps)) {
		r32[i] = static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v);
	} else if (uint16_t *r16 = ps_ring16(ps)) {
		auto nv = static_cast<uint16_t>(v > UINT16_MAX ? UINT16_MAX : v);
		int top = global.flag_windowtime.load(std::memory_order_relaxed);
		if (top > SEC5 && global.over_sec_max.load(std::memory_order_relaxed))
			ps->sums[top - 1] += static_cast<uint32_t>(nv) - r16[i];
		r16[i] = nv;
	}
}

/*
 * procps_find_ps - the record of task @id in the list @head, found by a walk,
 * or nullptr. Ids below 1 are never found.
 */
static inline ps_t *procps_find_ps(list_head *head, int id)
{
	if (id < 1)
		return nullptr;
	for (list_head *p = head->next; p != head; p = p->next) {
		__builtin_prefetch(p->next);
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->ps_id == static_cast<uint32_t>(id))
			return ps;
	}
	return nullptr;
}

/*
 * procps_find_ps_indexed - the record of task @id in global.tid_head, found
 * through the list's index, or nullptr; the same answer as
 * procps_find_ps(&global.tid_head, id) without the walk.
 */
static inline ps_t *procps_find_ps_indexed(int id)
{
	if (id < 1)
		return nullptr;
	return tid_index_find(&global.tid_index, static_cast<uint32_t>(id));
}

/*
 * calculate_average - truncated mean of the @base ring entries that end at
 * @idx and run backwards, index 0 being followed by @max - 1.
 * Callers pass 1 <= base <= max.
 */
template <typename T>
static inline int calculate_average(const T *cpu_percent, int idx, int base, int max)
{
	uint64_t sum = 0;

	if (base < 1 || max < 1)
		return 0;
	for (int i = 0; i < base; i++) {
		sum += cpu_percent[idx];
		if (idx == 0)
			idx = max;
		idx--;
	}
	return static_cast<int>(static_cast<uint32_t>(sum / static_cast<uint64_t>(base)));
}

/* ---- internals reached by the unit tests -------------------------------- */

/* The fields of one task's stat line that the monitor keeps. */
typedef struct stat_fields_s {
	uint32_t id;
	char comm[32];
	char status;
	uint32_t ppid;
	uint32_t pgrp;
	uint32_t tty;
	uint64_t utime;
	uint64_t stime;
	int32_t priority;
	int32_t num_threads;
	uint64_t start_time;
	uint64_t vsz;
	uint64_t code_start;
	uint64_t code_end;
	uint64_t startstack;
	int32_t last_seen_cpu;
} stat_fields_t;

/* /proc/uptime: the first token, its "." dropped: "4.50" -> 450. */
int parse_uptime_token(const char *tok, uint64_t *uptime);
/* /proc/loadavg: "<1> <5> <15> <running>/<tasks> <last id>", the tasks of
 * the whole machine and the id handed out last in the reader's pid
 * namespace. 0, or -1 when the text is not of that form. */
int parse_loadavg(const char *text, uint64_t *tasks, uint64_t *last_id);

/* One /proc/stat line. 0: a processor line, *cpu_no its number or -1 for the
 * all-processor line; 1: not a processor line; -1: malformed. */
int proc_parse_jiffy_line(const char *line, long *cpu_no, jiffy_count_t *jifs);
/* The processor lines of the /proc/stat text open on @fd into @cur
 * (cpu_core_num + 1 entries); a processor without a line keeps its @prev
 * counters. *listed: how many processor lines the text had; *online (if
 * given): the processors below cpu_core_num that had one; *forks (if
 * given): its "processes" count, UINT64_MAX when it has none. 0 or -1. */
int proc_read_jiffies_fd(int fd, jiffy_count_t *cur, const jiffy_count_t *prev,
			 uint32_t cpu_core_num, uint32_t *listed, cpu_set_t *online = nullptr,
			 uint64_t *forks = nullptr);
/* Per-field difference; a counter that went backwards counts as 0. */
void jiffy_delta(const jiffy_count_t *cur, const jiffy_count_t *prev, uint64_t *busy,
		 uint64_t *total);
/* ---- sys_proc_task_state.cpp ---------------------------------------------- */

/* A system core that the latest reading listed: one that could run. */
bool syscore_online(uint32_t cpu);
/* System cores that the latest reading listed; the system sample's divisor. */
uint32_t syscores_listed(void);

/* ---- the files below the entry: parsers, records, sources, snapshots ---- */

/* stat line scanners; they never move past the NUL that ends the text. */
const char *procps_skip_fields(const char *ptr, int cnt);
void procps_strtodst(const char **ptr, char *dst);
uint64_t procps_strtoul(const char **ptr);
uint64_t procps_strtouint64(const char **ptr);
int32_t procps_strtol(const char **ptr);
/* A whole stat text; 0, or -1 when it ends before the fields a sample needs. */
int procps_parse_stat(const char *text, stat_fields_t *out);

/* A thread record (16-bit ring), and the top record (32-bit ring). */
ps_t *init_ps(ps_t *ps, uint32_t ps_id);
ps_t *init_top_ps(uint32_t ps_id);
void free_ps(ps_t *ps);
ps_t *procps_alloc_ps(uint32_t ps_id, int flag);
/* Apply one stat text: find or make the record (flag 0 the top record),
 * refresh it and, when @store, write its sample at global.sec. */
int procps_apply_stat(const char *text, int flag, int store);
/* The same for a text parsed already. */
int procps_apply_fields(const stat_fields_t *f, int flag, int store);
int proc_sweep(void);

/* The latest ring advance in @ps's window sums (ring_step_t). */
static inline void ring_step_apply(const ring_step_t *st, ps_t *ps)
{
	const uint16_t *r = ps_ring16(ps);
	if (!r)
		return;
	uint32_t v = r[st->cur];
	for (int w = 1; w < st->top; w++) {
		ps->sums[w - 1] += v;
		if (st->full[w])
			ps->sums[w - 1] -= r[st->gone[w]];
	}
	if (st->add_top)
		ps->sums[st->top - 1] += v;
}

/* A thread's run time in clock ticks from its fast source; 0, or -1 when
 * it has none or it cannot be read (the thread ended). */
int task_fast_ticks(const ps_t *ps, uint64_t *ticks);

int get_cpu_rate(int flag);
/* The value of window @flag of record @ps by a walk of its ring. */
int procps_calculate_percent(const ps_t *ps, int flag);
/* The same from the thread record's window sums, bit for bit. */
int procps_window_percent(const ps_t *ps, int flag);

/* Moves the ring index shared by every record one slot on (the caller
 * holds the lock). The thread records' window sums follow at the next
 * publish (monitor_publish_locked()) or ring_flush_locked(), before any
 * sum is read or the index moves again. */
void ring_advance_locked(void);
/* For the tests: when set, ring_advance_locked() calls it between its
 * stores of the wrap mark and of the new index, where a query on another
 * thread may look at them. nullptr outside the tests. */
extern void (*ring_advance_seam)(void);
/* What the latest cycle left to the next walk of the records done now:
 * the window sums up to date with the latest advance, the read marks
 * cleared. */
void ring_flush_locked(void);
/* Every thread record's window sums again from its ring, for code that
 * wrote the rings or the index by hand. */
void procps_rebuild_sums(void);

/* Publishes the answers of the rings as they stand (the caller holds the
 * lock); scan_proc() calls it after every cycle. 0, or -1 when the snapshot
 * cannot be allocated: then the queries answer -1 until the next one. */
int monitor_publish_locked(void);

/* Registers the monitor's fork() handlers (which also look after the
 * export), once per process; 0, or -1 when the C runtime has no room. */
int monitor_register_fork_handlers(void);

/* ---- the latest cycle, for readers beside the queries ------------------- */

/* One thread record: per-mille per window, -1 for a window its ring does
 * not keep. */
typedef struct monitor_task_view_s {
	uint64_t ticks; /* run time so far, clock ticks */
	uint32_t tid;
	char comm[32];
	int v[PS_HISTORY_NUM];
} monitor_task_view_t;

/* The monitor as the latest completed cycle left it. Window values are what
 * the queries answer: -1 where they would answer -1 (no sample yet, a window
 * not kept; the system ring keeps 5 minutes, and in ZKSYSCPU_SYS mode there
 * is no process value). */
typedef struct monitor_view_s {
	int started;
	uint32_t pid; /* the process of the top record */
	char comm[32];
	int sys[PS_HISTORY_NUM];
	int proc[PS_HISTORY_NUM];
	uint32_t threads; /* thread records */
	uint64_t cycles;        /* full cycles run, by the thread or a host */
	uint64_t failed_cycles; /* of which failed */
	uint64_t last_cycle_ns; /* how long the latest full cycle took */
	/* The counters of the latest cycle, in clock ticks (clk_tck a
	 * second); the has_ words say whether there are any yet. */
	uint64_t clk_tck;
	int has_proc_ticks;
	uint64_t proc_user_ticks;
	uint64_t proc_system_ticks;
	int has_sys_ticks;
	uint64_t sys_busy_ticks;  /* summed over the system cores */
	uint64_t sys_total_ticks; /* the same, every mode */
	uint32_t sys_cores;	  /* system cores the latest reading listed */
	uint64_t start_ns;	  /* monitor start, ns since the epoch */
} monitor_view_t;

/* Called once per thread record; a non-zero result ends the walk. */
typedef int (*monitor_task_fn)(void *ctx, const monitor_task_view_t *task);

/*
 * monitor_read_view - fill @view and hand every thread of the published
 * cycle that has a value (those a query answers for) to @fn, all under
 * global.idlst_lock, so that everything read belongs to one cycle; the
 * values come from the snapshot the queries read. @fn runs with the lock
 * held: it copies and returns. 0, or the first
 * non-zero result of @fn. This is the only way the exporter reaches the
 * monitor's records.
 */
int monitor_read_view(monitor_view_t *view, monitor_task_fn fn, void *ctx);

#endif /* SYS_PROC_TASK_STATE_H */
