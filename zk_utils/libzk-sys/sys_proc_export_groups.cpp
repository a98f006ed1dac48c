// SPDX-License-Identifier: MIT
/*
 * sys_proc_export_groups.cpp - thread names to a bounded set of groups whose
 * CPU counters keep the time of members that ended, kept from one cycle to
 * the next.
 */
#include "sys_proc_export.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

/* The name whose threads always go to the last slot. */
constexpr char kOther[] = "other";
constexpr uint32_t kNone = UINT32_MAX;
/* A thread's time may read a tick or two lower than at the cycle before
 * (another source rounds it otherwise); a larger fall is a new thread
 * that took the id of one that ended. */
constexpr uint64_t kTickJitter = 2;

bool same_label(const export_task_t &a, const export_task_t &b)
{
	return a.label_len == b.label_len && std::memcmp(a.label, b.label, a.label_len) == 0;
}

/* Slots of a hash table for @n keys: a power of two, at most half full. */
uint32_t table_len(uint32_t n)
{
	uint32_t len = 16;
	while (len < 2 * n)
		len *= 2;
	return len;
}

uint32_t label_hash(const char *label, uint32_t len)
{
	uint32_t h = 2166136261u; /* FNV-1a */
	for (uint32_t i = 0; i < len; i++)
		h = (h ^ static_cast<unsigned char>(label[i])) * 16777619u;
	return h;
}

/* Gives every task its leader (the first task with its label) through a
 * hash table in @table: one pass, where sorting by name cost a tenth of the
 * write at 10 000 names. */
void find_leaders(export_task_t *tasks, uint32_t n, uint32_t *table)
{
	const uint32_t mask = table_len(n) - 1;
	std::fill(table, table + mask + 1, kNone);
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		uint32_t slot = label_hash(t.label, t.label_len) & mask;
		while (table[slot] != kNone && !same_label(tasks[table[slot]], t))
			slot = (slot + 1) & mask;
		if (table[slot] == kNone)
			table[slot] = i;
		t.leader = table[slot];
	}
}

/* The named slot that holds @t's label, or kNone. */
uint32_t find_slot(const export_groups_t *g, const export_task_t &t)
{
	const uint32_t mask = g->table_len - 1;
	for (uint32_t i = label_hash(t.label, t.label_len) & mask;; i = (i + 1) & mask) {
		uint32_t k = g->table[i];
		if (k == 0)
			return kNone;
		const export_group_t &s = g->slot[k - 1];
		if (s.label_len == t.label_len && std::memcmp(s.label, t.label, t.label_len) == 0)
			return k - 1;
	}
}

void index_slots(export_groups_t *g)
{
	const uint32_t mask = g->table_len - 1;
	std::fill(g->table, g->table + g->table_len, 0u);
	for (uint32_t k = 0; k < g->limit; k++) {
		const export_group_t &s = g->slot[k];
		if (!s.used)
			continue;
		uint32_t i = label_hash(s.label, s.label_len) & mask;
		while (g->table[i] != 0)
			i = (i + 1) & mask;
		g->table[i] = k + 1;
	}
}

/*
 * Every task to a slot. A name that has a slot keeps it; a new name takes
 * a slot never used, or one whose threads have all ended; when there is
 * none, or the name is "other", the task goes to the last slot.
 *
 *   before: [w: 2 threads] [gone: 0 threads] [ ]     other
 *   new names x, y, z
 *   after:  [w: 2 threads] [y]               [x]     other += z
 */
void assign_slots(export_groups_t *g, export_task_t *tasks, uint32_t n)
{
	const uint32_t other = g->limit;
	index_slots(g);
	for (uint32_t k = 0; k <= other; k++)
		g->slot[k].members = 0;
	/* 1. Names that have a slot, and the members they have now. */
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		if (t.leader == i) {
			bool is_other = t.label_len == sizeof kOther - 1 &&
					std::memcmp(t.label, kOther, t.label_len) == 0;
			t.group = is_other ? other : find_slot(g, t);
		}
		uint32_t k = tasks[t.leader].group;
		if (k != kNone)
			g->slot[k].members++;
	}
	/* 2. New names, in the order of their first thread: slots never used
	 * first, so that a name whose threads are away for a while keeps its
	 * counter as long as there is room. */
	uint32_t unused = 0, empty = 0;
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		if (t.leader != i || t.group != kNone)
			continue;
		while (unused < other && g->slot[unused].used)
			unused++;
		while (unused == other && empty < other && g->slot[empty].members != 0)
			empty++;
		uint32_t at = unused < other ? unused : empty;
		if (at == other) {
			t.group = other;
			continue;
		}
		export_group_t &s = g->slot[at];
		s.used = 1;
		s.ticks = 0;
		s.members = 1; /* taken: no later name may have it this cycle */
		s.label_len = t.label_len;
		std::memcpy(s.label, t.label, t.label_len);
		t.group = at;
	}
	for (uint32_t i = 0; i < n; i++)
		tasks[i].group = tasks[tasks[i].leader].group;
}

