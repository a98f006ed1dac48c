// SPDX-License-Identifier: MIT
// Monitor internals on fixture texts: task stat lines, /proc/stat lines and
// readings, uptime tokens, ring averages, the system sample, the per-task
// sample with its baselines, the record limit and the mark-and-sweep.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "proc_fixture.h"
#include "sys_proc_task_cpu.h"

namespace {

using zktest::stat_line;

TEST(StatLine, FieldsLandInTheirPlaces)
{
	struct {
		std::string text;
		const char *comm;
		int priority;
	} cases[] = {
		{stat_line(42, "worker", 7, 8), "worker", 20},
		{stat_line(42, "my worker", 7, 8, -2), "my worker", -2},
		// A name holding ")" ends at the last ")", as the kernel writes it.
		{stat_line(42, "a) R 1 2 3", 7, 8), "a) R 1 2 3", 20},
		{stat_line(42, "(x) y", 7, 8, -100), "(x) y", -100},
		// At most 31 characters of a long name are kept.
		{stat_line(42, "0123456789012345678901234567890123456789", 7, 8),
		 "0123456789012345678901234567890", 20},
	};
	for (const auto &c : cases) {
		stat_fields_t f;
		ASSERT_EQ(procps_parse_stat(c.text.c_str(), &f), 0) << c.text;
		EXPECT_EQ(f.id, 42u);
		EXPECT_STREQ(f.comm, c.comm);
		EXPECT_EQ(f.status, 'S') << c.text;
		EXPECT_EQ(f.ppid, 77u) << c.text;
		EXPECT_EQ(f.pgrp, 88u);
		EXPECT_EQ(f.tty, 34816u);
		EXPECT_EQ(f.utime, 7u);
		EXPECT_EQ(f.stime, 8u);
		EXPECT_EQ(f.priority, c.priority);
		EXPECT_EQ(f.num_threads, 1);
		EXPECT_EQ(f.start_time, 5000u);
		EXPECT_EQ(f.vsz, 1000u);
		EXPECT_EQ(f.code_start, 4096u);
		EXPECT_EQ(f.code_end, 8192u);
		EXPECT_EQ(f.startstack, 140000u);
		EXPECT_EQ(f.last_seen_cpu, 3);
	}
}

TEST(StatLine, ShortOrMalformedTextsAreRefused)
{
	std::string full = stat_line(42, "w", 7, 8);
	size_t start_at = full.find(" 5000 ");
	const std::string cases[] = {
		"",
		"42",
		"42 (worker",			       // no closing parenthesis
		"42 worker) S 1 2",		       // no opening parenthesis
		full.substr(0, full.find(" 7 8 ")),    // cut before utime
		full.substr(0, start_at + 1),	       // cut before starttime
	};
	for (const auto &text : cases) {
		stat_fields_t f;
		EXPECT_EQ(procps_parse_stat(text.c_str(), &f), -1) << '"' << text << '"';
	}

	// Cut after starttime: what a sample needs is there, the rest is 0.
	stat_fields_t f;
	ASSERT_EQ(procps_parse_stat(full.substr(0, start_at + 5).c_str(), &f), 0);
	EXPECT_EQ(f.start_time, 5000u);
	EXPECT_EQ(f.vsz, 0u);
	EXPECT_EQ(f.last_seen_cpu, 0);
}

TEST(StatLine, ScannersStopAtTheEndOfTheText)
{
	const char *p = "12";
	EXPECT_EQ(procps_strtoul(&p), 12u);
	EXPECT_EQ(*p, '\0');
	EXPECT_EQ(procps_strtoul(&p), 0u);
	EXPECT_EQ(*p, '\0');
	EXPECT_EQ(*procps_skip_fields("a b", 5), '\0');
	p = "-2 20 ";
	EXPECT_EQ(procps_strtol(&p), -2);
	EXPECT_EQ(procps_strtol(&p), 20);
}

TEST(Uptime, TokenLosesItsDecimalPoint)
{
	struct {
		const char *tok;
		int rc;
		uint64_t want;
	} cases[] = {
		{"4.50", 0, 450},  {"0.07", 0, 7},    {"12345.67 999.00\n", 0, 1234567},
		{"7.25", 0, 725},  {"", -1, 0},	       {"x1.00", -1, 0},
	};
	for (const auto &c : cases) {
		uint64_t up = 0;
		EXPECT_EQ(parse_uptime_token(c.tok, &up), c.rc) << c.tok;
		if (c.rc == 0) {
			EXPECT_EQ(up, c.want) << c.tok;
		}
	}
}

TEST(Loadavg, TheMachinesTasksAndTheLatestId)
{
	struct {
		const char *text;
		int rc;
		uint64_t tasks, last;
	} cases[] = {
		{"0.00 0.03 1.22 1/234 5678\n", 0, 234, 5678},
		{"12.50 9.99 7.00 15/40000 4194303", 0, 40000, 4194303},
		{"0.00 0.03 1.22 1 234 5678\n", -1, 0, 0}, // no "/"
		{"0.00 0.03 1/234 5678\n", -1, 0, 0},	     // a load missing
		{"0.00 0.03 1.22 1/234\n", -1, 0, 0},	     // no latest id
		{"", -1, 0, 0},
	};
	for (const auto &c : cases) {
		uint64_t tasks = 0, last = 0;
		EXPECT_EQ(parse_loadavg(c.text, &tasks, &last), c.rc) << c.text;
		if (c.rc == 0) {
			EXPECT_EQ(tasks, c.tasks) << c.text;
			EXPECT_EQ(last, c.last) << c.text;
		}
	}
}

TEST(JiffyLine, ColumnsByName)
{
	struct {
		const char *line;
		int rc;
		long no;
		jiffy_count_t want; // usr sys nice idle iowait irq softirq steal total busy
	} cases[] = {
		{"cpu  10 20 30 40 50 60 70 80 90 100", 0, -1, {10, 30, 20, 40, 50, 60, 70, 80, 360, 60}},
		{"cpu7 1 2 3 4", 0, 7, {1, 3, 2, 4, 0, 0, 0, 0, 10, 6}},
		{"cpu12 1 2 3", -1, 0, {}},
		{"cpux 1 2 3 4", -1, 0, {}},
		{"intr 1 2 3 4 5", 1, 0, {}},
		{"ctxt 123", 1, 0, {}},
	};
	for (const auto &c : cases) {
		long no = 99;
		jiffy_count_t j{};
		ASSERT_EQ(proc_parse_jiffy_line(c.line, &no, &j), c.rc) << c.line;
		if (c.rc != 0)
			continue;
		EXPECT_EQ(no, c.no);
		EXPECT_EQ(0, std::memcmp(&j, &c.want, sizeof j)) << c.line;
	}
}

// Runs one /proc/stat reading of @text through a memory file.
int read_text(const char *text, jiffy_count_t *cur, const jiffy_count_t *prev, uint32_t ncpu,
	      uint32_t *listed, uint64_t *forks = nullptr)
{
	int fd = memfd_create("stat", MFD_CLOEXEC);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
	lseek(fd, 0, SEEK_SET);
	int rc = proc_read_jiffies_fd(fd, cur, prev, ncpu, listed, nullptr, forks);
	close(fd);
	return rc;
}

TEST(StatReading, ProcessorsMatchedByTheirNumber)
{
	jiffy_count_t prev[5], cur[5];
	for (int i = 0; i < 5; i++)
		prev[i] = jiffy_count_t{uint64_t(i), 0, 0, 0, 0, 0, 0, 0, uint64_t(i), uint64_t(i)};
	uint32_t listed = 0;

	// Processors 1 and 3 are offline: no lines, their counters carry over.
	ASSERT_EQ(read_text("cpu  100 0 0 100 0 0 0 0 0 0\n"
			    "cpu0 50 0 0 50 0 0 0 0 0 0\n"
			    "cpu2 50 0 0 50\n"
			    "intr 12345 1 2 3\n"
			    "cpu9 this line is never reached\n",
			    cur, prev, 4, &listed),
		  0);
	EXPECT_EQ(listed, 2u);
	EXPECT_EQ(cur[0].usr, 100u);
	EXPECT_EQ(cur[1].usr, 50u); // cpu0
	EXPECT_EQ(cur[2].usr, 2u);  // cpu1 kept
	EXPECT_EQ(cur[3].usr, 50u); // cpu2
	EXPECT_EQ(cur[4].usr, 4u);  // cpu3 kept

	// A processor beyond the configured count is listed but has no slot.
	ASSERT_EQ(read_text("cpu  1 0 0 1\ncpu0 1 0 0 1\ncpu4 1 0 0 1\n", cur, prev, 4, &listed), 0);
	EXPECT_EQ(listed, 2u);
}

TEST(StatReading, BadTextsFail)
{
	jiffy_count_t prev[3] = {}, cur[3];
	uint32_t listed = 0;
	const char *cases[] = {
		"",
		"cpu0 1 2 3 4\n",		       // no all-processor line first
		"intr 1 2 3 4\n",
		"cpu  1 2 3 4\nintr 1 2 3 4 5\n",      // no processor line
		"cpu  1 2 3 4\ncpu0 1 2\n",	       // a processor line too short
		"cpu  1 2 3 4\ncpu  1 2 3 4\n",	       // two all-processor lines
		"cpu  1 2 3 4\ncpu0 1 2 3 4\ncpu0 1 2 3 4\n", // a processor twice
		"cpu  1 2 3 4\ncpu1 1 2 3 4\ncpu0 1 2 3 4\n", // out of order
	};
	for (const char *text : cases)
		EXPECT_EQ(read_text(text, cur, prev, 2, &listed), -1) << text;
}

TEST(StatReading, TheTasksMadeSinceBootFromTheProcessesLine)
{
	// An interrupt line longer than the reader's buffer comes before it on
	// a machine with many interrupts.
	std::string many_irqs = "intr 99";
	while (many_irqs.size() < 9000)
		many_irqs += " 123456";
	struct {
		const char *what;
		std::string text;
		uint64_t want;
	} cases[] = {
		{"after the other lines", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5 6\nctxt 7\nbtime 8\n"
					  "processes 18071314\nprocs_running 1\n",
		 18071314},
		{"after a long interrupt line",
		 "cpu  1 2 3 4\ncpu0 1 2 3 4\n" + many_irqs + "\nprocesses 42\n", 42},
		{"at the very end, without a line end", "cpu  1 2 3 4\ncpu0 1 2 3 4\nprocesses 7", 7},
		{"none", "cpu  1 2 3 4\ncpu0 1 2 3 4\nctxt 7\n", UINT64_MAX},
		{"no number", "cpu  1 2 3 4\ncpu0 1 2 3 4\nprocesses x\n", UINT64_MAX},
		{"only processor lines", "cpu  1 2 3 4\ncpu0 1 2 3 4\n", UINT64_MAX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		jiffy_count_t prev[2] = {}, cur[2];
		uint32_t listed = 0;
		uint64_t forks = 0;
		EXPECT_EQ(read_text(c.text.c_str(), cur, prev, 1, &listed, &forks), 0);
		EXPECT_EQ(listed, 1u);
		EXPECT_EQ(forks, c.want);
	}
}

TEST(StatReading, ReadErrorPartWayFails)
{
	// The text stops inside a processor line and the next read fails
	// (a non-blocking pipe with nothing more in it): that is no end of
	// file, and the processors after it must not keep old counters.
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
	const char part[] = "cpu  4 0 0 4\ncpu0 1 0 0 1\ncpu1 1 0";
	ASSERT_EQ(write(p[1], part, sizeof part - 1), static_cast<ssize_t>(sizeof part - 1));
	jiffy_count_t prev[3] = {}, cur[3];
	uint32_t listed = 0;
	EXPECT_EQ(proc_read_jiffies_fd(p[0], cur, prev, 2, &listed), -1);
	close(p[0]);
	close(p[1]);
}

TEST(StatReading, BackwardsCountersCountAsNoChange)
{
	jiffy_count_t prev{100, 100, 100, 1000, 500, 0, 0, 0, 0, 0};
	jiffy_count_t cur{150, 100, 100, 900, 400, 0, 0, 0, 0, 0}; // idle, iowait went back
	uint64_t busy, total;
	jiffy_delta(&cur, &prev, &busy, &total);
	EXPECT_EQ(busy, 50u);
	EXPECT_EQ(total, 50u);
	jiffy_delta(&prev, &prev, &busy, &total);
	EXPECT_EQ(busy, 0u);
	EXPECT_EQ(total, 0u);
}

TEST(SystemSample, MeanOfTheSystemCores)
{
	jiffy_count_t prev[4] = {}, cur[4] = {};
	global.cpu_core_num = 3;
	global.prev_jif = prev;
	global.cpu_jif = cur;
	CPU_ZERO(&global.cpu_online);
	for (int i = 0; i < 3; i++)
		CPU_SET(i, &global.cpu_online);
	// cpu0 all busy (user, nice, system), cpu1 all iowait/irq/softirq/steal,
	// cpu2 busy 1 of 3.
	cur[1] = {40, 30, 30, 0, 0, 0, 0, 0, 100, 100};
	cur[2] = {0, 0, 0, 0, 25, 25, 25, 25, 100, 0};
	cur[3] = {1, 0, 0, 2, 0, 0, 0, 0, 3, 1};

	struct {
		const char *sys; // system cores
		uint64_t want;
	} cases[] = {
		{"0", 1000}, {"1", 0}, {"0,1", 500}, {"2", 333}, {"", 0}, {"0,1,2", 444},
	};
	for (const auto &c : cases) {
		CPU_ZERO(&global.syscore);
		for (const char *p = c.sys; *p; p++)
			if (*p != ',')
				CPU_SET(*p - '0', &global.syscore);
		global.syscore_num = cpu_count(&global.syscore);
		EXPECT_EQ(get_cpu_average_utilization(), c.want) << c.sys;
	}
	// Two identical readings: every core 0.
	CPU_ZERO(&global.syscore);
	CPU_SET(0, &global.syscore);
	global.syscore_num = 1;
	global.prev_jif = cur;
	EXPECT_EQ(get_cpu_average_utilization(), 0u);
	global.cpu_jif = global.prev_jif = nullptr;
}

TEST(Ring, AverageWalksBackwardsAndWraps)
{
	uint64_t ring[60];
	for (int i = 0; i < 60; i++)
		ring[i] = static_cast<uint64_t>(i);
	uint64_t one_two[2] = {1, 2};

	struct {
		const uint64_t *ring;
		int idx, base, max, want;
	} cases[] = {
		{ring, 2, 3, 60, 1},		// indices 2, 1, 0
		{ring, 0, 12, 60, (0 + 59 + 58 + 57 + 56 + 55 + 54 + 53 + 52 + 51 + 50 + 49) / 12},
		{ring, 0, 60, 60, 1770 / 60},	// all 60 entries
		{ring, 9, 12, 60, (45 + 59 + 58) / 12}, // 9 ... 0, 59, 58
		{ring, 0, 12, 12, 66 / 12},	// index 0 and 11 ... 1 of a ring of 12
		{one_two, 1, 2, 2, 1},		// truncation
		{ring, 5, 1, 60, 5},
	};
	for (const auto &c : cases)
		EXPECT_EQ(calculate_average(c.ring, c.idx, c.base, c.max), c.want)
			<< "idx " << c.idx << " base " << c.base << " max " << c.max;
}

// A monitor state built by hand, without /proc and without a thread: task
// mode, rings of 12, four listed processors.
class Records : public testing::Test {
protected:
	void SetUp() override
	{
		global.istsk = ZKSYSCPU_TASK;
		global.flag_windowtime = MIN1;
		global.pid_max = 32768;
		global.cpu_core_num = 8;
		global.cpu_listed = 4;
		global.sec = 3;
		global.prev_read_ticks = 10000; // the previous reading, in ticks
		g_total_jif = 2000;
		global.topps = init_top_ps(500);
		ASSERT_NE(global.topps, nullptr);
	}
	void TearDown() override { destroy_system(); }

	// Applies @text to a thread record; the sample it stored, or -1.
	static long apply(const std::string &text, int store = 1)
	{
		if (procps_apply_stat(text.c_str(), 1, store) != 0)
			return -1;
		ps_t *ps = procps_find_ps(&global.tid_head, std::atoi(text.c_str()));
		return ps ? static_cast<long>(ps_sample(ps, static_cast<uint32_t>(global.sec.load()))) : -1;
	}
};

TEST_F(Records, NoSampleChargesTimeFromBeforeTheInterval)
{
	// 1. A thread that was already running at the previous reading: its
	//    first read only sets the baseline.
	EXPECT_EQ(apply(stat_line(7, "old", 900, 300, 20, 9000)), 0);
	// 2. 250 new ticks on 4 listed processors over 2000 jiffies:
	//    4 x 250 x 1000 / 2000 = 500 (8 configured processors do not count).
	EXPECT_EQ(apply(stat_line(7, "old", 1100, 350, 20, 9000)), 500);
	// 3. Born after the previous reading: all its time is in the interval,
	//    4 x 1200 x 1000 / 200 = 24000, more than a thread can run on one
	//    processor: the counters' error, stored as one processor.
	g_total_jif = 200;
	EXPECT_EQ(apply(stat_line(8, "new", 900, 300, 20, 10001)), 1000);
	// 4. Id 7 reused by a task that started later than the first but
	//    before the previous reading: starts over.
	EXPECT_EQ(apply(stat_line(7, "reuse", 5000, 5000, 20, 9500)), 0);
	// 5. Ticks that went backwards for the same task (a source that lags
	//    another): no new task, no time, until the count catches up.
	EXPECT_EQ(apply(stat_line(7, "reuse", 10, 10, 20, 9500)), 0);
	EXPECT_EQ(apply(stat_line(7, "reuse", 10000, 10, 20, 9500)), 4 * 10 * 1000 / 200);
	// 6. No previous reading at all: nothing is known to lie in the
	//    interval, so even a young task only sets its baseline.
	global.prev_read_ticks = UINT64_MAX;
	EXPECT_EQ(apply(stat_line(9, "young", 300, 0, 20, 99999)), 0);
}

TEST_F(Records, ReusedIdStartsWithAnEmptyHistory)
{
	// A thread busy on one processor for a whole turn of its ring:
	// 4 x 500 x 1000 / 2000 = 1000 in every slot.
	global.over_sec_max = 1;
	EXPECT_EQ(apply(stat_line(7, "old", 0, 0, 20, 9000)), 0);
	for (unsigned k = 1; k <= 12; k++) {
		global.sec = static_cast<int>(k % 12);
		EXPECT_EQ(apply(stat_line(7, "old", 500 * k, 0, 20, 9000)), 1000);
	}
	// Its id now names a new thread, born after the previous reading
	// and idle: its history is its own, none of the old thread's.
	global.sec = 1;
	global.prev_sec = 1;
	EXPECT_EQ(apply(stat_line(7, "new", 0, 0, 20, 10001)), 0);
	ps_t *ps = procps_find_ps(&global.tid_head, 7);
	ASSERT_NE(ps, nullptr);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(ps_sample(ps, static_cast<uint32_t>(i)), 0u) << "slot " << i;
	EXPECT_EQ(procps_calculate_percent(ps, MIN1), 0);
}

TEST_F(Records, PrimingSetsBaselinesAndStoresNothing)
{
	ps_t *top = global.topps;
	ps_store(top, 3, 777);
	ASSERT_EQ(procps_apply_stat(stat_line(500, "host", 100000, 5000).c_str(), 0, 0), 0);
	EXPECT_EQ(ps_sample(top, 3), 777u);
	EXPECT_EQ(top->ticks, 105000u);
	EXPECT_EQ(top->ps_id, 500u); // the line's id does not rename the top record
	EXPECT_STREQ(top->comm, "host");
	ASSERT_EQ(procps_apply_stat(stat_line(123, "host", 100010, 5000).c_str(), 0, 1), 0);
	EXPECT_EQ(ps_sample(top, 3), 4u * 10 * 1000 / 2000);
	EXPECT_EQ(top->ps_id, 500u);
}

TEST_F(Records, BadTextsChangeNothing)
{
	EXPECT_EQ(apply(stat_line(7, "t", 10, 10, 20, 9000)), 0);
	ps_t *ps = procps_find_ps(&global.tid_head, 7);
	ps->set = 0;
	EXPECT_EQ(procps_apply_stat("", 1, 1), -1);
	EXPECT_EQ(procps_apply_stat("7 (t", 1, 1), -1);
	EXPECT_EQ(ps->set, 0); // not marked, so the sweep drops it
	EXPECT_EQ(ps->ticks, 20u);
	EXPECT_EQ(global.ps_num, 1u);
}

TEST_F(Records, FindNeverReturnsIdsBelowOne)
{
	ps_t *zero = init_ps(nullptr, 0);
	list_add_tail(&zero->tid_lst, &global.tid_head);
	global.ps_num = 1;
	EXPECT_EQ(procps_find_ps(&global.tid_head, 0), nullptr);
	EXPECT_EQ(procps_find_ps(&global.tid_head, -1), nullptr);
	EXPECT_EQ(procps_alloc_ps(0, 0), global.topps);
}

TEST_F(Records, RecordLimitIsPidMaxPlusTwo)
{
	global.pid_max = 3;
	// ps_num may reach pid_max + 2 = 5; the sixth new record is refused.
	for (uint32_t id = 1; id <= 5; id++)
		ASSERT_NE(procps_alloc_ps(id, 1), nullptr) << id;
	EXPECT_EQ(global.ps_num, 5u);
	EXPECT_EQ(procps_alloc_ps(6, 1), nullptr);
	EXPECT_EQ(global.ps_num, 5u);
	ps_t *known = procps_alloc_ps(2, 1); // existing records are still found
	ASSERT_NE(known, nullptr);
	EXPECT_EQ(known->ps_id, 2u);
}

TEST_F(Records, SweepDropsWhatTheScanDidNotReach)
{
	for (uint32_t id = 1; id <= 4; id++)
		ASSERT_NE(procps_alloc_ps(id, 1), nullptr);
	EXPECT_EQ(proc_sweep(), 0); // all marked: none dropped, marks cleared

	/* before: [head] -> 1 -> 2 -> 3 -> 4;  reads reach 2 and 4 */
	procps_alloc_ps(2, 1);
	procps_alloc_ps(4, 1);
	EXPECT_EQ(proc_sweep(), 0);
	/* after:  [head] -> 2 -> 4, both unmarked */
	std::vector<uint32_t> ids;
	list_head *pos, *n;
	list_for_each_safe(pos, n, &global.tid_head) {
		ps_t *ps = list_entry(pos, ps_t, tid_lst);
		ids.push_back(ps->ps_id);
		EXPECT_EQ(ps->set, 0);
	}
	EXPECT_EQ(ids, (std::vector<uint32_t>{2, 4}));
	EXPECT_EQ(global.ps_num, 2u);

	// A scan that reaches nothing empties the list: -2.
	EXPECT_EQ(proc_sweep(), -2);
	EXPECT_EQ(global.ps_num, 0u);
	EXPECT_TRUE(list_empty(&global.tid_head));
}

TEST(SystemOnlyRecord, IsTheHostWithoutRing)
{
	global.istsk = ZKSYSCPU_SYS;
	ps_t *ps = init_ps(nullptr, 12345);
	ASSERT_NE(ps, nullptr);
	EXPECT_EQ(ps->ps_id, static_cast<uint32_t>(getpid()));
	EXPECT_FALSE(ps_has_ring(ps));
	free_ps(ps);
}

} // namespace
