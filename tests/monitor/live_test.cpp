// SPDX-License-Identifier: MIT
// The running monitor, started through the exported function on this
// process, measuring threads of known load. The test drives scan_proc at
// one-second intervals itself, once the sampling thread has primed; the
// thread's own first full cycle comes only after 5 seconds. Tolerances allow for a loaded 2-core machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "sys_proc_task_cpu.h"

namespace {

using namespace std::chrono_literals;

// A thread that spins, or sleeps, until told to stop; tid() once running.
class load_thread {
public:
	explicit load_thread(bool spin) : t_([this, spin] { run(spin); })
	{
		while (tid_.load() == 0)
			std::this_thread::sleep_for(1ms);
	}
	~load_thread() { stop(); }
	int tid() const { return tid_.load(); }
	// The thread's CPU time so far, in nanoseconds.
	long long cpu_ns()
	{
		clockid_t id;
		timespec ts{};
		pthread_getcpuclockid(t_.native_handle(), &id);
		clock_gettime(id, &ts);
		return ts.tv_sec * 1000000000LL + ts.tv_nsec;
	}
	void stop()
	{
		stop_ = true;
		if (t_.joinable())
			t_.join();
	}

private:
	void run(bool spin)
	{
		tid_ = gettid();
		while (!stop_.load(std::memory_order_relaxed))
			if (!spin)
				std::this_thread::sleep_for(5ms);
	}
	std::atomic<bool> stop_{false};
	std::atomic<int> tid_{0};
	std::thread t_;
};

// The sampling thread primes as soon as it runs. Its priming must not fall
// between the test's own cycles, or the next one covers only a moment.
void wait_for_sampler_priming()
{
	for (int i = 0; i < 600; i++) {
		pthread_mutex_lock(&global.idlst_lock);
		bool primed = global.read_ticks != UINT64_MAX;
		pthread_mutex_unlock(&global.idlst_lock);
		if (primed)
			return;
		std::this_thread::sleep_for(5ms);
	}
	FAIL() << "the sampling thread never primed";
}

long long wall_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void burn_cpu(std::chrono::milliseconds cpu)
{
	auto used = [] {
		timespec ts;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
	};
	auto until = used() + cpu;
	while (used() < until) {
	}
}

TEST(Live, SpinningIdleAndEndedThreads)
{
	load_thread spinner(true), idler(false);
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	EXPECT_EQ(zksys_proc_cpu_rate(spinner.tid(), 0, 1), -1); // no full cycle yet
	wait_for_sampler_priming();

	// What the spinner really got, per-mille of one processor, measured
	// with its own CPU clock over each interval: on a loaded machine a
	// spinning thread gets less than a whole processor.
	long long cpu0 = spinner.cpu_ns(), wall0 = wall_ns();
	ASSERT_EQ(scan_proc(0), 0);
	int got[2];
	for (int i = 0; i < 2; i++) {
		std::this_thread::sleep_for(1s);
		ASSERT_EQ(scan_proc(1), 0);
		long long cpu1 = spinner.cpu_ns(), wall1 = wall_ns();
		got[i] = static_cast<int>((cpu1 - cpu0) * 1000 / (wall1 - wall0));
		cpu0 = cpu1;
		wall0 = wall1;
	}
	int spin = zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1);
	int idle = zksys_proc_cpu_rate(idler.tid(), ZKSYSCPU_SEC5, 1);
	int main_thread = zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1);
	int process = zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0);
	EXPECT_NEAR(spin, got[1], 150);
	EXPECT_GT(spin, 100); // spinning, even on a crowded machine
	EXPECT_GT(spin, idle);
	EXPECT_LT(spin, 1300);
	EXPECT_GE(idle, 0);
	EXPECT_LT(idle, 100);
	EXPECT_LT(main_thread, 100);
	// The process is read just before its threads, so allow a few ticks.
	EXPECT_GE(process + 50, spin + idle + main_thread);
	EXPECT_NEAR(zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_MIN1, 1), (got[0] + got[1]) / 2, 150);
	int sys = zksys_sys_cpu_rate(0);
	EXPECT_GT(sys, 0);
	EXPECT_LE(sys, 1000);

	// An ended thread has no record after the next cycle.
	int gone = spinner.tid();
	spinner.stop();
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(zksys_proc_cpu_rate(gone, ZKSYSCPU_SEC5, 1), -1);
	EXPECT_GE(zksys_proc_cpu_rate(idler.tid(), ZKSYSCPU_SEC5, 1), 0);
}

TEST(Live, TimeBurnedBeforeTheStartIsNotCharged)
{
	burn_cpu(1500ms);
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	wait_for_sampler_priming();
	ASSERT_EQ(scan_proc(0), 0);
	std::this_thread::sleep_for(1s);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_LT(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0), 150);
	EXPECT_LT(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1), 150);
	EXPECT_LT(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0), 150);
}

// Full cycles counted so far (a cycle that read nothing is not one).
uint64_t cycles_run()
{
	monitor_view_t view;
	(void)monitor_read_view(&view, [](void *, const monitor_task_view_t *) { return 0; }, nullptr);
	return view.cycles;
}

// A host's scan_proc(1) moments after the sampling thread's cycle, and the
// thread's cycle moments after a host's: neither interval can be measured
// in clock ticks, so neither cycle reads, and the next one measures the
// whole time. The spinner then reads what it really got, and never more
// than one processor.
TEST(Live, CyclesMomentsApartStoreTrueValues)
{
	load_thread spinner(true);
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	wait_for_sampler_priming();
	long long cpu0 = spinner.cpu_ns(), wall0 = wall_ns();

	// 1. The thread's first full cycle, about 5 s after its priming; the
	//    host's cycle follows at once.
	for (int i = 0; i < 8000 && cycles_run() == 0; i++)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(cycles_run(), 1u);
	long long thread_cycle = wall_ns();
	int by_thread = zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1);
	int got = static_cast<int>((spinner.cpu_ns() - cpu0) * 1000 / (wall_ns() - wall0));
	ASSERT_EQ(scan_proc(1), 0);
	int by_host = zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1);
	EXPECT_LE(by_host, 1000);
	EXPECT_EQ(by_host, by_thread) << "the host's cycle moments later read nothing";
	EXPECT_NEAR(by_host, got, 150);
	EXPECT_EQ(cycles_run(), 1u);

	// 2. The host's cycle just before the thread's next (5 s after its
	//    first ended), which then reads nothing.
	std::this_thread::sleep_for(std::chrono::nanoseconds(thread_cycle + 4850000000LL - wall_ns()));
	cpu0 = spinner.cpu_ns();
	wall0 = wall_ns();
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(cycles_run(), 2u);
	by_host = zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1);
	EXPECT_LE(by_host, 1000);
	std::this_thread::sleep_for(600ms);
	EXPECT_EQ(cycles_run(), 2u) << "the thread's cycle moments later read nothing";
	EXPECT_EQ(zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1), by_host);

	// 3. The host's next cycle measures the whole time since its own.
	std::this_thread::sleep_for(600ms);
	ASSERT_EQ(scan_proc(1), 0);
	got = static_cast<int>((spinner.cpu_ns() - cpu0) * 1000 / (wall_ns() - wall0));
	int v = zksys_proc_cpu_rate(spinner.tid(), ZKSYSCPU_SEC5, 1);
	EXPECT_LE(v, 1000);
	EXPECT_NEAR(v, got, 150);
	EXPECT_GT(zksys_sys_cpu_rate(0), 0);
}

} // namespace
