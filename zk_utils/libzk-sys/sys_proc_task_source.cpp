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
#include "sys_proc_task_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys_proc_task_internal.h"
#include "zk_raii.h"

using namespace task_cpu;

int32_t task_fd_budget_default(void)
{
	long page = ::sysconf(_SC_PAGESIZE);
	if (page <= 0)
		page = 4096;
	return static_cast<int32_t>(TASK_FD_KERNEL_DEFAULT / (page + TASK_FD_KERNEL_EXTRA));
}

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

namespace {

/* Record @ps back on its stat file; a kept descriptor is given up. */
void drop_source(ps_t *ps)
{
	kept_release(ps);
	ps->src = TASK_SRC_STAT;
}

bool schedstat_source(const ps_t *ps)
{
	return ps->src == TASK_SRC_REOPEN || ps->src >= TASK_FD_FLOOR;
}

/* The run time in nanoseconds from a schedstat text: its first number. */
int parse_schedstat(char *buf, ssize_t n, uint64_t *ns)
{
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	const char *p = buf;
	return next_number(&p, ns) ? 0 : -1;
}

/* Run time of @ps in nanoseconds from its cheap source; @dfd is the task
 * directory (or -1) for a schedstat that is opened anew. */
int fast_ns(const ps_t *ps, int dfd, uint64_t *ns)
{
	char buf[96];
	ssize_t n;
	if (ps->src == TASK_SRC_CLOCK) {
		struct timespec ts;
		if (clock_gettime(thread_clock(ps->ps_id), &ts) != 0)
			return -1;
		*ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
		      static_cast<uint64_t>(ts.tv_nsec);
		return 0;
	}
	if (ps->src >= TASK_FD_FLOOR) {
		do
			n = ::pread(ps->src, buf, sizeof buf - 1, 0);
		while (n < 0 && errno == EINTR);
		return parse_schedstat(buf, n, ns);
	}
	if (ps->src == TASK_SRC_REOPEN) {
		/* Relative to the open task directory, as the stat files are:
		 * no descriptor outlives the read. */
		char name[64];
		if (dfd >= 0)
			std::snprintf(name, sizeof name, zk::paths::task_schedstat_rel_fmt, ps->ps_id);
		else
			std::snprintf(name, sizeof name, zk::paths::proc_task_schedstat_fmt, global.proc_pid,
				      ps->ps_id);
		int raw;
		do
			raw = ::openat(dfd >= 0 ? dfd : AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
		while (raw < 0 && errno == EINTR);
		zk::unique_fd fd(raw);
		if (!fd)
			return -1;
		n = read_retry(fd.get(), buf, sizeof buf - 1);
		return parse_schedstat(buf, n, ns);
	}
	return -1;
}

/* The directory of thread @id in the task directory @dfd is there. */
bool thread_dir_exists(int dfd, uint32_t id)
{
	char name[16];
	std::snprintf(name, sizeof name, "%u", id);
	struct stat st;
	return ::fstatat(dfd, name, &st, 0) == 0;
}

/* Keeps a schedstat descriptor of @ps open for the next cycles when the
 * budget has room; true when it does. */
bool keep_schedstat(ps_t *ps, int dfd)
{
	if (global.fd_room <= 0 || dfd < 0)
		return false;
	char name[32];
	std::snprintf(name, sizeof name, zk::paths::task_schedstat_rel_fmt, ps->ps_id);
	int raw = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
	if (raw < 0) {
		/* No file: a kernel without schedstat files, or a thread that
		 * ended since its stat was read. Only while its directory is
		 * still there is it the kernel, and every thread is read from
		 * stat from then on. */
		if (errno == ENOENT && thread_dir_exists(dfd, ps->ps_id))
			global.no_schedstat = 1;
		return false;
	}
	int fd = ::fcntl(raw, F_DUPFD_CLOEXEC, static_cast<int>(TASK_FD_FLOOR));
	::close(raw);
	if (fd < 0) {
		global.fd_room = 0; /* at the limit: none more this cycle */
		return false;
	}
	/* Its identity, the proof before every later close. Every kept
	 * descriptor is of the one /proc. */
	struct stat st;
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    (global.fd_kept != 0 && static_cast<uint64_t>(st.st_dev) != global.kept_dev)) {
		::close(fd);
		return false;
	}
	global.kept_dev = static_cast<uint64_t>(st.st_dev);
	ps->src = fd;
	ps->src_ino = static_cast<uint32_t>(st.st_ino);
	global.fd_kept++;
	global.fd_room--;
	if (!global.canary || fd > global.canary->src)
		global.canary = ps;
	return true;
}

/* The kernel's schedstat showed no run time for a thread that has run: it
 * counts none (kernels before 5.14 print "0 0 0" while delay accounting is
 * off). Every thread goes back to its stat file, for good. */
void schedstat_untrusted(void)
{
	TRACE2(" Warning: schedstat shows no run time; threads are read from stat.\n");
	global.no_schedstat = 1;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (schedstat_source(ps))
			drop_source(ps);
	}
}

