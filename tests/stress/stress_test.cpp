// SPDX-License-Identifier: MIT
// The monitor under load, in one bounded test (run under ThreadSanitizer in
// CI): the host creates and ends hundreds of threads a second, some of them
// renaming themselves, while query threads ask about live and ended threads
// and the system, a driver runs cycles as fast as it can beside the
// sampling thread, and a forker forks the host again and again. After every
// cycle the driver checks the thread list; every child must answer at once
// and be able to run a monitor of its own. A second test reads another
// process, whose threads come and go, through a budget of kept descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr auto kRunFor = std::chrono::seconds(12);
/* The churn the test wants to have seen. A slow or loaded machine (two
 * busy processors, an emulator) gets there later, so the run goes on past
 * kRunFor until it has, up to kRunAtMost: what is checked is the monitor's
 * answers over that churn, not how fast the machine makes threads. */
constexpr long kThreadsWanted = 1200;
constexpr auto kRunAtMost = 4 * kRunFor;
constexpr int kAlive = 8;     /* short-lived threads at any moment */
constexpr int kQueriers = 3;
constexpr int kRecent = 64;   /* ids the queriers pick from */

/* Names a thread may give itself; the kernel keeps 15 characters, and the
 * stat line shows them between "(" and the last ")". */
const char *const kNames[] = {"w", "two words", "a) b", "(x) (y)", ")", "fifteen-chars-x",
			      "name that is far too long to keep"};

/* An ended thread: its id and the moment it had left /proc. */
struct ended {
	pid_t tid;
	clk::time_point gone;
};

struct shared {
	std::atomic<bool> stop{false};
	std::mutex m; /* guards live and pending */
	std::unordered_set<pid_t> live;
	std::vector<ended> pending; /* ended, not yet checked by a cycle */
	std::atomic<pid_t> recent_live[kRecent] = {};
	std::atomic<pid_t> recent_ended[kRecent] = {};
	std::atomic<unsigned> live_slot{0}, ended_slot{0};

	std::atomic<long> spawned{0}, unconfirmed{0};
	std::atomic<long> queries{0}, bad_answers{0};
	std::atomic<long> first_bad{0};
	std::atomic<long> forks{0}, blocked_children{0}, failed_children{0};
	std::atomic<long> emulator_blocked{0};
	std::atomic<int> first_child_failure{0};
	std::string first_blocked; /* where the first blocked child stood; forker only */
};

bool task_listed(pid_t tid)
{
	std::string p = "/proc/self/task/" + std::to_string(tid);
	return ::access(p.c_str(), F_OK) == 0;
}

void worker(shared *s, unsigned seed, std::atomic<pid_t> *out)
{
	pid_t tid = ::gettid();
	*out = tid;
	{
		std::lock_guard<std::mutex> l(s->m);
		s->live.insert(tid);
	}
	s->recent_live[s->live_slot++ % kRecent] = tid;
	std::minstd_rand r(seed);
	if (r() % 3 == 0)
		::prctl(PR_SET_NAME, kNames[r() % (sizeof kNames / sizeof kNames[0])]);
	/* Some spin, so that they have ticks to report; some sleep. */
	auto until = clk::now() + std::chrono::microseconds(200 + r() % 3000);
	if (r() % 2)
		while (clk::now() < until)
			;
	else
		std::this_thread::sleep_until(until);
	std::lock_guard<std::mutex> l(s->m);
	s->live.erase(tid);
}

/* After the join the thread's id leaves /proc a moment later; only then
 * is the thread gone for a cycle's listing. */
void record_end(shared *s, pid_t tid)
{
	auto give_up = clk::now() + std::chrono::milliseconds(500);
	while (task_listed(tid)) {
		if (clk::now() > give_up) {
			s->unconfirmed++;
			return;
		}
		std::this_thread::yield();
	}
	std::lock_guard<std::mutex> l(s->m);
	s->pending.push_back({tid, clk::now()});
	s->recent_ended[s->ended_slot++ % kRecent] = tid;
}

