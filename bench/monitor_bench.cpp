// SPDX-License-Identifier: MIT
/*
 * monitor_bench.cpp - what the monitor's cycle, its queries and one daemon
 * exchange cost, next to the least the same work can cost.
 *
 *   1. Subjects: helper processes with N mostly sleeping threads, the
 *      monitor pointed at one of them, the sysmond stand-in.
 *   2. Measures: the limit of each read path (the reads a cycle must make
 *      on it, by the simplest loop), the old stat reads (the floor), medians.
 *   3. Cycle/N, CycleSelf/N, CycleNoBudget/N, CycleDefaults/N, CycleStat/N:
 *      scan_proc(1) in task mode on one path, in strict alternation with
 *      its limit, at least 21 pairs; counters cycle_limit (the median of
 *      the pairs' ratios), pairs_below_1, cycle_us, limit_us, floor_us (the
 *      old stat reads, timed apart), ns_per_thread, kept_fds, and on the
 *      kept path canary_ns, the once-a-cycle identity check.
 *   4. ProcQuery/N and SysQuery: one zksys_proc_cpu_rate for every thread,
 *      one zksys_sys_cpu_rate; QueryReaders/R: R host threads asking at
 *      once.
 *   5. QueryWait/10000: how long a query waits while cycles run.
 *   6. Heap/N: bytes of one thread record and of the whole monitor.
 *      KernelMemory/N: the kernel memory the kept descriptors pin, and heap
 *      plus kernel per monitored thread, under three budgets.
 *   7. DaemonExchange: sys_get_sampletime() against sysmond, interleaved
 *      with a bare connect/send/receive/close to the same daemon, alone,
 *      with an epoll instance, and with every step the client makes. Only inside tests/sandbox/zk-sandbox,
 *      whose /tmp is private: the daemon binds its sockets there.
 *   8. Export/N/unique: the metrics file written after a cycle, next to the
 *      cycle itself; the helper's threads share one name (unique 0) or each
 *      has its own (unique 1: the most groups, the largest file). At
 *      10 000 names, also the CPU time the real node_exporter spends on one
 *      scrape of that file, next to the cycle's. Only inside the sandbox,
 *      whose /tmp takes the file.
 *   9. main: run, then end every process started here.
 *
 * Nothing here asserts a time; scripts/bench.sh prints the ratios. The
 * monitor is started without its sampling thread (the benchmark is the only
 * caller of scan_proc), as in the unit tests.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <atomic>

#include "engine.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "sys_proc_task_internal.h"
#include "zk_paths.h"
#include "zk_sys_msg.h"
#include "zk_sys_proc.h"

extern char **environ;

namespace {

constexpr int kWindow = ZKSYSCPU_MIN15; /* the largest rings: 180 samples */

bool quick()
{
	const char *q = std::getenv("ZKSYS_BENCH_QUICK");
	return q && *q && std::strcmp(q, "0") != 0;
}

double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

/* ==== 1. Subjects ========================================================= */

struct helper {
	pid_t pid = -1;
	long threads = 0;      /* threads it has, the main one included */
	std::string why_not;   /* set when it could not be made as asked */
	bool owned = true;     /* started here, so ended here */
};

std::map<long, helper> helpers;
pid_t monitored = -1; /* the process the monitor runs on, or -1 */

long read_long_file(const char *path)
{
	FILE *f = std::fopen(path, "re");
	long v = -1;
	if (f) {
		if (std::fscanf(f, "%ld", &v) != 1)
			v = -1;
		std::fclose(f);
	}
	return v;
}

/* Why @n more threads cannot be made here, or "". */
std::string thread_limit_problem(long n)
{
	long tmax = read_long_file("/proc/sys/kernel/threads-max");
	if (tmax > 0 && n > tmax / 2)
		return "threads-max is " + std::to_string(tmax);
	struct rlimit rl;
	if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    static_cast<long>(rl.rlim_cur) < n + 256)
		return "ulimit -u is " + std::to_string(static_cast<long>(rl.rlim_cur));
	return "";
}

std::vector<int> task_ids(pid_t pid);

/* @named: each thread has a name of its own (kept apart from the plain
 * helper of the same size). */
const helper &get_helper(long n, bool named = false)
{
	long key = named ? -n : n;
	auto it = helpers.find(key);
	if (it != helpers.end())
		return it->second;
	helper &h = helpers[key];

	/* bench/peers.sh measures the tools and the cycle on one process of
	 * its own: then that process is every size, and it is not ours. */
	if (const char *given = std::getenv("ZKSYS_BENCH_SUBJECT_PID")) {
		h.pid = static_cast<pid_t>(std::atol(given));
		h.owned = false;
		h.threads = static_cast<long>(task_ids(h.pid).size());
		if (h.threads == 0)
			h.why_not = std::string("no process ") + given;
		return h;
	}
	h.why_not = thread_limit_problem(n);
	if (!h.why_not.empty())
		return h;
	/* One helper at a time: the kernel's ids are shared with the whole
	 * machine, and 10 000 threads need most of a default pid_max. */
	for (auto &other : helpers)
		if (other.first != key && other.second.owned && other.second.pid > 0) {
			if (other.second.pid == monitored)
				monitored = -1;
			kill(other.second.pid, SIGKILL);
			waitpid(other.second.pid, nullptr, 0);
			other.second.pid = -1;
			other.second.why_not = "ended";
		}
	for (auto gone = helpers.begin(); gone != helpers.end();)
		gone = (gone->first != key && gone->second.pid < 0) ? helpers.erase(gone) : std::next(gone);

	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		h.why_not = std::string("pipe: ") + std::strerror(errno);
		return h;
	}
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	std::string count = std::to_string(n);
	char named_arg[] = "named";
	char *argv[] = {const_cast<char *>(ZKSYS_BENCH_HELPER), count.data(),
			named ? named_arg : nullptr, nullptr};
	int rc = posix_spawn(&h.pid, ZKSYS_BENCH_HELPER, &fa, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	if (rc != 0) {
		close(out[0]);
		h.pid = -1;
		h.why_not = std::string("cannot start the helper: ") + std::strerror(rc);
		return h;
	}
	FILE *f = fdopen(out[0], "r");
	long made = 0;
	if (!f || std::fscanf(f, "ready %ld", &made) != 1)
		made = 0;
	if (f)
		std::fclose(f);
	h.threads = made;
	if (made < n)
		h.why_not = "the helper made only " + std::to_string(made) + " of " +
			    std::to_string(n) + " threads";
	return h;
}

std::vector<int> task_ids(pid_t pid)
{
	std::vector<int> ids;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return ids;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
			ids.push_back(std::atoi(e->d_name));
	closedir(d);
	return ids;
}