/* The id of @ps was handed out again since the previous scan, or may have
 * been: its cheap source would read the new thread as the old one. A kept
 * descriptor can tell by itself (ESRCH once its thread has ended). */
bool id_maybe_reissued(const ps_t *ps)
{
	if (ps->src >= TASK_FD_FLOOR)
		return false;
	if (!global.issued_known)
		return true;
	uint32_t lo = global.issued_lo, hi = global.issued_hi, id = ps->ps_id;
	if (lo <= hi)
		return id > lo && id <= hi;
	return id > lo || id <= hi; /* round past pid_max */
}

/* Its name read again this cycle: once every refresh_cycles cycles, spread
 * over the threads by their ids. */
bool name_due(const ps_t *ps)
{
	int32_t every = global.refresh_cycles;
	if (every <= 0)
		return false;
	auto e = static_cast<uint32_t>(every);
	return ps->ps_id % e == global.cycle_no % e;
}

/* The name of @ps from its comm file in the task directory @dfd. Its stat
 * would give the same name, but the kernel formats some fifty fields for
 * it: the comm file costs little more than its open. A thread that ended
 * meanwhile keeps the name it had. */
void read_name(ps_t *ps, int dfd)
{
	char name[32];
	char buf[512];
	if (dfd < 0)
		return;
	std::snprintf(name, sizeof name, zk::paths::task_comm_rel_fmt, ps->ps_id);
	int n = read_file_to_buf_at(dfd, name, buf);
	if (n < 1)
		return;
	/* The kernel ends the name with a line end; the name itself may hold
	 * any other character. */
	size_t len = static_cast<size_t>(n);
	if (buf[len - 1] == '\n')
		len--;
	if (len > sizeof ps->comm - 1)
		len = sizeof ps->comm - 1;
	std::memcpy(ps->comm, buf, len);
	ps->comm[len] = '\0';
}

/* Read again from its stat file this cycle, whatever its source: when its
 * id may name another thread now, and, where this scan could not count
 * whole rounds of ids, at its turn for a name unless a kept descriptor
 * holds it: the stat's start time is then the only check left against ids
 * handed out all the way round within one interval. Otherwise its name
 * comes from the cheaper comm file. */
bool refresh_due(const ps_t *ps)
{
	if (id_maybe_reissued(ps))
		return true;
	return !global.rounds_counted && ps->src < TASK_FD_FLOOR && name_due(ps);
}

/* Room for races: the tasks made between the two readings of one scan. */
constexpr uint64_t kRoundSlack = 1024;
/* The ids below this one are not handed out again after a round. */
constexpr uint64_t kReservedIds = 300;

/* Whether the ids may have come all the way round since the previous
 * thread scan; also keeps this scan's counts for the next. Only records
 * without a kept descriptor depend on it, so with none the machine's task
 * count is not read. */
bool round_may_have_passed(bool ids_known)
{
	char buf[512];
	uint64_t tasks = 0, last;
	bool counted = ids_known && global.forks != UINT64_MAX && global.fd_kept < global.ps_num &&
		       read_file_to_buf(zk::paths::proc_loadavg, buf) > 0 &&
		       parse_loadavg(buf, &tasks, &last) == 0;
	bool both = counted && global.counts_seen;
	/* A round may have passed when the new tasks and the ids in use at
	 * the start could fill one; a count that went backwards tells
	 * nothing. */
	bool round = both && (global.forks < global.forks_seen ||
			      global.forks - global.forks_seen + global.tasks_seen + kRoundSlack +
					      kReservedIds >=
				      global.pid_max.load(std::memory_order_relaxed));
	global.rounds_counted = both;
	global.counts_seen = counted;
	global.forks_seen = global.forks;
	global.tasks_seen = tasks;
	return round;
}

} // namespace

