// SPDX-License-Identifier: MIT
// Every heap allocation of the monitor's start, of its record creation and
// of its metrics file fails in turn: each failure gives the failure result,
// leaves no block and no thread behind, and a later start or cycle works.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "fault_alloc.h"
#include "fd_count.h"
#include "thread_child.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

/* Allocations are counted per call site order; no start or cycle comes near
 * this many, so a loop that reaches it has lost its way. */
constexpr long kMaxCalls = 2000;

using zktest::threads;

/* Records in the thread list, walked, against the count the monitor keeps. */
void expect_list_consistent()
{
	pthread_mutex_lock(&global.idlst_lock);
	uint32_t n = 0;
	for (list_head *p = global.tid_head.next; p != &global.tid_head; p = p->next)
		n++;
	uint32_t ps_num = global.ps_num;
	pthread_mutex_unlock(&global.idlst_lock);
	EXPECT_EQ(n, ps_num);
}

/* What one start with its n-th allocation failing came to. */
enum outcome {
	FAILED_CLEANLY = 0, /* -1, nothing left, and the next start works */
	ABSORBED = 1,	    /* the C runtime coped with the failure: 0 */
	NOT_REACHED = 2,    /* the start made fewer than n allocations: 0 */
	WRONG_RESULT = 10,
	BLOCKS_LEFT = 11,
	THREAD_LEFT = 12,
	NO_RESTART = 13,
	NO_SAMPLE = 14,
};

/* Runs in a child of its own, so that every start, whatever it came to,
 * begins from a process in which no monitor ever ran. */
int start_with_failure(long n, int istsk)
{
	const int thr = threads();
	long before = zkfault::live();
	zkfault::arm(n);
	int rc = zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, istsk);
	bool hit = zkfault::injected();
	zkfault::disarm();
	/* A failed dlopen leaves its message in the loader's per-thread error
	 * record until the next dlerror(); that record is the runtime's. */
	dlerror();
	dlerror();
	long after = zkfault::live();
	if (rc == 0)
		return hit ? ABSORBED : NOT_REACHED;
	if (rc != -1)
		return WRONG_RESULT;
	if (after != before) {
		std::fprintf(stderr, "allocation %ld: %ld blocks left\n", n, after - before);
		return BLOCKS_LEFT;
	}
	if (threads() != thr)
		return THREAD_LEFT;
	if (zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, istsk) != 0 || threads() != thr + 1)
		return NO_RESTART;
	if (scan_proc(0) != 0 || scan_proc(1) != 0 || zksys_sys_cpu_rate(ZKSYSCPU_SEC5) < 0)
		return NO_SAMPLE;
	return FAILED_CLEANLY;
}

class StartUp : public testing::TestWithParam<int> {};

TEST_P(StartUp, EveryAllocationFailsCleanly)
{
	/* The loader keeps a block or two of its own from the first loads
	 * of a library on (its scope and lookup tables); they exist before
	 * the first child, as in any host that has loaded libraries before. */
	for (int i = 0; i < 3; i++) {
		void *lib = dlopen("libcpurule.so", RTLD_LAZY);
		ASSERT_NE(lib, nullptr);
		dlclose(lib);
	}

	long n = 1, failed = 0;
	for (; n < kMaxCalls; n++) {
		std::fflush(nullptr);
		pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
			_exit(start_with_failure(n, GetParam()));
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << ": status " << status;
		int out = WEXITSTATUS(status);
		if (out == NOT_REACHED)
			break;
		EXPECT_LE(out, ABSORBED) << "allocation " << n;
		failed += out == FAILED_CLEANLY;
	}
	ASSERT_LT(n, kMaxCalls);
	EXPECT_GT(failed, 3) << "the start's own blocks all failed in turn";
	RecordProperty("allocations", static_cast<int>(n - 1));
}

std::string mode_name(const testing::TestParamInfo<int> &info)
{
	static const char *const names[] = {"Proc", "Task", "Sys"};
	return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, StartUp,
			 testing::Values(ZKSYSCPU_PROC, ZKSYSCPU_TASK, ZKSYSCPU_SYS), mode_name);