/* The read path the monitor is measured on. */
enum path_kind {
	PATH_KEPT = 0,	   /* another process, every thread within the budget */
	PATH_STAT = 1,	   /* another process, every stat file, as before */
	PATH_OWN = 2,	   /* this process: the thread CPU clocks */
	PATH_NOBUDGET = 3, /* another process, no descriptor kept */
	PATH_DEFAULTS = 4, /* another process, the library's budget under a
			    * soft descriptor limit of 1 024 */
};

bool own_path(int path)
{
	return path == PATH_OWN;
}
int monitored_path = PATH_KEPT;
/* The budget the benchmark sets for itself: every thread within it, as far
 * as the hard descriptor limit allows. */
constexpr int kBenchBudget = 1 << 20;

/* The budget and soft descriptor limit of @path. */
void path_limits(int path)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return;
	if (path == PATH_DEFAULTS) {
		rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
		zksys_proc_cpu_rate_fd_budget(task_fd_budget_default());
	} else {
		rl.rlim_cur = rl.rlim_max;
		zksys_proc_cpu_rate_fd_budget(path == PATH_NOBUDGET ? 0 : kBenchBudget);
	}
	(void)setrlimit(RLIMIT_NOFILE, &rl);
}

/* Points the monitor at @pid (task mode, rings of 180) on @path, with every
 * thread record made and on its source, so that the cycles measured are
 * steady ones. */
bool monitor_on(pid_t pid, int path = PATH_KEPT)
{
	if (monitored == pid && monitored_path == path)
		return true;
	if (global.started) {
		destroy_system();
		global.started = 0;
	}
	monitored = -1;
	path_limits(path);
	if (monitor_start(pid, kWindow, ZKSYSCPU_TASK, 0) != 0)
		return false;
	global.fast_off = path == PATH_STAT;
	/* A new record reads its stat file for one more cycle. */
	if (scan_proc(0) != 0 || scan_proc(1) != 0 || scan_proc(1) != 0)
		return false;
	monitored = pid;
	monitored_path = path;
	return true;
}

/* This process with N threads in all, for the own-process cycle; they
 * end when the benchmark that made them is done. */
struct own_threads {
	std::vector<pthread_t> made;
	std::atomic<int> done{0};

	static void *sleeper(void *arg)
	{
		auto *self = static_cast<own_threads *>(arg);
		while (self->done.load() == 0)
			self->done.wait(0);
		return nullptr;
	}
	void make(long n)
	{
		done = 0;
		long have = static_cast<long>(task_ids(getpid()).size());
		pthread_attr_t a;
		pthread_attr_init(&a);
		pthread_attr_setstacksize(&a, 64 * 1024);
		for (; have < n; have++) {
			pthread_t t;
			if (pthread_create(&t, &a, sleeper, this) != 0)
				break;
			made.push_back(t);
		}
		pthread_attr_destroy(&a);
	}
	void end()
	{
		done = 1;
		done.notify_all();
		for (pthread_t t : made)
			pthread_join(t, nullptr);
		made.clear();
	}
};
own_threads self_threads;

bool own_subject(benchmark::State &st, long n, int path)
{
	self_threads.make(n);
	long have = static_cast<long>(task_ids(getpid()).size());
	if (have < n) {
		std::string msg = std::to_string(n) + " threads of this process skipped: made " +
				  std::to_string(have);
		std::fprintf(stderr, "%s\n", msg.c_str());
		st.SkipWithError(msg.c_str());
		return false;
	}
	if (!monitor_on(getpid(), path)) {
		st.SkipWithError("the monitor does not start on this process");
		return false;
	}
	return true;
}

bool subject(benchmark::State &st, long n, const helper **out, int path = PATH_KEPT,
	     bool named = false)
{
	const helper &h = get_helper(n, named);
	if (!h.why_not.empty() || h.pid < 0) {
		std::string msg = std::to_string(n) + " threads skipped: " + h.why_not;
		std::fprintf(stderr, "%s\n", msg.c_str());
		st.SkipWithError(msg.c_str());
		return false;
	}
	if (!monitor_on(h.pid, path)) {
		st.SkipWithError("the monitor does not start on the helper");
		return false;
	}
	*out = &h;
	return true;
}

/* ==== 2. The floor ======================================================== */

/* The reads the cycle makes, made the way it makes them, and nothing else:
 * /proc/uptime (63 bytes), /proc/stat (4 095), the process's stat by its
 * full path, then the task directory listed and each task's stat opened
 * relative to the open directory, read (511 bytes) and closed. @names is
 * reused between calls. */
struct floor_reader {
	pid_t pid;
	std::string task_dir;
	std::vector<std::string> names;

	static void read_one_at(int dirfd, const char *path, size_t len)
	{
		char buf[4096];
		int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return;
		ssize_t n = read(fd, buf, len);
		benchmark::DoNotOptimize(n);
		close(fd);
	}

	explicit floor_reader(pid_t p) : pid(p), task_dir("/proc/" + std::to_string(p) + "/task")
	{
		names.reserve(16384);
	}

	void run()
	{
		char path[128];
		read_one_at(AT_FDCWD, "/proc/uptime", 63);
		read_one_at(AT_FDCWD, "/proc/stat", 4095);
		std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
		read_one_at(AT_FDCWD, path, 511);

		names.clear();
		DIR *d = opendir(task_dir.c_str());
		if (!d)
			return;
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
				names.emplace_back(e->d_name);
		int dfd = dirfd(d);
		for (const std::string &name : names) {
			std::snprintf(path, sizeof path, "%s/stat", name.c_str());
			read_one_at(dfd, path, 511);
		}
		closedir(d);
	}
};

/* The limit of a path: the reads a cycle must make on it, by the simplest
 * loop, and nothing else: /proc/stat once, the process's stat once, then
 * for each thread its CPU clock (this process), a pread of its kept
 * schedstat (another process, within the budget: the monitor's own kept
 * descriptors, read the same way), or an open, read and close of its
 * schedstat relative to the task directory (another process, no budget).
 * A monitor whose records mix paths (more threads than descriptors) has a
 * limit that mixes them the same way. The stat path's limit is @floor. */
struct limit_reader {
	pid_t pid;
	int path;
	std::vector<uint32_t> own;    /* thread ids read by their clocks */
	std::vector<int> kept;	      /* kept descriptors, preads */
	std::vector<std::string> reopened; /* "<tid>/schedstat" */
	int dfd = -1;