void note_issued_ids(void)
{
	char buf[512];
	uint64_t last = 0;
	const char *p = buf;
	bool ok = global.ids_ours && read_file_to_buf(zk::paths::proc_ns_last_pid, buf) > 0 &&
		  next_number(&p, &last) && last <= UINT32_MAX;
	bool round = round_may_have_passed(ok);
	global.issued_known = ok && global.last_pid_known && !round;
	global.issued_lo = global.issued_hi;
	if (ok)
		global.issued_hi = static_cast<uint32_t>(last);
	global.last_pid_known = ok;
}

bool thread_needs_dir(const ps_t *ps)
{
	return global.fast_off || ps->src == TASK_SRC_STAT || ps->src == TASK_SRC_REOPEN ||
	       id_maybe_reissued(ps) || name_due(ps);
}

/* The descriptors this cycle may keep, and the extra ones given back when
 * the host lowered its budget or its limit: those threads go on with their
 * schedstat opened anew each cycle. */
void fast_prepare(void)
{
	struct rlimit rl;
	int64_t room = 0;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		uint64_t cur = rl.rlim_cur == RLIM_INFINITY ? UINT32_MAX : rl.rlim_cur;
		room = cur > TASK_FD_FLOOR ? static_cast<int64_t>((cur - TASK_FD_FLOOR) / 2) : 0;
	}
	int64_t budget = global.fd_budget.load(std::memory_order_relaxed);
	if (budget < 0)
		budget = task_fd_budget_default();
	int64_t allowed = budget < room ? budget : room;
	kept_check_canary();
	for (list_head *p = global.tid_head.next;
	     p != &global.tid_head && static_cast<int64_t>(global.fd_kept) > allowed; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src >= TASK_FD_FLOOR) {
			drop_source(ps);
			ps->src = TASK_SRC_REOPEN;
		}
	}
	global.fd_room = static_cast<int32_t>(allowed - static_cast<int64_t>(global.fd_kept));
}

/* Gives record @ps (just read from its stat file in the task directory
 * @dfd) a cheaper source for the next cycles, when there is one: its CPU
 * clock in this process; in another, a kept schedstat descriptor within
 * the budget, else its schedstat opened anew each cycle, which still costs
 * less than its stat. */
void fast_attach(ps_t *ps, int dfd)
{
	if (global.fast_off || ps->src != TASK_SRC_STAT || ps == global.topps)
		return;
	if (global.own) {
		ps->src = TASK_SRC_CLOCK;
	} else {
		if (global.no_schedstat || dfd < 0)
			return;
		if (!keep_schedstat(ps, dfd)) {
			if (global.no_schedstat)
				return;
			ps->src = TASK_SRC_REOPEN;
		}
	}

	/* From now on the baseline is the new source's. A schedstat that shows
	 * no run time where stat shows some counts none at all. */
	uint64_t ns;
	if (fast_ns(ps, dfd, &ns) == 0) {
		if (ns == 0 && ps->ticks > 0 && schedstat_source(ps)) {
			schedstat_untrusted();
			return;
		}
		apply_ticks(ps, ns_to_ticks(ns), ps->start_time, 0);
		return;
	}
	drop_source(ps);
}

/* Thread @id from its cheap source, else from its stat file in @dfd
 * (which then may give it a cheap source). 0 read, -1 not. */
int read_thread(ps_t *ps, uint32_t id, int dfd, int store)
{
	uint64_t ns;
	if (ps && ps->src != TASK_SRC_STAT && !global.fast_off && !refresh_due(ps)) {
		/* A run time that went backwards (beyond the tick that two
		 * sources may differ by) is another thread's: the id was
		 * reused. A kept descriptor that reads more than the thread
		 * could have run may be the host's now: proved before its
		 * reading counts. */
		if (fast_ns(ps, dfd, &ns) == 0) {
			uint64_t t = ns_to_ticks(ns);
			if ((t >= ps->ticks || ps->ticks - t <= 1) &&
			    (ps->src < TASK_FD_FLOOR || !kept_implausible(ps, t) || kept_is_ours(ps))) {
				apply_ticks(ps, t, ps->start_time, store);
				ps->set = 1;
				if (ps->src == TASK_SRC_REOPEN)
					(void)keep_schedstat(ps, dfd);
				if (name_due(ps))
					read_name(ps, dfd);
				return 0;
			}
		}
		/* Ended, most likely, or another thread now; its stat tells. */
		drop_source(ps);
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
	uint64_t ns;
	if (fast_ns(ps, -1, &ns) != 0)
		return -1;
	*ticks = ns_to_ticks(ns);
	return 0;
}
