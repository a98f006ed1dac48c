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
#include <sys/stat.h>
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

/* True while the kept descriptor of @ps is still the schedstat file it
 * opened: a host may have closed the number and put a descriptor of its
 * own there. One fstat(2), which is async-signal-safe. */
bool kept_is_ours(const ps_t *ps)
{
	struct stat st;
	return ::fstat(ps->src, &st) == 0 && S_ISREG(st.st_mode) &&
	       static_cast<uint64_t>(st.st_dev) == global.kept_dev &&
	       static_cast<uint32_t>(st.st_ino) == ps->src_ino;
}

/* The record's descriptor no longer counts as kept; nothing is closed. */
void kept_forget(ps_t *ps)
{
	ps->src = TASK_SRC_STAT;
	global.fd_kept--;
	if (global.canary == ps)
		global.canary = nullptr;
}

/* Every kept descriptor proved again; those that are not the ones opened
 * any more are given up without a close. */
void kept_check_all(void)
{
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src >= TASK_FD_FLOOR && !kept_is_ours(ps)) {
			TRACE2(" Warning: descriptor %d of thread %u is not ours any more.\n",
			       static_cast<int>(ps->src), ps->ps_id);
			kept_forget(ps);
		}
	}
}

/* Once a cycle, one fstat(2) of the canary: a host that closed what it does
 * not know closed it too, and then every kept descriptor is proved again.
 * A new canary, the highest kept number, is chosen when there is none. */
void kept_check_canary(void)
{
	if (global.fd_kept == 0)
		return;
	if (!global.canary) {
		for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
			ps_t *ps = list_entry(p, ps_t, tid_lst);
			if (ps->src >= TASK_FD_FLOOR &&
			    (!global.canary || ps->src > global.canary->src))
				global.canary = ps;
		}
	}
	if (global.canary && !kept_is_ours(global.canary))
		kept_check_all();
}

/* A reading @ticks from the kept descriptor of @ps that no thread could
 * give: backwards, or more run time than the wall time since the record's
 * last reading allows. */
bool kept_implausible(const ps_t *ps, uint64_t ticks)
{
	if (!ps->has_base)
		return false;
	if (ticks + 1 < ps->ticks)
		return true;
	if (global.read_ticks == kNoReading || global.prev_read_ticks == kNoReading)
		return false;
	uint64_t wall = global.read_ticks >= global.prev_read_ticks
				? global.read_ticks - global.prev_read_ticks
				: 0;
	return ticks > ps->ticks + wall + 2;
}

} // namespace

namespace task_cpu {

void kept_release(ps_t *ps)
{
	if (ps->src < TASK_FD_FLOOR)
		return;
	if (kept_is_ours(ps))
		::close(ps->src);
	else
		TRACE2(" Warning: descriptor %d of thread %u is not ours any more.\n",
		       static_cast<int>(ps->src), ps->ps_id);
	kept_forget(ps);
}

void kept_drop_in_child(void)
{
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src < TASK_FD_FLOOR)
			continue;
		if (kept_is_ours(ps))
			::close(ps->src);
		ps->src = TASK_SRC_STAT;
	}
	global.fd_kept = 0;
	global.canary = nullptr;
}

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
	kept_check_canary();
	for (list_head *p = global.tid_head.next;
	     p != &global.tid_head && static_cast<int64_t>(global.fd_kept) > allowed; p = p->next)
		kept_release(list_entry(p, ps_t, tid_lst));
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
		/* Its identity, the proof before every later close. Every kept
		 * descriptor is of the one /proc. */
		struct stat st;
		if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
		    (global.fd_kept != 0 && static_cast<uint64_t>(st.st_dev) != global.kept_dev)) {
			::close(fd);
			return;
		}
		global.kept_dev = static_cast<uint64_t>(st.st_dev);
		ps->src = fd;
		ps->src_ino = static_cast<uint32_t>(st.st_ino);
		global.fd_kept++;
		global.fd_room--;
		if (!global.canary || fd > global.canary->src)
			global.canary = ps;
	}

	/* From now on the baseline is the new source's. */
	uint64_t t;
	if (task_fast_ticks(ps, &t) == 0) {
		apply_ticks(ps, t, ps->start_time, 0);
		return;
	}
	kept_release(ps);
	ps->src = TASK_SRC_STAT;
}

/* Thread @id from its fast source, else from its stat file in @dfd
 * (which then may give it a fast source). 0 read, -1 not. */
int read_thread(ps_t *ps, uint32_t id, int dfd, int store)
{
	uint64_t t;
	if (ps && ps->src != TASK_SRC_STAT && !global.fast_off) {
		/* A kept descriptor that reads what no thread could run may be
		 * the host's now: proved before its reading counts. */
		if (task_fast_ticks(ps, &t) == 0 &&
		    (ps->src < TASK_FD_FLOOR || !kept_implausible(ps, t) || kept_is_ours(ps))) {
			apply_ticks(ps, t, ps->start_time, store);
			ps->set = 1;
			return 0;
		}
		/* Ended, most likely, or the number is the host's; its stat
		 * tells. */
		kept_release(ps);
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