/* Keeps kAlive short-lived threads going and records each one's end. */
void spawner(shared *s)
{
	struct running {
		std::thread t;
		std::unique_ptr<std::atomic<pid_t>> tid;
	};
	std::deque<running> threads;
	unsigned seed = 1;
	auto reap = [&] {
		running r = std::move(threads.front());
		threads.pop_front();
		r.t.join();
		record_end(s, r.tid->load());
	};
	while (!s->stop) {
		auto tid = std::make_unique<std::atomic<pid_t>>(0);
		std::thread t(worker, s, seed++, tid.get());
		threads.push_back({std::move(t), std::move(tid)});
		s->spawned++;
		if (threads.size() >= kAlive)
			reap();
	}
	while (!threads.empty())
		reap();
}

bool valid_proc(int rc) { return rc == -1 || rc >= 0; }
bool valid_sys(int rc) { return rc == -1 || (rc >= 0 && rc <= 1000); }

void querier(shared *s, unsigned seed)
{
	std::minstd_rand r(seed);
	const int pid_max = static_cast<int>(global.pid_max.load());
	auto note = [s](bool ok, int rc) {
		s->queries++;
		if (!ok && s->bad_answers++ == 0)
			s->first_bad = rc;
	};
	while (!s->stop) {
		int w = static_cast<int>(r() % 4);
		pid_t live = s->recent_live[r() % kRecent];
		pid_t gone = s->recent_ended[r() % kRecent];
		int rc;

		rc = zksys_proc_cpu_rate(live, w, 1);
		note(valid_proc(rc), rc);
		rc = zksys_proc_cpu_rate(gone, w, 1 + static_cast<int>(r() % 3));
		note(valid_proc(rc), rc);
		rc = zksys_proc_cpu_rate(getpid(), w, 0);
		note(valid_proc(rc), rc);
		rc = zksys_sys_cpu_rate(static_cast<int>(r() % 3));
		note(valid_sys(rc), rc);
		rc = zksys_sys_cpu_rate(r() % 2 ? 3 : -1);
		note(rc == -1, rc);

		/* Out of range: -3 once samples exist, -1 before. */
		rc = zksys_proc_cpu_rate(pid_max + 1, w, 1);
		note(rc == -3 || rc == -1, rc);
		rc = zksys_proc_cpu_rate(live, ZKSYSCPU_CNTTIME, 1);
		note(rc == -3 || rc == -1, rc);
		rc = zksys_proc_cpu_rate(live, w, 4);
		note(rc == -3 || rc == -1, rc);
	}
}

/* The runtimes of AddressSanitizer and ThreadSanitizer are not safe to use
 * in the child of a multi-threaded process (a lock of theirs that a
 * parent's thread held at the fork stays held: ThreadSanitizer's child
 * spins on its internal allocator's lock in the dlopen() of a monitor's
 * start), so there the children only ask. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kChildrenStart = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kChildrenStart = false;
#else
constexpr bool kChildrenStart = true;
#endif
#else
constexpr bool kChildrenStart = true;
#endif

/* Under a user-mode emulator the child of a multi-threaded process can
 * stop inside the emulator itself: a lock of its own that another of its
 * threads held at the fork stays held. Such a child's threads wait on the
 * emulator's memory, not on the monitor's lock. */
#ifdef ZKSYS_TEST_EMULATED
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

/* In a child of the host: no monitor runs here until it starts one; then
 * its own cycles and queries work. Only the forking thread lives on in the
 * child, so the monitor is started without a thread of its own. */
