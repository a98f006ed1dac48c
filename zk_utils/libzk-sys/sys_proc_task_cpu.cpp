// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_cpu.cpp - the task CPU monitor: its start, the sampling
 * cycle and the exported functions.
 *
 * The monitor's files, from the top down (each calls only the ones below
 * it, and none calls back into this one):
 *   sys_proc_task_cpu.cpp       this file: the entry
 *   sys_proc_task_parse.cpp     readers and parsers of the /proc texts
 *   sys_proc_task_record.cpp    task records, their rings and window means
 *   sys_proc_task_source.cpp    run-time sources: thread clock, kept
 *                               schedstat descriptors, the stat fallback,
 *                               the descriptor budget
 *   sys_proc_task_snapshot.cpp  the answers each cycle publishes
 *   sys_proc_task_fork.cpp      the fork() handlers
 *   sys_proc_task_internal.h    what these files share with one another
 *   sys_proc_task_state.cpp     the state: `global`, `g_total_jif`,
 *                               `step_val` (sys_proc_task_state.h)
 *
 * This file:
 *   1. Constants.
 *   2. Start-up: argument checks, the processor partition, building and
 *      releasing the record, the sampling thread.
 *   3. The cycle: uptime, the /proc/stat reading and the system sample,
 *      the ring index.
 *   4. The task scan: the process, its thread directory, the known threads.
 *   5. The query checks.
 *   6. The exported functions.
 *
 * Locking: the start and scan_proc take global.idlst_lock and call the
 * unlocked workers. The sampling thread holds the lock for a whole cycle
 * and never while it sleeps. The queries take no lock: they read the
 * answers that the last cycle published. The lock is a static mutex,
 * usable from load time and never destroyed.
 *
 * Nothing in a cycle allocates, apart from the stream of the thread
 * directory, the list of its entries, the records of threads seen for the
 * first time and a snapshot buffer that has to grow: files are read with
 * read(2) into stack buffers and parsed in place.
 */
#include "sys_proc_task_cpu.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys_proc_export.h"
#include "sys_proc_task_internal.h"
#include "zk_raii.h"

using namespace task_cpu;

/* ==== 1. Constants ======================================================== */

namespace {

constexpr int kInterval = 5;
/* Below a second, the counters' one-tick steps are more than 1 % of the
 * interval: the system value could read a fraction of what the cores did,
 * and a thread several processors' worth. */
constexpr uint64_t kMinIntervalSec = 1;
constexpr int kSysRingLen = 60;

using cores_partition_fn = int (*)(cpu_set_t *, cpu_set_t *, cpu_set_t *);

} // namespace

int check_range(int val, int min, int max)
{
	return (val >= min && val <= max) ? 0 : -1;
}

/* ==== 2. Start-up ========================================================= */

int cpu_count(const cpu_set_t *cpu_set)
{
	int count = 0;
	for (uint32_t i = 0; i < global.cpu_core_num; i++)
		if (i < CPU_SETSIZE && CPU_ISSET(i, cpu_set))
			count++;
	return count;
}

uint64_t cycle_pause_ns(uint64_t began, uint64_t now, uint64_t every)
{
	if (every == 0)
		return 0;
	uint64_t took = now > began ? now - began : 0;
	return every - took % every;
}

