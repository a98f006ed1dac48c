/* SPDX-License-Identifier: MIT */
/*
 * tid_index.h - task id -> thread record, beside global.tid_head.
 *
 *   1. The table: open addressing, linear probing, power-of-two capacity,
 *      at most half full, so a lookup touches one or two slots.
 *   2. Lookup.
 *   3. Growth: the only step that allocates. It runs before a record is
 *      linked, so a failure refuses that thread for this cycle and changes
 *      nothing else.
 *   4. Insertion and removal (backward shift, so no tombstones pile up
 *      over months of threads coming and going).
 *   5. Shrinking after a burst of threads has ended, and release.
 *
 * A sampling cycle looks up every thread it reads, and a host may query
 * every thread each cycle; a walk of the list for each would cost the
 * square of the thread count. The list stays the owner and keeps its order;
 * the table only points into it. Only ids that the lookup can find (1 up to
 * INT32_MAX) are entered. Everything here runs with global.idlst_lock held.
 */
#ifndef TID_INDEX_H
#define TID_INDEX_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct ps_s;

/* A slot holds only the record: its id is the record's first field. With
 * the id beside it a slot took 16 bytes, and at most half of them are in
 * use, which came to 52 bytes of every thread at 10 000 threads. A lookup
 * then loads the record it compares, which the caller reads next anyway;
 * the cycle looks records up only in the cycles that list the threads. */
typedef struct tid_slot_s {
	struct ps_s *ps; /* nullptr: the slot is free */
} tid_slot_t;

/* The task id of @ps: ps_s begins with it (sys_proc_task_state.h asserts
 * so), and this header does not see the rest of the record. */
static inline uint32_t tid_slot_id(const tid_slot_t *s)
{
	uint32_t id;
	std::memcpy(&id, s->ps, sizeof id);
	return id;
}

typedef struct tid_index_s {
	tid_slot_t *slots;
	uint32_t cap; /* 0 or a power of two */
	uint32_t count;
} tid_index_t;

/* ==== 1. The table ======================================================== */

constexpr uint32_t TID_INDEX_MIN_CAP = 16;

static inline bool tid_index_key(int64_t id)
{
	return id >= 1 && id <= INT32_MAX;
}

/* Thread ids come in runs; the multiplicative hash spreads a run over the
 * table instead of packing it into one long probe sequence. */
static inline uint32_t tid_index_home(uint32_t id, uint32_t cap)
{
	return static_cast<uint32_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) &
	       (cap - 1);
}

/* ==== 2. Lookup =========================================================== */

static inline struct ps_s *tid_index_find(const tid_index_t *ix, uint32_t id)
{
	if (ix->count == 0)
		return nullptr;
	uint32_t mask = ix->cap - 1;
	for (uint32_t i = tid_index_home(id, ix->cap);; i = (i + 1) & mask) {
		const tid_slot_t *s = &ix->slots[i];
		if (!s->ps)
			return nullptr;
		if (tid_slot_id(s) == id)
			return s->ps;
	}
}

/* ==== 3. Growth =========================================================== */

static inline void tid_index_put(tid_slot_t *slots, uint32_t cap, uint32_t id, struct ps_s *ps)
{
	uint32_t i = tid_index_home(id, cap);
	while (slots[i].ps)
		i = (i + 1) & (cap - 1);
	slots[i].ps = ps;
}

/* Moves every entry into a table of @cap slots; -1 with the table unchanged
 * when it cannot be allocated. */
static inline int tid_index_rehash(tid_index_t *ix, uint32_t cap)
{
	tid_slot_t *slots = static_cast<tid_slot_t *>(std::calloc(cap, sizeof(tid_slot_t)));
	if (!slots)
		return -1;
	for (uint32_t i = 0; i < ix->cap; i++)
		if (ix->slots[i].ps)
			tid_index_put(slots, cap, tid_slot_id(&ix->slots[i]), ix->slots[i].ps);
	std::free(ix->slots);
	ix->slots = slots;
	ix->cap = cap;
	return 0;
}

/* Room for one more entry at no more than half load; 0 or -1. */
static inline int tid_index_reserve_one(tid_index_t *ix)
{
	if (ix->cap != 0 && ix->count + 1 <= ix->cap / 2)
		return 0;
	if (ix->cap > (UINT32_MAX >> 2))
		return -1;
	return tid_index_rehash(ix, ix->cap ? ix->cap * 2 : TID_INDEX_MIN_CAP);
}

/* ==== 4. Insertion and removal ============================================ */

/* @id must not be in the table and must be @ps's own, and
 * tid_index_reserve_one() must have succeeded since the last insertion. */
static inline void tid_index_insert(tid_index_t *ix, uint32_t id, struct ps_s *ps)
{
	tid_index_put(ix->slots, ix->cap, id, ps);
	ix->count++;
}

static inline void tid_index_erase(tid_index_t *ix, uint32_t id)
{
	if (ix->count == 0)
		return;
	uint32_t mask = ix->cap - 1;
	uint32_t i = tid_index_home(id, ix->cap);
	while (ix->slots[i].ps && tid_slot_id(&ix->slots[i]) != id)
		i = (i + 1) & mask;
	if (!ix->slots[i].ps)
		return;

	/* Pull back every later entry of the probe run whose home lies at or
	 * before the hole, so each stays reachable from its home. */
	for (uint32_t j = (i + 1) & mask; ix->slots[j].ps; j = (j + 1) & mask) {
		uint32_t home = tid_index_home(tid_slot_id(&ix->slots[j]), ix->cap);
		if (((j - i) & mask) <= ((j - home) & mask)) {
			ix->slots[i] = ix->slots[j];
			i = j;
		}
	}
	ix->slots[i].ps = nullptr;
	ix->count--;
}

/* ==== 5. Shrinking and release ============================================ */

/* After the count fell below an eighth of the table, halve it until it is
 * at most a quarter full again. A failed allocation keeps the larger table,
 * which is still correct. */
static inline void tid_index_shrink(tid_index_t *ix)
{
	if (ix->cap <= TID_INDEX_MIN_CAP || ix->count >= ix->cap / 8)
		return;
	uint32_t cap = ix->cap;
	while (cap > TID_INDEX_MIN_CAP && ix->count < cap / 8)
		cap /= 2;
	if (ix->count == 0) {
		std::free(ix->slots);
		ix->slots = nullptr;
		ix->cap = 0;
		return;
	}
	tid_index_rehash(ix, cap);
}

static inline void tid_index_release(tid_index_t *ix)
{
	std::free(ix->slots);
	ix->slots = nullptr;
	ix->cap = 0;
	ix->count = 0;
}

#endif /* TID_INDEX_H */
