// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_record.cpp - the task records and their rings: making,
 * finding and freeing a record, applying one reading of a task's run time
 * to it (the delta and the sample it stores), the sweep of records whose
 * task is gone, and the means of a record's windows.
 */
#include "sys_proc_task_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sys_proc_task_internal.h"

using namespace task_cpu;

namespace {

ps_t *make_ps(uint32_t ps_id, bool wide)
{
	/* The record and its ring are one block: one allocation, one header. */
	bool ring = global.istsk.load(std::memory_order_relaxed) != ZKSYSCPU_SYS;
	size_t len = ring ? step_val[global.flag_windowtime.load(std::memory_order_relaxed)] : 0;
	size_t width = wide ? sizeof(uint32_t) : sizeof(uint16_t);
	auto *ps = static_cast<ps_t *>(std::calloc(1, sizeof(ps_t) + len * width));
	if (!ps) {
		TRACE2(" Error: (pid=%d):%s.\n", static_cast<int>(ps_id), std::strerror(errno));
		return nullptr;
	}
	if (!ring) {
		ps->ps_id = static_cast<uint32_t>(getpid());
		return ps;
	}
	ps->ring_width = static_cast<uint8_t>(width);
	ps->ps_id = ps_id;
	return ps;
}

} // namespace

namespace task_cpu {

/* A new run time @ticks of record @ps, whose task started at @start_time:
 * the delta of the interval and, when @store, its sample. */
void apply_ticks(ps_t *ps, uint64_t ticks, uint64_t start_time, int store)
{
	/* 1. The stat file and the faster sources count the same run time,
	 * each rounded down to its own tick, and the stat file only up to the
	 * running thread's latest scheduler tick: when a record changes
	 * source, its count can fall back by a few ticks. The start time
	 * says it is the same task; the count holds until it has caught up. */
	if (ps->has_base && ps->start_time == start_time && ticks < ps->ticks)
		ticks = ps->ticks;

	/* 2. A task id that now names another task (its start time changed):
	 * the record starts over as a new one, with an empty history, so no
	 * sample of the task before is averaged into the new one's windows. */
	bool restarted = ps->has_base && ps->start_time != start_time;
	if (restarted) {
		ps->has_base = 0;
		ps->has_sample = 0;
		ps_clear_ring(ps, step_val[global.flag_windowtime.load(std::memory_order_relaxed)]);
	}

	/* A cycle that measures nothing sets no baseline either: the next
	 * measuring cycle takes its delta from where it would have without
	 * it, and a task that has none yet (new, or started over above) is
	 * counted there as first seen, with all its time when it started
	 * after the latest reading. A baseline taken now would drop the time
	 * it ran between the reading and this moment. A task that started
	 * over and began after the latest reading already has its values:
	 * every interval its windows hold ended before it began, so their 0
	 * is true, and it does not answer -1 while it runs. */
	if (global.mark_only) {
		ps->start_time = start_time;
		if (restarted && global.read_ticks != kNoReading && start_time >= global.read_ticks)
			ps->has_sample = 1;
		return;
	}

	/* 3. The delta of this interval. Without a baseline the task's whole
	 * CPU time counts only when it started after the previous reading,
	 * so that all of it falls into this interval; otherwise this read
	 * only sets the baseline, and stores no sample: a 0 would claim an
	 * idle interval that nobody measured. */
	uint64_t delta = 0;
	bool sample = true;
	if (ps->has_base)
		delta = ticks - ps->ticks;
	else if (global.prev_read_ticks != kNoReading && start_time >= global.prev_read_ticks)
		delta = ticks;
	else
		sample = false;
	ps->prev_ticks = ticks - delta;
	ps->ticks = ticks;
	ps->has_base = 1;
	ps->start_time = start_time;

	/* 4. The sample: share of one processor. The jiffies of the interval
	 * were counted over the processors that the reading listed. */
	if (store && sample && ps_has_ring(ps)) {
		uint64_t scale = global.cpu_listed ? global.cpu_listed : global.cpu_core_num;
		uint64_t total = g_total_jif ? g_total_jif : 1;
		uint64_t v = scale * delta * 1000 / total;
		/* A thread runs on one processor at a time: more is the error of
		 * counters read a tick apart, not time it ran. */
		if (ps_ring16(ps) && v > kOneProcessor)
			v = kOneProcessor;
		ps_store(ps, static_cast<uint32_t>(global.sec.load(std::memory_order_relaxed)), v);
		ps->has_sample = 1;
	}
}

/* The stat file of the task directory @path (relative to @dirfd). */
int procps_read_stat_at(int dirfd, const char *path, int flag, int store)
{
	char name[128];
	char buf[512];

	int len = std::snprintf(name, sizeof name, "%s/stat", path);
	if (len < 0 || static_cast<size_t>(len) >= sizeof name)
		return -1;
	if (read_file_to_buf_at(dirfd, name, buf) < 1)
		return -1;
	return procps_apply_stat(buf, flag, store);
}

/* How many samples make window @w, given the latest at @cur. */
uint32_t window_count(int w, int cur, int wrapped)
{
	if (!wrapped && static_cast<uint32_t>(cur) < step_val[w])
		return static_cast<uint32_t>(cur) + 1;
	return step_val[w];
}

} // namespace task_cpu