namespace {

int get_pidmax(void)
{
	/* The kernel answers only a read at offset 0 of this file, so the
	 * stream must read it in one go: without a buffer of its own (stdio
	 * falls back to one byte when it cannot allocate one) the number
	 * would come back cut after its first digit. */
	char iobuf[64];
	zk::unique_file fp = zk::open_file(zk::paths::proc_pid_max, "rb");
	if (!fp) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	(void)std::setvbuf(fp.get(), iobuf, _IOFBF, sizeof iobuf);
	int val = 0;
	if (std::fscanf(fp.get(), "%d", &val) != 1) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	global.pid_max = static_cast<uint32_t>(val);
	return 0;
}

/* The command name of @pid into @dst (32 bytes). */
int get_pidname(int pid, char *dst)
{
	char path[128];
	char buf[512];

	std::snprintf(path, sizeof path, zk::paths::proc_pid_stat_fmt, pid);
	if (read_file_to_buf(path, buf) < 1)
		return -1;
	const char *p = procps_skip_fields(buf, 1);
	if (*p != '(')
		return -1;
	procps_strtodst(&p, dst);
	return 0;
}

void *monitor_procps(void *ptr);

int monitor_procps_thread(pthread_t *tid)
{
	/* The thread takes no signal meant for the host: it starts with every
	 * signal blocked (the mask is inherited), and the caller's mask is put
	 * back at once. */
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int rc = pthread_create(tid, nullptr, monitor_procps, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (rc != 0) {
		errno = rc;
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	return 0;
}

/* sleep() that sleeps the whole time even when a signal cuts it short. */
void sleep_full(unsigned int secs)
{
	while (secs > 0)
		secs = ::sleep(secs);
}

/* Sleeps @ns on the monotonic clock, the whole time. */
void sleep_ns(uint64_t ns)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	uint64_t end = static_cast<uint64_t>(until.tv_sec) * 1000000000u +
		       static_cast<uint64_t>(until.tv_nsec) + ns;
	until.tv_sec = static_cast<time_t>(end / 1000000000u);
	until.tv_nsec = static_cast<long>(end % 1000000000u);
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
	}
}

/* The thread's priming cycle, unless a host has read already: a reading
 * taken now would only cut the interval its next cycle measures. */
void prime_once(void)
{
	lock_guard lock;
	if (!global.started || global.read_ticks != kNoReading)
		return;
	(void)scan_proc_locked(0);
	monitor_publish_locked();
}

void *monitor_procps(void *)
{
	char name[32];

	/* "<comm>_cpu", cut to 31 characters; the kernel keeps 15 of them.
	 * Every read of the process's stat line rewrites comm, and a host may
	 * run a cycle of its own by now, so the copy is taken under the lock. */
	pthread_detach(pthread_self());
	size_t n;
	{
		lock_guard lock;
		n = strnlen(global.topps->comm, sizeof name - 1);
		std::memcpy(name, global.topps->comm, n);
	}
	name[n] = '\0';
	std::strncat(name, "_cpu", sizeof name - 1 - n);
	if (prctl(PR_SET_NAME, name) != 0) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return nullptr;
	}
	prime_once();
	sleep_full(static_cast<unsigned>(global.interval));
	uint64_t every = static_cast<uint64_t>(global.interval) * 1000000000u;
	for (;;) {
		uint64_t began = mono_ns();
		scan_proc(1);
		monitor_export_cycle();
		sleep_ns(cycle_pause_ns(began, mono_ns(), every));
	}
	return nullptr;
}

/* Fills the three processor sets from libcpurule.so, which is loaded for
 * this one call only. */
int get_partition(void)
{
	void *lib = dlopen(zk::paths::cpurule_lib, RTLD_LAZY);
	if (!lib)
		return -1;
	dlerror();
	void *sym = dlsym(lib, zk::paths::cpurule_sym);
	if (dlerror() != nullptr || sym == nullptr) {
		dlclose(lib);
		return -1;
	}
	dlerror();
	auto fn = reinterpret_cast<cores_partition_fn>(sym);
	CPU_ZERO(&global.syscore);
	CPU_ZERO(&global.datacore);
	CPU_ZERO(&global.specialcore);
	int rc = fn(&global.syscore, &global.datacore, &global.specialcore);
	dlclose(lib);
	if (rc < 0) {
		TRACE2S(" Error: Get cores partition failed.\n");
		return -1;
	}
	return 0;
}

} // namespace