/* Threads that stay alive, with fixed ids, until the fixture ends. */
class Parked {
public:
	explicit Parked(int n)
	{
		for (int i = 0; i < n; i++)
			threads_.emplace_back([this] {
				std::unique_lock<std::mutex> l(m_);
				cv_.wait(l, [this] { return done_; });
			});
	}
	~Parked()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			done_ = true;
		}
		cv_.notify_all();
		for (auto &t : threads_)
			t.join();
	}
	Parked(const Parked &) = delete;
	Parked &operator=(const Parked &) = delete;

private:
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::vector<std::thread> threads_;
};

/* The snapshot buffers the queries read; each is one block. */
long published_blocks()
{
	return (global.snap.buf[0] ? 1 : 0) + (global.snap.buf[1] ? 1 : 0);
}

const cpu_snapshot_t *current_snapshot()
{
	return global.snap.buf[global.snap.cur.load()];
}

/* Every record dropped, then one cycle with its n-th allocation failing:
 *   before: [tid_head] -> a -> b -> c -> d (marks 0)
 *   proc_sweep():  [tid_head]
 * so that the cycle makes every record anew. */
struct failed_cycle {
	int rc;
	bool hit;   /* the n-th allocation came and failed */
	long blocks; /* heap blocks it left, the published answers aside */
	uint32_t swept_records, swept_kept; /* what the sweep left before it */
	int swept_fds;			    /* open descriptors then */
};

failed_cycle cycle_failing_at(long n)
{
	pthread_mutex_lock(&global.idlst_lock);
	proc_sweep();
	pthread_mutex_unlock(&global.idlst_lock);
	uint32_t records = global.ps_num, kept = global.fd_kept;
	int fds = zktest::open_fds();
	long before = zkfault::live() - published_blocks();
	zkfault::arm(n);
	int rc = scan_proc(1);
	bool hit = zkfault::injected();
	zkfault::disarm();
	return {rc, hit, zkfault::live() - published_blocks() - before, records, kept, fds};
}

TEST(RecordCreation, EveryAllocationFailsCleanly)
{
	/* The monitor without its thread: this test runs every cycle. */
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	Parked parked(3);
	const uint32_t tasks = static_cast<uint32_t>(threads());
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(global.ps_num, tasks);

	long n = 1;
	for (; n < kMaxCalls; n++) {
		auto [rc, hit, blocks, swept, swept_kept, swept_fds] = cycle_failing_at(n);
		ASSERT_EQ(swept, 0u);
		uint32_t made = global.ps_num;

		SCOPED_TRACE(testing::Message() << "allocation " << n);
		expect_list_consistent();
		/* A record is one block with its ring; apart from the
		 * published answers nothing else stays. */
		EXPECT_EQ(blocks, static_cast<long>(made));
		/* Answers that could not be published are not answered. */
		if (!current_snapshot()) {
			EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
			EXPECT_EQ(zksys_proc_cpu_rate(getpid(), 0, 0), -1);
		} else {
			EXPECT_GE(zksys_sys_cpu_rate(0), 0);
		}
		if (!hit) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(made, tasks);
			break;
		}
		/* The failure refuses one record (or fails the listing, which
		 * makes none); the cycle still ends in order. */
		EXPECT_TRUE(rc == 0 || rc == -1 || rc == -2) << rc;
		EXPECT_LE(made, tasks);
		if (rc == -2) {
			EXPECT_EQ(made, 0u);
		}

		/* The next cycle makes what the failure refused. */
		EXPECT_EQ(scan_proc(1), 0);
		EXPECT_EQ(global.ps_num, tasks);
		expect_list_consistent();
	}
	ASSERT_LT(n, kMaxCalls);
	ASSERT_GT(n, 2) << "a cycle that makes records allocates";
	RecordProperty("allocations", static_cast<int>(n - 1));
}

