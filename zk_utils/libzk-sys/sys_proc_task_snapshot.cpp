// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_snapshot.cpp - the answers each cycle publishes: the two
 * snapshot buffers the queries read without the lock (cpu_snapshot.h),
 * filling and swapping them, the system ring's means that go into them,
 * the cycle's health counters, and the exporter's view of the latest cycle.
 */
#include "sys_proc_task_state.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sys_proc_task_internal.h"

using namespace task_cpu;

namespace task_cpu {

constinit cycle_health health;

uint64_t mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* The system value for window @flag; -1 while no system sample exists. */
int sys_rate_locked(int flag)
{
	if (flag < 0 || flag > MIN5)
		return -1;
	if ((global.cpu_flag == 0 && global.cpu_pcur == 0) || !global.cpu_percent)
		return -1;
	int cur = global.cpu_pcur - 1;
	if (cur < 0)
		cur = global.cpu_pmax - 1;
	if (flag == SEC5)
		return static_cast<int>(static_cast<uint32_t>(global.cpu_percent[cur]));
	int n = static_cast<int>(window_count(flag, cur, global.cpu_flag));
	return calculate_average(global.cpu_percent, cur, n, global.cpu_pmax);
}
} // namespace task_cpu

namespace {

/* Until every reader that entered buffer @which has left it. Readers hold
 * a buffer for one lookup, so this ends at once unless one was preempted
 * in the middle of it. */
void snap_drain(snap_pub_t *pub, int which)
{
	for (int i = 0; i < SNAP_READER_COUNTS; i++) {
		while (pub->count[i].in[which].load(std::memory_order_seq_cst) != 0) {
			struct timespec ts = {0, 100000L};
			nanosleep(&ts, nullptr);
		}
	}
}

/* Makes the idle buffer (already filled, or nullptr) the current one. */
void snap_swap(snap_pub_t *pub, int idle)
{
	pub->cur.store(static_cast<uint32_t>(idle), std::memory_order_seq_cst);
}

int snap_idle(const snap_pub_t *pub)
{
	return pub->cur.load(std::memory_order_relaxed) ? 0 : 1;
}

uint32_t snap_slots_for(size_t count)
{
	uint32_t cap = 16;
	while (cap < count * 2)
		cap *= 2;
	return cap;
}

/* A buffer with room for @count threads: @old when it fits and is not far
 * too large, else a new block (@old released). nullptr when out of memory. */
cpu_snapshot_t *snap_room(cpu_snapshot_t *old, size_t count)
{
	uint32_t slots = snap_slots_for(count);
	if (old && old->cap_entries >= count && old->cap_slots >= slots &&
	    old->cap_slots <= slots * 4)
		return old;
	std::free(old);
	/* Some room to grow, so a few new threads do not cost a new block. */
	size_t cap = count + count / 8 + 16;
	slots = snap_slots_for(cap);
	size_t bytes = sizeof(cpu_snapshot_t) + cap * sizeof(snap_entry_t) +
		       size_t{slots} * sizeof(uint32_t);
	auto *s = static_cast<cpu_snapshot_t *>(std::malloc(bytes));
	if (!s)
		return nullptr;
	s->cap_entries = cap;
	s->cap_slots = slots;
	s->entries = reinterpret_cast<snap_entry_t *>(s + 1);
	s->slots = reinterpret_cast<uint32_t *>(s->entries + cap);
	return s;
}

void snap_fill_values(const ps_t *ps, uint32_t *val)
{
	int top = global.flag_windowtime.load(std::memory_order_relaxed);
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		val[w] = w <= top ? static_cast<uint32_t>(procps_window_percent(ps, w)) : 0;
}

void snap_fill(cpu_snapshot_t *s)
{
	s->has_sys = sys_rate_locked(SEC5) >= 0 ? 1 : 0;
	for (int w = SEC5; w <= MIN5; w++)
		s->sys[w] = s->has_sys ? static_cast<uint32_t>(sys_rate_locked(w)) : 0;

	/* A per-record sample exists once the ring index moved. */
	const ps_t *top = global.topps;
	s->has_proc = global.started && top && ps_has_ring(top) &&
			      (global.over_sec_max.load(std::memory_order_relaxed) != 0 ||
			       global.sec.load(std::memory_order_relaxed) > 0)
		      ? 1
		      : 0;
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		s->proc[w] = 0;
	s->count = 0;
	std::memset(s->slots, 0, size_t{s->cap_slots} * sizeof(uint32_t));
	s->has_top = 0;
	if (!s->has_proc) {
		ring_flush_locked();
		return;
	}
	if (top->has_sample) {
		s->has_top = 1;
		snap_fill_values(top, s->proc);
	}

	/* The windows' sample counts are the same for every thread record. */
	int last = global.flag_windowtime.load(std::memory_order_relaxed);
	int cur = global.prev_sec;
	int wrapped = global.over_sec_max.load(std::memory_order_relaxed);
	uint32_t n[PS_HISTORY_NUM] = {};
	for (int w = MIN1; w <= last; w++)
		n[w] = window_count(w, cur, wrapped);

	/* This walk also does what the cycle left to it (ring_flush_locked()):
	 * each record's window sums up to date with the latest ring advance,
	 * before they are read, and the read marks cleared. The cycle walks
	 * its records twice fewer. */
	ring_step_t *st = &global.ring_step;
	bool step = st->pending != 0, unmark = global.unmark != 0;
	uint32_t mask = s->cap_slots - 1;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		__builtin_prefetch(p->next);
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (step)
			ring_step_apply(st, ps);
		if (unmark)
			ps->set = 0;
		if (s->count == s->cap_entries)
			continue;
		/* Only ids a query can ask for; the first record of an id
		 * answers, as in the list. */
		if (!ps->has_sample || !tid_index_key(ps->ps_id) || snap_find(s, ps->ps_id))
			continue;
		snap_entry_t *e = &s->entries[s->count];
		e->tid = ps->ps_id;
		e->ticks = ps->ticks;
		std::memcpy(e->comm, ps->comm, sizeof e->comm - 1);
		e->comm[sizeof e->comm - 1] = '\0';
		if (const uint16_t *r = ps_ring16(ps)) {
			/* procps_window_percent(), with the counts worked out once. */
			e->val[SEC5] = r[cur];
			for (int w = MIN1; w < PS_HISTORY_NUM; w++)
				e->val[w] = w <= last ? ps->sums[w - 1] / n[w] : 0;
		} else {
			snap_fill_values(ps, e->val);
		}
		uint32_t i = tid_index_home(e->tid, s->cap_slots);
		while (s->slots[i] != 0)
			i = (i + 1) & mask;
		s->slots[i] = ++s->count;
	}
	st->pending = 0;
	global.unmark = 0;
}

} // namespace