	limit_reader(pid_t p, int which) : pid(p), path(which)
	{
		std::string dir = "/proc/" + std::to_string(p) + "/task";
		dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		for (list_head *l = global.tid_head.next; l != &global.tid_head; l = l->next) {
			const ps_t *ps = list_entry(l, ps_t, tid_lst);
			if (own_path(path))
				own.push_back(ps->ps_id);
			else if (ps->src >= TASK_FD_FLOOR)
				kept.push_back(ps->src);
			else
				reopened.push_back(std::to_string(ps->ps_id) + "/schedstat");
		}
	}
	~limit_reader()
	{
		if (dfd >= 0)
			close(dfd);
	}
	limit_reader(const limit_reader &) = delete;
	limit_reader &operator=(const limit_reader &) = delete;

	void run()
	{
		char path_buf[64], buf[128];
		floor_reader::read_one_at(AT_FDCWD, "/proc/stat", 4095);
		std::snprintf(path_buf, sizeof path_buf, "/proc/%d/stat", pid);
		floor_reader::read_one_at(AT_FDCWD, path_buf, 511);
		for (uint32_t id : own) {
			struct timespec ts;
			/* The kernel's per-thread CPU clock id of @id. */
			clock_gettime(static_cast<clockid_t>((~id << 3) | 6u), &ts);
			benchmark::DoNotOptimize(ts);
		}
		for (int fd : kept)
			benchmark::DoNotOptimize(pread(fd, buf, sizeof buf - 1, 0));
		for (const std::string &name : reopened)
			floor_reader::read_one_at(dfd, name.c_str(), sizeof buf - 1);
	}
};

/* ==== 3. The cycle next to its limit ====================================== */

/* A cycle and its limit in strict alternation (cycle, limit, cycle, limit,
 * ...): each cycle runs right after a limit and each limit right after a
 * cycle, so both meet the caches the other left. Pair i is the i-th cycle
 * and the limit after it; the ratio reported is the median of the pairs'
 * own ratios. A cycle makes every read its limit makes, so a ratio below 1
 * is a fault of the measurement, never a result. */
struct pairs {
	std::vector<double> a, b;

	template <typename A, typename B> bool add(A &&first, B &&second)
	{
		double t0 = now_s();
		bool ok = first();
		double t1 = now_s();
		second();
		double t2 = now_s();
		a.push_back(t1 - t0);
		b.push_back(t2 - t1);
		return ok;
	}
	double ratio() const
	{
		std::vector<double> r;
		for (size_t i = 0; i < a.size(); i++)
			if (b[i] > 0)
				r.push_back(a[i] / b[i]);
		return median(r);
	}
	double below_one() const
	{
		size_t n = 0;
		for (size_t i = 0; i < a.size(); i++)
			n += a[i] < b[i];
		return static_cast<double>(n);
	}
};

/* Records whose id the kernel handed out again between the latest two
 * scans, by the rule the cycle follows (a kept descriptor tells by itself;
 * an unknown range counts every other record): each had its stat read. */
double records_maybe_reissued()
{
	double n = 0;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		const ps_t *ps = list_entry(p, ps_t, tid_lst);
		if (ps->src >= TASK_FD_FLOOR)
			continue;
		uint32_t lo = global.issued_lo, hi = global.issued_hi, id = ps->ps_id;
		n += !global.issued_known || (lo <= hi ? id > lo && id <= hi : id > lo || id <= hi);
	}
	return n;
}

/* Pairs that every ratio is the median of, at the least. */
size_t min_pairs()
{
	return quick() ? 3 : 21;
}

/* range(1): the path (path_kind). The benchmark's iterations are pairs of
 * a cycle and the path's limit (above); at least min_pairs() of them,
 * however long a cycle takes. The old stat reads (the floor) are timed
 * apart, after the pairs, since they are no part of any limit (the stat
 * path's limit is the floor itself, and alternates with its cycle). On
 * the other paths also pairs of a cycle without the reads that refresh
 * thread names, against the same limit: what the refresh costs a cycle. */