namespace {

/* This process's number in the /proc the library reads, or -1 when that
 * /proc shows it under none. */
int self_in_proc(void)
{
	char buf[32];
	ssize_t n = ::readlink(zk::paths::proc_self, buf, sizeof buf - 1);
	if (n <= 0) {
		TRACE2(" Error: %s: %s.\n", zk::paths::proc_self, std::strerror(errno));
		return -1;
	}
	buf[n] = '\0';
	uint32_t id;
	if (!task_entry_id(buf, &id) || id == 0 || id > INT32_MAX)
		return -1;
	return static_cast<int>(id);
}

int start_locked(int pid, int flag_windowtime, int istsk, int start_thread)
{
	pthread_t tid;

	/* One monitor per process: a second start changes nothing. */
	if (global.started)
		return -1;
	/* In the child of a forked host: the parent's records go first. */
	if (global.topps)
		destroy_system();

	/* 1. Arguments, in this order; the first failure decides. */
	if (istsk == ZKSYSCPU_SYS) {
		flag_windowtime = ZKSYSCPU_MIN5;
	} else {
		if (get_pidmax() != 0)
			return -1;
		if (pid < 0 || static_cast<uint32_t>(pid) > global.pid_max.load())
			return -3;
		if (check_range(flag_windowtime, ZKSYSCPU_SEC5, ZKSYSCPU_MIN15) != 0)
			return -3;
		if (check_range(istsk, 0, ZKSYSCPU_CNTTSK) != 0)
			return -3;
	}

	/* 2. The host's own process (in SYS mode the record is always this
	 * process) is read through the number /proc gives it, which differs
	 * from getpid() in a pid namespace without a /proc of its own: there
	 * the getpid() number names another process. A host that /proc does
	 * not show at all cannot be told apart from the others. */
	uint32_t proc_pid = static_cast<uint32_t>(pid);
	if (istsk == ZKSYSCPU_SYS || pid == getpid()) {
		int self = self_in_proc();
		if (self < 0)
			return -1;
		proc_pid = static_cast<uint32_t>(self);
	}
	/* Whether ns_last_pid counts the ids this /proc shows. */
	global.ids_ours = self_in_proc() == getpid() ? 1 : 0;

	/* 3. Build the record. */
	global.interval = kInterval;
	global.istsk = istsk;
	global.flag_windowtime = flag_windowtime;
	global.pid = static_cast<uint32_t>(pid);
	global.proc_pid = proc_pid;
	if (init_system() != 0)
		return -1;

	/* 4. The thread. It takes the lock for its first cycle, so it waits
	 * until this start has returned. */
	global.started = 1;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	global.start_real_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
			       static_cast<uint64_t>(now.tv_nsec);
	if (start_thread && monitor_procps_thread(&tid) != 0) {
		destroy_system();
		global.started = 0;
		return -1;
	}
	if (start_thread)
		global.min_interval = global.clk_tck * kMinIntervalSec;
	return 0;
}

} // namespace