int forked_child(int answered_fd)
{
	bool clean = zksys_sys_cpu_rate(ZKSYSCPU_SEC5) == -1 &&
		     zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0) == -1 &&
		     zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1) == -1 && scan_proc(1) == -1;
	char c = 1;
	if (::write(answered_fd, &c, 1) != 1)
		return 2;
	if (!clean)
		return 3;
	if (!kChildrenStart)
		return 0;
	if (monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0) != 0)
		return 4;
	if (scan_proc(0) != 0 || scan_proc(1) != 0)
		return 5;
	if (zksys_sys_cpu_rate(ZKSYSCPU_SEC5) < 0 || zksys_proc_cpu_rate(getpid(), 0, 0) < 0 ||
	    zksys_proc_cpu_rate(getpid(), 0, 1) < 0)
		return 6;
	return 0;
}

/* What the threads of process @pid are doing: whether one of them is
 * runnable, and the clock ticks they have run (utime + stime). */
struct progress {
	bool runnable = false;
	long long ticks = 0;
};

progress progress_of(pid_t pid)
{
	progress p;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = ::opendir(dir.c_str());
	if (!d)
		return p;
	while (dirent *e = ::readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char buf[1024];
		int fd = ::open((dir + "/" + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		ssize_t n = ::read(fd, buf, sizeof buf - 1);
		::close(fd);
		if (n <= 0)
			continue;
		buf[n] = '\0';
		const char *rest = std::strrchr(buf, ')');
		char state = 0;
		unsigned long long ut = 0, st = 0;
		/* state, then fields 4 ... 13 skipped, utime and stime; a thread
		 * in the kernel (D) is at work too */
		if (rest && std::sscanf(rest + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu",
					&state, &ut, &st) == 3) {
			p.runnable |= state == 'R' || state == 'D';
			p.ticks += static_cast<long long>(ut + st);
		}
	}
	::closedir(d);
	return p;
}

/* Where each thread of a stopped process @pid waits: its kernel wait
 * channel and system call line (the number first), one thread a line, so
 * that a rare block can be told apart: a lock of the process's own, or a
 * wait inside an emulator. */
std::string where_blocked(pid_t pid)
{
	std::string out, dir = "/proc/" + std::to_string(pid) + "/task";
	auto first_line = [](const std::string &path) {
		char buf[256] = "";
		if (FILE *f = std::fopen(path.c_str(), "re")) {
			if (!std::fgets(buf, sizeof buf, f))
				buf[0] = '\0';
			std::fclose(f);
		}
		std::string line(buf);
		while (!line.empty() && line.back() == '\n')
			line.pop_back();
		return line;
	};
	if (DIR *d = ::opendir(dir.c_str())) {
		while (dirent *e = ::readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			std::string t = dir + "/" + e->d_name;
			out += std::string("\n  thread ") + e->d_name + ": wchan " + first_line(t + "/wchan") +
			       ", syscall " + first_line(t + "/syscall");
		}
		::closedir(d);
	}
	return out;
}

/* Whether a thread of @where (where_blocked()) waits on the futex at
 * @addr: a futex call's first argument, as the kernel prints it. */
bool waits_on(const std::string &where, const void *addr)
{
	char hex[32];
	auto at = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr));
	std::snprintf(hex, sizeof hex, " 0x%lx ", at);
	return where.find(hex) != std::string::npos;
}

/* Forks the host while everything else runs. A child must answer at once,
 * but "at once" on a machine whose processors are all taken (or under an
 * emulator) can be seconds. So past the first bound a child counts as
 * blocked only when it has stopped: none of its threads is runnable and
 * they have run no further for a whole second. A child that is merely slow
 * gets up to a minute. One that answered must then end within a minute as
 * well, or it counts as blocked too: the test is not left waiting for it. */