void BM_Cycle(benchmark::State &st)
{
	const helper *h = nullptr;
	pid_t pid;
	int path = static_cast<int>(st.range(1));
	if (own_path(path)) {
		if (!own_subject(st, st.range(0), path)) {
			self_threads.end();
			return;
		}
		pid = getpid();
	} else {
		if (!subject(st, st.range(0), &h, path))
			return;
		pid = h->pid;
	}
	floor_reader floor(pid);
	limit_reader limit(pid, path);
	std::vector<double> cycle_cpu, flo;
	const int32_t refresh = global.refresh_cycles;
	bool ok = true;
	pairs cl, bare;
	std::vector<double> reissued;
	auto cycle = [&] {
		double c0 = thread_cpu_s();
		bool good = scan_proc(1) == 0;
		cycle_cpu.push_back(thread_cpu_s() - c0);
		reissued.push_back(records_maybe_reissued());
		return good;
	};
	auto lim = [&] {
		if (path == PATH_STAT)
			floor.run();
		else
			limit.run();
	};

	for (auto _ : st) {
		ok = cl.add(cycle, lim);
		if (!ok)
			break;
		st.SetIterationTime(cl.a.back());
	}
	while (ok && cl.a.size() < min_pairs())
		ok = cl.add(cycle, lim);
	if (ok && path != PATH_STAT) {
		global.refresh_cycles = 0;
		while (ok && bare.a.size() < min_pairs())
			ok = bare.add([] { return scan_proc(1) == 0; }, lim);
		global.refresh_cycles = refresh;
	}
	if (!ok) {
		st.SkipWithError("scan_proc(1) failed");
		return;
	}
	for (size_t i = 0; i < min_pairs(); i++) {
		double f0 = now_s();
		floor.run();
		flo.push_back(now_s() - f0);
	}
	const std::vector<double> &cyc = cl.a, &lims = cl.b;
	/* Reuse detection: ns_last_pid (and /proc/loadavg) read once a scan
	 * (timed alone, the monitor's view of it put back after), and the stat
	 * read of every record whose id the kernel handed out meanwhile. */
	{
		const uint32_t lo = global.issued_lo, hi = global.issued_hi;
		const int32_t known = global.issued_known, last = global.last_pid_known;
		std::vector<double> t;
		for (size_t i = 0; i < 201; i++) {
			double d0 = now_s();
			task_cpu::note_issued_ids();
			t.push_back(now_s() - d0);
		}
		global.issued_lo = lo;
		global.issued_hi = hi;
		global.issued_known = known;
		global.last_pid_known = last;
		st.counters["detect_read_us"] = median(t) * 1e6;
		st.counters["reissued_records"] = median(reissued);
		st.counters["reissued_p90"] = percentile(reissued, 0.9);
	}
	double mc = median(cyc), mf = median(flo), ml = median(lims);
	/* The reads a cycle makes beyond its limit and cannot leave out, each
	 * timed alone: /proc/uptime, and the names of the threads whose turn
	 * it is (1 in refresh_cycles), from their comm files relative to the
	 * task directory, which the cycle opens for them. With those two
	 * (above) they bound the ratio from below: no cycle can do better
	 * than 1 plus their share of the limit. */
	if (path != PATH_STAT && refresh > 0) {
		std::vector<double> up, dir, name;
		std::vector<std::string> comms;
		for (list_head *l = global.tid_head.next; l != &global.tid_head; l = l->next)
			comms.push_back(std::to_string(list_entry(l, ps_t, tid_lst)->ps_id) + "/comm");
		std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
		int dfd = open(task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		for (size_t i = 0; i < 201 && dfd >= 0 && !comms.empty(); i++) {
			double u0 = now_s();
			floor_reader::read_one_at(AT_FDCWD, "/proc/uptime", 63);
			double d0 = now_s();
			int d = open(task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (d >= 0)
				close(d);
			double n0 = now_s();
			floor_reader::read_one_at(dfd, comms[i % comms.size()].c_str(), 63);
			double n1 = now_s();
			up.push_back(d0 - u0);
			dir.push_back(n0 - d0);
			name.push_back(n1 - n0);
		}
		if (dfd >= 0)
			close(dfd);
		if (!up.empty()) {
			double names = static_cast<double>(global.ps_num) / refresh;
			double must = median(up) + st.counters["detect_read_us"] * 1e-6 + median(dir) +
				      names * median(name);
			st.counters["uptime_read_us"] = median(up) * 1e6;
			st.counters["task_dir_us"] = median(dir) * 1e6;
			st.counters["name_read_us"] = median(name) * 1e6;
			st.counters["names_a_cycle"] = names;
			st.counters["must_read_us"] = must * 1e6;
			st.counters["must_share"] = ml > 0 ? must / ml : 0;
		}
	}
	/* The proof that the kept descriptors are still the monitor's: one
	 * fstat of the canary per cycle (the full check runs only when that
	 * fails), timed alone. */
	if (global.canary) {
		std::vector<double> check;
		struct stat sb;
		for (int i = 0; i < 2000; i++) {
			double k0 = now_s();
			(void)fstat(global.canary->src, &sb);
			check.push_back(now_s() - k0);
		}
		st.counters["canary_ns"] = median(check) * 1e9;
		st.counters["canary_share"] = mc > 0 ? median(check) / mc : 0;
	}
	st.counters["threads"] = static_cast<double>(global.ps_num);
	st.counters["cycle_us"] = mc * 1e6;
	st.counters["cycle_cpu_us"] = median(cycle_cpu) * 1e6;
	st.counters["floor_us"] = mf * 1e6;
	st.counters["limit_us"] = ml * 1e6;
	st.counters["pairs"] = static_cast<double>(cyc.size());
	st.counters["cycle_limit"] = cl.ratio();
	st.counters["pairs_below_1"] = cl.below_one();
	st.counters["ns_per_thread"] = global.ps_num ? mc * 1e9 / global.ps_num : 0;
	st.counters["floor_ns_per_thread"] = global.ps_num ? mf * 1e9 / global.ps_num : 0;
	st.counters["kept_fds"] = global.fd_kept;
	if (!bare.a.empty()) {
		st.counters["no_refresh_us"] = median(bare.a) * 1e6;
		st.counters["no_refresh_limit"] = bare.ratio();
	}
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
		st.counters["soft_limit"] = static_cast<double>(rl.rlim_cur);
	if (own_path(path)) {
		destroy_system();
		global.started = 0;
		monitored = -1;
		self_threads.end();
	}
	if (path == PATH_DEFAULTS || path == PATH_NOBUDGET) {
		/* Back to the benchmark's own limit and budget. */
		destroy_system();
		global.started = 0;
		monitored = -1;
		path_limits(PATH_KEPT);
	}
}

/* ==== 4. Queries ========================================================== */

/* Every ring full of made-up samples, as after 15 minutes of cycles, so a
 * window query averages all the samples it names. */
void fill_rings()
{
	std::mt19937 rng(7);
	uint32_t len = step_val[kWindow];
	auto fill = [&](ps_t *ps) {
		for (uint32_t i = 0; i < len; i++)
			ps_store(ps, i, rng() % 1001);
	};
	fill(global.topps);
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
		fill(list_entry(p, ps_t, tid_lst));
	global.prev_sec = static_cast<int32_t>(rng() % len);
	global.sec = static_cast<int32_t>((static_cast<uint32_t>(global.prev_sec) + 1) % len);
	global.over_sec_max = 1;
	monitor_publish_locked();
}

/* One zksys_proc_cpu_rate per thread, in random order; each pass asks one
 * window, the windows taking turns, so ns_<window> compares them on the
 * same rings and the same ids. */
void BM_ProcQuery(benchmark::State &st)
{
	const helper *h;
	if (!subject(st, st.range(0), &h))
		return;
	std::vector<int> ids = task_ids(h->pid);
	fill_rings();
	for (int id : ids)
		if (zksys_proc_cpu_rate(id, ZKSYSCPU_MIN15, 1) < 0) {
			st.SkipWithError("a thread of the helper has no record");
			return;
		}
	std::mt19937 rng(11);
	std::shuffle(ids.begin(), ids.end(), rng);
	std::vector<double> per[ZKSYSCPU_CNTTIME];
	int w = 0;
	for (auto _ : st) {
		double t0 = now_s();
		for (int id : ids)
			benchmark::DoNotOptimize(zksys_proc_cpu_rate(id, w, 1));
		double t1 = now_s();
		st.SetIterationTime(t1 - t0);
		per[w].push_back((t1 - t0) / static_cast<double>(ids.size()));
		w = (w + 1) % ZKSYSCPU_CNTTIME;
	}
	static const char *const names[] = {"ns_sec5", "ns_min1", "ns_min5", "ns_min15"};
	std::vector<double> all;
	for (int k = 0; k < ZKSYSCPU_CNTTIME; k++) {
		st.counters[names[k]] = median(per[k]) * 1e9;
		all.insert(all.end(), per[k].begin(), per[k].end());
	}
	double sec5 = median(per[0]);
	double worst = 0;
	for (int k = 1; k < ZKSYSCPU_CNTTIME; k++)
		worst = std::max(worst, median(per[k]));
	st.counters["queries"] = static_cast<double>(ids.size());
	st.counters["ns_per_query"] = median(all) * 1e9;
	st.counters["window_ratio"] = sec5 > 0 ? worst / sec5 : 0;
	/* The rings hold made-up samples now: the next benchmark starts over. */
	monitored = -1;
}

void BM_SysQuery(benchmark::State &st)
{
	const helper *h;
	if (!subject(st, 10, &h))
		return;
	if (zksys_sys_cpu_rate(ZKSYSCPU_MIN1) < 0) {
		st.SkipWithError("no system sample");
		return;
	}
	for (auto _ : st)
		benchmark::DoNotOptimize(zksys_sys_cpu_rate(ZKSYSCPU_MIN1));
}

/* R host threads asking at once, no cycle running: each times batches of
 * 16 queries of random threads and windows (one clock read per batch, not
 * per query) for a while; p50 and p99 of a query over every batch of every
 * reader. With one reader this is the query alone; with more, what they
 * cost each other. */
void BM_QueryReaders(benchmark::State &st)
{
	const helper *h;
	if (!subject(st, 1000, &h))
		return;
	std::vector<int> ids = task_ids(h->pid);
	fill_rings();
	const int readers = static_cast<int>(st.range(0));
	const double span_s = quick() ? 0.02 : 0.5;
	constexpr int kBatch = 16;
	std::vector<std::vector<double>> per(static_cast<size_t>(readers));
	for (auto _ : st) {
		std::atomic<int> ready{0};
		std::vector<std::thread> t;
		for (int r = 0; r < readers; r++)
			t.emplace_back([&, r] {
				std::mt19937 rng(static_cast<unsigned>(101 + r));
				std::vector<double> &mine = per[static_cast<size_t>(r)];
				ready.fetch_add(1);
				while (ready.load() < readers)
					;
				double end = now_s() + span_s;
				for (double t0 = now_s(); t0 < end;) {
					int q[kBatch][2];
					for (auto &x : q) {
						x[0] = ids[rng() % ids.size()];
						x[1] = static_cast<int>(rng() % ZKSYSCPU_CNTTIME);
					}
					double b0 = now_s();
					for (auto &x : q)
						benchmark::DoNotOptimize(zksys_proc_cpu_rate(x[0], x[1], 1));
					t0 = now_s();
					mine.push_back((t0 - b0) / kBatch);
				}
			});
		for (auto &x : t)
			x.join();
		st.SetIterationTime(span_s);
	}
	std::vector<double> all;
	for (auto &v : per)
		all.insert(all.end(), v.begin(), v.end());
	st.counters["readers"] = readers;
	st.counters["p50_ns"] = percentile(all, 0.50) * 1e9;
	st.counters["p99_ns"] = percentile(all, 0.99) * 1e9;
	monitored = -1; /* made-up samples in the rings */
}

/* ==== 5. A query while cycles run ========================================= */

/* Cycles run as the sampling thread runs them: one every global.interval
 * (5 s; 0.1 s in a smoke run) on a thread of their own. Meanwhile one host
 * thread asks a random thread's random window every 50 us. Each query is
 * put into one of two classes by the cycle counter read before and after it
 * and a flag the cycler holds while it runs: "met" when a cycle was running
 * at any moment of the query, "clear" otherwise. */
void BM_QueryWait(benchmark::State &st)
{
	const helper *h;
	if (!subject(st, st.range(0), &h))
		return;
	std::vector<int> ids = task_ids(h->pid);
	const int cycles_wanted = quick() ? 2 : 4;
	const double gap_s = quick() ? 0.1 : static_cast<double>(global.interval);
	std::atomic<bool> stop{false};
	/* Odd while a cycle runs; incremented before and after each one. */
	std::atomic<unsigned long> phase{0};
	std::vector<double> held;
	std::mt19937 rng(3);
	std::vector<double> met, clear;

	for (auto _ : st) {
		stop = false;
		std::thread cycler([&] {
			for (int c = 0; c < cycles_wanted && !stop.load(); c++) {
				double next = now_s() + gap_s;
				phase.fetch_add(1);
				double c0 = now_s();
				scan_proc(1);
				held.push_back(now_s() - c0);
				phase.fetch_add(1);
				while (!stop.load() && now_s() < next)
					usleep(1000);
			}
			stop = true;
		});
		while (!stop.load()) {
			int id = ids[rng() % ids.size()];
			int w = static_cast<int>(rng() % ZKSYSCPU_CNTTIME);
			unsigned long p0 = phase.load();
			double t0 = now_s();
			benchmark::DoNotOptimize(zksys_proc_cpu_rate(id, w, 1));
			double t1 = now_s();
			unsigned long p1 = phase.load();
			((p0 & 1) || p1 != p0 ? met : clear).push_back(t1 - t0);
			usleep(50);
		}
		cycler.join();
		st.SetIterationTime(1);
	}
	st.counters["gap_s"] = gap_s;
	st.counters["cycles"] = static_cast<double>(held.size());
	st.counters["cycle_p50_us"] = percentile(held, 0.50) * 1e6;
	st.counters["cycle_max_us"] = percentile(held, 1.0) * 1e6;
	st.counters["met_queries"] = static_cast<double>(met.size());
	st.counters["met_p50_us"] = percentile(met, 0.50) * 1e6;
	st.counters["met_p99_us"] = percentile(met, 0.99) * 1e6;
	st.counters["met_max_us"] = percentile(met, 1.0) * 1e6;
	st.counters["clear_queries"] = static_cast<double>(clear.size());
	st.counters["clear_p50_us"] = percentile(clear, 0.50) * 1e6;
	st.counters["clear_p99_us"] = percentile(clear, 0.99) * 1e6;
	st.counters["clear_max_us"] = percentile(clear, 1.0) * 1e6;
}

/* ==== 6. Heap ============================================================= */

/* Bytes the allocator handed out, the blocks it mapped on their own
 * (the large tables) included. */
size_t heap_in_use()
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

/* The heap of the monitor on N threads after three cycles (both snapshot
 * buffers made), and of one thread record: its block with the ring, as
 * the allocator counts it. */
void BM_Heap(benchmark::State &st)
{
	const helper &h = get_helper(st.range(0));
	if (!h.why_not.empty() || h.pid < 0) {
		st.SkipWithError((std::to_string(st.range(0)) + " threads skipped: " + h.why_not).c_str());
		return;
	}
	double whole = 0, per_record = 0, base = 0;
	uint32_t records = 0, index_cap = 0;
	for (auto _ : st) {
		if (global.started) {
			destroy_system();
			global.started = 0;
		}
		monitored = -1;
		size_t m0 = heap_in_use();
		if (monitor_start(h.pid, kWindow, ZKSYSCPU_TASK, 0) != 0) {
			st.SkipWithError("the monitor does not start on the helper");
			return;
		}
		size_t m1 = heap_in_use();
		scan_proc(0);
		scan_proc(1);
		scan_proc(1);
		size_t m2 = heap_in_use();
		monitored = h.pid;
		records = global.ps_num;
		index_cap = global.tid_index.cap;
		base = static_cast<double>(m1 - m0);
		whole = static_cast<double>(m2 - m0);
		per_record = records ? static_cast<double>(m2 - m1) / records : 0;
	}
	st.counters["records"] = records;
	st.counters["monitor_bytes"] = whole;
	st.counters["start_bytes"] = base;
	st.counters["bytes_per_record"] = per_record;
	st.counters["ps_t_bytes"] = sizeof(ps_t);
	/* One record's block: the allocator's size of it plus its header. */
	if (!list_empty(&global.tid_head))
		st.counters["record_bytes"] = static_cast<double>(
			malloc_usable_size(list_entry(global.tid_head.next, ps_t, tid_lst)) +
			sizeof(size_t));
	st.counters["ring_bytes"] = static_cast<double>(step_val[kWindow] * sizeof(uint16_t));
	st.counters["index_bytes"] = static_cast<double>(index_cap) * sizeof(tid_slot_t);
}

/* ==== 6b. Kernel memory ==================================================== */

/* The kernel memory charged to this process's memory cgroup (cgroup v1:
 * memory.kmem.usage_in_bytes; v2: the "kernel" line of memory.stat), or,
 * where neither can be read, the machine's Slab from /proc/meminfo, which
 * other work moves too. @how says which; -1 when none can be read. */
double kernel_bytes(int *how)
{
	std::string groups = zkfleet::slurp("/proc/self/cgroup");
	size_t at = 0;
	while (at < groups.size()) {
		size_t eol = groups.find('\n', at);
		if (eol == std::string::npos)
			eol = groups.size();
		std::string line = groups.substr(at, eol - at);
		at = eol + 1;
		size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
		if (c1 == std::string::npos || c2 == std::string::npos)
			continue;
		std::string ctl = line.substr(c1 + 1, c2 - c1 - 1), dir = line.substr(c2 + 1);
		if (ctl == "memory") {
			std::string v = zkfleet::slurp("/sys/fs/cgroup/memory" + dir +
						       "/memory.kmem.usage_in_bytes");
			if (!v.empty()) {
				*how = 1;
				return std::atof(v.c_str());
			}
		} else if (ctl.empty()) {
			for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
				std::string stat = zkfleet::slurp(root + dir + "/memory.stat");
				size_t k = stat.find("\nkernel ");
				if (stat.rfind("kernel ", 0) == 0)
					k = 0;
				else if (k != std::string::npos)
					k++;
				if (k != std::string::npos) {
					*how = 2;
					return std::atof(stat.c_str() + k + 7);
				}
			}
		}
	}
	std::string mi = zkfleet::slurp("/proc/meminfo");
	size_t k = mi.find("\nSlab:");
	if (k == std::string::npos)
		return -1;
	*how = 3;
	return std::atof(mi.c_str() + k + 6) * 1024;
}

/* Frees that follow a close (the file, its seq_file and buffer) have been
 * made; the charge is then read again. */
void kernel_settle()
{
	usleep(20000);
}

/* What the monitor on N threads holds in the kernel and on the heap, under
 * three budgets: the benchmark's (every thread, as far as the descriptor
 * limit allows), the library's default, and 0. The soft descriptor limit
 * is the hard one in all three, so the default budget alone bounds it.
 * Each round starts the monitor, makes the cycles that open and read the
 * kept descriptors, reads the charge, stops the monitor (which closes
 * them) and reads the charge again: the difference is what the kept
 * descriptors pin (file, seq_file and its page-sized buffer); the dentries
 * and inodes of the files read stay cached, reclaimable, after the close,
 * and are not in it. The budgets take turns, round by round; every figure
 * is a median. */
void BM_KernelMemory(benchmark::State &st)
{
	const helper &h = get_helper(st.range(0));
	if (!h.why_not.empty() || h.pid < 0) {
		st.SkipWithError((std::to_string(st.range(0)) + " threads skipped: " + h.why_not).c_str());
		return;
	}
	int how = 0;
	if (kernel_bytes(&how) < 0) {
		st.SkipWithError("no kernel memory figure to read");
		return;
	}
	const int32_t budgets[] = {kBenchBudget, task_fd_budget_default(), 0};
	std::vector<double> pinned[3], heap[3];
	double kept[3] = {0, 0, 0}, threads = 0;
	const int rounds = quick() ? 1 : 7;
	for (auto _ : st) {
		for (int r = 0; r < rounds; r++)
			for (int b = 0; b < 3; b++) {
				if (global.started) {
					destroy_system();
					global.started = 0;
				}
				monitored = -1;
				path_limits(PATH_KEPT);
				zksys_proc_cpu_rate_fd_budget(budgets[b]);
				kernel_settle();
				size_t m0 = heap_in_use();
				if (monitor_start(h.pid, kWindow, ZKSYSCPU_TASK, 0) != 0 ||
				    scan_proc(0) != 0 || scan_proc(1) != 0 || scan_proc(1) != 0) {
					st.SkipWithError("the monitor does not run on the helper");
					return;
				}
				kernel_settle();
				double k1 = kernel_bytes(&how);
				size_t m1 = heap_in_use();
				kept[b] = global.fd_kept;
				threads = global.ps_num;
				destroy_system();
				global.started = 0;
				kernel_settle();
				double k0 = kernel_bytes(&how);
				pinned[b].push_back(k1 - k0);
				heap[b].push_back(static_cast<double>(m1 - m0));
			}
		st.SetIterationTime(1);
	}
	path_limits(PATH_KEPT);
	/* What the monitor holds without kept descriptors is taken off, so
	 * that only theirs is divided among them. */
	double base = median(pinned[2]);
	double per_kept = kept[0] > 0 ? (median(pinned[0]) - base) / kept[0] : 0;
	static const char *const names[] = {"full", "default", "none"};
	for (int b = 0; b < 3; b++) {
		std::string n = names[b];
		st.counters["kept_" + n] = kept[b];
		st.counters["kernel_" + n + "_bytes"] = median(pinned[b]);
		st.counters["heap_" + n + "_bytes"] = median(heap[b]);
		st.counters["per_thread_" + n + "_bytes"] =
			threads > 0 ? (median(pinned[b]) + median(heap[b])) / threads : 0;
	}
	st.counters["threads"] = threads;
	st.counters["kernel_per_kept_bytes"] = per_kept;
	st.counters["default_budget"] = task_fd_budget_default();
	st.counters["source"] = how; /* 1 cgroup v1, 2 cgroup v2, 3 meminfo */
}

/* ==== 7. One daemon exchange ============================================== */

pid_t sysmond_pid = -1;
const char *sock0 = "/tmp/.sysmon0.proc.sock";

enum bare_kind {
	BARE,	    /* socket, connect, send, receive, close */
	BARE_EPOLL, /* and the wait on an epoll instance of its own */
	BARE_ALL,   /* and the two socket time-outs, the peer check and the
		     * two looks at the trace marker of a successful exchange */
};

/* One request/reply with no more around it than @kind says: the client's
 * own steps, one by one, without its code. */
int bare_exchange(bare_kind kind)
{
	bool with_epoll = kind != BARE;
	if (kind == BARE_ALL)
		benchmark::DoNotOptimize(access(zk::paths::marker_query, R_OK));
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (kind == BARE_ALL) {
		struct timeval tv = {30, 0};
		(void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	}
	struct sockaddr_un addr;
	std::memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock0);
	int rc = -1;
	bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
	if (ok && kind == BARE_ALL) {
		struct ucred cred;
		socklen_t len = sizeof cred;
		ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
		     (cred.uid == 0 || cred.uid == geteuid());
	}
	if (ok) {
		const char text[] = "2#1#4#0#";
		unsigned char msg[4 + sizeof text];
		sysmon_msg_header_t hdr;
		hdr.type = 1;
		hdr.length = static_cast<uint16_t>(4 + sizeof text - 1);
		std::memcpy(msg, &hdr, 4);
		std::memcpy(msg + 4, text, sizeof text - 1);
		if (send(fd, msg, hdr.length, MSG_NOSIGNAL) == hdr.length) {
			if (with_epoll) {
				int ep = epoll_create(1);
				struct epoll_event ev = {};
				ev.events = EPOLLIN;
				ev.data.fd = fd;
				struct epoll_event got;
				if (ep >= 0) {
					if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0)
						(void)epoll_wait(ep, &got, 1, 3000);
					close(ep);
				}
			}
			unsigned char in[516];
			rc = recv(fd, in, sizeof in, 0) >= 4 ? 0 : -1;
			if (kind == BARE_ALL)
				benchmark::DoNotOptimize(access(zk::paths::marker_query, R_OK));
		}
	}
	close(fd);
	return rc;
}

