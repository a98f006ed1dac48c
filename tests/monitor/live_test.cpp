// SPDX-License-Identifier: MIT
// The running monitor, started through the exported function on this
// process, measuring threads of known load. The test drives scan_proc at
// one-second intervals itself, once the sampling thread has primed; the
// thread's own first full cycle comes only after 5 seconds. Tolerances allow for a loaded 2-core machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>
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


// What a reading of the test saw: when (a bracket around the moment the
// cycle read), and the CPU time each spinner and the whole process had
// used by the bracket's two ends.
constexpr int kSpinners = 4; // the last starts late, just after a cycle
struct moment {
	long long t;
	long long cpu[kSpinners];
	long long proc;
};
struct reading {
	moment lo, hi;
};

long long process_cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The latest reading's tick and whether this thread took it.
std::pair<uint64_t, bool> latest_reading()
{
	pthread_mutex_lock(&global.idlst_lock);
	std::pair<uint64_t, bool> r{global.read_ticks, pthread_equal(global.read_by, pthread_self()) != 0};
	pthread_mutex_unlock(&global.idlst_lock);
	return r;
}

// A host's scan_proc(1) at random moments against the sampling thread's
// cycles: just after one (1-10 ms), later within the second after it, on a
// free-running clock of its own at least a second apart (its own pace is
// its own), and so just before the thread's next cycle. Whoever's cycle
// reads, every value it stores is true: each spinner's is within what its
// own clock did over the reading's interval (bracketed by what the test
// saw, give or take two ticks), so never above one processor, and the
// system's is at least this process's CPU time spread over the system
// cores, since this process runs on them only. A spinner that starts just
// after a cycle is seen first by a host's cycle that reads nothing, and
// its first value still counts all its time.
TEST(Live, AHostsCyclesAtAnyMomentStoreTrueValues)
{
	unsigned seed = std::random_device{}();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);
	auto ms = [&rng](int lo, int hi) {
		return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
	};
	std::unique_ptr<load_thread> spin[kSpinners];
	for (int i = 0; i < kSpinners - 1; i++)
		spin[i] = std::make_unique<load_thread>(true);
	ASSERT_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	cpu_set_t mine;
	ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &global.syscore))
			GTEST_SKIP() << "processor " << c << " is not a system core";

	auto now = [&spin] {
		moment m{};
		m.t = wall_ns();
		for (int i = 0; i < kSpinners; i++)
			m.cpu[i] = spin[i] ? spin[i]->cpu_ns() : 0;
		m.proc = process_cpu_ns();
		return m;
	};
	std::vector<reading> seen;
	int checked = 0, folded = 0;
	auto check = [&](bool by_host) {
		const reading &a = seen[seen.size() - 2], &b = seen.back();
		SCOPED_TRACE(std::string(by_host ? "host" : "sampling thread") + " reading " +
			     std::to_string(seen.size() - 1));
		double span_min = static_cast<double>(b.lo.t - a.hi.t);
		double span_max = static_cast<double>(b.hi.t - a.lo.t);
		for (int i = 0; i < kSpinners; i++) {
			if (!spin[i])
				continue;
			int v = zksys_proc_cpu_rate(spin[i]->tid(), ZKSYSCPU_SEC5, 1);
			double lo = 1000.0 * static_cast<double>(b.lo.cpu[i] - a.hi.cpu[i]) / span_max;
			double hi = 1000.0 * static_cast<double>(b.hi.cpu[i] - a.lo.cpu[i]) / span_min;
			EXPECT_LE(v, 1000) << "spinner " << i;
			EXPECT_GE(v, lo - 20) << "spinner " << i;
			EXPECT_LE(v, hi + 20) << "spinner " << i;
			EXPECT_LE(zksys_proc_cpu_rate(spin[i]->tid(), ZKSYSCPU_MIN1, 1), 1000);
		}
		pthread_mutex_lock(&global.idlst_lock);
		double cores = syscores_listed();
		pthread_mutex_unlock(&global.idlst_lock);
		double floor = 1000.0 * static_cast<double>(b.lo.proc - a.hi.proc) / (cores * span_max);
		// Busy time is counted at the scheduler's ticks: allow 5 % and 2 ticks.
		EXPECT_GE(zksys_sys_cpu_rate(ZKSYSCPU_SEC5), floor * 0.95 - 20) << "system, " << cores << " cores";
		checked++;
	};

	// Polls until @until (once at least) for the sampling thread's readings,
	// each bracketed by the polls before and after it, and checks them.
	uint64_t last = UINT64_MAX;
	bool host_latest = false; // the latest reading is the host's
	moment before = now();
	auto watch = [&](long long until) {
		do {
			uint64_t tick = latest_reading().first;
			moment m = now();
			if (tick != last) {
				last = tick;
				host_latest = false;
				seen.push_back({before, m});
				if (seen.size() > 1)
					check(false);
			}
			before = m;
			std::this_thread::sleep_for(1ms);
		} while (wall_ns() < until);
	};
	long long host_read = 0; // when the host's own latest reading ended
	auto host_cycle = [&] {
		if (wall_ns() - host_read < 1050000000LL)
			return; // keeps its own pace above a second
		watch(0);
		moment lo = now();
		long long since = lo.t - seen.back().hi.t;
		bool after_thread = !host_latest;
		ASSERT_EQ(scan_proc(1), 0);
		moment hi = now();
		auto [tick, ours] = latest_reading();
		if (tick == last) {
			folded++; // read nothing
			return;
		}
		last = tick;
		seen.push_back({lo, hi});
		host_latest = ours;
		if (!ours) {
			// The thread's cycle came first; the host's then read nothing.
			folded++;
			check(false);
			return;
		}
		EXPECT_FALSE(after_thread && since < 990000000LL)
			<< "a cycle " << since / 1000000 << " ms after the thread's reading read";
		host_read = hi.t;
		check(true);
	};

	// Two of the sampling thread's 5-s slots from its priming, and the
	// reading that ends the second.
	watch(wall_ns() + 50 * 1000000LL);
	while (seen.empty())
		watch(0);
	long long slot = seen.front().lo.t;
	for (int k = 0; k < 2; k++, slot += 5000000000LL) {
		auto at = [slot](std::chrono::milliseconds d) {
			return slot + static_cast<long long>(d.count()) * 1000000LL;
		};
		// The slot's cycle (unless it came just after the host's and read
		// nothing), then moments after the latest reading.
		watch(at(0ms));
		while (seen.back().hi.t < slot - 100000000LL && wall_ns() < at(300ms))
			watch(0);
		long long thread_read = seen.back().hi.t;
		auto after = [thread_read](std::chrono::milliseconds d) {
			return thread_read + static_cast<long long>(d.count()) * 1000000LL;
		};
		watch(after(ms(1, 10)));
		host_cycle();
		if (k == 0) {
			watch(after(ms(20, 100)));
			spin[kSpinners - 1] = std::make_unique<load_thread>(true);
		}
		watch(after(ms(600, 950)));
		host_cycle();
		watch(after(ms(1050, 1600)));
		host_cycle();
		watch(wall_ns() + ms(1050, 1400).count() * 1000000LL);
		host_cycle();
		watch(wall_ns() + ms(1050, 1900).count() * 1000000LL);
		host_cycle();
	}
	watch(slot + 300000000LL);
	EXPECT_GE(checked, 6);
	EXPECT_GE(folded, 2);
}

} // namespace