void forker(shared *s)
{
	constexpr int kAnswerBoundMs = 5000;
	constexpr int kSlowChildMs = 60000;
	while (!s->stop) {
		int p[2];
		if (::pipe2(p, O_CLOEXEC) != 0)
			continue;
		pid_t child = ::fork();
		if (child == 0)
			_exit(forked_child(p[1]));
		::close(p[1]);
		if (child < 0) {
			::close(p[0]);
			continue;
		}
		s->forks++;
		pollfd pfd{p[0], POLLIN, 0};
		bool answered = ::poll(&pfd, 1, kAnswerBoundMs) == 1;
		progress last = progress_of(child);
		for (int waited = kAnswerBoundMs; !answered && waited < kSlowChildMs; waited += 1000) {
			answered = ::poll(&pfd, 1, 1000) == 1;
			progress now = progress_of(child);
			if (!answered && !now.runnable && !last.runnable && now.ticks == last.ticks)
				break;
			last = now;
		}
		int status = 0;
		bool ended = false;
		for (int waited = 0; answered && !ended && waited < kSlowChildMs; waited += 10) {
			ended = ::waitpid(child, &status, WNOHANG) == child;
			if (!ended)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		/* Natively every child that stops counts. Under the emulator
		 * one counts unless none of its threads waits on the monitor's
		 * lock: the emulator maps the program's memory at the addresses
		 * the program sees, so a wait on the lock shows its address,
		 * and a child whose threads all wait elsewhere stopped inside
		 * the emulator. */
		bool emulators = false;
		if (!ended) {
			std::string where = where_blocked(child);
			emulators = kEmulated && !waits_on(where, &global.idlst_lock);
			if (emulators)
				s->emulator_blocked++;
			else if (s->blocked_children++ == 0)
				s->first_blocked = where;
			::kill(child, SIGKILL);
			::waitpid(child, &status, 0);
		}
		::close(p[0]);
		int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
		if (code != 0 && !emulators && s->failed_children++ == 0)
			s->first_child_failure = code;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

/* What the driver found wrong after its cycles. */
struct findings {
	long cycles = 0, failed_cycles = 0;
	long count_mismatch = 0, duplicates = 0, marks_left = 0, stale = 0;
	pid_t stale_tid = 0;
	long checked_ends = 0;
};

/* With global.idlst_lock held, right after a cycle that began at @began. */
void check_list(shared *s, clk::time_point began, findings *f)
{
	std::vector<uint32_t> ids;
	uint32_t n = 0;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
		ps_t *ps = list_entry(p, ps_t, tid_lst);
		ids.push_back(ps->ps_id);
		f->marks_left += ps->set != 0;
		n++;
	}
	f->count_mismatch += n != global.ps_num;
	std::sort(ids.begin(), ids.end());
	f->duplicates += std::adjacent_find(ids.begin(), ids.end()) != ids.end();

	/* A thread that was gone before this cycle began has no record now,
	 * unless its id already names a new thread of ours. */
	std::lock_guard<std::mutex> l(s->m);
	auto keep = std::partition(s->pending.begin(), s->pending.end(),
				   [began](const ended &e) { return e.gone >= began; });
	for (auto it = keep; it != s->pending.end(); ++it) {
		f->checked_ends++;
		if (s->live.count(it->tid))
			continue;
		if (procps_find_ps(&global.tid_head, it->tid)) {
			if (f->stale++ == 0)
				f->stale_tid = it->tid;
		}
	}
	s->pending.erase(keep, s->pending.end());
}

TEST(Stress, ThreadChurnQueriesAndCycles)
{
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK), 0);
	shared s;
	findings f;

	std::thread spawn(spawner, &s);
	std::thread fork_thread(forker, &s);
	std::vector<std::thread> queriers;
	for (int i = 0; i < kQueriers; i++)
		queriers.emplace_back(querier, &s, 100u + static_cast<unsigned>(i));

	auto enough = [&] {
		return s.spawned >= kThreadsWanted && f.checked_ends > 100 && f.cycles > 100 &&
		       s.forks > 5;
	};
	auto start = clk::now();
	while (clk::now() < start + kRunFor || (!enough() && clk::now() < start + kRunAtMost)) {
		auto began = clk::now();
		int rc = scan_proc(1);
		f.cycles++;
		if (rc != 0) {
			f.failed_cycles++;
			continue;
		}
		pthread_mutex_lock(&global.idlst_lock);
		check_list(&s, began, &f);
		pthread_mutex_unlock(&global.idlst_lock);
	}
	s.stop = true;
	spawn.join();
	fork_thread.join();
	for (auto &t : queriers)
		t.join();

	std::printf("%ld cycles, %ld threads, %ld queries, %ld ends checked, %ld forks\n",
		    f.cycles, s.spawned.load(), s.queries.load(), f.checked_ends, s.forks.load());
	if (s.emulator_blocked > 0)
		std::printf("children stopped inside the emulator, not on the monitor's lock: %ld\n",
			    s.emulator_blocked.load());
	RecordProperty("cycles", static_cast<int>(f.cycles));
	RecordProperty("threads", static_cast<int>(s.spawned));
	RecordProperty("queries", static_cast<int>(s.queries));
	RecordProperty("forks", static_cast<int>(s.forks));
	EXPECT_EQ(s.bad_answers, 0) << "first invalid answer: " << s.first_bad;
	EXPECT_EQ(f.failed_cycles, 0);
	EXPECT_EQ(f.count_mismatch, 0) << "cycles after which ps_num was not the list length";
	EXPECT_EQ(f.duplicates, 0) << "cycles after which a thread had two records";
	EXPECT_EQ(f.marks_left, 0) << "records still marked after a sweep";
	EXPECT_EQ(f.stale, 0) << "records of ended threads after the next cycle, first " << f.stale_tid;
	EXPECT_GT(f.checked_ends, 100) << "ends seen by a later cycle";
	EXPECT_LT(s.unconfirmed * 100, s.spawned.load()) << "threads that stayed in /proc";
	EXPECT_GE(s.spawned, kThreadsWanted) << "threads made in " << kRunAtMost.count() << " s";
	EXPECT_GT(f.cycles, 100);
	EXPECT_EQ(s.blocked_children, 0) << "children that did not answer or did not end; the first:"
					 << s.first_blocked << "\n  (the monitor's lock is at "
					 << static_cast<const void *>(&global.idlst_lock) << ")";
	EXPECT_EQ(s.failed_children, 0) << "first failure: " << s.first_child_failure;
	/* each fork waits for a cycle to let go of the lock */
	EXPECT_GT(s.forks - s.emulator_blocked, 5);
}