bool sysmond_up()
{
	if (sysmond_pid > 0)
		return true;
	const char *sandboxed = std::getenv("ZK_SANDBOXED");
	if (!sandboxed || std::strcmp(sandboxed, "1") != 0)
		return false;
	std::string ld = std::string("LD_LIBRARY_PATH=") + ZKSYS_CPURULE_DIR;
	char *envp[] = {ld.data(), nullptr};
	char *argv[] = {const_cast<char *>(ZKSYS_BENCH_SYSMOND), nullptr};
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	int rc = posix_spawn(&sysmond_pid, ZKSYS_BENCH_SYSMOND, &fa, nullptr, argv, envp);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0) {
		sysmond_pid = -1;
		return false;
	}
	for (int i = 0; i < 500; i++) {
		if (bare_exchange(BARE) == 0)
			return true;
		usleep(10000);
	}
	return false;
}

void BM_DaemonExchange(benchmark::State &st)
{
	if (!sysmond_up()) {
		st.SkipWithError("needs sysmond inside tests/sandbox/zk-sandbox");
		return;
	}
	if (sys_get_sampletime() < 0) {
		st.SkipWithError("the client gets no answer from sysmond");
		return;
	}
	std::vector<double> lib, bare[3];
	int turn = 0;
	for (auto _ : st) {
		double t[4][2];
		/* Rotate the order of the four exchanges. */
		for (int k = 0; k < 4; k++) {
			int which = (turn + k) % 4;
			t[which][0] = now_s();
			if (which == 0)
				benchmark::DoNotOptimize(sys_get_sampletime());
			else
				benchmark::DoNotOptimize(bare_exchange(static_cast<bare_kind>(which - 1)));
			t[which][1] = now_s();
		}
		turn++;
		st.SetIterationTime(t[0][1] - t[0][0]);
		lib.push_back(t[0][1] - t[0][0]);
		for (int k = 0; k < 3; k++)
			bare[k].push_back(t[k + 1][1] - t[k + 1][0]);
	}
	double ml = median(lib), mb = median(bare[BARE]), me = median(bare[BARE_EPOLL]),
	       ma = median(bare[BARE_ALL]);
	st.counters["client_us"] = ml * 1e6;
	st.counters["bare_us"] = mb * 1e6;
	st.counters["bare_epoll_us"] = me * 1e6;
	st.counters["bare_all_us"] = ma * 1e6;
	st.counters["ratio"] = mb > 0 ? ml / mb : 0;
	st.counters["ratio_vs_epoll"] = me > 0 ? ml / me : 0;
	st.counters["ratio_vs_all"] = ma > 0 ? ml / ma : 0;
}

