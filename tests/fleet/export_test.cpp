// SPDX-License-Identifier: MIT
// The metrics file: label values and the file name made safe, the text of
// one cycle (groups, busiest threads, windows the monitor keeps), the file
// written atomically and never through a link, its removal, errors that are
// counted without stopping the monitor, and promtool's check of real files
// at 10, 1 000 and 10 000 threads with awkward names.
//
// The monitor runs on the test process without its sampling thread; the
// test runs the cycles and the write itself.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "capture.h"
#include "engine.h"
#include "fd_count.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

using zkfleet::slurp;

/* ---- label values and the file name ------------------------------------ */

TEST(ExportText, LabelValuesAreEscapedAndValidUtf8)
{
	const std::string fffd = "\xef\xbf\xbd";
	struct {
		std::string in, want;
	} cases[] = {
		{"worker", "worker"},
		{"with space", "with space"},
		{"q\"uote", "q\\\"uote"},
		{"back\\slash", "back\\\\slash"},
		{"line\nend", "line\\nend"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},		     /* valid UTF-8 stays */
		{"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},     /* four bytes, valid */
		{"bad\xff", "bad" + fffd},		     /* never a UTF-8 byte */
		{"cut\xc3", "cut" + fffd},		     /* sequence cut off by the kernel */
		{"\xc0\xaf", fffd + fffd},		     /* overlong "/" */
		{"\xed\xa0\x80", fffd + fffd + fffd},	     /* a surrogate */
		{"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, /* above U+10FFFF */
	};
	for (const auto &c : cases) {
		char out[EXPORT_LABEL_MAX];
		size_t n = export_label_value(out, sizeof out, c.in.data(), c.in.size());
		EXPECT_EQ(std::string(out, n), c.want) << c.in;
	}
	/* The longest name the kernel keeps, every byte invalid, still fits. */
	std::string worst(31, '\xfe');
	char out[EXPORT_LABEL_MAX];
	EXPECT_EQ(export_label_value(out, sizeof out, worst.data(), worst.size()), 93u);
}

TEST(ExportText, FileNameCannotLeaveTheDirectoryOrHide)
{
	struct {
		const char *comm, *want;
	} cases[] = {
		{"worker", "zksys_worker_42_7.prom"},
		{"my-daemon_2", "zksys_my-daemon_2_42_7.prom"},
		{"../../etc", "zksys_______etc_42_7.prom"},
		{"a/b", "zksys_a_b_42_7.prom"},
		{".hidden", "zksys__hidden_42_7.prom"},
		{"sp ace\n", "zksys_sp_ace__42_7.prom"},
		{"caf\xc3\xa9", "zksys_caf___42_7.prom"},
		{"", "zksys__42_7.prom"},
	};
	for (const auto &c : cases) {
		char name[96];
		ASSERT_GT(export_file_name(name, sizeof name, c.comm, 42, 7), 0u) << c.comm;
		EXPECT_STREQ(name, c.want);
		uint32_t pid = 0;
		uint64_t ns = 0;
		EXPECT_EQ(export_parse_name(name, &pid, &ns), 0) << name;
		EXPECT_EQ(pid, 42u) << name;
		EXPECT_EQ(ns, 7u) << name;
	}
}

/* Only names this library writes are ever taken for its files. */
TEST(ExportText, OnlyItsOwnNamesAreKnownAgain)
{
	struct {
		const char *name;
		int rc;
		uint32_t pid;
		uint64_t ns;
	} cases[] = {
		{"zksys_w_1_4026531836.prom", 0, 1, 4026531836u},
		{"zksys_7_8_9.prom", 0, 8, 9},	/* a process named "7" */
		{".zksys_w_42_7.prom.0123456789abcdef.tmp", 0, 42, 7},
		{"zksys_w_42.prom", -1, 0, 0},	 /* no namespace: an older naming */
		{"zksys_42_7.prom", -1, 0, 0},	 /* no name part */
		{"zksys_w_0_7.prom", -1, 0, 0},	 /* no process 0 */
		{"zksys_w_4294967296_7.prom", -1, 0, 0},
		{"zksys_w_42_99999999999999999999999.prom", -1, 0, 0},
		{"zksys_w_42_7.prom.tmp", -1, 0, 0},
		{".zksys_w_42_7.prom", -1, 0, 0},
		{"zksys_w_42_7.prom~", -1, 0, 0},
		{"node_w_42_7.prom", -1, 0, 0},
		{"zksys_w_4x_7.prom", -1, 0, 0},
	};
	for (const auto &c : cases) {
		uint32_t pid = 0;
		uint64_t ns = 0;
		EXPECT_EQ(export_parse_name(c.name, &pid, &ns), c.rc) << c.name;
		if (c.rc == 0) {
			EXPECT_EQ(pid, c.pid) << c.name;
			EXPECT_EQ(ns, c.ns) << c.name;
		}
	}
}

/* ---- the text of one cycle ----------------------------------------------- */

/* A thread record: its name, its run time in ticks and its values per
 * window (the windows not given are not kept). */
export_task_t task(uint32_t tid, const std::string &name, uint64_t ticks, std::initializer_list<int> v)
{
	export_task_t t{};
	t.tid = tid;
	t.ticks = ticks;
	int k = 0;
	for (int x : v)
		t.v[k++] = x;
	for (; k < PS_HISTORY_NUM; k++)
		t.v[k] = -1;
	t.label_len = static_cast<uint32_t>(
		export_label_value(t.label, sizeof t.label, name.data(), name.size()));
	return t;
}

/* The groups of one export, over the cycles of a test. */
struct groups_fixture {
	export_groups_t g{};
	explicit groups_fixture(uint32_t limit = EXPORT_GROUPS_DEFAULT) : limit_(limit) {}
	~groups_fixture() { export_groups_release(&g); }
	groups_fixture(const groups_fixture &) = delete;
	groups_fixture &operator=(const groups_fixture &) = delete;
	uint32_t limit_;
};

std::string render(const monitor_view_t &view, std::vector<export_task_t> tasks, uint32_t top,
		   groups_fixture &groups)
{
	text_out_t out{nullptr, 0, 0, -1, 0, 0};
	std::vector<uint32_t> scratch(export_scratch_len(static_cast<uint32_t>(tasks.size())));
	EXPECT_EQ(export_groups_reserve(&groups.g, groups.limit_, static_cast<uint32_t>(tasks.size())), 0);
	export_opts_t opts{top, 9, 3};
	export_render(&out, &view, tasks.data(), static_cast<uint32_t>(tasks.size()), scratch.data(),
		      &groups.g, &opts);
	EXPECT_FALSE(out.failed);
	std::string s(out.buf ? out.buf : "", out.len);
	text_release(&out);
	return s;
}

std::string render(const monitor_view_t &view, std::vector<export_task_t> tasks, uint32_t top)
{
	groups_fixture groups;
	return render(view, std::move(tasks), top, groups);
}

monitor_view_t fixture_view()
{
	monitor_view_t v{};
	v.started = 1;
	v.pid = 7;
	std::strcpy(v.comm, "ho\"st");
	int sys[] = {437, 500, 1000, -1}, proc[] = {1500, 1200, -1, -1};
	std::memcpy(v.sys, sys, sizeof sys);
	std::memcpy(v.proc, proc, sizeof proc);
	v.threads = 5;
	v.cycles = 12;
	v.failed_cycles = 2;
	v.last_cycle_ns = 1234567;
	v.clk_tck = 100;
	v.has_proc_ticks = 1;
	v.proc_user_ticks = 12345;
	v.proc_system_ticks = 7;
	v.has_sys_ticks = 1;
	v.sys_busy_ticks = 250;
	v.sys_total_ticks = 1000;
	v.sys_cores = 2;
	v.start_ns = 1700000000500000000u;
	return v;
}

/* A sample's key with the labels every series of the fixture carries. */
std::string at(const std::string &name, std::map<std::string, std::string> extra = {})
{
	extra["pid"] = "7";
	extra["pid_ns"] = "9";
	extra["process"] = "ho\"st";
	return zkfleet::key(name, extra);
}

TEST(ExportText, OneCycleHasCountersAWindowPerNameGroupsAndTheBusiest)
{
	std::vector<export_task_t> tasks = {
		task(10, "w", 300, {100, 200}), task(11, "w", 50, {300, 0}),
		task(12, "x", 2000, {1002, 1000}),
		/* Two names that become the same label are one group. */
		task(13, "\xff", 1, {1, 1}), task(14, "\xfe", 2, {2, 2}),
	};
	std::string t = render(fixture_view(), tasks, 2);
	auto s = zkfleet::samples(t, "zksys_");

	struct {
		std::string key;
		double want;
	} cases[] = {
		{at("zksys_system_cpu_busy_ratio_5s"), 0.437},
		{at("zksys_system_cpu_busy_ratio_5m"), 1.0},
		{at("zksys_system_cpu_busy_seconds_total"), 2.5},
		{at("zksys_system_cpu_seconds_total"), 10},
		{at("zksys_system_cpus"), 2},
		{at("zksys_process_cpu_seconds_total", {{"mode", "user"}}), 123.45},
		{at("zksys_process_cpu_seconds_total", {{"mode", "system"}}), 0.07},
		{at("zksys_process_cpu_load_5s"), 1.5},
		{at("zksys_process_cpu_load_1m"), 1.2},
		{at("zksys_thread_group_cpu_seconds_total", {{"thread", "w"}}), 3.5},
		{at("zksys_thread_group_threads", {{"thread", "w"}}), 2},
		{at("zksys_thread_group_cpu_load_5s", {{"thread", "w"}}), 0.4},
		{at("zksys_thread_group_cpu_load_1m", {{"thread", "w"}}), 0.2},
		{at("zksys_thread_group_busiest_cpu_busy_ratio_5s", {{"thread", "w"}}), 0.3},
		{at("zksys_thread_group_busiest_cpu_busy_ratio_1m", {{"thread", "w"}}), 0.2},
		{at("zksys_thread_group_threads", {{"thread", "\xef\xbf\xbd"}}), 2},
		{at("zksys_thread_group_cpu_load_5s", {{"thread", "\xef\xbf\xbd"}}), 0.003},
		/* The sum of a group may pass 1; one thread's share never does. */
		{at("zksys_thread_group_cpu_load_5s", {{"thread", "x"}}), 1.002},
		{at("zksys_thread_group_busiest_cpu_busy_ratio_5s", {{"thread", "x"}}), 1.0},
		/* The two busiest by their latest value: 12, then 11. */
		{at("zksys_thread_cpu_seconds_total", {{"thread", "x"}, {"tid", "12"}}), 20},
		{at("zksys_thread_cpu_busy_ratio_5s", {{"thread", "x"}, {"tid", "12"}}), 1.0},
		{at("zksys_thread_cpu_busy_ratio_1m", {{"thread", "w"}, {"tid", "11"}}), 0.0},
		{at("zksys_monitor_cycles_total"), 12},
		{at("zksys_monitor_cycle_failures_total"), 2},
		{at("zksys_monitor_last_cycle_duration_seconds"), 0.001234567},
		{at("zksys_monitor_threads"), 5},
		{at("zksys_monitor_export_errors_total"), 3},
		{at("zksys_monitor_start_time_seconds"), 1700000000.5},
		{at("zksys_build_info", {{"version", ZKSYS_PROJECT_VERSION}}), 1},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(s.count(c.key), 1u) << c.key << "\n" << t;
		EXPECT_EQ(s[c.key], c.want) << c.key;
	}
	/* Windows the monitor does not keep have no series; nothing is
	 * labelled by window any more, and a thread outside the top has no
	 * series of its own. */
	for (const std::string &absent :
	     {at("zksys_system_cpu_busy_ratio_15m"), at("zksys_process_cpu_load_5m"),
	      at("zksys_thread_group_cpu_load_5m", {{"thread", "w"}}),
	      at("zksys_thread_cpu_busy_ratio_5s", {{"thread", "w"}, {"tid", "10"}})})
		EXPECT_EQ(s.count(absent), 0u) << absent;
	EXPECT_EQ(t.find("window="), std::string::npos);
	/* Exactly the series of the documented formula: 14 + (2 + W) +
	 * groups x (2 + 2W) + T x (1 + W), here with W = 2 and 3 groups. */
	EXPECT_EQ(s.size(), 14u + 4 + 3 * 6 + 2 * 3);
}

TEST(ExportText, BeforeTheFirstSampleOnlyTheMonitorIsWritten)
{
	monitor_view_t v{};
	v.started = 1;
	v.pid = 7;
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		v.sys[w] = v.proc[w] = -1;
	std::string t = render(v, {}, 5);
	auto s = zkfleet::samples(t, "zksys_");
	EXPECT_EQ(s.size(), 6u) << t;
	for (const auto &kv : s)
		EXPECT_TRUE(kv.first.rfind("zksys_monitor_", 0) == 0 || kv.first.rfind("zksys_build_info", 0) == 0)
			<< kv.first;
	EXPECT_NE(t.find("zksys_monitor_cycles_total{pid=\"7\",pid_ns=\"9\",process=\"\"} 0\n"),
		  std::string::npos)
		<< t;
}

/* ---- groups over cycles ------------------------------------------------- */

/* A pool whose members come and go: its counter keeps the time of those
 * that ended and never falls, so rate() sees no reset.
 *
 *   cycle 1: w = {10: 100, 11: 50}            -> 150 ticks
 *   cycle 2: w = {10: 160}      (11 ended)    -> 210
 *   cycle 3: w = {10: 159, 12: 5}  (a tick of rounding; a new member) -> 215
 *   cycle 4: w = {10: 170, 12: 1}  (id 12 again: a new thread)        -> 226
 *   cycle 5: w = {}, x = {10: 180} (10 renamed itself)                 -> w stays 226
 */
TEST(ExportGroups, APoolKeepsTheTimeOfMembersThatEndedAndNeverFalls)
{
	groups_fixture groups;
	const std::string w = at("zksys_thread_group_cpu_seconds_total", {{"thread", "w"}});
	const std::string x = at("zksys_thread_group_cpu_seconds_total", {{"thread", "x"}});
	const std::string t10 = at("zksys_thread_cpu_seconds_total", {{"thread", "w"}, {"tid", "10"}});
	struct {
		std::vector<export_task_t> tasks;
		double w, x, t10;
	} cycles[] = {
		{{task(10, "w", 100, {0}), task(11, "w", 50, {0})}, 1.5, -1, 1.0},
		{{task(10, "w", 160, {0})}, 2.1, -1, 1.6},
		{{task(10, "w", 159, {0}), task(12, "w", 5, {0})}, 2.15, -1, 1.6},
		{{task(10, "w", 170, {0}), task(12, "w", 1, {0})}, 2.26, -1, 1.7},
		{{task(10, "x", 180, {0})}, 2.26, 0.1, -1},
	};
	int k = 0;
	for (auto &c : cycles) {
		auto s = zkfleet::samples(render(fixture_view(), c.tasks, 1, groups), "zksys_thread");
		k++;
		EXPECT_DOUBLE_EQ(s[w], c.w) << "cycle " << k;
		if (c.x >= 0) {
			EXPECT_DOUBLE_EQ(s[x], c.x) << "cycle " << k;
		}
		if (c.t10 >= 0) {
			EXPECT_DOUBLE_EQ(s[t10], c.t10) << "cycle " << k;
		}
	}
}

/* Threads that end between two cycles are never seen, and the time a seen
 * thread used after the last cycle before its end neither: the remainder
 * holds that time, so that the groups and it add up to the process, and it
 * never falls (the threads are read a little after the process).
 *
 *   cycle 1: process 100; w = {10: 40, 11: 30}   -> remainder 30 (ended before)
 *   cycle 2: process 200; w = {10: 60}, x = {12: 10} (11 ended, its last
 *            ticks and a short worker's unseen)  -> remainder 100
 *   cycle 3: process 205; w = {10: 75}           -> 205 - 215 < 100: stays 100
 *   cycle 4: process 260; w = {10: 80}           -> 260 - 220 = 140
 */
TEST(ExportGroups, TheGroupsAndTheRemainderAddUpToTheProcess)
{
	groups_fixture groups;
	const std::string rest = at("zksys_thread_unseen_cpu_seconds_total");
	struct {
		uint64_t user, system;
		std::vector<export_task_t> tasks;
		double rest;
	} cycles[] = {
		{80, 20, {task(10, "w", 40, {0}), task(11, "w", 30, {0})}, 0.3},
		{170, 30, {task(10, "w", 60, {0}), task(12, "x", 10, {0})}, 1.0},
		{175, 30, {task(10, "w", 75, {0})}, 1.0},
		{220, 40, {task(10, "w", 80, {0})}, 1.4},
	};
	int k = 0;
	for (auto &c : cycles) {
		monitor_view_t v = fixture_view();
		v.proc_user_ticks = c.user;
		v.proc_system_ticks = c.system;
		auto s = zkfleet::samples(render(v, c.tasks, 0, groups), "zksys_");
		k++;
		ASSERT_EQ(s.count(rest), 1u) << "cycle " << k;
		EXPECT_DOUBLE_EQ(s[rest], c.rest) << "cycle " << k;
		double sum = s[rest];
		for (const auto &[key, value] : s)
			if (key.rfind("zksys_thread_group_cpu_seconds_total{", 0) == 0)
				sum += value;
		if (k != 3) { /* the cycle whose threads ran ahead of the process */
			EXPECT_NEAR(sum, static_cast<double>(c.user + c.system) / 100, 1e-9) << "cycle " << k;
		}
	}
	/* Without thread records (a monitor in process mode) there are no
	 * groups, and no remainder of them. */
	auto s = zkfleet::samples(render(fixture_view(), {}, 0), "zksys_");
	EXPECT_EQ(s.count(rest), 0u);
}

/* The limit of groups: the first names have groups of their own, the rest
 * (and a thread that is really named "other") are one group "other"; a
 * name keeps its group, and only a group whose threads all ended gives its
 * place to a new name.
 *
 *   limit 2, cycle 1: a b | other = c d "other"
 *            cycle 2: a (b ended), new e -> a e | other = c d
 */
TEST(ExportGroups, NamesBeyondTheLimitAreSummedAsOther)
{
	groups_fixture groups(2);
	auto threads = [](const std::string &t) { return at("zksys_thread_group_threads", {{"thread", t}}); };
	auto busiest = [](const std::string &t) {
		return at("zksys_thread_group_busiest_cpu_busy_ratio_5s", {{"thread", t}});
	};
	std::string t = render(fixture_view(),
			       {task(1, "a", 10, {100}), task(2, "b", 20, {200}), task(3, "c", 30, {300}),
				task(4, "d", 40, {900}), task(5, "other", 50, {50})},
			       0, groups);
	auto s = zkfleet::samples(t, "zksys_thread_group");
	EXPECT_EQ(s[threads("a")], 1);
	EXPECT_EQ(s[threads("b")], 1);
	EXPECT_EQ(s[threads("other")], 3);
	EXPECT_EQ(s.count(threads("c")), 0u);
	EXPECT_DOUBLE_EQ(s[busiest("other")], 0.9);
	EXPECT_DOUBLE_EQ(s[at("zksys_thread_group_cpu_load_5s", {{"thread", "other"}})], 1.25);
	EXPECT_DOUBLE_EQ(s[at("zksys_thread_group_cpu_seconds_total", {{"thread", "other"}})], 1.2);
	/* One header per family, before its series. */
	for (const char *fam : {"zksys_thread_group_threads", "zksys_thread_group_cpu_load_5s"}) {
		std::string help = std::string("# HELP ") + fam + " ";
		size_t first = t.find(help);
		ASSERT_NE(first, std::string::npos) << fam;
		EXPECT_EQ(t.find(help, first + 1), std::string::npos) << fam;
		EXPECT_LT(first, t.find(std::string("\n") + fam + "{")) << fam;
	}

	s = zkfleet::samples(render(fixture_view(),
				    {task(1, "a", 10, {100}), task(6, "e", 5, {0}), task(3, "c", 31, {300}),
				     task(4, "d", 40, {900})},
				    0, groups),
			     "zksys_thread_group");
	EXPECT_EQ(s[threads("a")], 1);
	EXPECT_EQ(s[threads("e")], 1);
	EXPECT_EQ(s.count(threads("b")), 0u);
	EXPECT_EQ(s[threads("other")], 2);
	EXPECT_DOUBLE_EQ(s[at("zksys_thread_group_cpu_seconds_total", {{"thread", "other"}})], 1.21);
	EXPECT_DOUBLE_EQ(s[at("zksys_thread_group_cpu_seconds_total", {{"thread", "e"}})], 0.05);
}

/* ---- the interface -------------------------------------------------------- */

/* node_exporter drops a family whose HELP differs between two files of one
 * directory, so the families, their HELP and TYPE lines are the file's
 * interface: any change shows here. A fixture with every family. */
TEST(ExportFamilies, HelpAndTypeLinesAreFrozen)
{
	monitor_view_t v = fixture_view();
	v.proc[2] = v.proc[3] = 100;
	groups_fixture groups(1);
	std::string t = render(v, {task(1, "a", 1, {1, 2, 3, 4}), task(2, "b", 1, {1, 2, 3, 4})}, 1, groups);
	std::string headers;
	std::istringstream in(t);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("# ", 0) == 0)
			headers += line + "\n";
	std::string golden = slurp(ZKSYS_TEST_SOURCE_DIR "/tests/fleet/golden/families.txt");
	EXPECT_EQ(headers, golden) << "the families of the metrics file changed; a changed family "
				      "needs a new name (docs/fleet.md)";
}

/* ---- the view of a cycle --------------------------------------------------- */

/* The exporter's one walk through each ring must give what the queries give,
 * before and after the rings wrap, for every window the rings keep. */
class MonitorView : public ::testing::TestWithParam<int> {};

TEST_P(MonitorView, AnswersAsTheQueriesDoBeforeAndAfterTheRingsWrap)
{
	const int last = GetParam();
	zkfleet::named_threads threads;
	threads.add("view-spin", true);
	threads.add("view-idle");
	ASSERT_EQ(monitor_start(getpid(), last, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(scan_proc(0), 0);

	using seen_t = std::map<uint32_t, std::array<int, PS_HISTORY_NUM>>;
	auto collect = [](void *ctx, const monitor_task_view_t *t) {
		auto *seen = static_cast<seen_t *>(ctx);
		std::array<int, PS_HISTORY_NUM> v;
		std::copy(t->v, t->v + PS_HISTORY_NUM, v.begin());
		(*seen)[t->tid] = v;
		return 0;
	};
	const int cycles = static_cast<int>(step_val[last]) + 7;
	for (int cycle = 1; cycle <= cycles; cycle++) {
		ASSERT_EQ(scan_proc(1), 0);
		seen_t seen;
		monitor_view_t view;
		ASSERT_EQ(monitor_read_view(&view, collect, &seen), 0);
		ASSERT_EQ(view.threads, seen.size());
		EXPECT_EQ(view.cycles, static_cast<uint64_t>(cycle));
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			int sys = w <= ZKSYSCPU_MIN5 ? zksys_sys_cpu_rate(w) : -1;
			int proc = w <= last ? zksys_proc_cpu_rate(getpid(), w, 0) : -1;
			ASSERT_EQ(view.sys[w], sys) << "cycle " << cycle << " window " << w;
			ASSERT_EQ(view.proc[w], proc) << "cycle " << cycle << " window " << w;
			for (const auto &[tid, v] : seen) {
				int want = w <= last ? zksys_proc_cpu_rate(static_cast<int>(tid), w, 1) : -1;
				ASSERT_EQ(v[static_cast<size_t>(w)], want)
					<< "cycle " << cycle << " window " << w << " tid " << tid;
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Windows, MonitorView,
			 ::testing::Values(ZKSYSCPU_SEC5, ZKSYSCPU_MIN1, ZKSYSCPU_MIN15),
			 [](const auto &p) { return std::string("last") + std::to_string(p.param); });

/* ---- the file ------------------------------------------------------------ */

class ExportFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = zkfleet::make_tmp_dir("file");
		ASSERT_FALSE(dir_.empty());
		ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
		ASSERT_EQ(scan_proc(0), 0);
		ASSERT_EQ(scan_proc(1), 0);
		char name[96];
		ASSERT_GT(export_file_name(name, sizeof name, global.topps->comm, getpid(), export_pid_ns()), 0u);
		name_ = name;
	}
	void TearDown() override { zksys_proc_cpu_rate_export(nullptr, 0); }

	std::string path(const std::string &d) const { return d + "/" + name_; }

public:
	/* Entries of @d other than . and .. */
	static std::vector<std::string> entries(const std::string &d)
	{
		std::vector<std::string> out;
		if (DIR *dp = opendir(d.c_str())) {
			while (dirent *e = readdir(dp))
				if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
					out.push_back(e->d_name);
			closedir(dp);
		}
		return out;
	}

protected:
	std::string dir_, name_;
};

TEST_F(ExportFile, IsWrittenWhole644AndAloneEvenUnderATightUmask)
{
	mode_t old = umask(077);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	int fds = zktest::open_fds();
	EXPECT_EQ(monitor_export_now(), 0);
	/* One descriptor stays while the export is on: its file, locked, which
	 * shows every other writer that this one lives. A rewrite keeps to it. */
	EXPECT_EQ(zktest::open_fds(), fds + 1);
	EXPECT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(zktest::open_fds(), fds + 1);
	umask(old);

	struct stat st;
	ASSERT_EQ(lstat(path(dir_).c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(entries(dir_), std::vector<std::string>{name_}); /* no temporary file left */
	std::string text = slurp(path(dir_));
	EXPECT_EQ(text.rfind("# HELP ", 0), 0u);
	EXPECT_NE(text.find("zksys_monitor_export_errors_total"), std::string::npos);
	EXPECT_EQ(text.back(), '\n');
	EXPECT_EQ(monitor_export_errors(), 0u);
	zksys_proc_cpu_rate_export(nullptr, 0);
	EXPECT_EQ(zktest::open_fds(), fds);
}

TEST_F(ExportFile, NeverWritesThroughALink)
{
	std::string victim = dir_ + "/victim";
	std::ofstream(victim) << "keep";
	/* A link where the file goes. (Where the temporary file goes, no one
	 * can know: lifecycle_test.cpp plants every name that could be.) */
	ASSERT_EQ(symlink(victim.c_str(), path(dir_).c_str()), 0);

	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	int fds = zktest::open_fds();
	EXPECT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(zktest::open_fds(), fds + 1); /* the file's, held */
	EXPECT_EQ(slurp(victim), "keep");
	struct stat st;
	ASSERT_EQ(lstat(path(dir_).c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(entries(dir_), (std::vector<std::string>{name_, "victim"}));
}

TEST_F(ExportFile, TurningOffRemovesItAndAnotherDirectoryMovesIt)
{
	std::string other = zkfleet::make_tmp_dir("other");
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	ASSERT_EQ(access(path(dir_).c_str(), F_OK), 0);

	ASSERT_EQ(zksys_proc_cpu_rate_export(other.c_str(), 0), 0);
	EXPECT_NE(access(path(dir_).c_str(), F_OK), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(access(path(other).c_str(), F_OK), 0);

	ASSERT_EQ(zksys_proc_cpu_rate_export(nullptr, 0), 0);
	EXPECT_TRUE(entries(other).empty());
	EXPECT_TRUE(entries(dir_).empty());
	/* Off: a cycle writes nothing. */
	EXPECT_EQ(monitor_export_now(), 0);
	EXPECT_TRUE(entries(other).empty());
}

/* A forked child is a process of its own: the export is not inherited, so
 * the child's own monitor neither writes a file of its own into the
 * parent's directory nor takes the parent's file away. */
TEST_F(ExportFile, AForkedChildNeitherInheritsNorRemovesIt)
{
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	ASSERT_EQ(access(path(dir_).c_str(), F_OK), 0);

	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int bad = 0;
		if (monitor_start(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_PROC, 0) != 0 || scan_proc(0) != 0 ||
		    scan_proc(1) != 0)
			bad |= 1;
		if (monitor_export_now() != 0)
			bad |= 2;
		if (access(path(dir_).c_str(), F_OK) != 0)
			bad |= 4; /* the parent's file was taken away */
		if (entries(dir_).size() != 1)
			bad |= 8; /* the child wrote one of its own */
		_exit(bad);
	}
	int st = 0;
	ASSERT_EQ(waitpid(child, &st, 0), child);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0) << "1 no monitor in the child, 2 its write failed, "
					 "4 the parent's file removed, 8 a file of the child's";
	EXPECT_EQ(entries(dir_), std::vector<std::string>{name_});
}

/* The export keeps its file open (its lock shows other writers that it
 * lives). A host that closes every descriptor it does not know and puts one
 * of its own at that number keeps it: the export closes only what fstat
 * proves is its file. */
TEST_F(ExportFile, AHostThatReusesTheHeldNumberKeepsItsDescriptor)
{
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	int held = -1;
	for (const std::string &fd : entries("/proc/self/fd")) {
		char target[PATH_MAX];
		ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
		if (n > 0 && std::string(target, static_cast<size_t>(n)) == path(dir_))
			held = std::atoi(fd.c_str());
	}
	ASSERT_GE(held, 0) << "the file is not held open";
	int mine = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_EQ(dup2(mine, held), held);
	close(mine);

	ASSERT_EQ(zksys_proc_cpu_rate_export(nullptr, 0), 0);
	EXPECT_GE(fcntl(held, F_GETFD), 0) << "the host's descriptor was closed";
	EXPECT_NE(access(path(dir_).c_str(), F_OK), 0) << "the file outlived the export";
	close(held);
}

/* A child that renames itself when told to (through @go), then says so. */
pid_t renaming_child(int go, int done)
{
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL); /* ends with the test, whatever happens */
		char c;
		if (read(go, &c, 1) == 1) {
			prctl(PR_SET_NAME, "renamed/../x");
			(void)!write(done, &c, 1);
		}
		pause();
		_exit(0);
	}
	return pid;
}

TEST(ExportRename, FollowsTheProcessWhenItRenamesItself)
{
	/* Another process: an emulator makes up the name in a process's own
	 * stat file, never the kernel's for another. */
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t child = renaming_child(go[0], done[1]);
	ASSERT_GT(child, 0);
	std::string dir = zkfleet::make_tmp_dir("rename");
	ASSERT_EQ(monitor_start(child, ZKSYSCPU_MIN1, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	char first[96];
	export_file_name(first, sizeof first, global.topps->comm, static_cast<uint32_t>(child), export_pid_ns());
	EXPECT_EQ(ExportFile::entries(dir), std::vector<std::string>{first});

	char c = 'x';
	ASSERT_EQ(write(go[1], &c, 1), 1);
	ASSERT_EQ(read(done[0], &c, 1), 1);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(ExportFile::entries(dir),
		  std::vector<std::string>{"zksys_renamed____x_" + std::to_string(child) + "_" +
					   std::to_string(export_pid_ns()) + ".prom"});
	zksys_proc_cpu_rate_export(nullptr, 0);
	EXPECT_TRUE(ExportFile::entries(dir).empty());
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

TEST_F(ExportFile, RefusesBadArguments)
{
	EXPECT_EQ(zksys_proc_cpu_rate_export("", 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), -1), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), INT_MIN), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(std::string(PATH_MAX, 'a').c_str(), 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), ZKSYSCPU_EXPORT_TOP(0xffff)), 0);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), ZKSYSCPU_EXPORT_TOP(0xffff) |
							   ZKSYSCPU_EXPORT_GROUPS(ZKSYSCPU_EXPORT_GROUPS_MAX)),
		  0);
}

