// SPDX-License-Identifier: MIT
// The sampling cycle and the queries on the real /proc, with a monitor built
// without its thread so that the test alone drives the cycles.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <future>
#include <mutex>
#include <random>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_proc_task_cpu.h"
#include "zk_paths.h"

namespace {

void start(int pid, int window, int mode)
{
	ASSERT_EQ(monitor_start(pid, window, mode, 0), 0);
}

struct index_state {
	int sec, prev_sec, over;
};

index_state indices()
{
	return {global.sec.load(), global.prev_sec, global.over_sec_max.load()};
}

void full_cycles(int n)
{
	for (int i = 0; i < n; i++)
		ASSERT_EQ(scan_proc(1), 0) << "cycle " << i;
}

TEST(Cycle, IndexTimelineWithRingsOfTwelve)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	EXPECT_EQ(check_waiting(), 1);

	// A priming cycle moves nothing and stores no system sample.
	ASSERT_EQ(scan_proc(0), 0);
	EXPECT_EQ(global.sec, 0);
	EXPECT_EQ(global.over_sec_max, 0);
	EXPECT_EQ(global.cpu_pcur, 0);
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	EXPECT_EQ(check_waiting(), 1);

	full_cycles(1);
	EXPECT_EQ(check_waiting(), 0);
	EXPECT_GE(g_total_jif, 1u);
	index_state s = indices();
	EXPECT_EQ(s.sec, 1);
	EXPECT_EQ(s.prev_sec, 0);
	EXPECT_EQ(s.over, 0);

	full_cycles(11); // 12 in all
	s = indices();
	EXPECT_EQ(s.sec, 0);
	EXPECT_EQ(s.prev_sec, 11);
	EXPECT_EQ(s.over, 1);
	full_cycles(1);
	s = indices();
	EXPECT_EQ(s.sec, 1);
	EXPECT_EQ(s.prev_sec, 0);
	EXPECT_EQ(global.cpu_pcur, 13);

	int v = zksys_sys_cpu_rate(0);
	EXPECT_GE(v, 0);
	EXPECT_LE(v, 1000);
	EXPECT_GE(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0), 0);
}

TEST(Cycle, RingOfOneWrapsAtTheFirstCycle)
{
	start(getpid(), ZKSYSCPU_SEC5, ZKSYSCPU_PROC);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	index_state s = indices();
	EXPECT_EQ(s.sec, 0);
	EXPECT_EQ(s.prev_sec, 0);
	EXPECT_EQ(s.over, 1);
	EXPECT_EQ(check_waiting(), 0);
	EXPECT_GE(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), 0);
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN1, 0), -3); // beyond the window at start
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1), -1); // no thread records
	EXPECT_TRUE(list_empty(&global.tid_head));
}

TEST(Cycle, SystemOnlyModeAndTheSystemRingWrap)
{
	start(12345678, 99, ZKSYSCPU_SYS); // pid and window are not looked at
	EXPECT_EQ(global.flag_windowtime, ZKSYSCPU_MIN5);
	EXPECT_EQ(global.topps->ps_id, static_cast<uint32_t>(getpid()));
	EXPECT_FALSE(ps_has_ring(global.topps));
	ASSERT_EQ(scan_proc(0), 0);

	full_cycles(59);
	EXPECT_EQ(global.cpu_flag, 0);
	full_cycles(1); // the 60th sample, at entry 59
	EXPECT_EQ(global.cpu_pcur, 0);
	EXPECT_EQ(global.cpu_flag, 1);
	EXPECT_EQ(global.sec, 0);
	full_cycles(1); // the 61st, at entry 0
	EXPECT_EQ(global.cpu_pcur, 1);
	EXPECT_EQ(global.sec, 1);

	for (int opt : {0, 1, 2}) {
		int v = zksys_sys_cpu_rate(opt);
		EXPECT_GE(v, 0) << opt;
		EXPECT_LE(v, 1000) << opt;
	}
	EXPECT_EQ(zksys_sys_cpu_rate(3), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 1), -3);
	EXPECT_TRUE(list_empty(&global.tid_head));
}