ps_t *init_ps(ps_t *, uint32_t ps_id)
{
	return make_ps(ps_id, false);
}

ps_t *init_top_ps(uint32_t ps_id)
{
	return make_ps(ps_id, true);
}

void free_ps(ps_t *ps)
{
	if (!ps)
		return;
	kept_release(ps);
	std::free(ps); /* the ring with it */
}

ps_t *procps_alloc_ps(uint32_t ps_id, int flag)
{
	if (flag == 0)
		return global.topps;
	ps_t *ps = procps_find_ps_indexed(static_cast<int>(ps_id));
	if (ps) {
		ps->set = 1;
		return ps;
	}
	uint32_t limit = global.pid_max.load(std::memory_order_relaxed) + 1;
	if (global.ps_num > limit) {
		ZK_TRACE2S(zk::paths::marker_cpu_psnum, SRC, " global.ps_num > %ld.\n",
			   static_cast<long>(limit));
		return nullptr;
	}
	/* Room in the index first: a thread it cannot take is refused like
	 * one whose record cannot be allocated, and tried again next cycle. */
	bool indexed = tid_index_key(ps_id);
	if (indexed && tid_index_reserve_one(&global.tid_index) != 0) {
		TRACE2(" Error: (pid=%d):%s.\n", static_cast<int>(ps_id), std::strerror(ENOMEM));
		return nullptr;
	}
	ps = init_ps(nullptr, ps_id);
	if (!ps)
		return nullptr;
	if (indexed)
		tid_index_insert(&global.tid_index, ps_id, ps);
	list_add_tail(&ps->tid_lst, &global.tid_head);
	global.ps_num++;
	ps->set = 1;
	return ps;
}

int procps_apply_stat(const char *text, int flag, int store)
{
	stat_fields_t f;

	if (procps_parse_stat(text, &f) != 0)
		return -1;
	return procps_apply_fields(&f, flag, store);
}

int procps_apply_fields(const stat_fields_t *fields, int flag, int store)
{
	const stat_fields_t &f = *fields;
	ps_t *ps = procps_alloc_ps(f.id, flag);
	if (!ps)
		return -1;

	apply_ticks(ps, f.utime + f.stime, f.start_time, store);
	if (ps == global.topps) {
		global.top_utime = f.utime;
		global.top_stime = f.stime;
	}

	/* The rest of the record. */
	std::memcpy(ps->comm, f.comm, sizeof ps->comm);
	ps->status = f.status;
	ps->ppid = f.ppid;
	ps->pgrp = f.pgrp;
	ps->tty = f.tty;
	ps->priority = f.priority;
	ps->vsz = f.vsz;
	ps->code_start = f.code_start;
	ps->code_end = f.code_end;
	ps->startstack = f.startstack;
	ps->last_seen_cpu = f.last_seen_cpu;

	return 0;
}

int proc_sweep(void)
{
	list_head *pos, *n;

	list_for_each_safe(pos, n, &global.tid_head) {
		ps_t *ps = list_entry(pos, ps_t, tid_lst);
		if (ps->set != 1) {
			if (tid_index_key(ps->ps_id))
				tid_index_erase(&global.tid_index, ps->ps_id);
			list_del(pos);
			free_ps(ps);
			global.ps_num--;
		} else {
			ps->set = 0;
		}
	}
	tid_index_shrink(&global.tid_index);
	return global.ps_num != 0 ? 0 : -2;
}

