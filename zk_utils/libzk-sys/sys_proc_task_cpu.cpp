// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_cpu.cpp - the task CPU monitor.
 *
 *   1. State: `global`, `g_total_jif`, `step_val`.
 *   2. Start-up: argument checks, the processor partition, building and
 *      releasing the record, the sampling thread.
 *   3. The cycle: uptime, the /proc/stat reading and the system sample,
 *      the ring index.
 *   4. Task records: the stat line scanners, record creation and lookup,
 *      one task's sample, the cheaper run-time reads (thread CPU clocks,
 *      kept schedstat descriptors), the scan of the process and its threads.
 *   5. Queries: the averages, and the snapshot of them that each cycle
 *      publishes (cpu_snapshot.h).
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
#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_trace.h"

#define SRC "sys_proc_task_cpu"
#define TRACE2(fmt, ...) ZK_TRACE2(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)
#define TRACE2S(fmt, ...) ZK_TRACE2S(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)

/* ==== 1. State ============================================================ */

/* Zero at load, apart from the static mutex and an empty thread list, so a
 * query before any start finds a usable lock and a walkable list. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
/* The list head points at itself: clang takes that address for a read. */
#pragma GCC diagnostic ignored "-Wuninitialized"
constinit global_t global = {.tid_head = LIST_HEAD_INIT(global.tid_head)};
#pragma GCC diagnostic pop
uint64_t g_total_jif = 0;
const uint32_t step_val[PS_HISTORY_NUM] = {1, 12, 60, 180};