TEST_F(ExportFile, AMissingDirectoryIsCountedAndTheMonitorGoesOn)
{
	std::string later = dir_ + "/later";
	ASSERT_EQ(zksys_proc_cpu_rate_export(later.c_str(), 0), 0);
	int fds = zktest::open_fds();
	/* Traced while the monitor's marker file is readable (the sandbox's
	 * own /etc). */
	std::ofstream("/etc/.zksys_cpu_lib_dbg").put('\n');
	std::string trace = zktest::captured([] { EXPECT_EQ(monitor_export_now(), -1); });
	unlink("/etc/.zksys_cpu_lib_dbg");
	EXPECT_EQ(trace.rfind("[sys_proc_export,", 0), 0u) << trace;
	EXPECT_NE(trace.find(later + ": No such file or directory"), std::string::npos) << trace;
	EXPECT_EQ(zktest::open_fds(), fds);
	EXPECT_EQ(monitor_export_errors(), 1u);
	EXPECT_EQ(scan_proc(1), 0);

	ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	auto s = zkfleet::samples(slurp(path(later)), "zksys_monitor_export_errors_total");
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s.begin()->second, 1);
}

TEST_F(ExportFile, ANoSpaceFailureLeavesTheOldFileAndNoTemporary)
{
	std::string small = dir_ + "/small";
	ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
	if (mount("zk-fleet", small.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
	ASSERT_EQ(zksys_proc_cpu_rate_export(small.c_str(), 0), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	std::string before = slurp(path(small));

	/* Fill the rest of the file system. */
	{
		std::ofstream fill(small + "/fill");
		std::string block(4096, 'x');
		while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
		}
	}
	int fds = zktest::open_fds();
	EXPECT_EQ(monitor_export_now(), -1);
	EXPECT_EQ(zktest::open_fds(), fds);
	EXPECT_EQ(monitor_export_errors(), 1u);
	EXPECT_EQ(slurp(path(small)), before);
	auto left = entries(small);
	std::sort(left.begin(), left.end());
	EXPECT_EQ(left, (std::vector<std::string>{"fill", name_}));
	zksys_proc_cpu_rate_export(nullptr, 0);
	umount(small.c_str());
}

/* The modes without thread records: the process alone, the system cores
 * alone (whose file is named after the host). */
class ExportModes : public ::testing::TestWithParam<int> {};

TEST_P(ExportModes, WriteAFileWithoutThreadRecords)
{
	std::string dir = zkfleet::make_tmp_dir("modes");
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN1, GetParam(), 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(3)), 0);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);

	char name[96];
	export_file_name(name, sizeof name, global.topps->comm, getpid(), export_pid_ns());
	std::string text = slurp(dir + "/" + name);
	EXPECT_NE(text.find("zksys_system_cpu_busy_ratio_5s{"), std::string::npos) << text;
	EXPECT_NE(text.find("zksys_system_cpu_busy_seconds_total{"), std::string::npos) << text;
	EXPECT_EQ(text.find("zksys_thread_"), std::string::npos) << text;
	for (const char *proc : {"zksys_process_cpu_load_5s{", "zksys_process_cpu_seconds_total{"})
		EXPECT_EQ(text.find(proc) != std::string::npos, GetParam() == ZKSYSCPU_PROC) << text;
	EXPECT_NE(text.find("zksys_monitor_threads{pid=\"" + std::to_string(getpid()) + "\",pid_ns=\"" +
			    std::to_string(export_pid_ns()) + "\",process=\"" + global.topps->comm +
			    "\"} 0\n"),
		  std::string::npos)
		<< text;
	zksys_proc_cpu_rate_export(nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExportModes, ::testing::Values(ZKSYSCPU_PROC, ZKSYSCPU_SYS),
			 [](const auto &p) { return p.param == ZKSYSCPU_PROC ? "process" : "system"; });