TEST(Cycle, QueriesAverageTheRightSlots)
{
	start(getpid(), ZKSYSCPU_MIN5, ZKSYSCPU_PROC);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);

	// Rings hold their own index, as if 70 cycles had run: prev_sec 9.
	for (int i = 0; i < 60; i++) {
		ps_store(global.topps, static_cast<uint32_t>(i), static_cast<uint64_t>(i));
		global.cpu_percent[i] = static_cast<uint64_t>(i);
	}
	// The queries answer what the cycle published; publish these rings.
	global.prev_sec = 9;
	global.sec = 10;
	global.over_sec_max = 1;
	monitor_publish_locked();
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), 9);
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN1, 0), (45 + 59 + 58) / 12); // 9..0, 59, 58
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN5, 0), 1770 / 60);
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN15, 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate(static_cast<int>(global.pid_max) + 1, 0, 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate(static_cast<int>(global.pid_max), 0, 0), 9);
	EXPECT_EQ(zksys_proc_cpu_rate(0, 0, 4), -3);

	// Before the ring wraps, a window takes what exists: 3 samples 2, 1, 0.
	global.prev_sec = 2;
	global.over_sec_max = 0;
	monitor_publish_locked();
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_MIN5, 0), 1);

	// System ring after three samples, then after 61.
	global.cpu_pcur = 3;
	global.cpu_flag = 0;
	monitor_publish_locked();
	EXPECT_EQ(zksys_sys_cpu_rate(0), 2);
	EXPECT_EQ(zksys_sys_cpu_rate(1), 1);
	EXPECT_EQ(zksys_sys_cpu_rate(2), 1);
	global.cpu_pcur = 1;
	global.cpu_flag = 1;
	monitor_publish_locked();
	EXPECT_EQ(zksys_sys_cpu_rate(0), 0);
	EXPECT_EQ(zksys_sys_cpu_rate(1), (0 + 59 + 58 + 57 + 56 + 55 + 54 + 53 + 52 + 51 + 50 + 49) / 12);
	EXPECT_EQ(zksys_sys_cpu_rate(2), 1770 / 60);
	EXPECT_EQ(zksys_sys_cpu_rate(-1), -1);
	EXPECT_EQ(zksys_sys_cpu_rate(3), -1);
}

TEST(Cycle, BeforeTheFirstFullCycleEveryQueryWaits)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(static_cast<int>(global.pid_max) + 1, 0, 0), -1);

	// The waiting notice is a trace of its own.
	int fd = ::open(zk::paths::marker_cpu_lib, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	::close(fd);
	testing::internal::CaptureStdout();
	EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -1);
	std::fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	::unlink(zk::paths::marker_cpu_lib);
	EXPECT_NE(out.find("[sys_proc_task_cpu,check_waiting,"), std::string::npos) << out;
	EXPECT_NE(out.find(" Warning: Please waiting at most 5 Seconds...\n"), std::string::npos)
		<< out;
}