/*
 * Each thread's time since the previous cycle goes to its group, so that a
 * group's counter only grows and keeps the time of members that ended; a
 * thread not seen before brings all of its time. The threads are walked in
 * the order of their ids beside the previous cycle's, which are kept so.
 * Afterwards every task's ticks never fall below what it had.
 */
void account_ticks(export_groups_t *g, export_task_t *tasks, uint32_t n, uint32_t *order)
{
	for (uint32_t i = 0; i < n; i++)
		order[i] = i;
	std::sort(order, order + n, [tasks](uint32_t a, uint32_t b) { return tasks[a].tid < tasks[b].tid; });
	uint32_t j = 0, k = 0;
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[order[i]];
		while (j < g->nseen && g->seen[j].tid < t.tid)
			j++;
		uint64_t delta = t.ticks;
		if (j < g->nseen && g->seen[j].tid == t.tid) {
			uint64_t before = g->seen[j].ticks;
			if (t.ticks >= before)
				delta = t.ticks - before;
			else if (t.ticks + kTickJitter >= before) {
				delta = 0;
				t.ticks = before;
			}
		}
		g->slot[t.group].ticks += delta;
		g->attributed += delta;
		g->next[k++] = {t.tid, t.group, t.ticks};
	}
	std::swap(g->seen, g->next);
	g->nseen = k;
}

/* This cycle's members, their windows summed and their busiest. */
void sum_groups(export_groups_t *g, const export_task_t *tasks, uint32_t n)
{
	for (uint32_t k = 0; k <= g->limit; k++) {
		export_group_t &s = g->slot[k];
		s.members = 0;
		std::fill(s.sum, s.sum + PS_HISTORY_NUM, 0);
		std::fill(s.max, s.max + PS_HISTORY_NUM, 0u);
	}
	for (uint32_t i = 0; i < n; i++) {
		const export_task_t &t = tasks[i];
		export_group_t &s = g->slot[t.group];
		s.members++;
		s.used = 1;
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			if (t.v[w] < 0)
				continue;
			auto v = static_cast<uint32_t>(t.v[w]);
			s.sum[w] += v;
			s.max[w] = std::max(s.max[w], v);
		}
	}
}

} // namespace

int export_groups_reserve(export_groups_t *g, uint32_t limit, uint32_t n)
{
	if (!g->slot || g->limit != limit) {
		/* A new limit starts the groups again. */
		uint32_t tl = table_len(limit);
		auto *slot = static_cast<export_group_t *>(std::calloc(size_t{limit} + 1, sizeof(export_group_t)));
		auto *table = static_cast<uint32_t *>(std::calloc(tl, sizeof(uint32_t)));
		if (!slot || !table) {
			std::free(slot);
			std::free(table);
			return -1;
		}
		std::free(g->slot);
		std::free(g->table);
		g->slot = slot;
		g->table = table;
		g->table_len = tl;
		g->limit = limit;
		g->nseen = 0; /* every thread brings all its time again */
		g->attributed = 0;
	}
	if (n > g->cap_seen) {
		uint32_t cap = std::max(n, g->cap_seen * 2);
		auto *seen = static_cast<export_seen_t *>(std::malloc(size_t{cap} * sizeof(export_seen_t)));
		auto *next = static_cast<export_seen_t *>(std::malloc(size_t{cap} * sizeof(export_seen_t)));
		if (!seen || !next) {
			std::free(seen);
			std::free(next);
			return -1;
		}
		if (g->nseen)
			std::memcpy(seen, g->seen, size_t{g->nseen} * sizeof(export_seen_t));
		std::free(g->seen);
		std::free(g->next);
		g->seen = seen;
		g->next = next;
		g->cap_seen = cap;
	}
	return 0;
}

void export_groups_release(export_groups_t *g)
{
	std::free(g->slot);
	std::free(g->table);
	std::free(g->seen);
	std::free(g->next);
	*g = export_groups_t{};
}

size_t export_scratch_len(uint32_t n)
{
	return size_t{n} + table_len(n);
}

void export_groups_update(export_groups_t *g, export_task_t *tasks, uint32_t n, uint32_t *scratch)
{
	if (n == 0) /* without thread records there may be no scratch at all */
		return;
	find_leaders(tasks, n, scratch + n);
	assign_slots(g, tasks, n);
	account_ticks(g, tasks, n, scratch);
	sum_groups(g, tasks, n);
}