/* ---- promtool on real files -------------------------------------------- */

/* Names that need escaping or repair, and plain ones shared by many. */
std::string thread_name(size_t i)
{
	static const char *const odd[] = {
		"q\"uote", "back\\slash", "with space", "bad\xff\xfeutf8", "caf\xc3\xa9",
		"paren) (x", "line\nend", "cut\xe2\x82",
	};
	constexpr size_t n_odd = sizeof odd / sizeof odd[0];
	if (i < n_odd)
		return odd[i];
	return "worker-" + std::to_string(i % 97);
}

/* Two cycles of the started monitor written into @dir with @top threads by
 * id; the file, which promtool has checked. */
std::string two_cycles_checked(const std::string &dir, uint32_t top)
{
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(top)), 0);
	EXPECT_EQ(scan_proc(0), 0);
	for (int cycle = 0; cycle < 2; cycle++) {
		EXPECT_EQ(scan_proc(1), 0);
		EXPECT_EQ(monitor_export_now(), 0);
	}
	char name[96];
	export_file_name(name, sizeof name, global.topps->comm, getpid(), export_pid_ns());
	std::string file = dir + "/" + name;
	auto r = zkfleet::run({"/usr/bin/promtool", "check", "metrics"}, file);
	EXPECT_EQ(r.rc, 0) << r.out;
	return file;
}

