// SPDX-License-Identifier: MIT
// A thread id that the kernel hands to a new thread of the monitored process
// (this one, or a child on the other paths) while the monitor still holds
// the ended thread's record. The reuse is forced:
// the scenario runs as pid 1 of a private pid namespace (with its own /proc,
// inside the sandbox), where /proc/sys/kernel/ns_last_pid picks the next id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_proc_task_cpu.h"

namespace {

/* What the scenario saw, sent back through a pipe. */
struct observed {
	char error[96];	  /* empty when the scenario ran */
	int reused;	  /* the new thread got the old one's id */
	int cycles;	  /* full cycles until the record showed the new thread */
	char comm[32];	  /* the record's name then */
	uint64_t start;	  /* its start time then */
	uint64_t b_start; /* the new thread's start time, from its stat */
	int answer;	  /* the record's 5-second value then */
};

void spin_cpu_ms(long ms)
{
	struct timespec t0, t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
	do
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < ms);
}

/* Field 22 of thread @tid's stat (of process @pid, this one by default). */
uint64_t start_time_of(pid_t tid, pid_t pid = 0)
{
	char path[64], buf[512];
	if (pid > 0)
		std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
			      static_cast<int>(tid));
	else
		std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	stat_fields_t f;
	return procps_parse_stat(buf, &f) == 0 ? f.start_time : 0;
}

/* One thread that names itself, spins for @busy_ms of CPU, then waits
 * until it is told to end. */