int procps_calculate_percent(const ps_t *ps, int flag)
{
	int cur = global.prev_sec;
	if (flag == SEC5)
		return static_cast<int>(ps_sample(ps, static_cast<uint32_t>(cur)));
	int len = static_cast<int>(step_val[global.flag_windowtime.load(std::memory_order_relaxed)]);
	int n = static_cast<int>(window_count(flag, cur, global.over_sec_max.load()));
	if (const uint32_t *r32 = ps_ring32(ps))
		return calculate_average(r32, cur, n, len);
	return calculate_average(ps_ring16(ps), cur, n, len);
}

int procps_window_percent(const ps_t *ps, int flag)
{
	if (!ps_ring16(ps))
		return procps_calculate_percent(ps, flag);
	int cur = global.prev_sec;
	if (flag == SEC5)
		return static_cast<int>(ps_sample(ps, static_cast<uint32_t>(cur)));
	uint32_t n = window_count(flag, cur, global.over_sec_max.load(std::memory_order_relaxed));
	return static_cast<int>(ps->sums[flag - 1] / n);
}

void procps_rebuild_sums(void)
{
	int top = global.flag_windowtime.load(std::memory_order_relaxed);
	uint32_t len = step_val[top];
	int cur = global.prev_sec;
	int wrapped = global.over_sec_max.load(std::memory_order_relaxed);
	/* Before the first advance every window is empty. */
	bool none = global.sec.load(std::memory_order_relaxed) == 0 && !wrapped;
	global.ring_step.pending = 0;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		const uint16_t *r = ps_ring16(ps);
		if (!r)
			continue;
		for (int w = MIN1; w <= top; w++) {
			uint32_t n = none ? 0 : window_count(w, cur, wrapped), sum = 0;
			for (uint32_t k = 0, i = static_cast<uint32_t>(cur); k < n; k++) {
				sum += r[i];
				i = i == 0 ? len - 1 : i - 1;
			}
			ps->sums[w - 1] = sum;
		}
	}
}

void ring_flush_locked(void)
{
	ring_step_t *st = &global.ring_step;
	if (!st->pending && !global.unmark)
		return;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		__builtin_prefetch(p->next);
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (st->pending)
			ring_step_apply(st, ps);
		if (global.unmark)
			ps->set = 0;
	}
	st->pending = 0;
	global.unmark = 0;
}

void (*ring_advance_seam)(void) = nullptr;

void ring_advance_locked(void)
{
	/* The sums must have taken the advance before this one. */
	if (global.ring_step.pending)
		ring_flush_locked();

	int top = global.flag_windowtime.load(std::memory_order_relaxed);
	uint32_t len = step_val[top];
	int32_t sec = global.sec.load(std::memory_order_relaxed);
	int wrapped = global.over_sec_max.load(std::memory_order_relaxed);
	/* How many samples each window held before this advance: none before
	 * the first (prev_sec is not yet meaningful then). */
	bool first = sec == 0 && !wrapped;
	int old_cur = global.prev_sec;

	/* 1. The index. Queries read the two words without the lock
	 * (check_waiting()): the wrap mark goes first, and the index at 0
	 * is released after it, so that no query takes the index at 0 of a
	 * wrap for the index at 0 before any sample. */
	global.prev_sec = sec;
	int32_t next = static_cast<int32_t>((static_cast<uint32_t>(sec) + 1) % len);
	if (next == 0 && !wrapped)
		global.over_sec_max.store(1, std::memory_order_relaxed);
	if (ring_advance_seam)
		ring_advance_seam();
	global.sec.store(next, std::memory_order_release);

	/* 2. Each window takes the new slot in and, once full, lets go of the
	 * slot that fell out of it. The window the ring spans, once the index
	 * has wrapped, is every slot: its sum follows the stores instead
	 * (ps_store()). */
	if (top == SEC5)
		return;
	ring_step_t *st = &global.ring_step;
	*st = ring_step_t{};
	st->top = top;
	st->add_top = !wrapped;
	st->cur = static_cast<uint32_t>(sec);
	for (int w = MIN1; w < top; w++) {
		st->full[w] = !first && window_count(w, old_cur, wrapped) == step_val[w];
		st->gone[w] = (st->cur + len - step_val[w]) % len;
	}
	st->pending = 1;
}