int init_system(void)
{
	/* 1. Processors and their partition. */
	long corenum = sysconf(_SC_NPROCESSORS_CONF);
	if (corenum < 0) {
		ZK_TRACE(zk::paths::marker_cpu_lib, SRC, "sysconf corenum fail(%ld,%s).\n", corenum,
			 std::strerror(errno));
		return -1;
	}
	global.cpu_core_num = static_cast<uint32_t>(corenum);
	if (get_partition() != 0)
		return -1;
	global.syscore_num = cpu_count(&global.syscore);
	global.datacore_num = cpu_count(&global.datacore);
	global.specialcore_num = cpu_count(&global.specialcore);
	global.unknown_num = static_cast<int32_t>(
		global.cpu_core_num - static_cast<uint32_t>(global.syscore_num) -
		static_cast<uint32_t>(global.datacore_num) -
		static_cast<uint32_t>(global.specialcore_num));

	/* 2. Rings and indices. */
	INIT_LIST_HEAD(&global.tid_head);
	tid_index_release(&global.tid_index);
	global.ps_num = 0;
	global.sec = 0;
	global.over_sec_max = 0;
	global.cpu_pmax = kSysRingLen;
	global.cpu_pcur = 0;
	global.cpu_flag = 0;
	global.cpu_listed = 0;
	global.proc_ended = 0;
	global.fd_kept = 0;
	global.canary = nullptr;
	global.fd_room = 0;
	global.fast_off = 0;
	global.no_schedstat = 0;
	global.top_threads = -1;
	global.last_threads = -1;
	global.read_failed = 0;
	global.last_failed = 1;
	global.own = 0;
	global.refresh_cycles = static_cast<int32_t>(step_val[MIN15]);
	global.cycle_no = 0;
	long hz = sysconf(_SC_CLK_TCK);
	global.clk_tck = hz > 0 ? static_cast<uint64_t>(hz) : 100;
	global.read_ticks = kNoReading;
	global.prev_read_ticks = kNoReading;
	global.min_interval = 0;
	global.issued_known = 0;
	global.last_pid_known = 0;
	global.forks = UINT64_MAX;
	global.counts_seen = 0;
	global.rounds_counted = 0;

	/* 3. The heap blocks; each owner frees its block if a later step fails. */
	auto ring = zk::heap_zalloc<uint64_t>(static_cast<size_t>(global.cpu_pmax));
	if (!ring)
		return -1;
	auto jif = zk::heap_zalloc<jiffy_count_t>(size_t{global.cpu_core_num} + 1);
	if (!jif) {
		TRACE2(" Error: cpu_jif: %s.\n", std::strerror(errno));
		return -1;
	}
	auto prev = zk::heap_zalloc<jiffy_count_t>(size_t{global.cpu_core_num} + 1);
	if (!prev) {
		TRACE2(" Error: prev_jif: %s.\n", std::strerror(errno));
		return -1;
	}
	ps_t *top = init_top_ps(global.pid);
	if (!top) {
		TRACE2(" Error: global.topps: %s.\n", std::strerror(errno));
		return -1;
	}
	if (get_pidname(static_cast<int>(global.proc_pid), top->comm) != 0) {
		free_ps(top);
		return -1;
	}

	/* 4. Publish. */
	global.cpu_percent = ring.take();
	global.cpu_jif = jif.take();
	global.prev_jif = prev.take();
	global.topps = top;
	return 0;
}

void destroy_system(void)
{
	/* The lock stays: queries may be waiting on it right now. The
	 * snapshots go first, once no query reads them. */
	snap_clear(&global.snap);
	std::free(global.cpu_jif);
	std::free(global.prev_jif);
	std::free(global.cpu_percent);
	free_ps(global.topps);
	global.cpu_jif = nullptr;
	global.prev_jif = nullptr;
	global.cpu_percent = nullptr;
	global.topps = nullptr;

	list_head *pos, *n;
	list_for_each_safe(pos, n, &global.tid_head) {
		ps_t *ps = list_entry(pos, ps_t, tid_lst);
		list_del(pos);
		free_ps(ps);
		global.ps_num--;
	}
	tid_index_release(&global.tid_index);
	global.ring_step.pending = 0;
	global.unmark = 0;
	TRACE2(" destroy_system.\n");
}

int monitor_start(int pid, int flag_windowtime, int istsk, int start_thread)
{
	if (monitor_register_fork_handlers() != 0)
		return -1;
	lock_guard lock;
	return start_locked(pid, flag_windowtime, istsk, start_thread);
}

/* ==== 3. The cycle ======================================================== */

namespace {

int get_system_uptime(void)
{
	char buf[64];

	zk::unique_fd fd = zk::open_fd(zk::paths::proc_uptime, O_RDONLY);
	if (!fd) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	ssize_t n = read_retry(fd.get(), buf, sizeof buf - 1);
	buf[n > 0 ? n : 0] = '\0';
	uint64_t up;
	if (n <= 0 || parse_uptime_token(buf, &up) != 0) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	global.uptime = up;
	return 0;
}

} // namespace