/* The same on another process read through kept descriptors, with a
 * budget below its thread count: a refused record keeps no descriptor, and
 * the records that exist hold no more than the budget. */
TEST(RecordCreation, KeptDescriptorsFollowFailedAllocations)
{
	zktest::thread_child child(4, 0); /* 5 threads */
	ASSERT_TRUE(child.ok());
	const int fds = zktest::open_fds();
	ASSERT_EQ(zksys_proc_cpu_rate_fd_budget(2), 0);
	ASSERT_EQ(monitor_start(child.pid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	const uint32_t all = static_cast<uint32_t>(child.threads());
	ASSERT_EQ(global.ps_num, all);

	long n = 1;
	for (; n < kMaxCalls; n++) {
		auto [rc, hit, blocks, swept, swept_kept, swept_fds] = cycle_failing_at(n);
		ASSERT_EQ(swept_kept, 0u);
		ASSERT_EQ(swept_fds, fds);

		SCOPED_TRACE(testing::Message() << "allocation " << n);
		expect_list_consistent();
		EXPECT_EQ(blocks, static_cast<long>(global.ps_num));
		EXPECT_LE(global.fd_kept, 2u);
		EXPECT_EQ(zktest::open_fds(), fds + static_cast<int>(global.fd_kept));
		if (!hit) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(global.ps_num, all);
			/* New records take their descriptors at their second read. */
			EXPECT_EQ(scan_proc(1), 0);
			EXPECT_EQ(global.fd_kept, 2u);
			EXPECT_EQ(zktest::open_fds(), fds + 2);
			break;
		}
		EXPECT_EQ(scan_proc(1), 0);
		EXPECT_EQ(global.ps_num, all);
	}
	ASSERT_LT(n, kMaxCalls);
	destroy_system();
	global.started = 0;
	EXPECT_EQ(zktest::open_fds(), fds);
}

/* The .prom files of @dir, hidden ones included. */
int prom_files(const std::string &dir)
{
	int n = 0;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (std::string(e->d_name).find(".prom") != std::string::npos)
				n++;
		closedir(d);
	}
	return n;
}

TEST(MetricsFile, EveryAllocationFailsCleanly)
{
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	Parked parked(3);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	char tmpl[] = "/tmp/faults-prom-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;

	long n = 1;
	for (; n < kMaxCalls; n++) {
		SCOPED_TRACE(testing::Message() << "allocation " << n);
		long before = zkfault::live();
		uint64_t errors = monitor_export_errors();
		zkfault::arm(n);
		int set = zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(2));
		int wrote = set == 0 ? monitor_export_now() : -1;
		bool hit = zkfault::injected();
		zkfault::disarm();

		if (!hit) {
			EXPECT_EQ(set, 0);
			EXPECT_EQ(wrote, 0);
			EXPECT_EQ(prom_files(dir), 1);
			zksys_proc_cpu_rate_export(nullptr, 0);
			break;
		}
		if (set != 0) {
			/* The copy of the directory: nothing changed. */
			EXPECT_EQ(set, -1);
			EXPECT_EQ(zkfault::live(), before);
		} else {
			/* A write without memory: counted, no file, nothing kept
			 * once the export is off. */
			EXPECT_EQ(wrote, -1);
			EXPECT_EQ(monitor_export_errors(), errors + 1);
			EXPECT_EQ(prom_files(dir), 0);
		}
		zksys_proc_cpu_rate_export(nullptr, 0);
		EXPECT_EQ(zkfault::live(), before);
		EXPECT_EQ(prom_files(dir), 0);

		/* The next write works and is removed again. */
		ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
		EXPECT_EQ(monitor_export_now(), 0);
		EXPECT_EQ(prom_files(dir), 1);
		zksys_proc_cpu_rate_export(nullptr, 0);
		EXPECT_EQ(prom_files(dir), 0);
	}
	ASSERT_LT(n, kMaxCalls);
	ASSERT_GT(n, 3) << "turning on and writing allocate";
	RecordProperty("allocations", static_cast<int>(n - 1));
	rmdir(dir.c_str());
}

} // namespace