TEST(Cycle, ThreadRecordsFollowTheThreads)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	uint32_t before = global.ps_num;
	std::set<uint32_t> known;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
		known.insert(list_entry(p, ps_t, tid_lst)->ps_id);
	// The main thread has a record of its own, apart from the process's.
	ps_t *main_rec = procps_find_ps(&global.tid_head, getpid());
	ASSERT_NE(main_rec, nullptr);
	EXPECT_NE(main_rec, global.topps);
	EXPECT_GE(zksys_proc_cpu_rate(getpid(), 0, 1), 0);

	// A thread that starts between two scans is appended at the tail; once
	// it has ended, the next scan drops it.
	pid_t tid = 0;
	bool go = false;
	std::mutex m;
	std::condition_variable cv;
	std::thread t([&] {
		std::unique_lock lk(m);
		tid = gettid();
		cv.notify_all();
		cv.wait(lk, [&] { return go; });
	});
	{
		std::unique_lock lk(m);
		cv.wait(lk, [&] { return tid != 0; });
	}
	full_cycles(1);
	EXPECT_GE(global.ps_num, before + 1);
	ps_t *added = procps_find_ps(&global.tid_head, tid);
	ASSERT_NE(added, nullptr);
	// New records go to the tail: no record of the scan before follows it.
	for (list_head *p = added->tid_lst.next; p != &global.tid_head; p = p->next)
		EXPECT_EQ(known.count(list_entry(p, ps_t, tid_lst)->ps_id), 0u);
	EXPECT_GE(zksys_proc_cpu_rate(tid, 0, 1), 0);
	{
		std::lock_guard lk(m);
		go = true;
	}
	cv.notify_all();
	t.join();
	// pthread_join returns once the thread has let go of its stack; the
	// kernel may list the task a moment longer. Wait until it is gone, so
	// the scan below sees what the monitor would see one cycle later.
	char task_dir[64];
	std::snprintf(task_dir, sizeof task_dir, "/proc/self/task/%d", static_cast<int>(tid));
	for (int i = 0; i < 200 && ::access(task_dir, F_OK) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	full_cycles(1);
	EXPECT_EQ(procps_find_ps(&global.tid_head, tid), nullptr);
	EXPECT_EQ(zksys_proc_cpu_rate(tid, 0, 1), -1);
}

// A child that waits to be killed, or spins until it is.
pid_t spawn_child(bool spin)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* A loop with a side effect: an empty one may be compiled away. */
		volatile unsigned long n = 0;
		while (spin)
			n = n + 1;
		pause();
		_exit(0);
	}
	return pid;
}