namespace {

constexpr int kInterval = 5;
constexpr int kSysRingLen = 60;
constexpr uint64_t kNoReading = UINT64_MAX;

using cores_partition_fn = int (*)(cpu_set_t *, cpu_set_t *, cpu_set_t *);

/* RAII for the lock, so no path of an entry point can leave it held. */
class lock_guard {
public:
	lock_guard() noexcept { pthread_mutex_lock(&global.idlst_lock); }
	~lock_guard() { pthread_mutex_unlock(&global.idlst_lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};

/* read(2) that retries on EINTR. */
ssize_t read_retry(int fd, char *buf, size_t len)
{
	ssize_t n;
	do
		n = ::read(fd, buf, len);
	while (n < 0 && errno == EINTR);
	return n;
}

void snap_clear(snap_pub_t *pub);

uint64_t sub_or_zero(uint64_t cur, uint64_t prev)
{
	return cur >= prev ? cur - prev : 0;
}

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

namespace {

int read_file_to_buf(const char *filename, char *buf);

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
	scan_proc(0);
	sleep_full(static_cast<unsigned>(global.interval));
	for (;;) {
		scan_proc(1);
		monitor_export_cycle();
		sleep_full(static_cast<unsigned>(global.interval));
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

/*
 * fork() in the host. The prepare handler takes the lock, so that no cycle
 * or query is half-way through the records when the address space is
 * copied (a fork waits at most for one cycle); the parent handler releases
 * it. The child has no sampling thread - only the thread that forked goes
 * on there - so its handler releases the lock and leaves the child as a
 * process in which no monitor was started: every query answers -1, and a
 * start builds a monitor of the child's own.
 *
 * The child handler runs where the child of a multi-threaded process may
 * make only async-signal-safe calls, so it allocates nothing, frees
 * nothing and takes no other lock: it only stores words. The parent's
 * records stay where they were, out of every query's reach, and the
 * child's first start releases them (destroy_system, an ordinary context).
 */
void fork_prepare(void)
{
	monitor_export_fork_prepare();
	pthread_mutex_lock(&global.idlst_lock);
}

void fork_parent(void)
{
	pthread_mutex_unlock(&global.idlst_lock);
	monitor_export_fork_parent();
}

void fork_child(void)
{
	global.started = 0;
	global.istsk.store(ZKSYSCPU_PROC, std::memory_order_relaxed);
	global.sec.store(0, std::memory_order_relaxed);
	global.over_sec_max.store(0, std::memory_order_relaxed);
	global.cpu_pcur = 0;
	global.cpu_flag = 0;
	/* The published answers are the parent's: no query sees them, and the
	 * counts of queries that were in them at the fork (threads the child
	 * does not have) start again from 0. Only stores to lock-free words. */
	snap_pub_t *pub = &global.snap;
	for (int k = 0; k < 2; k++) {
		if (pub->buf[k])
			pub->orphan[k] = pub->buf[k];
		pub->buf[k] = nullptr;
		pub->left[k].store(0, std::memory_order_relaxed);
		pub->entered[k] = 0;
	}
	pub->state.store(0, std::memory_order_relaxed);
	pthread_mutex_unlock(&global.idlst_lock);
	monitor_export_fork_child();
}

} // namespace

/* The handlers, once per process. Registered without the lock held: fork()
 * runs the prepare handlers under the C runtime's own lock of the handler
 * list, so taking that lock while holding ours could deadlock with it. A
 * registration that failed (no memory) is tried again by the next start. */
int monitor_register_fork_handlers(void)
{
	static std::atomic<int> state{0}; /* 0 none, 1 being registered, 2 done */
	for (;;) {
		int s = state.load(std::memory_order_acquire);
		if (s == 2)
			return 0;
		if (s == 0 && state.compare_exchange_weak(s, 1, std::memory_order_acquire)) {
			int rc = pthread_atfork(fork_prepare, fork_parent, fork_child);
			state.store(rc == 0 ? 2 : 0, std::memory_order_release);
			return rc == 0 ? 0 : -1;
		}
		sched_yield();
	}
}

namespace {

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

	/* 2. Build the record. */
	global.interval = kInterval;
	global.istsk = istsk;
	global.flag_windowtime = flag_windowtime;
	global.pid = static_cast<uint32_t>(pid);
	if (init_system() != 0)
		return -1;

	/* 3. The thread. It takes the lock for its first cycle, so it waits
	 * until this start has returned. */
	global.started = 1;
	if (start_thread && monitor_procps_thread(&tid) != 0) {
		destroy_system();
		global.started = 0;
		return -1;
	}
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
	global.fd_room = 0;
	global.fast_off = 0;
	global.no_schedstat = 0;
	global.top_threads = -1;
	global.last_threads = -1;
	global.read_failed = 0;
	global.last_failed = 1;
	long hz = sysconf(_SC_CLK_TCK);
	global.clk_tck = hz > 0 ? static_cast<uint64_t>(hz) : 100;
	global.read_ticks = kNoReading;
	global.prev_read_ticks = kNoReading;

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
	if (get_pidname(static_cast<int>(top->ps_id), top->comm) != 0) {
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

int parse_uptime_token(const char *tok, uint64_t *uptime)
{
	uint64_t v = 0;
	int digits = 0;

	for (const char *p = tok; *p; p++) {
		if (*p == '.')
			continue;
		if (*p < '0' || *p > '9')
			break;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		digits++;
	}
	if (digits == 0)
		return -1;
	*uptime = v;
	return 0;
}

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

/* Lines of a descriptor, read in chunks into a stack buffer, so that a file
 * is read only as far as the caller wants. */
struct line_reader {
	int fd;
	char buf[4096];
	size_t pos = 0;
	size_t len = 0;
	bool eof = false;
	bool failed = false; /* a read error, which is no end of file */

	/* buf is filled by read() before any byte of it is looked at. */
	// cppcheck-suppress uninitMemberVar
	explicit line_reader(int f) : fd(f) {}

	/* The next line without its newline, or nullptr at the end or after a
	 * read error (failed). A line longer than the buffer comes back cut at
	 * the buffer's size. */
	char *next()
	{
		for (;;) {
			char *start = buf + pos;
			char *nl = static_cast<char *>(std::memchr(start, '\n', len - pos));
			if (nl) {
				*nl = '\0';
				pos = static_cast<size_t>(nl - buf) + 1;
				return start;
			}
			if (eof) {
				if (pos == len)
					return nullptr;
				buf[len] = '\0';
				pos = len;
				return start;
			}
			if (pos > 0) {
				std::memmove(buf, start, len - pos);
				len -= pos;
				pos = 0;
			}
			if (len == sizeof buf - 1) {
				buf[len] = '\0';
				pos = len;
				return buf;
			}
			ssize_t n = read_retry(fd, buf + len, sizeof buf - 1 - len);
			if (n < 0) {
				failed = true;
				return nullptr;
			}
			if (n == 0)
				eof = true;
			len += static_cast<size_t>(n);
		}
	}
};

/* Next decimal number at *p after blanks; false when there is none. */
bool next_number(const char **p, uint64_t *out)
{
	const char *s = *p;
	while (*s == ' ' || *s == '\t')
		s++;
	if (*s < '0' || *s > '9')
		return false;
	uint64_t v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + static_cast<uint64_t>(*s++ - '0');
	*p = s;
	*out = v;
	return true;
}

} // namespace

int proc_parse_jiffy_line(const char *line, long *cpu_no, jiffy_count_t *jifs)
{
	if (std::strncmp(line, "cpu", 3) != 0)
		return 1;
	const char *p = line + 3;
	long no = -1;
	if (*p >= '0' && *p <= '9') {
		uint64_t v;
		next_number(&p, &v);
		if (v > INT32_MAX)
			return -1;
		no = static_cast<long>(v);
	}
	if (*p != ' ' && *p != '\t')
		return -1;

	/* Columns in the order the kernel writes them. */
	uint64_t col[8] = {};
	int n = 0;
	while (n < 8 && next_number(&p, &col[n]))
		n++;
	if (n < 4)
		return -1;
	*jifs = jiffy_count_t{};
	jifs->usr = col[0];
	jifs->nice = col[1];
	jifs->sys = col[2];
	jifs->idle = col[3];
	jifs->iowait = col[4];
	jifs->irq = col[5];
	jifs->softirq = col[6];
	jifs->steal = col[7];
	jifs->total = jifs->usr + jifs->nice + jifs->sys + jifs->idle + jifs->iowait +
		      jifs->irq + jifs->softirq + jifs->steal;
	jifs->busy = jifs->usr + jifs->nice + jifs->sys;
	*cpu_no = no;
	return 0;
}

namespace {

int read_jiffies(line_reader &rd, jiffy_count_t *cur, const jiffy_count_t *prev,
		 uint32_t cpu_core_num, uint32_t *listed, cpu_set_t *online)
{
	long no;
	jiffy_count_t j;

	if (online)
		CPU_ZERO(online);

	/* 1. The all-processor line comes first. */
	char *line = rd.next();
	if (!line || proc_parse_jiffy_line(line, &no, &j) != 0 || no != -1) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	cur[0] = j;

	/* 2. Processor lines, matched by their number: an offline processor
	 * has no line and keeps its counters, so it adds nothing new. The
	 * first line that is not a processor line ends the reading. */
	uint32_t next = 1, count = 0;
	long last = -1;
	while ((line = rd.next()) != nullptr) {
		int rc = proc_parse_jiffy_line(line, &no, &j);
		if (rc == 1)
			break;
		/* The kernel lists each processor once, in rising order; a
		 * reading that does not would count one processor twice in
		 * the per-task scale. */
		if (rc < 0 || no <= last) {
			TRACE2(" Error: %s.\n", std::strerror(errno));
			return -1;
		}
		last = no;
		count++;
		if (static_cast<uint64_t>(no) >= cpu_core_num)
			continue;
		if (online && no < CPU_SETSIZE)
			CPU_SET(static_cast<size_t>(no), online);
		uint32_t idx = static_cast<uint32_t>(no) + 1;
		for (; next < idx; next++)
			cur[next] = prev[next];
		cur[idx] = j;
		if (idx >= next)
			next = idx + 1;
	}
	if (rd.failed) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	for (; next <= cpu_core_num; next++)
		cur[next] = prev[next];
	if (count == 0) {
		TRACE2(" Error: no processor line.\n");
		return -1;
	}
	*listed = count;
	return 0;
}

} // namespace

int proc_read_jiffies_fd(int fd, jiffy_count_t *cur, const jiffy_count_t *prev,
			 uint32_t cpu_core_num, uint32_t *listed, cpu_set_t *online)
{
	line_reader rd(fd);
	return read_jiffies(rd, cur, prev, cpu_core_num, listed, online);
}

void jiffy_delta(const jiffy_count_t *cur, const jiffy_count_t *prev, uint64_t *busy,
		 uint64_t *total)
{
	/* Field by field, so that a counter that went backwards (idle and
	 * iowait accounting, a processor back online) adds nothing and busy
	 * never exceeds total. */
	uint64_t b = sub_or_zero(cur->usr, prev->usr) + sub_or_zero(cur->nice, prev->nice) +
		     sub_or_zero(cur->sys, prev->sys);
	uint64_t t = b + sub_or_zero(cur->idle, prev->idle) +
		     sub_or_zero(cur->iowait, prev->iowait) + sub_or_zero(cur->irq, prev->irq) +
		     sub_or_zero(cur->softirq, prev->softirq) +
		     sub_or_zero(cur->steal, prev->steal);
	*busy = b;
	*total = t;
}

namespace {

/* A system core that the latest reading listed: one that could run. */
bool syscore_online(uint32_t cpu)
{
	return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &global.syscore) &&
	       CPU_ISSET(cpu, &global.cpu_online);
}

} // namespace

uint32_t syscores_listed(void)
{
	uint32_t n = 0;
	for (uint32_t cpu = 0; cpu < global.cpu_core_num; cpu++)
		n += syscore_online(cpu);
	return n;
}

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
	if (proc_read_jiffies_fd(fd.get(), spare, global.cpu_jif, global.cpu_core_num, &listed,
				 &online) != 0)
		return -1;

	/* 2. It becomes the latest reading; no counters are copied. */
	global.prev_jif = global.cpu_jif;
	global.cpu_jif = spare;
	global.cpu_listed = listed;
	global.cpu_online = online;
	global.prev_read_ticks = global.read_ticks;
	global.read_ticks = global.uptime * global.clk_tck / 100;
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
	uint32_t len = step_val[global.flag_windowtime.load(std::memory_order_relaxed)];
	int32_t sec = global.sec.load(std::memory_order_relaxed);
	global.prev_sec = sec;
	sec = static_cast<int32_t>((static_cast<uint32_t>(sec) + 1) % len);
	global.sec.store(sec, std::memory_order_relaxed);
	if (sec == 0 && global.over_sec_max.load(std::memory_order_relaxed) == 0)
		global.over_sec_max.store(1, std::memory_order_relaxed);
	return 0;
}

/* ==== 4. Task records ===================================================== */

namespace {

/* One read(2) of at most 511 bytes of @filename, relative to the directory
 * @dirfd (or AT_FDCWD), NUL-terminated. */
int read_file_to_buf_at(int dirfd, const char *filename, char *buf)
{
	int raw;
	do
		raw = ::openat(dirfd, filename, O_RDONLY | O_CLOEXEC);
	while (raw < 0 && errno == EINTR);
	zk::unique_fd fd(raw);
	if (!fd) {
		TRACE2(" Error: %s.\n", std::strerror(errno));
		return -1;
	}
	ssize_t n = read_retry(fd.get(), buf, 511);
	buf[n > 0 ? n : 0] = '\0';
	return static_cast<int>(n);
}

int read_file_to_buf(const char *filename, char *buf)
{
	return read_file_to_buf_at(AT_FDCWD, filename, buf);
}

} // namespace

const char *procps_skip_fields(const char *ptr, int cnt)
{
	while (cnt-- > 0 && *ptr) {
		while (*ptr && *ptr != ' ')
			ptr++;
		if (*ptr == ' ')
			ptr++;
	}
	return ptr;
}

void procps_strtodst(const char **ptr, char *dst)
{
	/* The kernel writes the name as it is, so it may hold ")" itself:
	 * it ends at the last ")" of the text. */
	const char *open = *ptr;
	const char *name = *open ? open + 1 : open;
	const char *close = std::strrchr(name, ')');
	size_t len = close ? static_cast<size_t>(close - name) : std::strlen(name);
	if (len > 31)
		len = 31;
	std::memcpy(dst, name, len);
	dst[len] = '\0';
	if (!close) {
		*ptr = name + std::strlen(name);
		return;
	}
	const char *p = close + 1;
	if (*p == ' ')
		p++;
	*ptr = p;
}

uint64_t procps_strtoul(const char **ptr)
{
	const char *p = *ptr;
	uint64_t v = 0;

	while (*p && *p != ' ')
		v = v * 10 + static_cast<uint64_t>(*p++ - '0');
	if (*p == ' ')
		p++;
	*ptr = p;
	return v;
}

uint64_t procps_strtouint64(const char **ptr)
{
	return procps_strtoul(ptr);
}

int32_t procps_strtol(const char **ptr)
{
	if (**ptr == '-') {
		(*ptr)++;
		return static_cast<int32_t>(0u - static_cast<uint32_t>(procps_strtoul(ptr)));
	}
	return static_cast<int32_t>(static_cast<uint32_t>(procps_strtoul(ptr)));
}

int procps_parse_stat(const char *text, stat_fields_t *out)
{
	const char *p = text;
	stat_fields_t f{};

	/* Fields 1 to 22 carry what a sample needs; a text that ends before
	 * them (cut off or malformed) is refused. Later fields are kept when
	 * present. */
	if (!*p)
		return -1;
	f.id = static_cast<uint32_t>(procps_strtoul(&p));
	if (*p != '(')
		return -1;
	procps_strtodst(&p, f.comm);
	if (!*p)
		return -1;
	f.status = *p++;
	if (*p == ' ')
		p++;
#define NEED()                \
	do {                  \
		if (!*p)      \
			return -1; \
	} while (0)
	NEED();
	f.ppid = static_cast<uint32_t>(procps_strtoul(&p));
	NEED();
	f.pgrp = static_cast<uint32_t>(procps_strtoul(&p));
	p = procps_skip_fields(p, 1);
	NEED();
	f.tty = static_cast<uint32_t>(procps_strtoul(&p));
	p = procps_skip_fields(p, 6);
	NEED();
	f.utime = procps_strtouint64(&p);
	NEED();
	f.stime = procps_strtouint64(&p);
	p = procps_skip_fields(p, 2);
	NEED();
	f.priority = procps_strtol(&p);
	p = procps_skip_fields(p, 1);
	f.num_threads = procps_strtol(&p);
	p = procps_skip_fields(p, 1);
	NEED();
	f.start_time = procps_strtouint64(&p);
#undef NEED
	f.vsz = procps_strtoul(&p);
	p = procps_skip_fields(p, 2);
	f.code_start = procps_strtoul(&p);
	f.code_end = procps_strtoul(&p);
	f.startstack = procps_strtoul(&p);
	p = procps_skip_fields(p, 10);
	f.last_seen_cpu = static_cast<int32_t>(static_cast<uint32_t>(procps_strtoul(&p)));
	*out = f;
	return 0;
}

namespace {

ps_t *make_ps(uint32_t ps_id, bool wide)
{
	/* The record and its ring are one block: one allocation, one header. */
	bool ring = global.istsk.load(std::memory_order_relaxed) != ZKSYSCPU_SYS;
	size_t len = ring ? step_val[global.flag_windowtime.load(std::memory_order_relaxed)] : 0;
	size_t width = wide ? sizeof(uint32_t) : sizeof(uint16_t);
	auto *ps = static_cast<ps_t *>(std::calloc(1, sizeof(ps_t) + len * width));
	if (!ps) {
		TRACE2(" Error: (pid=%d):%s.\n", static_cast<int>(ps_id), std::strerror(errno));
		return nullptr;
	}
	if (!ring) {
		ps->ps_id = static_cast<uint32_t>(getpid());
		return ps;
	}
	static_assert(sizeof(ps_t) % alignof(uint32_t) == 0);
	if (wide)
		ps->cpu_percent32 = reinterpret_cast<uint32_t *>(ps + 1);
	else
		ps->cpu_percent = reinterpret_cast<uint16_t *>(ps + 1);
	ps->ps_id = ps_id;
	return ps;
}

} // namespace

ps_t *init_ps(ps_t *, uint32_t ps_id)
{
	return make_ps(ps_id, false);
}

ps_t *init_top_ps(uint32_t ps_id)
{
	return make_ps(ps_id, true);
}

void free_ps(ps_t *ps)
{
	if (!ps)
		return;
	if (ps->src >= TASK_FD_FLOOR) {
		::close(ps->src);
		global.fd_kept--;
	}
	std::free(ps); /* the ring with it */
}

ps_t *procps_alloc_ps(uint32_t ps_id, int flag)
{
	if (flag == 0)
		return global.topps;
	ps_t *ps = procps_find_ps_indexed(static_cast<int>(ps_id));
	if (ps) {
		ps->set = 1;
		return ps;
	}
	uint32_t limit = global.pid_max.load(std::memory_order_relaxed) + 1;
	if (global.ps_num > limit) {
		ZK_TRACE2S(zk::paths::marker_cpu_psnum, SRC, " global.ps_num > %ld.\n",
			   static_cast<long>(limit));
		return nullptr;
	}
	/* Room in the index first: a thread it cannot take is refused like
	 * one whose record cannot be allocated, and tried again next cycle. */
	bool indexed = tid_index_key(ps_id);
	if (indexed && tid_index_reserve_one(&global.tid_index) != 0) {
		TRACE2(" Error: (pid=%d):%s.\n", static_cast<int>(ps_id), std::strerror(ENOMEM));
		return nullptr;
	}
	ps = init_ps(nullptr, ps_id);
	if (!ps)
		return nullptr;
	if (indexed)
		tid_index_insert(&global.tid_index, ps_id, ps);
	list_add_tail(&ps->tid_lst, &global.tid_head);
	global.ps_num++;
	ps->set = 1;
	return ps;
}

int procps_apply_stat(const char *text, int flag, int store)
{
	stat_fields_t f;

	if (procps_parse_stat(text, &f) != 0)
		return -1;
	return procps_apply_fields(&f, flag, store);
}

namespace {

/* A new run time @ticks of record @ps, whose task started at @start_time:
 * the delta of the interval and, when @store, its sample. */
void apply_ticks(ps_t *ps, uint64_t ticks, uint64_t start_time, int store)
{
	/* 1. The stat file and the faster sources count the same run time,
	 * each rounded down to its own tick: when a record changes source,
	 * its count can fall back by one tick. That is no new task. */
	if (ps->has_base && ps->start_time == start_time && ticks < ps->ticks &&
	    ps->ticks - ticks <= 1)
		ticks = ps->ticks;

	/* 2. A task id that now names another task (its start time changed)
	 * or ticks that went backwards: the record starts over as a new one,
	 * with an empty history, so no sample of the task before is averaged
	 * into the new one's windows. */
	if (ps->has_base && (ps->start_time != start_time || ticks < ps->ticks)) {
		ps->has_base = 0;
		ps->has_sample = 0;
		ps_clear_ring(ps, step_val[global.flag_windowtime.load(std::memory_order_relaxed)]);
	}

	/* 3. The delta of this interval. Without a baseline the task's whole
	 * CPU time counts only when it started after the previous reading,
	 * so that all of it falls into this interval; otherwise this read
	 * only sets the baseline, and stores no sample: a 0 would claim an
	 * idle interval that nobody measured. */
	uint64_t delta = 0;
	bool sample = true;
	if (ps->has_base)
		delta = ticks - ps->ticks;
	else if (global.prev_read_ticks != kNoReading && start_time >= global.prev_read_ticks)
		delta = ticks;
	else
		sample = false;
	ps->prev_ticks = ticks - delta;
	ps->ticks = ticks;
	ps->has_base = 1;
	ps->start_time = start_time;

	/* 4. The sample: share of one processor. The jiffies of the interval
	 * were counted over the processors that the reading listed. */
	if (store && sample && ps_has_ring(ps)) {
		uint64_t scale = global.cpu_listed ? global.cpu_listed : global.cpu_core_num;
		uint64_t total = g_total_jif ? g_total_jif : 1;
		ps_store(ps, static_cast<uint32_t>(global.sec.load(std::memory_order_relaxed)),
			 scale * delta * 1000 / total);
		ps->has_sample = 1;
	}
}

} // namespace

int procps_apply_fields(const stat_fields_t *fields, int flag, int store)
{
	const stat_fields_t &f = *fields;
	ps_t *ps = procps_alloc_ps(f.id, flag);
	if (!ps)
		return -1;

	apply_ticks(ps, f.utime + f.stime, f.start_time, store);

	/* The rest of the record. */
	std::memcpy(ps->comm, f.comm, sizeof ps->comm);
	ps->status = f.status;
	ps->ppid = f.ppid;
	ps->pgrp = f.pgrp;
	ps->tty = f.tty;
	ps->priority = f.priority;
	ps->vsz = f.vsz;
	ps->code_start = f.code_start;
	ps->code_end = f.code_end;
	ps->startstack = f.startstack;
	ps->last_seen_cpu = f.last_seen_cpu;

	return 0;
}

namespace {

/* The stat file of the task directory @path (relative to @dirfd). */
int procps_read_stat_at(int dirfd, const char *path, int flag, int store)
{
	char name[128];
	char buf[512];

	int len = std::snprintf(name, sizeof name, "%s/stat", path);
	if (len < 0 || static_cast<size_t>(len) >= sizeof name)
		return -1;
	if (read_file_to_buf_at(dirfd, name, buf) < 1)
		return -1;
	return procps_apply_stat(buf, flag, store);
}


/* ---- The cheaper reads of a thread's run time ---------------------------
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
 * leaves above the floor. Without room, threads are read as before. */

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

	bool other = static_cast<pid_t>(global.pid) != getpid();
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

/* The task id named by a directory entry; false for any other name. */
bool task_entry_id(const char *name, uint32_t *id)
{
	uint64_t v = 0;
	if (!*name)
		return false;
	for (const char *p = name; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		if (v > UINT32_MAX)
			return false;
	}
	*id = static_cast<uint32_t>(v);
	return true;
}

/* Every entry of the task directory whose name is a task id, in the
 * directory's own order. The directory is listed whole before any task's
 * stat is read: the kernel resumes a listing from the task it stopped at,
 * and when that task has ended meanwhile it counts positions instead, so
 * tasks that end while a slow listing reads their siblings would make it
 * skip live ones. The stat files are opened relative to the open
 * directory: the kernel then walks two path components per task instead
 * of five, which saves about a sixth of a cycle. */
int proc_scan_task_dir(int store)
{
	char path[512];

	std::snprintf(path, sizeof path, zk::paths::proc_task_dir_fmt,
		      static_cast<int>(global.pid));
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
 * read. 0, or -1 when a read failed (the caller then lists). */
int proc_scan_known(int store)
{
	char path[512];
	int dfd = -1;
	int rc = 0;

	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src == TASK_SRC_STAT && dfd < 0) {
			std::snprintf(path, sizeof path, zk::paths::proc_task_dir_fmt,
				      static_cast<int>(global.pid));
			dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		}
		if (read_thread(ps, ps->ps_id, dfd, store) != 0)
			rc = -1;
	}
	if (dfd >= 0)
		::close(dfd);
	global.scan_num = global.ps_num;
	return rc;
}

} // namespace

int proc_sweep(void)
{
	list_head *pos, *n;

	list_for_each_safe(pos, n, &global.tid_head) {
		ps_t *ps = list_entry(pos, ps_t, tid_lst);
		if (ps->set != 1) {
			if (tid_index_key(ps->ps_id))
				tid_index_erase(&global.tid_index, ps->ps_id);
			list_del(pos);
			free_ps(ps);
			global.ps_num--;
		} else {
			ps->set = 0;
		}
	}
	tid_index_shrink(&global.tid_index);
	return global.ps_num != 0 ? 0 : -2;
}

int proc_scan_dir(int store)
{
	char path[512];
	bool whole = global.istsk.load(std::memory_order_relaxed) == ZKSYSCPU_PROC;

	/* 1. The process as a whole; a failed read changes nothing. Once it
	 * has ended, the scan fails in the thread modes as a scan without a
	 * thread directory does, and has nothing to do in process mode. */
	global.scan_num = 1;
	global.top_threads = -1;
	if (!global.proc_ended) {
		std::snprintf(path, sizeof path, zk::paths::proc_pid_dir_fmt,
			      static_cast<int>(global.pid));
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
	fast_prepare();
	int32_t threads = global.top_threads;
	bool listed = global.fast_off || global.last_failed || threads < 1 ||
		      threads != global.last_threads ||
		      global.ps_num != static_cast<uint32_t>(threads);
	global.read_failed = 0;
	global.last_threads = threads;
	if (!listed && proc_scan_known(store) != 0)
		listed = true;
	if (listed && proc_scan_task_dir(store) != 0) {
		global.last_failed = 1;
		return -1;
	}
	global.last_failed = global.read_failed;
	return proc_sweep();
}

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

/* ==== 5. Queries ========================================================== */

int check_waiting(void)
{
	if (global.over_sec_max.load(std::memory_order_relaxed) != 0 ||
	    global.sec.load(std::memory_order_relaxed) > 0)
		return 0;
	TRACE2(" Warning: Please waiting at most %d Seconds...\n", kInterval);
	return 1;
}

namespace {

/* How many samples make window @w, given the latest at @cur. */
uint32_t window_count(int w, int cur, int wrapped)
{
	if (!wrapped && static_cast<uint32_t>(cur) < step_val[w])
		return static_cast<uint32_t>(cur) + 1;
	return step_val[w];
}

int check_proc_cpu_rate_val(int tsk, int flag_time, int istsk)
{
	if (tsk < 0 || static_cast<uint32_t>(tsk) > global.pid_max.load(std::memory_order_relaxed))
		return -1;
	if (check_range(flag_time, 0, global.flag_windowtime.load(std::memory_order_relaxed)) != 0)
		return -1;
	return check_range(istsk, 0, 3);
}

} // namespace

namespace {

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

} // namespace

int get_cpu_rate(int flag)
{
	lock_guard lock;
	return sys_rate_locked(flag);
}

int procps_calculate_percent(const ps_t *ps, int flag)
{
	int cur = global.prev_sec;
	if (flag == SEC5)
		return static_cast<int>(ps_sample(ps, static_cast<uint32_t>(cur)));
	int len = static_cast<int>(step_val[global.flag_windowtime.load(std::memory_order_relaxed)]);
	int n = static_cast<int>(window_count(flag, cur, global.over_sec_max.load()));
	if (ps->cpu_percent32)
		return calculate_average(ps->cpu_percent32, cur, n, len);
	return calculate_average(ps->cpu_percent, cur, n, len);
}

/* ---- The published snapshot --------------------------------------------- */

namespace {

/* Full cycles and how the latest went; written under the lock by scan_proc,
 * atomics so that a reader need not care. */
struct cycle_health {
	std::atomic<uint64_t> cycles{0};
	std::atomic<uint64_t> failed{0};
	std::atomic<uint64_t> last_ns{0};
};
constinit cycle_health health;

uint64_t mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* Until every reader that entered buffer @which has left it. Readers hold
 * a buffer for one lookup, so this ends at once unless one was preempted
 * in the middle of it. */
void snap_drain(snap_pub_t *pub, int which)
{
	while (pub->left[which].load(std::memory_order_acquire) != pub->entered[which]) {
		struct timespec ts = {0, 100000L};
		nanosleep(&ts, nullptr);
	}
}

/* Makes the idle buffer (already filled, or nullptr) the current one. */
void snap_swap(snap_pub_t *pub, int idle)
{
	pub->left[idle].store(0, std::memory_order_relaxed);
	uint64_t old = pub->state.exchange(idle ? SNAP_BUF_BIT : 0, std::memory_order_acq_rel);
	pub->entered[idle ? 0 : 1] = old & ~SNAP_BUF_BIT;
}

int snap_idle(const snap_pub_t *pub)
{
	return (pub->state.load(std::memory_order_relaxed) & SNAP_BUF_BIT) ? 0 : 1;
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
		val[w] = w <= top ? static_cast<uint32_t>(procps_calculate_percent(ps, w)) : 0;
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
	if (!s->has_proc)
		return;
	if (top->has_sample) {
		s->has_top = 1;
		snap_fill_values(top, s->proc);
	}

	uint32_t mask = s->cap_slots - 1;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (s->count == s->cap_entries)
			break;
		/* Only ids a query can ask for; the first record of an id
		 * answers, as in the list. */
		if (!ps->has_sample || !tid_index_key(ps->ps_id) || snap_find(s, ps->ps_id))
			continue;
		snap_entry_t *e = &s->entries[s->count];
		e->tid = ps->ps_id;
		std::memcpy(e->comm, ps->comm, sizeof e->comm - 1);
		e->comm[sizeof e->comm - 1] = '\0';
		snap_fill_values(ps, e->val);
		uint32_t i = tid_index_home(e->tid, s->cap_slots);
		while (s->slots[i] != 0)
			i = (i + 1) & mask;
		s->slots[i] = ++s->count;
	}
}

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

} // namespace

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
	snap_swap(pub, idle);
	return s ? 0 : -1;
}

void monitor_snapshot_visit(void (*fn)(const cpu_snapshot_t *snap, void *ctx), void *ctx)
{
	int which;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &which);
	fn(s, ctx);
	snap_leave(&global.snap, which);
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

	view_visit v{view, fn, ctx, 0};
	monitor_snapshot_visit(view_from_snapshot, &v);
	return v.rc;
}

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
	int which;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &which);
	int rc = s && s->has_sys ? static_cast<int>(s->sys[opt]) : -1;
	snap_leave(&global.snap, which);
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
	int which;
	const cpu_snapshot_t *s = snap_enter(&global.snap, &which);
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
	snap_leave(&global.snap, which);
	return rc;
}

} // extern "C"
