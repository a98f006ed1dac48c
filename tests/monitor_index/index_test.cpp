// SPDX-License-Identifier: MIT
// The id -> record index beside the monitor's thread list: it must answer
// exactly what a walk of the list answers, through growth, removal with
// collisions, shrinking and a failed allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "sys_proc_task_cpu.h"

// The failing allocation is made by replacing calloc, which a sanitizer's
// own allocator does not allow; those builds skip that one test. g++ says
// so with __SANITIZE_*__, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define INDEX_FAULT_INJECTION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define INDEX_FAULT_INJECTION 0
#endif
#endif
#ifndef INDEX_FAULT_INJECTION
#define INDEX_FAULT_INJECTION 1
#endif

namespace {

// Armed: the next allocation of an index table fails (the only calloc whose
// element is a tid_slot_t).
bool fail_index_alloc = false;

} // namespace

#if INDEX_FAULT_INJECTION
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *calloc(size_t n, size_t size)
{
	if (fail_index_alloc && size == sizeof(tid_slot_t))
		return nullptr;
	return __libc_calloc(n, size);
}
#endif

namespace {

ps_t *walk(uint32_t id)
{
	list_head *p;
	for (p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->ps_id == id)
			return ps;
	}
	return nullptr;
}

std::vector<uint32_t> list_ids()
{
	std::vector<uint32_t> ids;
	list_head *p;
	for (p = global.tid_head.next; p != &global.tid_head; p = p->next)
		ids.push_back(list_entry(p, ps_t, tid_lst)->ps_id);
	return ids;
}

class Index : public testing::Test {
protected:
	void SetUp() override
	{
		global.istsk = ZKSYSCPU_TASK;
		global.flag_windowtime = MIN1;
		global.pid_max = 4194304;
		global.topps = init_top_ps(1);
		ASSERT_NE(global.topps, nullptr);
	}
	void TearDown() override { destroy_system(); }

	static void expect_same_as_walk(uint32_t max_id)
	{
		for (uint32_t id = 1; id <= max_id; id++)
			ASSERT_EQ(procps_find_ps_indexed(static_cast<int>(id)), walk(id)) << id;
		EXPECT_EQ(global.tid_index.count, global.ps_num);
	}
};

TEST_F(Index, FollowsTheListThroughGrowthSweepsAndShrinking)
{
	// 1. Runs of ids and scattered ones, as threads come: growth from an
	//    empty table through several doublings.
	std::mt19937 rng(7);
	std::vector<uint32_t> order;
	for (uint32_t id = 100; id < 2100; id++)
		order.push_back(id);
	for (int i = 0; i < 500; i++)
		order.push_back(3000 + rng() % 20000);
	for (uint32_t id : order)
		procps_alloc_ps(id, 1); // a repeated id is found and marked again
	EXPECT_EQ(list_ids().front(), 100u); // the list keeps arrival order
	expect_same_as_walk(24000);
	EXPECT_EQ(proc_sweep(), 0);

	// 2. Sweeps that drop random subsets, so removals hit probe runs in
	//    the middle; the list order of the survivors is kept.
	for (int round = 0; round < 6; round++) {
		std::vector<uint32_t> before = list_ids(), kept;
		for (uint32_t id : before)
			if (rng() % 3 != 0) {
				procps_alloc_ps(id, 1);
				kept.push_back(id);
			}
		proc_sweep();
		EXPECT_EQ(list_ids(), kept);
		expect_same_as_walk(24000);
	}

	// 3. Almost everything ends: the table shrinks and still answers.
	uint32_t cap_before = global.tid_index.cap;
	std::vector<uint32_t> ids = list_ids();
	for (size_t i = 0; i < 3 && i < ids.size(); i++)
		procps_alloc_ps(ids[i], 1);
	proc_sweep();
	EXPECT_LT(global.tid_index.cap, cap_before);
	expect_same_as_walk(24000);

	// 4. Nothing read: an empty list and an empty index.
	EXPECT_EQ(proc_sweep(), -2);
	EXPECT_EQ(global.tid_index.count, 0u);
	EXPECT_EQ(procps_find_ps_indexed(static_cast<int>(ids[0])), nullptr);
}

TEST_F(Index, IdsTheLookupCannotFindAreNotEntered)
{
	// Id 0 and ids above INT32_MAX are never found, so every read makes a
	// new record for them, as the list walk would; the sweep drops them.
	for (uint32_t id : {0u, 0x80000001u, 0u, 5u})
		ASSERT_NE(procps_alloc_ps(id, 1), nullptr);
	EXPECT_EQ(global.ps_num, 4u);
	EXPECT_EQ(global.tid_index.count, 1u);
	EXPECT_EQ(procps_find_ps_indexed(5), walk(5));
	EXPECT_EQ(proc_sweep(), 0);
	EXPECT_EQ(proc_sweep(), -2);
	EXPECT_EQ(global.tid_index.count, 0u);
}

TEST_F(Index, ThreadRefusedWhenTheIndexCannotGrow)
{
	if (!INDEX_FAULT_INJECTION)
		GTEST_SKIP() << "calloc cannot be replaced under a sanitizer";
	// 1. Eight records fill the first table to half; the ninth needs a
	//    larger one.
	for (uint32_t id = 1; id <= 8; id++)
		ASSERT_NE(procps_alloc_ps(id, 1), nullptr);
	std::vector<uint32_t> before = list_ids();

	// 2. Its allocation fails: the thread is refused, nothing else moves.
	fail_index_alloc = true;
	EXPECT_EQ(procps_alloc_ps(9, 1), nullptr);
	ps_t *known = procps_alloc_ps(3, 1);
	fail_index_alloc = false;
	ASSERT_NE(known, nullptr);
	EXPECT_EQ(known->ps_id, 3u);
	EXPECT_EQ(global.ps_num, 8u);
	EXPECT_EQ(list_ids(), before);
	EXPECT_EQ(procps_find_ps_indexed(9), nullptr);

	// 3. The next cycle tries again and succeeds.
	ASSERT_NE(procps_alloc_ps(9, 1), nullptr);
	EXPECT_EQ(global.ps_num, 9u);
	expect_same_as_walk(20);
}

TEST(IndexTable, MatchesAMapUnderRandomInsertsAndErases)
{
	// Small id range and a small table: long collision runs, wrap-around
	// at the table's end, and backward shifts across it.
	tid_index_t ix{};
	std::map<uint32_t, ps_s *> model;
	std::mt19937 rng(11);
	// The table reads each entry's id from its record.
	std::vector<ps_t> records(301);
	for (uint32_t id = 0; id < records.size(); id++)
		records[id].ps_id = id;
	auto tag = [&](uint32_t id) { return &records[id]; };
	for (int op = 0; op < 200000; op++) {
		uint32_t id = 1 + rng() % 300;
		if (rng() % 2) {
			if (!model.count(id)) {
				ASSERT_EQ(tid_index_reserve_one(&ix), 0);
				tid_index_insert(&ix, id, tag(id));
				model[id] = tag(id);
			}
		} else {
			tid_index_erase(&ix, id);
			model.erase(id);
			if (op % 97 == 0)
				tid_index_shrink(&ix);
		}
		uint32_t probe = 1 + rng() % 300;
		ASSERT_EQ(tid_index_find(&ix, probe), model.count(probe) ? model[probe] : nullptr)
			<< "op " << op << " id " << probe;
		ASSERT_EQ(ix.count, model.size());
	}
	tid_index_release(&ix);
}

} // namespace