void end(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// Waits until @pid is a zombie whose every thread has gone (state Z, one
// thread left: the leader); false after a while. A process's other threads
// may take a moment longer to go than its main thread.
bool wait_for_zombie(pid_t pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	for (int i = 0; i < 500; i++) {
		char buf[512] = {};
		int fd = ::open(path, O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			ssize_t n = ::read(fd, buf, sizeof buf - 1);
			::close(fd);
			stat_fields_t f;
			if (n > 0 && procps_parse_stat(buf, &f) == 0 && f.status == 'Z' &&
			    f.num_threads == 1)
				return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(Cycle, ProcessEndedWhileBusyAnswersNoMore)
{
	pid_t child = spawn_child(true);
	ASSERT_GT(child, 0);
	start(child, ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	full_cycles(1);
	EXPECT_GT(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), 0) << "busy";
	EXPECT_GE(zksys_proc_cpu_rate(child, ZKSYSCPU_SEC5, 1), 0);
	uint32_t threads = global.ps_num;
	EXPECT_GE(threads, 1u);
	end(child);

	// The task part of every later cycle fails; the system value goes on,
	// and the process and its threads answer that no value exists.
	index_state s = indices();
	int pcur = global.cpu_pcur;
	EXPECT_EQ(scan_proc(1), -1);
	EXPECT_EQ(scan_proc(1), -1);
	index_state t = indices();
	EXPECT_EQ(t.sec, s.sec);
	EXPECT_EQ(t.prev_sec, s.prev_sec);
	EXPECT_EQ(t.over, s.over);
	EXPECT_EQ(global.cpu_pcur, pcur + 2);
	EXPECT_GE(zksys_sys_cpu_rate(0), 0);
	for (int w : {ZKSYSCPU_SEC5, ZKSYSCPU_MIN1}) {
		EXPECT_EQ(zksys_proc_cpu_rate(0, w, 0), -1) << w;
		EXPECT_EQ(zksys_proc_cpu_rate(child, w, 1), -1) << w;
	}
	EXPECT_EQ(global.ps_num, 0u);
	EXPECT_TRUE(list_empty(&global.tid_head));
}

TEST(Cycle, EndedProcessInProcessModeStillCycles)
{
	pid_t child = spawn_child(false);
	ASSERT_GT(child, 0);
	start(child, ZKSYSCPU_MIN1, ZKSYSCPU_PROC);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	EXPECT_GE(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), 0);
	end(child);
	full_cycles(2);
	EXPECT_EQ(global.sec, 3);
	EXPECT_TRUE(list_empty(&global.tid_head));
	EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), -1);
}

TEST(Cycle, ZombieIsAnEndedProcess)
{
	for (int mode : {ZKSYSCPU_PROC, ZKSYSCPU_TASK}) {
		SCOPED_TRACE(mode);
		pid_t child = fork();
		if (child == 0) {
			// Each mode in a process of its own: one monitor per process.
			pid_t zombie = spawn_child(false);
			if (monitor_start(zombie, ZKSYSCPU_MIN1, mode, 0) != 0 || scan_proc(0) != 0 ||
			    scan_proc(1) != 0 || zksys_proc_cpu_rate(0, 0, 0) < 0)
				_exit(2);
			kill(zombie, SIGKILL); // not reaped: it stays a zombie
			if (!wait_for_zombie(zombie))
				_exit(3);
			scan_proc(1);
			int rc = zksys_proc_cpu_rate(0, 0, 0) == -1 &&
						 zksys_proc_cpu_rate(zombie, 0, 1) == -1
					 ? 0
					 : 1;
			waitpid(zombie, nullptr, 0);
			_exit(rc);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the zombie still answered";
	}
}

TEST(Cycle, PublishedAnswersAreTheRingsAverages)
{
	start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	ASSERT_GE(global.ps_num, 1u);

	// Made-up rings, before and after the first wrap, with the process
	// far above what 16 bits hold and a thread sample that saturates.
	std::mt19937 rng(5);
	for (int wrapped : {0, 1}) {
		auto fill = [&](ps_t *ps, uint32_t most) {
			for (uint32_t i = 0; i < 180; i++)
				ps_store(ps, i, rng() % most);
		};
		fill(global.topps, 200000);
		for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
			fill(list_entry(p, ps_t, tid_lst), 1001);
		ps_t *first = list_entry(global.tid_head.next, ps_t, tid_lst);
		ps_store(first, 0, 70000);
		EXPECT_EQ(ps_sample(first, 0), 65535u);
		for (int i = 0; i < 60; i++)
			global.cpu_percent[i] = rng() % 1001;
		global.prev_sec = wrapped ? 7 : 100;
		global.sec = global.prev_sec + 1;
		global.over_sec_max = wrapped;
		global.cpu_pcur = 5;
		global.cpu_flag = wrapped;
		ps_store(global.topps, static_cast<uint32_t>(global.prev_sec), 100000);
		procps_rebuild_sums();
		monitor_publish_locked();

		SCOPED_TRACE(wrapped ? "wrapped" : "not wrapped");
		for (int w = 0; w < ZKSYSCPU_CNTTIME; w++) {
			EXPECT_EQ(zksys_proc_cpu_rate(0, w, 0), procps_calculate_percent(global.topps, w));
			for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next) {
				const ps_t *ps = list_entry(p, ps_t, tid_lst);
				EXPECT_EQ(zksys_proc_cpu_rate(static_cast<int>(ps->ps_id), w, 1),
					  procps_calculate_percent(ps, w))
					<< ps->ps_id << " window " << w;
			}
			if (w < 3) {
				EXPECT_EQ(zksys_sys_cpu_rate(w), get_cpu_rate(w)) << w;
			}
		}
		EXPECT_EQ(zksys_proc_cpu_rate(0, ZKSYSCPU_SEC5, 0), 100000);
	}
	// Ids without a record: none of them is answered.
	EXPECT_EQ(zksys_proc_cpu_rate(0, 0, 1), -1);
	EXPECT_EQ(zksys_proc_cpu_rate(static_cast<int>(global.pid_max), 0, 1), -1);
}

/* The windows a cycle publishes are the truncated means of the ring slots
 * they name, bit for bit, however new samples, reads that failed (the slot
 * keeps the sample of one ring turn earlier), histories started over,
 * saturated samples, failed cycles (no advance) and wraps fall. */
TEST(Cycle, RunningWindowSumsAreTheRingsMeans)
{
	for (int window : {ZKSYSCPU_MIN1, ZKSYSCPU_MIN5, ZKSYSCPU_MIN15}) {
		SCOPED_TRACE("rings of " + std::to_string(step_val[window]));
		start(getpid(), window, ZKSYSCPU_TASK);
		ASSERT_EQ(scan_proc(0), 0);
		full_cycles(1);
		std::vector<ps_t *> recs;
		for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
			recs.push_back(list_entry(p, ps_t, tid_lst));
		ASSERT_FALSE(recs.empty());
		const uint32_t len = step_val[window];
		std::mt19937 rng(static_cast<unsigned>(window));
		for (uint32_t step = 0; step < 3 * len + 7; step++) {
			auto sec = static_cast<uint32_t>(global.sec.load());
			for (ps_t *ps : recs) {
				uint32_t r = rng() % 16;
				if (r == 0)
					ps_clear_ring(ps, len);
				if (r < 13)
					ps_store(ps, sec, r == 1 ? 70000 : rng() % 1200);
				ps->has_sample = 1;
			}
			if (rng() % 8 != 0)
				ring_advance_locked();
			monitor_publish_locked();
			for (int w = 0; w <= window; w++)
				for (const ps_t *ps : recs)
					ASSERT_EQ(zksys_proc_cpu_rate(static_cast<int>(ps->ps_id), w, 1),
						  procps_calculate_percent(ps, w))
						<< "step " << step << " window " << w;
		}
		destroy_system();
		global.started = 0;
	}
}

TEST(Cycle, AQueryDoesNotWaitForARunningCycle)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(2);
	int whole = zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0);
	int main_thread = zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1);
	int sys = zksys_sys_cpu_rate(ZKSYSCPU_MIN1);
	ASSERT_GE(whole, 0);
	ASSERT_GE(main_thread, 0);
	ASSERT_GE(sys, 0);

	// The lock held as a cycle holds it: the answers of the last
	// completed cycle still come, from another thread, at once. The wait
	// is bounded only so that a regression fails instead of hanging.
	pthread_mutex_lock(&global.idlst_lock);
	auto answers = std::async(std::launch::async, [] {
		return std::vector<int>{zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0),
					zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1),
					zksys_sys_cpu_rate(ZKSYSCPU_MIN1)};
	});
	bool ready = answers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	pthread_mutex_unlock(&global.idlst_lock);
	ASSERT_TRUE(ready) << "a query waited for the lock";
	EXPECT_EQ(answers.get(), (std::vector<int>{whole, main_thread, sys}));
}

