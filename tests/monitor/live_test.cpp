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

} // namespace