/* ==== 8. The metrics file ================================================ */

/* CPU seconds of process @pid so far, from its stat file; -1 when gone. */
double process_cpu_s(pid_t pid)
{
	std::string stat = zkfleet::slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t at = stat.rfind(')');
	if (at == std::string::npos)
		return -1;
	const char *p = stat.c_str() + at + 2;
	unsigned long long utime = 0, stime = 0;
	/* After ")": state, then fields 4 ... 13, then utime and stime. */
	if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
		return -1;
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* The real node_exporter serving the files of @dir: the CPU time it spends
 * on one scrape, the mean of many; -1 when it cannot be run. */
double node_exporter_cpu_per_scrape(const char *dir)
{
	zkfleet::server ne;
	std::string log = std::string(dir) + "/../zksys-bench-node-exporter.log";
	if (!ne.start({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
		       "--collector.textfile", std::string("--collector.textfile.directory=") + dir,
		       "--web.listen-address=127.0.0.1:{PORT}"},
		      "/metrics", log))
		return -1;
	const int scrapes = quick() ? 5 : 100;
	zkfleet::http_get(ne.port(), "/metrics"); /* warm */
	double c0 = process_cpu_s(ne.pid());
	for (int i = 0; i < scrapes; i++)
		if (zkfleet::http_get(ne.port(), "/metrics").status != 200)
			return -1;
	double c1 = process_cpu_s(ne.pid());
	unlink(log.c_str());
	return c0 < 0 || c1 < 0 ? -1 : (c1 - c0) / scrapes;
}

void BM_Export(benchmark::State &st)
{
	const char *sandboxed = std::getenv("ZK_SANDBOXED");
	if (!sandboxed || std::strcmp(sandboxed, "1") != 0) {
		st.SkipWithError("needs tests/sandbox/zk-sandbox (the file goes to its /tmp)");
		return;
	}
	const helper *h;
	if (!subject(st, st.range(0), &h, 0, st.range(1) != 0))
		return;
	char dir[] = "/tmp/zksys-bench-XXXXXX";
	if (!mkdtemp(dir) || zksys_proc_cpu_rate_export(dir, ZKSYSCPU_EXPORT_TOP(10)) != 0) {
		st.SkipWithError("cannot turn the export on");
		return;
	}
	/* One cycle with the new names, so that every record holds them. */
	scan_proc(1);
	std::vector<double> cycle, cycle_cpu, exp, exp_cpu;
	for (auto _ : st) {
		double c0 = thread_cpu_s(), t0 = now_s();
		int rc = scan_proc(1);
		double t1 = now_s(), c1 = thread_cpu_s();
		int erc = monitor_export_now();
		double t2 = now_s(), c2 = thread_cpu_s();
		if (rc != 0 || erc != 0) {
			st.SkipWithError("a cycle or its file failed");
			break;
		}
		st.SetIterationTime(t2 - t1);
		cycle.push_back(t1 - t0);
		cycle_cpu.push_back(c1 - c0);
		exp.push_back(t2 - t1);
		exp_cpu.push_back(c2 - c1);
	}
	struct stat fst;
	off_t bytes = 0;
	if (DIR *d = opendir(dir)) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' && stat((std::string(dir) + "/" + e->d_name).c_str(), &fst) == 0)
				bytes = fst.st_size;
		closedir(d);
	}
	double scrape_cpu = st.range(0) == 10000 && st.range(1) != 0 ? node_exporter_cpu_per_scrape(dir) : -1;
	zksys_proc_cpu_rate_export(nullptr, 0);
	rmdir(dir);
	double mc = median(cycle), me = median(exp);
	if (scrape_cpu >= 0) {
		st.counters["scrape_cpu_us"] = scrape_cpu * 1e6;
		st.counters["scrape_ratio"] = median(cycle_cpu) > 0 ? scrape_cpu / median(cycle_cpu) : 0;
	}
	st.counters["threads"] = static_cast<double>(global.ps_num);
	st.counters["cycle_us"] = mc * 1e6;
	st.counters["export_us"] = me * 1e6;
	st.counters["export_cpu_us"] = median(exp_cpu) * 1e6;
	st.counters["cycle_cpu_us"] = median(cycle_cpu) * 1e6;
	st.counters["ratio"] = mc > 0 ? me / mc : 0;
	st.counters["file_bytes"] = static_cast<double>(bytes);
}