// Readers on up to four processors at once. @rounds queries each from
// every reader while @between runs on the test's thread; how many answers
// were out of range.
int query_from_processors(int rounds, const std::function<void()> &between)
{
	cpu_set_t mine;
	CPU_ZERO(&mine);
	(void)sched_getaffinity(0, sizeof mine, &mine);
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; c++)
		if (CPU_ISSET(c, &mine))
			cpus.push_back(c);
	std::atomic<int> bad{0}, ready{0};
	std::array<int, 3> first_bad{};
	std::atomic<bool> go{false};
	std::vector<std::thread> readers;
	for (int c : cpus)
		readers.emplace_back([&, c] {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(c, &one);
			(void)sched_setaffinity(0, sizeof one, &one);
			ready++;
			while (!go.load())
				std::this_thread::yield();
			for (int i = 0; i < rounds; i++) {
				int v[] = {zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0),
					   zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1),
					   zksys_sys_cpu_rate(ZKSYSCPU_SEC5)};
				/* The process and its main thread run all
				 * along: each has a value in every cycle. A
				 * thread and the system never pass 1000; the
				 * process may pass one processor. */
				if (v[0] < 0 || v[1] < 0 || v[1] > 1000 || v[2] < 0 || v[2] > 1000)
					if (bad++ == 0)
						first_bad = {v[0], v[1], v[2]};
			}
		});
	while (ready.load() != static_cast<int>(readers.size()))
		std::this_thread::yield();
	go = true;
	between();
	for (auto &t : readers)
		t.join();
	if (bad.load())
		ADD_FAILURE() << "first out of range: process " << first_bad[0] << ", thread "
			      << first_bad[1] << ", system " << first_bad[2];
	return bad.load();
}