uint64_t get_cpu_average_utilization(void)
{
	uint64_t sum = 0;

	/* The mean over the system cores that could run: an offline core has
	 * no share to add, and counting it would only dilute the others. */
	for (uint32_t i = 1; i <= global.cpu_core_num && i != 0; i++) {
		if (!syscore_online(i - 1))
			continue;
		uint64_t busy, total;
		jiffy_delta(&global.cpu_jif[i], &global.prev_jif[i], &busy, &total);
		sum += busy * 1000 / (total ? total : 1);
	}
	uint64_t corenum = syscores_listed();
	return sum / (corenum ? corenum : 1);
}

int proc_get_cpu_percent(int sysscan_cnt)
{
	zk::unique_fd fd = zk::open_fd(zk::paths::proc_stat, O_RDONLY);
	if (!fd) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 1. Read into the array of the reading before last. A reading that
	 * fails part-way then leaves the latest one whole, so the next cycle
	 * compares with the reading that the tasks' baselines were taken at. */
	jiffy_count_t *spare = global.prev_jif;
	uint32_t listed = 0;
	cpu_set_t online;
	/* The tasks made since boot only where threads are scanned: they bound
	 * the rounds of the threads' ids (note_issued_ids). */
	int32_t mode = global.istsk.load(std::memory_order_relaxed);
	bool threads = mode != ZKSYSCPU_SYS && mode != ZKSYSCPU_PROC;
	uint64_t forks = UINT64_MAX;
	if (proc_read_jiffies_fd(fd.get(), spare, global.cpu_jif, global.cpu_core_num, &listed,
				 &online, threads ? &forks : nullptr) != 0)
		return -1;
	global.forks = forks;

	/* 2. It becomes the latest reading; no counters are copied. */
	global.prev_jif = global.cpu_jif;
	global.cpu_jif = spare;
	global.cpu_listed = listed;
	global.cpu_online = online;
	global.prev_read_ticks = global.read_ticks;
	global.read_ticks = global.uptime * global.clk_tck / 100;
	global.read_by = pthread_self();
	if (sysscan_cnt == 0)
		return 0;

	/* 3. The system sample. With no system core online there is no share
	 * to take: the ring gets no entry, while the reading still serves the
	 * tasks' samples. */
	uint64_t busy, total;
	jiffy_delta(&global.cpu_jif[0], &global.prev_jif[0], &busy, &total);
	g_total_jif = total ? total : 1;
	if (syscores_listed() == 0) {
		TRACE2(" Error: no system core online.\n");
		return 0;
	}
	global.cpu_percent[global.cpu_pcur] = get_cpu_average_utilization();
	global.cpu_pcur += 1;
	if (global.cpu_pcur >= global.cpu_pmax) {
		global.cpu_flag = 1;
		global.cpu_pcur = 0;
	}
	return 0;
}

namespace {

/* The time since another thread's latest reading is too short to
 * measure: see global.min_interval. */
bool interval_too_short(void)
{
	uint64_t now = global.uptime * global.clk_tck / 100;
	return global.min_interval != 0 && !pthread_equal(global.read_by, pthread_self()) &&
	       now >= global.read_ticks && now - global.read_ticks < global.min_interval;
}

} // namespace

namespace {

/* A full cycle too soon after another thread's reading: the threads are
 * listed and read, so that records come and go as in any cycle, but no
 * counter is read into a record or the system sample, and nothing is
 * stored: the next cycle measures from the latest reading. */
int scan_folded(bool scan_tasks)
{
	global.mark_only = 1;
	int rc = scan_tasks ? proc_scan_dir(0) : 0;
	global.mark_only = 0;
	return rc != 0 ? -1 : kFolded;
}

} // namespace