const long kSizes[] = {10, 100, 1000, 10000};

void register_all()
{
	/* This process first, before the large helpers take their threads. */
	for (long n : {1000L, 10000L})
		benchmark::RegisterBenchmark("CycleSelf", BM_Cycle)
			->Args({n, PATH_OWN})
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->MinTime(quick() ? 0.01 : 1.0);
	benchmark::RegisterBenchmark("CycleStat", BM_Cycle)
		->Args({1000, PATH_STAT})
		->UseManualTime()
		->Unit(benchmark::kMicrosecond)
		->MinTime(quick() ? 0.01 : 1.0);
	for (long n : kSizes)
		benchmark::RegisterBenchmark("Cycle", BM_Cycle)
			->Args({n, PATH_KEPT})
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->MinTime(quick() ? 0.01 : 1.0);
	for (long n : {1000L, 10000L})
		benchmark::RegisterBenchmark("CycleNoBudget", BM_Cycle)
			->Args({n, PATH_NOBUDGET})
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->MinTime(quick() ? 0.01 : 1.0);
	for (long n : {1000L, 10000L})
		benchmark::RegisterBenchmark("CycleDefaults", BM_Cycle)
			->Args({n, PATH_DEFAULTS})
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->MinTime(quick() ? 0.01 : 1.0);
	for (long n : kSizes)
		benchmark::RegisterBenchmark("ProcQuery", BM_ProcQuery)
			->Arg(n)
			->UseManualTime()
			->Unit(benchmark::kMicrosecond)
			->MinTime(quick() ? 0.01 : 0.5);
	benchmark::RegisterBenchmark("SysQuery", BM_SysQuery)->MinTime(quick() ? 0.01 : 0.5);
	for (long r : {1L, 4L})
		benchmark::RegisterBenchmark("QueryReaders", BM_QueryReaders)
			->Arg(r)
			->UseManualTime()
			->Iterations(1);
	benchmark::RegisterBenchmark("QueryWait", BM_QueryWait)
		->Arg(10000)
		->UseManualTime()
		->Unit(benchmark::kMicrosecond)
		->Iterations(1);
	for (long n : kSizes)
		benchmark::RegisterBenchmark("Heap", BM_Heap)->Arg(n)->Iterations(1);
	/* 30 000 threads take most of a default pid_max (32 768) from the
	 * whole machine: only when asked (scripts/bench.sh --huge). */
	const char *huge = std::getenv("ZKSYS_BENCH_HUGE");
	if (huge && std::strcmp(huge, "1") == 0)
		benchmark::RegisterBenchmark("Heap", BM_Heap)->Arg(30000)->Iterations(1);
	for (long n : {1000L, 10000L})
		benchmark::RegisterBenchmark("KernelMemory", BM_KernelMemory)
			->Arg(n)
			->UseManualTime()
			->Iterations(1);
	benchmark::RegisterBenchmark("DaemonExchange", BM_DaemonExchange)
		->UseManualTime()
		->Unit(benchmark::kMicrosecond)
		->MinTime(quick() ? 0.01 : 1.0);
	for (long unique : {0, 1})
		for (long n : {1000L, 10000L})
			benchmark::RegisterBenchmark("Export", BM_Export)
				->Args({n, unique})
				->ArgNames({"", "unique"})
				->UseManualTime()
				->Unit(benchmark::kMicrosecond)
				->MinTime(quick() ? 0.01 : 1.0);
}

} // namespace

/* ==== 9. main ============================================================= */

int main(int argc, char **argv)
{
	/* As a host that reads many threads would: the whole descriptor
	 * limit, and a budget that the limit alone bounds. */
	path_limits(PATH_KEPT);
	register_all();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	/* Only the processes started here, each by its id. */
	for (auto &entry : helpers)
		if (entry.second.owned && entry.second.pid > 0) {
			kill(entry.second.pid, SIGKILL);
			waitpid(entry.second.pid, nullptr, 0);
		}
	if (sysmond_pid > 0) {
		kill(sysmond_pid, SIGTERM);
		waitpid(sysmond_pid, nullptr, 0);
	}
	return 0;
}