class named_thread {
public:
	named_thread(const char *name, long busy_ms)
	{
		t_ = std::thread([this, name, busy_ms] {
			pthread_setname_np(pthread_self(), name);
			spin_cpu_ms(busy_ms);
			tid_ = gettid();
			while (!stop_.load())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		});
		while (tid_.load() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	~named_thread() { end(); }
	void end()
	{
		if (!t_.joinable())
			return;
		stop_ = true;
		t_.join();
		/* Until the kernel has released the id. */
		std::string dir = "/proc/self/task/" + std::to_string(tid_.load());
		for (int i = 0; i < 2000 && access(dir.c_str(), F_OK) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	pid_t tid() const { return tid_.load(); }

private:
	std::atomic<bool> stop_{false};
	std::atomic<pid_t> tid_{0};
	std::thread t_;
};

/* Full cycles until the record of @id carries the new thread's name, at
 * most @most (*cycles then @most + 1): the record, or nullptr when a cycle
 * left none. */
const ps_t *cycles_until_new_name(pid_t id, int most, int *cycles)
{
	const ps_t *ps = nullptr;
	for (*cycles = 1; *cycles <= most; ++*cycles) {
		scan_proc(1);
		ps = procps_find_ps(&global.tid_head, id);
		if (!ps || std::strcmp(ps->comm, "new-name") == 0)
			break;
	}
	return ps;
}

/* The scenario, as pid 1 of the namespace: thread A is measured through its
 * CPU clock, ends, and B takes its id with the thread count unchanged.
 * @a_ms / @b_ms: their CPU time; B's run time reads below A's when a_ms is
 * the larger. */
observed scenario(long a_ms, long b_ms)
{
	observed o{};
	auto fail = [&o](const char *what) {
		std::snprintf(o.error, sizeof o.error, "%s: %s", what, std::strerror(errno));
		return o;
	};
	std::thread([] {}).join(); /* a runtime's helper thread, if any, exists now */
	if (monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0) != 0)
		return fail("monitor_start");
	scan_proc(0);

	named_thread a("old-name", a_ms);
	/* A thread made after A, so that the kernel's latest id has moved on
	 * past A's before B takes it, as when the ids come round again. */
	named_thread later("later", 0);
	scan_proc(1); /* its first read: the stat file */
	scan_proc(1); /* from now on its CPU clock */
	const ps_t *ps = procps_find_ps(&global.tid_head, a.tid());
	if (!ps || ps->src != TASK_SRC_CLOCK || std::strcmp(ps->comm, "old-name") != 0)
		return fail("thread A is not measured through its clock");
	pid_t old_tid = a.tid();
	/* B starts some clock ticks after A: their start times differ. */
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	a.end();

	/* The id can take a moment to become free after the thread's end. */
	std::unique_ptr<named_thread> b;
	for (int tries = 0; tries < 20 && !o.reused; tries++) {
		b.reset();
		int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
		std::string last = std::to_string(old_tid - 1);
		if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
			return fail("ns_last_pid");
		close(fd);
		b = std::make_unique<named_thread>("new-name", b_ms);
		o.reused = b->tid() == old_tid;
		if (!o.reused)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	o.b_start = start_time_of(b->tid());

	/* Every cycle of a 15-minute window, at most. */
	ps = cycles_until_new_name(old_tid, static_cast<int>(step_val[MIN15]), &o.cycles);
	if (!ps)
		return fail("no record for the reused id");
	std::memcpy(o.comm, ps->comm, sizeof o.comm);
	o.start = ps->start_time;
	o.answer = zksys_proc_cpu_rate(old_tid, ZKSYSCPU_SEC5, 1);
	return o;
}

/* A scenario started as pid 1 of a private pid and mount namespace (with
 * a /proc of its own): @fn writes what it saw to the descriptor it gets. */
struct ns_run {
	pid_t pid = -1;
	int fd = -1;
};

/* Maps uid and gid 0 of a user namespace just made to this process's own
 * ids outside it. */
bool map_own_ids(uid_t uid, gid_t gid)
{
	auto put = [](const char *path, const std::string &text) {
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		bool ok = fd >= 0 &&
			  write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
		if (fd >= 0)
			close(fd);
		return ok;
	};
	return put("/proc/self/setgroups", "deny") &&
	       put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
	       put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

/* With @own_users the namespaces belong to a user namespace of their own:
 * what the scenario's root may write to /proc/sys is then the namespace's
 * own, never the machine's. */
ns_run start_in_pid_namespace(const std::function<bool(int)> &fn, bool own_users = false)
{
	ns_run r;
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return r;
	pid_t outer = fork();
	if (outer == 0) {
		close(p[0]);
		uid_t uid = getuid();
		gid_t gid = getgid();
		if (unshare(CLONE_NEWPID | CLONE_NEWNS | (own_users ? CLONE_NEWUSER : 0)) != 0)
			_exit(2);
		if (own_users && !map_own_ids(uid, gid))
			_exit(7);
		pid_t inner = fork();
		if (inner == 0) {
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
				  nullptr) != 0)
				_exit(3);
			_exit(fn(p[1]) ? 0 : 4);
		}
		int st = 0;
		if (inner < 0 || waitpid(inner, &st, 0) != inner)
			_exit(5);
		_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
	}
	close(p[1]);
	if (outer < 0) {
		close(p[0]);
		return r;
	}
	r.pid = outer;
	r.fd = p[0];
	return r;
}

/* The @size bytes the scenario of @r wrote; false (with a reason) when
 * this machine could not make its namespace. */
bool finish_in_pid_namespace(ns_run r, void *out, size_t size, std::string *why)
{
	ssize_t n = -1;
	if (r.fd >= 0) {
		size_t got = 0;
		while (got < size && (n = read(r.fd, static_cast<char *>(out) + got, size - got)) > 0)
			got += static_cast<size_t>(n);
		n = static_cast<ssize_t>(got);
		close(r.fd);
	}
	int st = 0;
	if (r.pid > 0)
		waitpid(r.pid, &st, 0);
	if (n == static_cast<ssize_t>(size))
		return true;
	*why = "no private pid namespace here (exit " + std::to_string(WEXITSTATUS(st)) + ")";
	return false;
}

bool run_in_pid_namespace(long a_ms, long b_ms, observed *out, std::string *why)
{
	ns_run r = start_in_pid_namespace([a_ms, b_ms](int fd) {
		observed o = scenario(a_ms, b_ms);
		return write(fd, &o, sizeof o) == sizeof o;
	});
	return finish_in_pid_namespace(r, out, sizeof *out, why);
}

TEST(ReusedThreadId, TheNewThreadIsMeasuredAsNewOnTheClockPath)
{
	struct {
		const char *what;
		long a_ms, b_ms;
		int within; /* cycles */
	} cases[] = {
		/* Detected by the first cycle, whatever the run times do: the
		 * id was handed out again since the cycle before. */
		{"run time went backwards", 200, 0, 1},
		{"run time went on rising", 0, 60, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		observed o{};
		std::string why;
		if (!run_in_pid_namespace(c.a_ms, c.b_ms, &o, &why))
			GTEST_SKIP() << why;
		ASSERT_STREQ(o.error, "");
		ASSERT_TRUE(o.reused) << "ns_last_pid did not hand out the old id";
		EXPECT_STREQ(o.comm, "new-name");
		EXPECT_LE(o.cycles, c.within);
		EXPECT_EQ(o.start, o.b_start) << "the record keeps the old thread's start time";
		EXPECT_GE(o.answer, 0) << "the new thread, running, has no value";
	}
}


/* ---- a whole round of ids within one interval ---------------------------
 *
 * The kernel hands ids out upward and, past pid_max, again from the first
 * above the reserved ones. When it goes all the way round between two
 * cycles, its latest id can end where the cycle before saw it, or just
 * past, and tells nothing: only the count of tasks made since can. The
 * round is real: the namespace's own pid_max is made small, and threads
 * are made and ended until the ids come round. */

constexpr int kSmallPidMax = 1000;
constexpr pid_t kFirstAfterRound = 300; /* the kernel's reserved ids */

struct round_seen {
	char error[128]; /* empty when the scenario ran */
	char skip[96];	 /* why this machine cannot run it */
	int reused;
	int cycles; /* full cycles until the record showed the new thread */
	char comm[32];
	int answer;
};

/* Makes and ends threads until one gets an id above @above (when @above is
 * not 0) or exactly @id; false when the ids never came there. */
bool make_threads_until(pid_t above, pid_t id)
{
	for (int i = 0; i < 4 * kSmallPidMax; i++) {
		pid_t got = 0;
		std::thread([&got] { got = gettid(); }).join();
		if (above ? got > above : got == id)
			return true;
	}
	return false;
}

round_seen whole_round()
{
	round_seen o{};
	auto fail = [&o](const char *what) {
		std::snprintf(o.error, sizeof o.error, "%s: %s", what, std::strerror(errno));
		return o;
	};
	int fd = open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
	std::string max = std::to_string(kSmallPidMax);
	bool set = fd >= 0 && write(fd, max.data(), max.size()) == static_cast<ssize_t>(max.size());
	if (fd >= 0)
		close(fd);
	if (!set) {
		std::snprintf(o.skip, sizeof o.skip, "no pid_max of a pid namespace's own here: %s",
			      std::strerror(errno));
		return o;
	}
	/* Past the reserved ids, which a round does not come back to. */
	if (!make_threads_until(kFirstAfterRound + 100, 0))
		return fail("ids past the reserved ones");
	if (monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0) != 0)
		return fail("monitor_start");
	scan_proc(0);
	named_thread a("old-name", 0);
	named_thread later("later", 0);
	scan_proc(1);
	scan_proc(1);
	const ps_t *ps = procps_find_ps(&global.tid_head, a.tid());
	if (!ps || ps->src != TASK_SRC_CLOCK)
		return fail("thread A is not measured through its clock");
	/* The latest id the cycle saw: the later thread's. */
	pid_t old_tid = a.tid(), seen = later.tid();
	a.end();

	/* All the way round to A's id for B, which runs longer than A did,
	 * then on just past where the cycle saw the ids. */
	if (!make_threads_until(0, old_tid - 1))
		return fail("the ids did not come round to A's");
	named_thread b("new-name", 60);
	o.reused = b.tid() == old_tid;
	if (!o.reused)
		return o;
	if (!make_threads_until(seen, 0))
		return fail("the ids did not come round past the cycle's");

	ps = cycles_until_new_name(old_tid, 3, &o.cycles);
	if (!ps)
		return fail("no record for the reused id");
	std::memcpy(o.comm, ps->comm, sizeof o.comm);
	o.answer = zksys_proc_cpu_rate(old_tid, ZKSYSCPU_SEC5, 1);
	return o;
}

TEST(ReusedThreadId, IdsHandedOutAWholeRoundWithinOneIntervalAreSeen)
{
	round_seen o{};
	std::string why;
	ns_run r = start_in_pid_namespace(
		[](int fd) {
			round_seen s = whole_round();
			return write(fd, &s, sizeof s) == sizeof s;
		},
		true);
	if (!finish_in_pid_namespace(r, &o, sizeof o, &why))
		GTEST_SKIP() << why;
	if (o.skip[0] != '\0')
		GTEST_SKIP() << o.skip;
	ASSERT_STREQ(o.error, "");
	ASSERT_TRUE(o.reused) << "the ids did not come round to the old id";
	EXPECT_STREQ(o.comm, "new-name");
	EXPECT_LE(o.cycles, 2) << "the reuse was not seen within 2 cycles";
	EXPECT_GE(o.answer, 0) << "the new thread, running, has no value";
}

/* ---- the new thread's values against the truth --------------------------
 *
 * The new thread B publishes its own CPU clock into memory that the
 * monitoring side shares, which takes B's count just after each cycle
 * (the cycle has read it then) and the wall clock just before it (when the
 * cycle reads /proc/stat). The truth of an interval is B's CPU time in it
 * over its length, 0 for the intervals before B existed; the truth of a
 * window is the mean of its intervals, which are kept equal: B's share of
 * one processor over the window's span. A window holds as many samples as
 * the monitor has run cycles, as the queries count them. */

constexpr long long kIntervalNs = 2000000000LL;
/* The goal. A cycle reads whole clock ticks (10 ms): B's run time and each
 * interval's length are each cut by up to a tick, and a stat file's count
 * lags the thread's clock by up to a scheduler tick, so one 2-s interval
 * can miss by about 15 per-mille, a window's mean by less. */
constexpr int kTolerance = 20;
constexpr int kReuseCycle = 3; /* the first cycle after the reuse */
constexpr int kLastCycle = 5;
constexpr int kChecked = kLastCycle - kReuseCycle + 1;

enum path_kind { PATH_CLOCK, PATH_KEPT, PATH_REOPEN, PATH_STAT };

struct shared_clock {
	std::atomic<long long> b_cpu_ns; /* B's CPU clock; -1 until B runs */
};

long long now_ns(clockid_t c)
{
	struct timespec ts;
	clock_gettime(c, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(long long t)
{
	struct timespec ts = {static_cast<time_t>(t / 1000000000LL),
			      static_cast<long>(t % 1000000000LL)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}

/* A, a thread made after A, and B once A has ended, on A's id. B runs
 * @b_ms of CPU before its id is known (so that its run time passes A's
 * @a_ms), then keeps a processor about half busy, publishing its clock. */
class reuse_subject {
public:
	reuse_subject(long a_ms, long b_ms, shared_clock *clk)
		: a_(std::make_unique<named_thread>("old-name", a_ms)), b_ms_(b_ms), clk_(clk)
	{
		later_ = std::make_unique<named_thread>("later", 0);
	}
	~reuse_subject()
	{
		stop_ = true;
		if (b_.joinable())
			b_.join();
	}
	pid_t a_tid() const { return a_->tid(); }
	/* Ends A and makes B on its id: B's id, or -1. */
	pid_t reuse()
	{
		pid_t old = a_->tid();
		a_.reset();
		for (int tries = 0; tries < 20; tries++) {
			int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
			std::string last = std::to_string(old - 1);
			bool set = fd >= 0 &&
				   write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
			if (fd >= 0)
				close(fd);
			if (!set)
				return -1;
			tid_ = 0;
			go_ = false;
			stop_ = false;
			b_ = std::thread([this] { run_b(); });
			while (tid_.load() == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			if (tid_.load() == old) {
				go_ = true;
				while (clk_->b_cpu_ns.load() < 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				return old;
			}
			stop_ = true;
			b_.join();
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return -1;
	}

private:
	void run_b()
	{
		pthread_setname_np(pthread_self(), "new-name");
		spin_cpu_ms(b_ms_);
		tid_ = gettid();
		while (!go_.load() && !stop_.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		while (!stop_.load()) {
			long long t0 = now_ns(CLOCK_MONOTONIC);
			do
				clk_->b_cpu_ns.store(now_ns(CLOCK_THREAD_CPUTIME_ID));
			while (now_ns(CLOCK_MONOTONIC) - t0 < 5000000LL);
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	std::unique_ptr<named_thread> a_, later_;
	long b_ms_;
	shared_clock *clk_;
	std::atomic<pid_t> tid_{0};
	std::atomic<bool> go_{false}, stop_{false};
	std::thread b_;
};

/* The subject as a process of its own: it writes A's id to @rep, and B's
 * after a byte on @ctl. It ends with its pid namespace. */
[[noreturn]] void serve_subject(long a_ms, long b_ms, shared_clock *clk, int ctl, int rep)
{
	reuse_subject s(a_ms, b_ms, clk);
	pid_t id = s.a_tid();
	char c;
	if (write(rep, &id, sizeof id) != sizeof id || read(ctl, &c, 1) != 1)
		_exit(1);
	id = s.reuse();
	(void)!write(rep, &id, sizeof id);
	for (;;)
		pause();
}

struct oracle_seen {
	char error[128]; /* empty when the scenario ran */
	int detected;	 /* the cycle whose record had B's start time, 0: none */
	int folded[PS_HISTORY_NUM]; /* the answers after a cycle that read nothing */
	int v[kChecked][PS_HISTORY_NUM];
	double truth[kChecked][PS_HISTORY_NUM];
};

/* As pid 1 of the namespace: the monitor on the subject (this process on
 * the clock path, a child on the others), A measured from the path's
 * source, then B on A's id, with cycles kIntervalNs apart. With @fold, B
 * comes just after a cycle, and another thread's cycle moments later reads
 * nothing (as a host's does after the sampling thread's) but sees B. */
oracle_seen oracle(path_kind path, long a_ms, long b_ms, bool fold)
{
	oracle_seen o{};
	auto fail = [&o](const char *what) {
		std::snprintf(o.error, sizeof o.error, "%s: %s", what, std::strerror(errno));
		return o;
	};
	void *mem = mmap(nullptr, sizeof(shared_clock), PROT_READ | PROT_WRITE,
			 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return fail("mmap");
	auto *clk = new (mem) shared_clock;
	clk->b_cpu_ns = -1;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
		rl.rlim_cur = 4096; /* room for kept descriptors */
		(void)setrlimit(RLIMIT_NOFILE, &rl);
	}
	std::thread([] {}).join();

	std::unique_ptr<reuse_subject> own;
	int ctl[2], rep[2];
	pid_t pid = getpid(), a = 0;
	if (path == PATH_CLOCK) {
		own = std::make_unique<reuse_subject>(a_ms, b_ms, clk);
		a = own->a_tid();
	} else {
		if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0)
			return fail("pipe");
		pid = fork();
		if (pid == 0)
			serve_subject(a_ms, b_ms, clk, ctl[0], rep[1]);
		if (pid < 0 || read(rep[0], &a, sizeof a) != sizeof a)
			return fail("subject");
	}
	if (monitor_start(pid, ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0) != 0)
		return fail("monitor_start");
	if (path == PATH_REOPEN)
		zksys_proc_cpu_rate_fd_budget(0);
	if (path == PATH_STAT)
		global.no_schedstat = 1; /* as on a kernel without schedstat files */
	if (fold)
		global.min_interval = global.clk_tck; /* as when the sampling thread runs */

	long long wall[kLastCycle + 1], cpu[kLastCycle + 1], read_at[kLastCycle + 1];
	long long t0 = now_ns(CLOCK_MONOTONIC);
	scan_proc(0);
	auto cycle = [&](int k) {
		sleep_until_ns(t0 + k * kIntervalNs);
		wall[k] = now_ns(CLOCK_MONOTONIC);
		int rc = scan_proc(1);
		cpu[k] = std::max(clk->b_cpu_ns.load(), 0LL);
		read_at[k] = static_cast<long long>(global.read_ticks);
		return rc == 0;
	};
	wall[0] = t0;
	cpu[0] = 0;
	if (!cycle(1) || !cycle(2))
		return fail("scan_proc");
	const ps_t *ps = procps_find_ps(&global.tid_head, a);
	int want[] = {TASK_SRC_CLOCK, TASK_FD_FLOOR, TASK_SRC_REOPEN, TASK_SRC_STAT};
	if (!ps || (path == PATH_KEPT ? ps->src < TASK_FD_FLOOR : ps->src != want[path]))
		return fail("thread A is not read from the path's source");

	/* The other thread exists before B: an id handed out after B's would
	 * move the kernel's latest id past it, which the ids handed out all the
	 * way round do, and only those. */
	std::atomic<bool> reused{false};
	std::thread other;
	if (fold)
		other = std::thread([&reused] {
			while (!reused.load())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			scan_proc(1);
		});
	/* B, shortly before the next cycle, or just after the last. */
	if (!fold)
		sleep_until_ns(t0 + kReuseCycle * kIntervalNs - 300000000LL);
	pid_t b = -1;
	char c = 'r';
	if (own)
		b = own->reuse();
	else if (write(ctl[1], &c, 1) != 1 || read(rep[0], &b, sizeof b) != sizeof b)
		b = -1;
	reused = true;
	if (other.joinable())
		other.join();
	if (b != a)
		return fail("ns_last_pid did not hand out the old id");
	uint64_t b_start = start_time_of(b, pid);
	if (fold) {
		if (global.read_ticks != static_cast<uint64_t>(read_at[2]))
			return fail("the other thread's cycle read");
		for (int w = 0; w < PS_HISTORY_NUM; w++)
			o.folded[w] = zksys_proc_cpu_rate(b, w, 1);
	}

	for (int k = kReuseCycle; k <= kLastCycle; k++) {
		if (!cycle(k))
			return fail("scan_proc");
		ps = procps_find_ps(&global.tid_head, b);
		if (!o.detected && ps && ps->start_time == b_start)
			o.detected = k;
		double share[kLastCycle + 1] = {};
		for (int j = 1; j <= k; j++)
			share[j] = 1000.0 * static_cast<double>(cpu[j] - cpu[j - 1]) /
				   static_cast<double>(wall[j] - wall[j - 1]);
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			int n = w == SEC5 ? 1 : std::min(k, static_cast<int>(step_val[w]));
			double sum = 0;
			for (int j = k - n + 1; j <= k; j++)
				sum += share[j];
			o.truth[k - kReuseCycle][w] = sum / n;
			o.v[k - kReuseCycle][w] = zksys_proc_cpu_rate(b, w, 1);
		}
	}
	return o;
}

/* Every window of every query after the cycle that sees the reuse is the new
 * thread's own share over the window's span, on every path, whichever run
 * time is the larger, and also when the first cycle to see it reads
 * nothing; nothing of the old thread, and no -1 while the new one runs. The
 * cases run at once, each in a namespace of its own. */
TEST(ReusedThreadId, TheNewThreadsWindowsAreItsShareOverTheirSpan)
{
	struct {
		const char *what;
		long a_ms, b_ms;
	} orders[] = {
		{"the new run time below the old", 300, 0},
		{"the new run time above the old", 0, 60},
	};
	struct {
		const char *what;
		path_kind path;
	} paths[] = {
		{"own process, thread clock", PATH_CLOCK},
		{"kept schedstat", PATH_KEPT},
		{"schedstat reopened", PATH_REOPEN},
		{"stat", PATH_STAT},
	};
	struct run {
		std::string what;
		bool fold;
		ns_run ns;
	};
	std::vector<run> runs;
	for (const auto &p : paths)
		for (const auto &ord : orders)
			for (bool fold : {false, true}) {
				path_kind k = p.path;
				long a_ms = ord.a_ms, b_ms = ord.b_ms;
				runs.push_back({std::string(p.what) + ", " + ord.what +
							(fold ? ", seen by a cycle that reads nothing" : ""),
						fold, start_in_pid_namespace([k, a_ms, b_ms, fold](int fd) {
							oracle_seen o = oracle(k, a_ms, b_ms, fold);
							return write(fd, &o, sizeof o) == sizeof o;
						})});
			}
	for (auto &r : runs) {
		SCOPED_TRACE(r.what);
		oracle_seen o{};
		std::string why;
		if (!finish_in_pid_namespace(r.ns, &o, sizeof o, &why)) {
			ADD_FAILURE() << why;
			continue;
		}
		EXPECT_STREQ(o.error, "");
		if (o.error[0] != '\0')
			continue;
		for (int w = 0; r.fold && w < PS_HISTORY_NUM; w++) {
			/* Every interval it answers for ended before B began. */
			EXPECT_EQ(o.folded[w], 0) << "window " << w << " after the cycle that read nothing";
		}
		EXPECT_GE(o.detected, kReuseCycle);
		EXPECT_LE(o.detected, kReuseCycle + 1) << "the reuse was not seen within 2 cycles";
		for (int i = 0; i < kChecked; i++) {
			int k = kReuseCycle + i;
			for (int w = 0; w < PS_HISTORY_NUM; w++) {
				EXPECT_GE(o.v[i][w], 0) << "cycle " << k << ", window " << w;
				if (o.detected && k >= o.detected) {
					EXPECT_NEAR(o.v[i][w], o.truth[i][w], kTolerance)
						<< "cycle " << k << ", window " << w;
				}
			}
		}
	}
}

} // namespace