int scan_proc_locked(int sysscan_cnt)
{
	bool scan_tasks = global.istsk.load(std::memory_order_relaxed) != ZKSYSCPU_SYS;

	/* 1. Uptime, then the system counters. Until a reading has succeeded
	 * there is nothing to compare with: the cycle counts as a priming one,
	 * whatever the caller asked for. */
	if (get_system_uptime() != 0)
		return -1;
	if (global.read_ticks == kNoReading)
		sysscan_cnt = 0;
	else if (sysscan_cnt != 0 && interval_too_short())
		return scan_folded(scan_tasks);
	if (proc_get_cpu_percent(sysscan_cnt) != 0) {
		TRACE2(" Error:uptime %lu: %s.\n",
		       static_cast<unsigned long>(global.uptime / global.clk_tck),
		       std::strerror(errno));
		return -1;
	}

	/* 2. The tasks: a priming cycle only sets their baselines. */
	if (scan_tasks && proc_scan_dir(sysscan_cnt != 0) != 0) {
		TRACE2(" Error:uptime %lu: %s.\n",
		       static_cast<unsigned long>(global.uptime / global.clk_tck),
		       std::strerror(errno));
		return -1;
	}
	if (sysscan_cnt == 0)
		return 0;

	/* 3. Advance the ring index shared by every record. */
	ring_advance_locked();
	return 0;
}

/* ==== 4. Task scan ====================================================== */

namespace {

/* The monitored process's own stat, in the directory @path: 0 read, -1 not
 * read this time, 1 the process has ended. Another process has ended when
 * its stat is gone, when it is a zombie (its last thread has exited; a main
 * thread that exited before the others leaves a zombie leader with live
 * threads, which counts as running), or when its pid names a process
 * started at another time. The host itself, asking, has not. */
int procps_read_top(const char *path, int store)
{
	char name[128];
	char buf[512];
	stat_fields_t f;

	bool other = !global.own;
	int len = std::snprintf(name, sizeof name, "%s/stat", path);
	if (len < 0 || static_cast<size_t>(len) >= sizeof name)
		return -1;
	int n = read_file_to_buf_at(AT_FDCWD, name, buf);
	if (n < 0)
		return other && (errno == ENOENT || errno == ESRCH) ? 1 : -1;
	if (n == 0 || procps_parse_stat(buf, &f) != 0)
		return -1;
	if (other && (f.status == 'Z' || f.status == 'X') && f.num_threads <= 1)
		return 1;
	if (other && global.topps->has_base && f.start_time != global.topps->start_time)
		return 1;
	global.top_threads = f.num_threads;
	return procps_apply_fields(&f, 0, store);
}

/* The process has ended: it and its threads have no value from now on,
 * and its pid, which the kernel may hand to another process, is not read
 * again. */
void process_ended(void)
{
	global.proc_ended = 1;
	global.topps->has_sample = 0;
	list_head *pos;
	for (pos = global.tid_head.next; pos != &global.tid_head; pos = pos->next)
		list_entry(pos, ps_t, tid_lst)->set = 0;
	(void)proc_sweep();
}

struct dir_closer {
	DIR *d;
	~dir_closer() { closedir(d); }
};

/* A task directory: a name that begins with a digit, and a directory. */
bool is_task_entry(int dirfd, const struct dirent *e)
{
	if (e->d_name[0] < '0' || e->d_name[0] > '9')
		return false;
	if (e->d_type == DT_DIR)
		return true;
	if (e->d_type != DT_UNKNOWN)
		return false;
	struct stat st;
	return fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

/* Every entry of the task directory whose name is a task id, in the
 * directory's own order. The directory is listed whole before any task's
 * stat is read: the kernel resumes a listing from the task it stopped at,
 * and when that task has ended meanwhile it counts positions instead, so
 * tasks that end while a slow listing reads their siblings would make it
 * skip live ones. The stat files are opened relative to the open
 * directory: the kernel then walks two path components per task instead
 * of five. */
int proc_scan_task_dir(int store)
{
	char path[512];

	std::snprintf(path, sizeof path, zk::paths::proc_task_dir_fmt,
		      static_cast<int>(global.proc_pid));
	DIR *d = opendir(path); /* close-on-exec, as glibc opens it */
	if (!d) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	dir_closer closer{d};
	int dfd = dirfd(d);

	/* 1. The listing. */
	zk::heap_ptr<uint32_t> ids;
	size_t found = 0, cap = 0;
	while (struct dirent *e = readdir(d)) {
		uint32_t id;
		if (!is_task_entry(dfd, e) || !task_entry_id(e->d_name, &id))
			continue;
		if (found == cap) {
			size_t more = cap ? cap * 2 : 64;
			auto *grown = static_cast<uint32_t *>(std::realloc(ids.get(), more * sizeof id));
			if (!grown) {
				errno = ENOMEM;
				TRACE2(" Error: %s.\n", std::strerror(errno));
				return -1;
			}
			(void)ids.take();
			ids.reset(grown);
			cap = more;
		}
		ids.get()[found++] = id;
	}
	if (found == 0) {
		/* An empty listing fails the scan like a missing directory. */
		errno = ENOENT;
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}

	/* 2. The reads; a thread read already this cycle is not read again. */
	for (size_t i = 0; i < found; i++) {
		uint32_t id = ids.get()[i];
		ps_t *ps = procps_find_ps_indexed(static_cast<int>(id));
		if (ps && ps->set)
			continue;
		if (read_thread(ps, id, dfd, store) != 0)
			global.read_failed = 1;
	}
	global.scan_num = static_cast<uint32_t>(found);
	return 0;
}

/* The threads that have records, without listing the directory: when the
 * process has as many threads as records and no read failed last cycle,
 * these are all its threads, unless one ended meanwhile, which fails its
 * read. 0, or -1 when a read failed (the caller then lists). @all is
 * cleared when a record was left unmarked, which a sweep would free. */
int proc_scan_known(int store, bool *all)
{
	char path[512];
	int dfd = -1;
	int rc = 0;

	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (dfd < 0 && thread_needs_dir(ps)) {
			std::snprintf(path, sizeof path, zk::paths::proc_task_dir_fmt,
				      static_cast<int>(global.proc_pid));
			dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		}
		__builtin_prefetch(p->next);
		if (read_thread(ps, ps->ps_id, dfd, store) != 0)
			rc = -1;
		else if (ps->set != 1)
			*all = false;
	}
	if (dfd >= 0)
		::close(dfd);
	global.scan_num = global.ps_num;
	return rc;
}

} // namespace

