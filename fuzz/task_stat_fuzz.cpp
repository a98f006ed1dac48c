// SPDX-License-Identifier: MIT
/*
 * task_stat_fuzz.cpp - any task stat text (up to the 511 bytes one read
 * takes) into a task record.
 *
 *   1. The monitor: a small state set up once by hand, as a started
 *      monitor in thread mode would hold it, without /proc or a thread.
 *   2. The target: procps_parse_stat() on a text in a heap block that ends
 *      right after its NUL (so a scanner that runs past the end shows),
 *      then procps_apply_stat() into the top record and into a thread
 *      record, and the sweep that keeps the thread list short.
 */
#include <algorithm>
#include <cstring>

#include "fuzz_common.h"
#include "sys_proc_task_cpu.h"
#include "zk_raii.h"

namespace {

constexpr size_t kStatMax = 511;
constexpr uint32_t kTopId = 4242;

size_t list_length(list_head *head)
{
	size_t n = 0;
	for (list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

} // namespace

/* ---- 1. the monitor ------------------------------------------------------ */

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	INIT_LIST_HEAD(&global.tid_head);
	global.istsk = ZKSYSCPU_TASK;
	global.flag_windowtime = MIN1;
	global.pid_max = 8; /* small, so the record limit is in reach */
	global.cpu_core_num = 4;
	global.cpu_listed = 4;
	global.prev_read_ticks = 1000;
	global.read_ticks = 1500;
	g_total_jif = 2000;
	global.topps = init_top_ps(kTopId);
	FUZZ_CHECK(global.topps != nullptr);
	return 0;
}

/* ---- 2. the target ------------------------------------------------------- */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t n = std::min(size, kStatMax);
	zk::heap_ptr<char> text = zk::heap_zalloc<char>(n + 1);
	if (!text)
		return 0;
	if (n)
		std::memcpy(text.get(), data, n);

	stat_fields_t f;
	std::memset(&f, 0x5a, sizeof f);
	int r = procps_parse_stat(text.get(), &f);
	FUZZ_CHECK(r == 0 || r == -1);
	if (r == 0)
		FUZZ_CHECK(std::memchr(f.comm, '\0', sizeof f.comm) != nullptr);

	/* Every slot of the ring in turn. */
	global.sec = static_cast<int32_t>((global.sec + 1) % step_val[MIN1]);

	FUZZ_CHECK(procps_apply_stat(text.get(), 0, 1) == r);
	FUZZ_CHECK(global.topps->ps_id == kTopId);
	FUZZ_CHECK(std::memchr(global.topps->comm, '\0', sizeof global.topps->comm) != nullptr);

	/* A count below the record's, of the same task (its start time), keeps
	 * the record's: the stat file lags the faster sources, and each
	 * rounds down to its own tick. */
	const uint64_t sum = f.utime + f.stime;
	uint64_t expect = sum;
	if (r == 0 && f.id >= 1 && f.id <= INT32_MAX) {
		const ps_t *old = procps_find_ps_indexed(static_cast<int>(f.id));
		if (old && old->has_base && old->start_time == f.start_time && old->ticks > sum)
			expect = old->ticks;
	}
	int t = procps_apply_stat(text.get(), 1, 1);
	FUZZ_CHECK(t == -1 || r == 0);
	if (t == 0 && f.id >= 1 && f.id <= INT32_MAX) {
		ps_t *ps = procps_find_ps_indexed(static_cast<int>(f.id));
		FUZZ_CHECK(ps && ps->set == 1 && ps->ticks == expect);
	}
	FUZZ_CHECK(global.ps_num == list_length(&global.tid_head));
	(void)proc_sweep();
	FUZZ_CHECK(global.ps_num == list_length(&global.tid_head));
	FUZZ_CHECK(global.ps_num <= 1);
	return 0;
}