class PromtoolCheck : public ::testing::TestWithParam<size_t> {};

TEST_P(PromtoolCheck, PassesOnTheFileOfALiveProcess)
{
	const size_t want = GetParam();
#if defined(__SANITIZE_THREAD__)
	/* ThreadSanitizer keeps gigabytes of shadow state for 10 000 threads
	 * and takes minutes; the races it looks for are the same at 1 000. */
	if (want > 1000)
		GTEST_SKIP() << "too many threads for ThreadSanitizer";
#endif
	ASSERT_EQ(zktest::wait_for_task_room(static_cast<long>(want)), "");
	zkfleet::named_threads threads;
	for (size_t i = 0; i + 1 < want; i++)
		ASSERT_GE(threads.add(thread_name(i)), 0) << "thread " << i;

	std::string dir = zkfleet::make_tmp_dir("promtool");
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
	std::string file = two_cycles_checked(dir, 20);
	EXPECT_GE(global.ps_num, want);

	/* Every odd name is one group, under its repaired and escaped label. */
	auto s = zkfleet::samples(slurp(file), "zksys_thread_group_threads");
	std::string l = "zksys_thread_group_threads{pid=\"" + std::to_string(getpid()) + "\",pid_ns=\"" +
			std::to_string(export_pid_ns()) + "\",process=\"" + global.topps->comm +
			"\",thread=\"";
	for (const char *label : {"q\"uote", "back\\slash", "with space",
				  "bad\xef\xbf\xbd\xef\xbf\xbdutf8", "line\nend",
				  "cut\xef\xbf\xbd\xef\xbf\xbd"})
		EXPECT_EQ(s[l + label + "\"}"], 1) << label;
	zksys_proc_cpu_rate_export(nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, PromtoolCheck, ::testing::Values(10, 1000, 10000),
			 [](const auto &p) { return std::to_string(p.param); });

/* A process whose threads carry a name each (one per connection) is what
 * once made a file of 50 000 series: at 10 000 names the file holds the
 * documented count, 64 named groups and "other" with the rest. */
TEST(ExportCap, TenThousandDistinctNamesKeepTheDocumentedCount)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "too many threads for ThreadSanitizer";
#endif
	ASSERT_EQ(zktest::wait_for_task_room(10000), "");
	zkfleet::named_threads threads;
	for (int i = 0; threads.size() < 9999; i++)
		ASSERT_GE(threads.add("conn-" + std::to_string(i)), 0) << "thread " << i;

	std::string dir = zkfleet::make_tmp_dir("cap");
	const uint32_t top = 3;
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
	std::string file = two_cycles_checked(dir, top);

	auto s = zkfleet::samples(slurp(file), "zksys_");
	const size_t w = 4, groups = EXPORT_GROUPS_DEFAULT + 1;
	EXPECT_EQ(s.size(), 14 + (2 + w) + groups * (2 + 2 * w) + top * (1 + w));
	size_t named = 0;
	double in_groups = 0, other = 0;
	for (const auto &[k, v] : s) {
		if (k.rfind("zksys_thread_group_threads{", 0) != 0)
			continue;
		in_groups += v;
		if (k.find("thread=\"other\"") != std::string::npos)
			other = v;
		else
			named++;
	}
	EXPECT_EQ(named, size_t{EXPORT_GROUPS_DEFAULT});
	EXPECT_GE(other, 10000.0 - static_cast<double>(EXPORT_GROUPS_DEFAULT));
	EXPECT_EQ(in_groups, static_cast<double>(global.ps_num));
	std::printf("%zu series, %zu bytes at %u threads\n", s.size(), slurp(file).size(), global.ps_num);
	zksys_proc_cpu_rate_export(nullptr, 0);
}

} // namespace