/* ---- Another process through kept descriptors ---------------------------
 *
 * A forked child keeps about thirty short-lived threads; the monitor reads
 * it with a descriptor budget below its thread count while query threads
 * ask about its threads. Every cycle keeps the list, the kept descriptors
 * and the budget in step, and every descriptor it keeps is at 1024 or up. */

[[noreturn]] void churning_child()
{
	pthread_attr_t a;
	pthread_attr_init(&a);
	pthread_attr_setstacksize(&a, 128 * 1024);
	pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
	std::atomic<int> alive{0};
	unsigned seed = 7;
	for (;;) {
		while (alive.load() < 30) {
			pthread_t t;
			alive++;
			auto *arg = new std::pair<std::atomic<int> *, long>(&alive, 1 + rand_r(&seed) % 20);
			if (pthread_create(&t, &a, [](void *p) -> void * {
				    auto *q = static_cast<std::pair<std::atomic<int> *, long> *>(p);
				    struct timespec ts = {0, q->second * 1000000L};
				    nanosleep(&ts, nullptr);
				    (*q->first)--;
				    delete q;
				    return nullptr;
			    }, arg) != 0) {
				alive--;
				delete arg;
				break;
			}
		}
		struct timespec ts = {0, 1000000L};
		nanosleep(&ts, nullptr);
	}
}

std::vector<int> child_tids(pid_t pid)
{
	std::vector<int> ids;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
				ids.push_back(std::atoi(e->d_name));
		closedir(d);
	}
	return ids;
}

