// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_source.cpp - the run-time sources of a thread and the
 * descriptor budget they draw on.
 *
 * A thread's stat costs an open, a read the kernel formats in full, and a
 * close. Between two stat reads only the run time is needed, and the kernel
 * offers it cheaper: a thread of this process has a CPU clock (the clock id
 * is the kernel's per-thread encoding of the thread id, as
 * pthread_getcpuclockid() builds it), and a thread of another process has a
 * schedstat file, kept open and read again at offset 0 (the kernel formats
 * it anew, and answers ESRCH once the thread has ended, even when its id
 * has been reused). Both count nanoseconds of the same run time that the
 * stat file counts in ticks.
 *
 * Kept descriptors are moved to TASK_FD_FLOOR or above, so a host that
 * uses select() keeps its low numbers; there are at most as many as the
 * host's budget allows, and at most half of what its descriptor limit
 * leaves above the floor. Without room, threads are read as before.
 */
#include "sys_proc_task_cpu.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sys_proc_task_internal.h"

using namespace task_cpu;

namespace {

clockid_t thread_clock(uint32_t tid)
{
	return static_cast<clockid_t>((~tid << 3) | 6u); /* per-thread, scheduler time */
}

uint64_t ns_to_ticks(uint64_t ns)
{
	uint64_t hz = global.clk_tck ? global.clk_tck : 100;
	if (1000000000u % hz == 0)
		return ns / (1000000000u / hz);
	return ns / 1000 * hz / 1000000;
}

} // namespace

namespace task_cpu {

/* The descriptors this cycle may keep, and the extra ones given back when
 * the host lowered its budget or its limit. */
void fast_prepare(void)
{
	struct rlimit rl;
	int64_t room = 0;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		uint64_t cur = rl.rlim_cur == RLIM_INFINITY ? UINT32_MAX : rl.rlim_cur;
		room = cur > TASK_FD_FLOOR ? static_cast<int64_t>((cur - TASK_FD_FLOOR) / 2) : 0;
	}
	int64_t budget = global.fd_budget.load(std::memory_order_relaxed);
	int64_t allowed = budget < room ? budget : room;
	for (list_head *p = global.tid_head.next;
	     p != &global.tid_head && static_cast<int64_t>(global.fd_kept) > allowed; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src >= TASK_FD_FLOOR) {
			::close(ps->src);
			ps->src = TASK_SRC_STAT;
			global.fd_kept--;
		}
	}
	global.fd_room = static_cast<int32_t>(allowed - static_cast<int64_t>(global.fd_kept));
}

/* Gives record @ps (just read from its stat file in the task directory
 * @dfd) a cheaper source for the next cycles, when there is one. */
void fast_attach(ps_t *ps, int dfd)
{
	if (global.fast_off || ps->src != TASK_SRC_STAT || ps == global.topps)
		return;
	if (global.pid == static_cast<uint32_t>(getpid())) {
		ps->src = TASK_SRC_CLOCK;
	} else {
		if (global.no_schedstat || global.fd_room <= 0 || dfd < 0)
			return;
		char name[32];
		std::snprintf(name, sizeof name, "%u/schedstat", ps->ps_id);
		int raw = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
		if (raw < 0) {
			if (errno == ENOENT)
				global.no_schedstat = 1;
			return;
		}
		int fd = ::fcntl(raw, F_DUPFD_CLOEXEC, static_cast<int>(TASK_FD_FLOOR));
		::close(raw);
		if (fd < 0) {
			global.fd_room = 0; /* at the limit: none more this cycle */
			return;
		}
		ps->src = fd;
		global.fd_kept++;
		global.fd_room--;
	}

	/* From now on the baseline is the new source's. */
	uint64_t t;
	if (task_fast_ticks(ps, &t) == 0) {
		apply_ticks(ps, t, ps->start_time, 0);
		return;
	}
	if (ps->src >= TASK_FD_FLOOR) {
		::close(ps->src);
		global.fd_kept--;
	}
	ps->src = TASK_SRC_STAT;
}

/* Thread @id from its fast source, else from its stat file in @dfd
 * (which then may give it a fast source). 0 read, -1 not. */
int read_thread(ps_t *ps, uint32_t id, int dfd, int store)
{
	uint64_t t;
	if (ps && ps->src != TASK_SRC_STAT && !global.fast_off) {
		if (task_fast_ticks(ps, &t) == 0) {
			apply_ticks(ps, t, ps->start_time, store);
			ps->set = 1;
			return 0;
		}
		/* Ended, most likely; its stat tells. */
		if (ps->src >= TASK_FD_FLOOR) {
			::close(ps->src);
			global.fd_kept--;
		}
		ps->src = TASK_SRC_STAT;
	}
	if (dfd < 0)
		return -1;
	char name[16];
	std::snprintf(name, sizeof name, "%u", id);
	if (procps_read_stat_at(dfd, name, 1, store) != 0)
		return -1;
	/* A record made by this read keeps its stat file for one more cycle:
	 * a thread often names itself just after it starts, and its name is
	 * read from the stat file only. */
	if (ps)
		fast_attach(ps, dfd);
	return 0;
}

} // namespace task_cpu

int task_fast_ticks(const ps_t *ps, uint64_t *ticks)
{
	uint64_t ns = 0;
	if (ps->src == TASK_SRC_CLOCK) {
		struct timespec ts;
		if (clock_gettime(thread_clock(ps->ps_id), &ts) != 0)
			return -1;
		ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
	} else if (ps->src >= TASK_FD_FLOOR) {
		char buf[96];
		ssize_t n;
		do
			n = ::pread(ps->src, buf, sizeof buf - 1, 0);
		while (n < 0 && errno == EINTR);
		if (n <= 0)
			return -1;
		buf[n] = '\0';
		const char *p = buf;
		if (!next_number(&p, &ns))
			return -1;
	} else {
		return -1;
	}
	*ticks = ns_to_ticks(ns);
	return 0;
}