int proc_scan_dir(int store)
{
	char path[512];
	bool whole = global.istsk.load(std::memory_order_relaxed) == ZKSYSCPU_PROC;

	/* 1. The process as a whole; a failed read changes nothing. Once it
	 * has ended, the scan fails in the thread modes as a scan without a
	 * thread directory does, and has nothing to do in process mode. */
	global.scan_num = 1;
	global.top_threads = -1;
	/* Only where /proc numbers this process as getpid() does are its
	 * thread ids the ones its thread clocks take. */
	global.own = static_cast<pid_t>(global.pid) == getpid() && global.proc_pid == global.pid
			     ? 1
			     : 0;
	if (!global.proc_ended) {
		std::snprintf(path, sizeof path, zk::paths::proc_pid_dir_fmt,
			      static_cast<int>(global.proc_pid));
		if (procps_read_top(path, store) == 1)
			process_ended();
	}
	if (global.proc_ended)
		return whole ? 0 : -1;
	if (whole)
		return 0;

	/* 2. Mark every thread that a read reached, then sweep the others.
	 * The listing is skipped while the thread count stays and every read
	 * succeeds. */
	note_issued_ids();
	fast_prepare();
	global.cycle_no++;
	int32_t threads = global.top_threads;
	bool listed = global.fast_off || global.last_failed || threads < 1 ||
		      threads != global.last_threads ||
		      global.ps_num != static_cast<uint32_t>(threads);
	global.read_failed = 0;
	global.last_threads = threads;
	/* Marks a walk of the records has not cleared yet would read as this
	 * cycle's. */
	ring_flush_locked();
	bool all = !listed;
	if (!listed && proc_scan_known(store, &all) != 0)
		listed = true;
	if (listed && proc_scan_task_dir(store) != 0) {
		global.last_failed = 1;
		return -1;
	}
	global.last_failed = global.read_failed;
	if (!listed && all) {
		/* Nothing to sweep: the publish's walk clears the marks. */
		global.unmark = 1;
		return global.ps_num != 0 ? 0 : -2;
	}
	return proc_sweep();
}