namespace task_cpu {

/* Both buffers released; the queries answer that nothing exists. */
void snap_clear(snap_pub_t *pub)
{
	for (int k = 0; k < 2; k++) {
		std::free(pub->orphan[k]);
		pub->orphan[k] = nullptr;
	}
	for (int k = 0; k < 2; k++) {
		int idle = snap_idle(pub);
		snap_drain(pub, idle);
		std::free(pub->buf[idle]);
		pub->buf[idle] = nullptr;
		snap_swap(pub, idle);
	}
}

} // namespace task_cpu

int get_cpu_rate(int flag)
{
	lock_guard lock;
	return sys_rate_locked(flag);
}

int monitor_publish_locked(void)
{
	snap_pub_t *pub = &global.snap;
	int idle = snap_idle(pub);
	snap_drain(pub, idle);
	size_t count = global.ps_num;
	cpu_snapshot_t *s = snap_room(pub->buf[idle], count);
	pub->buf[idle] = s;
	if (s)
		snap_fill(s);
	else
		ring_flush_locked();
	snap_swap(pub, idle);
	return s ? 0 : -1;
}

void monitor_snapshot_visit(void (*fn)(const cpu_snapshot_t *snap, void *ctx), void *ctx)
{
	snap_ticket_t t;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &t);
	fn(s, ctx);
	snap_leave(&t);
}

namespace {

struct view_visit {
	monitor_view_t *view;
	monitor_task_fn fn;
	void *ctx;
	int rc;
};

/* The published cycle as the exporter's view: the values the queries
 * answer, -1 where they answer -1. */
void view_from_snapshot(const cpu_snapshot_t *s, void *arg)
{
	auto *v = static_cast<view_visit *>(arg);
	if (!s)
		return;
	int last = global.flag_windowtime.load(std::memory_order_relaxed);
	if (s->has_sys)
		for (int w = SEC5; w <= MIN5; w++)
			v->view->sys[w] = static_cast<int>(s->sys[w]);
	if (s->has_top)
		for (int w = SEC5; w <= last; w++)
			v->view->proc[w] = static_cast<int>(s->proc[w]);
	monitor_task_view_t t{};
	for (uint32_t i = 0; i < s->count; i++) {
		const snap_entry_t *e = &s->entries[i];
		t.tid = e->tid;
		t.ticks = e->ticks;
		static_assert(sizeof t.comm >= sizeof e->comm);
		std::memcpy(t.comm, e->comm, sizeof e->comm);
		for (int w = 0; w < PS_HISTORY_NUM; w++)
			t.v[w] = w <= last ? static_cast<int>(e->val[w]) : -1;
		if ((v->rc = v->fn(v->ctx, &t)) != 0)
			return;
	}
}

} // namespace

int monitor_read_view(monitor_view_t *view, monitor_task_fn fn, void *ctx)
{
	/* Under the lock, so that the process's name and the record count
	 * belong to the published cycle; the snapshot is read as queries read
	 * it, and only copied. */
	lock_guard lock;

	*view = monitor_view_t{};
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		view->sys[w] = view->proc[w] = -1;
	view->cycles = health.cycles.load(std::memory_order_relaxed);
	view->failed_cycles = health.failed.load(std::memory_order_relaxed);
	view->last_cycle_ns = health.last_ns.load(std::memory_order_relaxed);
	if (!global.started || !global.topps)
		return 0;
	view->started = 1;
	view->pid = global.topps->ps_id;
	std::memcpy(view->comm, global.topps->comm, sizeof view->comm);
	view->threads = global.ps_num;
	view->clk_tck = global.clk_tck;
	view->start_ns = global.start_real_ns;
	/* The counters as the latest reading left them. */
	const ps_t *top = global.topps;
	if (global.istsk.load(std::memory_order_relaxed) != ZKSYSCPU_SYS && top->has_base) {
		view->has_proc_ticks = 1;
		view->proc_user_ticks = global.top_utime;
		view->proc_system_ticks = global.top_stime;
	}
	if (global.read_ticks != kNoReading) {
		/* Every system core, listed or not: a core without a line keeps
		 * its counters, so the sums never fall when one goes offline. */
		view->has_sys_ticks = 1;
		for (uint32_t cpu = 0; cpu < global.cpu_core_num && cpu < CPU_SETSIZE; cpu++) {
			if (!CPU_ISSET(cpu, &global.syscore))
				continue;
			view->sys_busy_ticks += global.cpu_jif[cpu + 1].busy;
			view->sys_total_ticks += global.cpu_jif[cpu + 1].total;
		}
		view->sys_cores = syscores_listed();
	}

	view_visit v{view, fn, ctx, 0};
	monitor_snapshot_visit(view_from_snapshot, &v);
	return v.rc;
}