/* Kept descriptors are numbered 1024 and up: leave room there. */
void room_above_1024()
{
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur < 1100) {
		rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

TEST(Stress, AnotherProcessThroughKeptDescriptors)
{
	/* Forked before this process has threads of its own. */
	pid_t child = fork();
	if (child == 0)
		churning_child();
	ASSERT_GT(child, 0);
	room_above_1024();
	const int kBudget = 8;
	ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(kBudget), 0);
	ASSERT_EQ(monitor_start(child, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);

	std::atomic<bool> stop{false};
	std::atomic<long> queries{0}, bad{0};
	std::vector<std::thread> queriers;
	for (int i = 0; i < kQueriers; i++)
		queriers.emplace_back([&, i] {
			std::minstd_rand r(static_cast<unsigned>(i) + 1);
			while (!stop.load()) {
				std::vector<int> ids = child_tids(child);
				for (int id : ids) {
					int rc = zksys_proc_cpu_rate(id, static_cast<int>(r() % 2), 1);
					if (rc < -1)
						bad++;
					queries++;
				}
				if (zksys_proc_cpu_rate(0, 0, 0) < -1)
					bad++;
			}
		});

	long cycles = 0, failed = 0, out_of_step = 0, low_fds = 0, max_kept = 0;
	auto deadline = clk::now() + std::chrono::seconds(4);
	while (clk::now() < deadline) {
		if (scan_proc(1) != 0)
			failed++;
		cycles++;
		pthread_mutex_lock(&global.idlst_lock);
		uint32_t n = 0, kept = 0;
		for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
			const ps_t *ps = list_entry(p, ps_t, tid_lst);
			n++;
			if (ps->src >= TASK_FD_FLOOR)
				kept++;
			else if (ps->src > TASK_SRC_REOPEN)
				low_fds++;
		}
		if (n != global.ps_num || kept != global.fd_kept || kept > static_cast<uint32_t>(kBudget))
			out_of_step++;
		max_kept = std::max<long>(max_kept, kept);
		pthread_mutex_unlock(&global.idlst_lock);
	}
	stop = true;
	for (auto &t : queriers)
		t.join();
	destroy_system();
	global.started = 0;
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);

	std::printf("%ld cycles, %ld queries, at most %ld kept\n", cycles, queries.load(), max_kept);
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(out_of_step, 0) << "cycles after which the records, the kept descriptors and "
				     "the budget disagreed";
	EXPECT_EQ(low_fds, 0) << "kept descriptors below 1024";
	EXPECT_EQ(bad.load(), 0) << "answers that are no value, -1 or -3";
	EXPECT_EQ(max_kept, kBudget);
	EXPECT_GT(cycles, 20);
	EXPECT_EQ(global.fd_kept, 0u);
}

/* ---- A host that closes and reuses descriptor numbers -------------------
 *
 * The same churning child, read through kept descriptors, while the host
 * now and then closes every descriptor from 1024 up and puts sockets and
 * files of its own at the numbers the monitor kept (between cycles, as a
 * host that closes what it does not know does), and one of its threads
 * opens, moves and closes low descriptors of its own all the time, so that
 * the numbers the monitor opens and closes within a cycle keep changing
 * hands. No descriptor of the host is ever closed by the monitor, no
 * reading of one counts as run time, and the cycles go on. */

/* The run time a host file below reads as: 99.9 s, which no thread of the
 * child, each of which lives 20 ms at most, comes near. */
constexpr uint64_t kHostFileTicks = 9000;

struct host_fd {
	int fd;
	dev_t dev;
	ino_t ino;
};