/* ==== 5. Queries ========================================================== */

int check_waiting(void)
{
	/* The index first: one at 0 of a wrap was released after the wrap
	 * mark (ring_advance_locked()), which is then seen too. */
	if (global.sec.load(std::memory_order_acquire) > 0 ||
	    global.over_sec_max.load(std::memory_order_relaxed) != 0)
		return 0;
	TRACE2(" Warning: Please waiting at most %d Seconds...\n", kInterval);
	return 1;
}

namespace {

int check_proc_cpu_rate_val(int tsk, int flag_time, int istsk)
{
	if (tsk < 0 || static_cast<uint32_t>(tsk) > global.pid_max.load(std::memory_order_relaxed))
		return -1;
	if (check_range(flag_time, 0, global.flag_windowtime.load(std::memory_order_relaxed)) != 0)
		return -1;
	return check_range(istsk, 0, 3);
}

} // namespace

/* ==== 6. Exported functions =============================================== */

extern "C" {

ZKSYS_API int zksys_proc_cpu_rate_init(int pid, int flag_windowtime, int istsk)
{
	return monitor_start(pid, flag_windowtime, istsk, 1);
}

ZKSYS_API int zksys_proc_cpu_rate_fini(void)
{
	return 0;
}

ZKSYS_API int zksys_proc_cpu_rate_fd_budget(int max)
{
	if (max < 0)
		return -3;
	global.fd_budget.store(max, std::memory_order_relaxed);
	return 0;
}

ZKSYS_API int scan_proc(int sysscan_cnt)
{
	lock_guard lock;

	if (!global.started)
		return -1;
	if (sysscan_cnt == 0) {
		int rc = scan_proc_locked(0);
		monitor_publish_locked();
		return rc;
	}
	uint64_t t0 = mono_ns();
	int rc = scan_proc_locked(sysscan_cnt);
	/* Nothing was measured: the answers stand but for ended threads, and
	 * no cycle is counted. */
	if (rc == kFolded) {
		monitor_publish_locked();
		return 0;
	}
	/* Also after a failed cycle: the steps it completed (a new system
	 * sample) are answered as before. */
	monitor_publish_locked();
	health.last_ns.store(mono_ns() - t0, std::memory_order_relaxed);
	health.cycles.fetch_add(1, std::memory_order_relaxed);
	if (rc != 0)
		health.failed.fetch_add(1, std::memory_order_relaxed);
	return rc;
}

ZKSYS_API int zksys_sys_cpu_rate(int opt)
{
	if (opt < SEC5 || opt > MIN5)
		return -1;
	snap_ticket_t t;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &t);
	int rc = s && s->has_sys ? static_cast<int>(s->sys[opt]) : -1;
	snap_leave(&t);
	return rc;
}

ZKSYS_API int zksys_proc_cpu_rate(int tsk, int flag_time, int istsk)
{
	if (global.istsk.load(std::memory_order_relaxed) == ZKSYSCPU_SYS)
		return -3;
	if (check_waiting() != 0)
		return -1;
	if (check_proc_cpu_rate_val(tsk, flag_time, istsk) != 0)
		return -3;

	/* The latest published cycle; no lock, no wait. */
	snap_ticket_t t;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &t);
	int rc = -1;
	if (s && s->has_proc) {
		if (istsk == 0) {
			if (s->has_top)
				rc = static_cast<int>(s->proc[flag_time]);
		} else if (tsk >= 1) {
			const snap_entry_t *e = snap_find(s, static_cast<uint32_t>(tsk));
			if (e)
				rc = static_cast<int>(e->val[flag_time]);
		}
	}
	snap_leave(&t);
	return rc;
}

} // extern "C"
