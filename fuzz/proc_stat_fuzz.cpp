// SPDX-License-Identifier: MIT
/*
 * proc_stat_fuzz.cpp - any /proc/stat text through the reading of the
 * processor lines.
 *
 * The text is served from an anonymous memory file (nothing on disk), and
 * read for 1, 4 and 16 configured processors into counter arrays of
 * exactly cpu_core_num + 1 entries on the heap, so that a store beyond them
 * shows. Properties: a successful reading names at least one processor
 * line, and every entry it holds is either a line's counters, consistent in
 * its sums, or the previous reading's.
 */
#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "sys_proc_task_cpu.h"
#include "zk_raii.h"

namespace {

bool sums_hold(const jiffy_count_t &j)
{
	return j.total == j.usr + j.nice + j.sys + j.idle + j.iowait + j.irq + j.softirq +
				  j.steal &&
	       j.busy == j.usr + j.nice + j.sys;
}

/* With @with_forks the reading goes on past the processor lines to the
 * "processes" line, as the cycles of the thread-scanning modes read it. */
void read_for(int fd, uint32_t cores, bool with_forks)
{
	zk::heap_ptr<jiffy_count_t> cur = zk::heap_zalloc<jiffy_count_t>(cores + 1);
	zk::heap_ptr<jiffy_count_t> prev = zk::heap_zalloc<jiffy_count_t>(cores + 1);
	if (!cur || !prev)
		return;
	/* The previous reading: recognisable, and not consistent in its sums,
	 * so an entry kept from it can be told from one just read. */
	for (uint32_t i = 0; i <= cores; i++) {
		prev.get()[i] = jiffy_count_t{};
		prev.get()[i].idle = 1000 + i;
		prev.get()[i].total = 7;
	}
	FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

	uint32_t listed = 0xdead;
	uint64_t forks = 0;
	int r = proc_read_jiffies_fd(fd, cur.get(), prev.get(), cores, &listed, nullptr,
				     with_forks ? &forks : nullptr);
	FUZZ_CHECK(r == 0 || r == -1);
	if (r != 0)
		return;
	FUZZ_CHECK(listed >= 1 && listed != 0xdead);
	FUZZ_CHECK(sums_hold(cur.get()[0]));
	for (uint32_t i = 1; i <= cores; i++) {
		const jiffy_count_t &c = cur.get()[i];
		FUZZ_CHECK(sums_hold(c) || std::memcmp(&c, &prev.get()[i], sizeof c) == 0);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	zk::unique_fd fd(::memfd_create("proc_stat", MFD_CLOEXEC));
	FUZZ_CHECK(static_cast<bool>(fd));
	for (size_t off = 0; off < size;) {
		ssize_t w = ::write(fd.get(), data + off, size - off);
		FUZZ_CHECK(w > 0);
		off += static_cast<size_t>(w);
	}
	for (uint32_t cores : {1u, 4u, 16u})
		for (bool with_forks : {false, true})
			read_for(fd.get(), cores, with_forks);
	return 0;
}
