/* SPDX-License-Identifier: MIT */
/*
 * cpu_snapshot.h - the answers of the latest completed cycle, published so
 * that a query never waits for the cycle that is running.
 *
 *   1. The snapshot: every answer a query can give, computed once per cycle
 *      (the system values, the process's and each thread's value for every
 *      window the rings hold), with an id table for the thread lookup.
 *   2. Publication: two buffers and the number of the current one. A
 *      reader counts itself into the current buffer in a count of the
 *      processor it runs on, each count a cache line of its own, reads,
 *      and counts itself out again: readers on different processors write
 *      no line in common, and none ever waits. The cycle fills the other
 *      buffer, but only once every count of it is back to 0, then swaps.
 *   3. Lookup and the iteration for other readers of a cycle's results.
 *
 * Why it is safe: a reader loads the current number, adds itself to that
 * buffer's count, and loads the number again; the publisher stores the new
 * number, then reads every count of the old buffer. All four are
 * sequentially consistent, so either the publisher sees the reader's count
 * (and waits until it has left) or the reader sees the new number, and
 * then takes itself out and enters the new buffer instead, without reading
 * the old one. A reader leaves through the count it entered by, on
 * whichever processor it runs by then. The publisher is the sampling
 * thread with global.idlst_lock held, so there is only ever one; it waits
 * only for readers preempted in the middle of one lookup, and only before
 * its next publication.
 */
#ifndef CPU_SNAPSHOT_H
#define CPU_SNAPSHOT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sched.h>

#include "tid_index.h"

/* ==== 1. The snapshot ===================================================== */

/* One thread of the cycle that has a value: its run time, its id, its
 * command name (the kernel keeps 15 characters) and its value per window,
 * per-mille; windows beyond the rings' length are 0. */
typedef struct snap_entry_s {
	uint64_t ticks; /* its run time so far, clock ticks */
	uint32_t tid;
	uint32_t val[4];
	char comm[16];
} snap_entry_t;

typedef struct cpu_snapshot_s {
	size_t cap_entries; /* room in entries[] */
	uint32_t cap_slots; /* slots in the id table, a power of two */
	uint32_t count;	    /* threads in entries[], in the list's order */
	int32_t has_sys;    /* 1 once a system sample exists */
	uint32_t sys[3];    /* system value for windows 0 ... 2 */
	int32_t has_proc;   /* 1 once a per-record sample exists */
	int32_t has_top;    /* 1 when the process has a value */
	uint32_t proc[4];   /* the process's value per window */
	snap_entry_t *entries;
	uint32_t *slots; /* index into entries + 1; 0 is a free slot */
} cpu_snapshot_t;

/* ==== 2. Publication ====================================================== */

/* Counts of readers, one per processor (modulo this many). */
constexpr int SNAP_READER_COUNTS = 64;

/* Readers never take a lock, and a forked child resets these words from
 * its fork handler: both need them lock-free. */
static_assert(std::atomic<uint64_t>::is_always_lock_free);

/* The readers inside each buffer that entered by one processor's count. */
typedef struct alignas(64) snap_count_s {
	std::atomic<uint64_t> in[2];
} snap_count_t;

typedef struct snap_pub_s {
	std::atomic<uint32_t> cur;	/* the current buffer, 0 or 1 */
	cpu_snapshot_t *buf[2];		/* written only while not current */
	/* In a forked child: the parent's buffers, out of every query's
	 * reach until the child's first start releases them. */
	cpu_snapshot_t *orphan[2];
	snap_count_t count[SNAP_READER_COUNTS];
} snap_pub_t;

/* What a reader entered by, for snap_leave(). */
typedef struct snap_ticket_s {
	snap_count_t *count;
	uint32_t which;
} snap_ticket_t;

/* The current snapshot (may be nullptr: nothing published), and the
 * ticket to hand to snap_leave(). */
static inline const cpu_snapshot_t *snap_enter(snap_pub_t *pub, snap_ticket_t *t)
{
	int cpu = sched_getcpu();
	t->count = &pub->count[cpu > 0 ? cpu % SNAP_READER_COUNTS : 0];
	for (;;) {
		uint32_t w = pub->cur.load(std::memory_order_seq_cst);
		t->count->in[w].fetch_add(1, std::memory_order_seq_cst);
		if (pub->cur.load(std::memory_order_seq_cst) == w) {
			t->which = w;
			return pub->buf[w];
		}
		/* A publication came between: this buffer may be filled now. */
		t->count->in[w].fetch_sub(1, std::memory_order_release);
	}
}

static inline void snap_leave(const snap_ticket_t *t)
{
	t->count->in[t->which].fetch_sub(1, std::memory_order_release);
}

/* ==== 3. Lookup =========================================================== */

/* The entry of thread @tid, or nullptr. */
static inline const snap_entry_t *snap_find(const cpu_snapshot_t *s, uint32_t tid)
{
	if (s->count == 0)
		return nullptr;
	uint32_t mask = s->cap_slots - 1;
	for (uint32_t i = tid_index_home(tid, s->cap_slots);; i = (i + 1) & mask) {
		uint32_t k = s->slots[i];
		if (k == 0)
			return nullptr;
		if (s->entries[k - 1].tid == tid)
			return &s->entries[k - 1];
	}
}

/*
 * monitor_snapshot_visit - calls @fn once with the results of the latest
 * completed cycle (nullptr before the first), while they cannot change. The
 * results stay valid only during the call; @fn must not start or stop the
 * monitor. Cheap, and never holds up a query or a cycle: for readers of a
 * whole cycle, such as an exporter on the sampling thread.
 */
void monitor_snapshot_visit(void (*fn)(const cpu_snapshot_t *snap, void *ctx), void *ctx);

#endif /* CPU_SNAPSHOT_H */
