// SPDX-License-Identifier: MIT
// Thousands of threads that stay, interleaved with as many that end while a
// cycle reads the thread directory: every thread that stays keeps its record.
//
// The kernel resumes a listing of /proc/<pid>/task from the thread it
// stopped at; when that thread has ended meanwhile it counts positions
// instead, and threads that ended before the position make it skip live
// ones. The ending threads here end at the cycle's first open of a thread's
// stat file, so the test sees a cycle that reads while it lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_proc_task_cpu.h"
#include "task_room.h"
#include "open_hook.h"

namespace {

// A thread that waits, with a small stack, until its flag is set.
class parked {
public:
	explicit parked(std::atomic<int> *flag) : flag_(flag)
	{
		pthread_attr_t a;
		pthread_attr_init(&a);
		pthread_attr_setstacksize(&a, 256 * 1024);
		ok_ = zktest::create_thread(&t_, &a, run, this) == 0;
		pthread_attr_destroy(&a);
		// Sleep, not yield, until it runs: on a processor shared with a
		// busy process a yielding creator keeps the new thread waiting
		// for a time slice, thousands of times over.
		while (ok_ && tid_.load() == 0)
			tid_.wait(0);
	}
	~parked() { join(); }
	parked(const parked &) = delete;
	parked &operator=(const parked &) = delete;

	bool ok() const { return ok_; }
	pid_t tid() const { return tid_.load(); }
	void join()
	{
		if (ok_)
			pthread_join(t_, nullptr);
		ok_ = false;
	}

private:
	static void *run(void *self)
	{
		auto *p = static_cast<parked *>(self);
		p->tid_ = gettid();
		p->tid_.notify_one();
		while (p->flag_->load() == 0)
			p->flag_->wait(0);
		return nullptr;
	}
	std::atomic<int> *flag_;
	std::atomic<pid_t> tid_{0};
	pthread_t t_{};
	bool ok_ = false;
};

void release(std::atomic<int> *flag)
{
	flag->store(1);
	flag->notify_all();
}

bool task_listed(pid_t tid)
{
	std::string p = "/proc/self/task/" + std::to_string(tid);
	return ::access(p.c_str(), F_OK) == 0;
}

std::vector<std::unique_ptr<parked>> *g_ending;
std::atomic<int> *g_end_flag;

// The ending threads end, and leave /proc, before the cycle reads on.
void end_them()
{
	release(g_end_flag);
	for (auto &p : *g_ending)
		p->join();
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (auto &p : *g_ending)
		while (task_listed(p->tid()) && std::chrono::steady_clock::now() < give_up)
			std::this_thread::yield();
}

TEST(Listing, ThreadsEndingDuringACycleCostNoLiveRecord)
{
	// The kernel stops a listing chunk wherever 32 KiB of names end; an
	// ending thread stands at a given place with odds 2 in 3, so that the
	// chunks of three rounds all but surely stop at one of them.
	constexpr int kRounds = 3, kStaying = 1000, kEnding = 2000;
	std::minstd_rand rnd(11);
	ASSERT_EQ(zktest::wait_for_task_room(kRounds * kStaying + kEnding), "");
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	// Every thread's stat every cycle: the listing is what is tested.
	global.fast_off = 1;
	ASSERT_EQ(scan_proc(0), 0);

	std::atomic<int> stay_flag{0};
	std::vector<std::unique_ptr<parked>> staying;
	for (int round = 0; round < kRounds; round++) {
		SCOPED_TRACE(testing::Message() << "round " << round);
		// before: [task] -> ... -> s -> e -> e -> s -> e -> ... (s stays, e ends)
		std::atomic<int> end_flag{0};
		std::vector<std::unique_ptr<parked>> ending;
		for (int s = 0, e = 0; s < kStaying || e < kEnding;) {
			bool end = s == kStaying || (e < kEnding && rnd() % 3 != 0);
			auto &to = end ? ending : staying;
			to.push_back(std::make_unique<parked>(end ? &end_flag : &stay_flag));
			ASSERT_TRUE(to.back()->ok());
			(end ? e : s)++;
		}
		ASSERT_EQ(scan_proc(1), 0);

		g_ending = &ending;
		g_end_flag = &end_flag;
		open_hook::once("", end_them);
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_FALSE(open_hook::armed()) << "the cycle read no thread";
		// after: every s has its record
		int missing = 0;
		for (auto &p : staying)
			missing += procps_find_ps(&global.tid_head, p->tid()) == nullptr;
		EXPECT_EQ(missing, 0) << "of " << staying.size() << " threads that stayed";
	}
	release(&stay_flag);
}

} // namespace