// Queries from several processors at once: they leave every word they
// share with one another as they found it, so none waits for another's
// cache line, and while cycles publish each answer is still one cycle's.
TEST(Cycle, QueriesFromManyProcessorsWriteNoSharedWord)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	std::vector<unsigned char> before(sizeof global.snap), after(sizeof global.snap);
	std::memcpy(before.data(), static_cast<const void *>(&global.snap), sizeof global.snap);
	EXPECT_EQ(query_from_processors(2000, [] {}), 0);
	std::memcpy(after.data(), static_cast<const void *>(&global.snap), sizeof global.snap);
	EXPECT_EQ(before, after) << "the queries wrote words they all share";

	EXPECT_EQ(query_from_processors(20000, [] {
		for (int i = 0; i < 20; i++) {
			ASSERT_EQ(scan_proc(1), 0);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}), 0);
}

// A query that looks at the ring index while a cycle moves it, as one on
// another processor may: in the middle of every advance, the wrap to 0
// above all, a running thread and the process still have their values.
// The wrap once took the index at 0 before the wrap mark for "no sample
// yet", and the query answered -1 about a monitor that had samples.
std::vector<int> answers_mid_advance;

TEST(Cycle, AQueryInTheMiddleOfARingAdvanceStillAnswers)
{
	start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	ASSERT_EQ(scan_proc(0), 0);
	full_cycles(1);
	answers_mid_advance.clear();
	ring_advance_seam = [] {
		answers_mid_advance.push_back(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1));
		answers_mid_advance.push_back(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0));
	};
	full_cycles(13); /* the wrap at the 12th advance, and one after */
	ring_advance_seam = nullptr;
	ASSERT_EQ(global.over_sec_max.load(), 1);
	ASSERT_EQ(answers_mid_advance.size(), 26u);
	for (size_t i = 0; i < answers_mid_advance.size(); i++)
		EXPECT_GE(answers_mid_advance[i], 0) << "advance " << i / 2 + 2 << (i % 2 ? ", process" : ", main thread");
}

// The sampling thread's cycles begin a fixed interval apart, whatever one
// costs, so that 180 of them are 15 minutes (a rename, read once in 180
// cycles, then reaches the export within 15 minutes); one that overran its
// slot is followed at the next slot, never at once.
TEST(Cycle, TheThreadsCyclesBeginAFixedIntervalApart)
{
	constexpr uint64_t s = 1000000000;
	const struct {
		uint64_t took, pause;
	} cases[] = {{0, 5 * s},
		     {140000000, 5 * s - 140000000}, /* 10 000 threads and the export */
		     {5 * s - 1, 1},
		     {5 * s, 5 * s},
		     {7 * s, 3 * s},
		     {12 * s + 1, 3 * s - 1}};
	for (const auto &c : cases)
		EXPECT_EQ(cycle_pause_ns(1000, 1000 + c.took, 5 * s), c.pause) << "took " << c.took;
	EXPECT_EQ(cycle_pause_ns(2000, 1000, 5 * s), 5 * s) << "a clock that went back";
}

} // namespace