bool still_hosts(const host_fd &h)
{
	struct stat st;
	return fstat(h.fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

/* A socket (even @i) or a file that reads like a schedstat file (odd) at
 * number @fd. */
bool plant(int fd, int i, std::vector<host_fd> *out)
{
	int raw = -1;
	if (i % 2 == 0) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
			return false;
		::close(sv[1]);
		raw = sv[0];
	} else {
		char path[] = "/tmp/stress-hostXXXXXX";
		raw = mkstemp(path);
		if (raw < 0)
			return false;
		::unlink(path);
		static const char text[] = "99999999999 0 0\n";
		if (::write(raw, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
			return false;
	}
	if (dup2(raw, fd) != fd)
		return false;
	::close(raw);
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	out->push_back({fd, st.st_dev, st.st_ino});
	return true;
}

TEST(Stress, HostClosesAndReusesDescriptorNumbers)
{
	pid_t child = fork();
	if (child == 0)
		churning_child();
	ASSERT_GT(child, 0);
	room_above_1024();
	ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(16), 0);
	ASSERT_EQ(monitor_start(child, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);

	std::atomic<bool> stop{false};
	std::atomic<long> queries{0}, bad{0}, moves{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 2; i++)
		threads.emplace_back([&] {
			while (!stop.load()) {
				for (int id : child_tids(child)) {
					int rc = zksys_proc_cpu_rate(id, 0, 1);
					if (rc < -1)
						bad++;
					queries++;
				}
			}
		});
	/* Low numbers of the host's own, opened, moved onto one another and
	 * closed again and again. */
	threads.emplace_back([&] {
		int mine[4];
		for (int &fd : mine)
			fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
		std::minstd_rand r(3);
		while (!stop.load()) {
			unsigned i = r() % 4, j = r() % 4;
			int &a = mine[i];
			int b = mine[j];
			if (i != j && a >= 0 && b >= 0) {
				::close(a);
				a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
				if (a >= 0 && dup2(a, b) == b)
					moves++;
			}
		}
		for (int fd : mine)
			if (fd >= 0)
				::close(fd);
	});

	long cycles = 0, failed = 0, lost = 0, replaced = 0, read_as_run_time = 0;
	std::vector<host_fd> host;
	std::minstd_rand r(5);
	auto deadline = clk::now() + std::chrono::seconds(4);
	while (clk::now() < deadline) {
		if (cycles % 4 == 3) {
			/* What the host does not know goes, its own comes back at
			 * some of the numbers the monitor kept. */
			for (const host_fd &h : host)
				lost += !still_hosts(h);
			host.clear();
			std::vector<int> kept;
			pthread_mutex_lock(&global.idlst_lock);
			for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
				const ps_t *ps = list_entry(p, ps_t, tid_lst);
				if (ps->src >= TASK_FD_FLOOR)
					kept.push_back(ps->src);
			}
			pthread_mutex_unlock(&global.idlst_lock);
			syscall(SYS_close_range, static_cast<unsigned>(TASK_FD_FLOOR), ~0U, 0U);
			for (size_t i = 0; i < kept.size(); i++)
				if ((i == 0 || r() % 2) && plant(kept[i], static_cast<int>(i), &host))
					replaced++;
		}
		if (scan_proc(1) != 0)
			failed++;
		cycles++;
		pthread_mutex_lock(&global.idlst_lock);
		for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
			read_as_run_time += list_entry(p, ps_t, tid_lst)->ticks >= kHostFileTicks;
		pthread_mutex_unlock(&global.idlst_lock);
		for (const host_fd &h : host)
			lost += !still_hosts(h);
	}
	stop = true;
	for (auto &t : threads)
		t.join();
	destroy_system();
	global.started = 0;
	for (const host_fd &h : host)
		lost += !still_hosts(h);
	for (const host_fd &h : host)
		::close(h.fd);
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);

	std::printf("%ld cycles, %ld queries, %ld host descriptors put at kept numbers, "
		    "%ld low numbers moved\n",
		    cycles, queries.load(), replaced, moves.load());
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(lost, 0) << "host descriptors the monitor closed";
	EXPECT_EQ(bad.load(), 0) << "answers that are no value, -1 or -3";
	EXPECT_EQ(read_as_run_time, 0) << "records that took a host file for a run time";
	EXPECT_GE(replaced, 3) << "too few host descriptors put at kept numbers";
	EXPECT_GT(cycles, 20);
	EXPECT_EQ(global.fd_kept, 0u);
}

} // namespace
