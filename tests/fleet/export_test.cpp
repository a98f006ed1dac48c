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
		{"worker", "zksys_worker_42.prom"},
		{"my-daemon_2", "zksys_my-daemon_2_42.prom"},
		{"../../etc", "zksys_______etc_42.prom"},
		{"a/b", "zksys_a_b_42.prom"},
		{".hidden", "zksys__hidden_42.prom"},
		{"sp ace\n", "zksys_sp_ace__42.prom"},
		{"caf\xc3\xa9", "zksys_caf___42.prom"},
		{"", "zksys__42.prom"},
	};
	for (const auto &c : cases) {
		char name[64];
		ASSERT_GT(export_file_name(name, sizeof name, c.comm, 42), 0u) << c.comm;
		EXPECT_STREQ(name, c.want);
	}
}

/* ---- the text of one cycle ----------------------------------------------- */

export_task_t task(uint32_t tid, const std::string &name, std::initializer_list<int> v)
{
	export_task_t t{};
	t.tid = tid;
	int k = 0;
	for (int x : v)
		t.v[k++] = x;
	for (; k < PS_HISTORY_NUM; k++)
		t.v[k] = -1;
	t.label_len = static_cast<uint32_t>(
		export_label_value(t.label, sizeof t.label, name.data(), name.size()));
	return t;
}

std::string render(const monitor_view_t &view, std::vector<export_task_t> tasks, uint32_t top)
{
	text_out_t out{nullptr, 0, 0, -1, 0, 0};
	std::vector<uint32_t> scratch(export_scratch_len(static_cast<uint32_t>(tasks.size())));
	export_render(&out, &view, tasks.data(), static_cast<uint32_t>(tasks.size()), scratch.data(),
		      top, 3);
	EXPECT_FALSE(out.failed);
	std::string s(out.buf ? out.buf : "", out.len);
	text_release(&out);
	return s;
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
	return v;
}

TEST(ExportText, OneCycleGroupsThreadsByNameAndListsTheBusiest)
{
	std::vector<export_task_t> tasks = {
		task(10, "w", {100, 200}), task(11, "w", {300, 0}), task(12, "x", {1500, 1000}),
		/* Two names that become the same label are one group. */
		task(13, "\xff", {1, 1}), task(14, "\xfe", {2, 2}),
	};
	std::string t = render(fixture_view(), tasks, 2);
	auto s = zkfleet::samples(t, "zksys_");
	const std::string l = "pid=\"7\",process=\"ho\"st\"";

	EXPECT_EQ(s["zksys_system_cpu_busy_ratio{" + l + ",window=\"5s\"}"], 0.437);
	EXPECT_EQ(s["zksys_system_cpu_busy_ratio{" + l + ",window=\"5m\"}"], 1.0);
	EXPECT_EQ(s.count("zksys_system_cpu_busy_ratio{" + l + ",window=\"15m\"}"), 0u);
	EXPECT_EQ(s["zksys_process_cpu_usage_ratio{" + l + ",window=\"1m\"}"], 1.2);
	EXPECT_EQ(s.count("zksys_process_cpu_usage_ratio{" + l + ",window=\"5m\"}"), 0u);

	EXPECT_EQ(s["zksys_thread_group_cpu_usage_ratio{" + l + ",thread=\"w\",window=\"5s\"}"], 0.4);
	EXPECT_EQ(s["zksys_thread_group_cpu_usage_ratio{" + l + ",thread=\"w\",window=\"1m\"}"], 0.2);
	EXPECT_EQ(s["zksys_thread_group_threads{" + l + ",thread=\"w\"}"], 2);
	EXPECT_EQ(s["zksys_thread_group_threads{" + l + ",thread=\"\xef\xbf\xbd\"}"], 2);
	EXPECT_EQ(s["zksys_thread_group_cpu_usage_ratio{" + l + ",thread=\"\xef\xbf\xbd\",window=\"5s\"}"],
		  0.003);
	EXPECT_EQ(s.count("zksys_thread_group_cpu_usage_ratio{" + l + ",thread=\"w\",window=\"5m\"}"), 0u);

	/* The two busiest by their latest value: 12, then 11. */
	EXPECT_EQ(s["zksys_thread_cpu_usage_ratio{" + l + ",thread=\"x\",tid=\"12\",window=\"5s\"}"], 1.5);
	EXPECT_EQ(s["zksys_thread_cpu_usage_ratio{" + l + ",thread=\"w\",tid=\"11\",window=\"1m\"}"], 0.0);
	EXPECT_EQ(s.count("zksys_thread_cpu_usage_ratio{" + l + ",thread=\"w\",tid=\"10\",window=\"5s\"}"), 0u);

	EXPECT_EQ(s["zksys_monitor_cycles_total{" + l + "}"], 12);
	EXPECT_EQ(s["zksys_monitor_cycle_failures_total{" + l + "}"], 2);
	EXPECT_EQ(s["zksys_monitor_last_cycle_duration_seconds{" + l + "}"], 0.001234567);
	EXPECT_EQ(s["zksys_monitor_threads{" + l + "}"], 5);
	EXPECT_EQ(s["zksys_monitor_export_errors_total{" + l + "}"], 3);

	/* Each family's header once, before its series. */
	for (const char *fam : {"zksys_thread_group_cpu_usage_ratio", "zksys_thread_cpu_usage_ratio"}) {
		std::string help = std::string("# HELP ") + fam + " ";
		size_t at = t.find(help);
		ASSERT_NE(at, std::string::npos) << fam;
		EXPECT_EQ(t.find(help, at + 1), std::string::npos) << fam;
		EXPECT_LT(at, t.find(std::string("\n") + fam + "{")) << fam;
	}
}

TEST(ExportText, BeforeTheFirstSampleOnlyTheHealthIsWritten)
{
	monitor_view_t v{};
	v.started = 1;
	v.pid = 7;
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		v.sys[w] = v.proc[w] = -1;
	std::string t = render(v, {}, 5);
	EXPECT_EQ(t.find("_ratio"), std::string::npos) << t;
	EXPECT_NE(t.find("zksys_monitor_cycles_total{pid=\"7\",process=\"\"} 0\n"), std::string::npos) << t;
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
		char name[64];
		ASSERT_GT(export_file_name(name, sizeof name, global.topps->comm, getpid()), 0u);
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
	EXPECT_EQ(zktest::open_fds(), fds);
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
}

TEST_F(ExportFile, NeverWritesThroughALink)
{
	std::string victim = dir_ + "/victim";
	std::ofstream(victim) << "keep";
	/* A link where the file goes, and one where its temporary file goes. */
	ASSERT_EQ(symlink(victim.c_str(), path(dir_).c_str()), 0);
	ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/." + name_ + ".tmp").c_str()), 0);

	ASSERT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0), 0);
	int fds = zktest::open_fds();
	EXPECT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(zktest::open_fds(), fds);
	EXPECT_EQ(slurp(victim), "keep");
	struct stat st;
	ASSERT_EQ(lstat(path(dir_).c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(lstat((dir_ + "/." + name_ + ".tmp").c_str(), &st), -1);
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
	char first[64];
	export_file_name(first, sizeof first, global.topps->comm, static_cast<uint32_t>(child));
	EXPECT_EQ(ExportFile::entries(dir), std::vector<std::string>{first});

	char c = 'x';
	ASSERT_EQ(write(go[1], &c, 1), 1);
	ASSERT_EQ(read(done[0], &c, 1), 1);
	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(ExportFile::entries(dir),
		  std::vector<std::string>{"zksys_renamed____x_" + std::to_string(child) + ".prom"});
	zksys_proc_cpu_rate_export(nullptr, 0);
	EXPECT_TRUE(ExportFile::entries(dir).empty());
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

TEST_F(ExportFile, RefusesBadArguments)
{
	EXPECT_EQ(zksys_proc_cpu_rate_export("", 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), -1), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), 0x10000), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(std::string(PATH_MAX, 'a').c_str(), 0), -3);
	EXPECT_EQ(zksys_proc_cpu_rate_export(dir_.c_str(), ZKSYSCPU_EXPORT_TOP(0xffff)), 0);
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

	char name[64];
	export_file_name(name, sizeof name, global.topps->comm, getpid());
	std::string text = slurp(dir + "/" + name);
	EXPECT_NE(text.find("zksys_system_cpu_busy_ratio{"), std::string::npos) << text;
	EXPECT_EQ(text.find("zksys_thread_"), std::string::npos) << text;
	EXPECT_EQ(text.find("zksys_process_cpu_usage_ratio{") != std::string::npos,
		  GetParam() == ZKSYSCPU_PROC)
		<< text;
	EXPECT_NE(text.find("zksys_monitor_threads{pid=\"" + std::to_string(getpid()) +
			    "\",process=\"" + global.topps->comm + "\"} 0\n"),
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
	zkfleet::named_threads threads;
	for (size_t i = 0; i + 1 < want; i++)
		ASSERT_GE(threads.add(thread_name(i)), 0) << "thread " << i;

	std::string dir = zkfleet::make_tmp_dir("promtool");
	ASSERT_EQ(monitor_start(getpid(), ZKSYSCPU_MIN15, ZKSYSCPU_TASK, 0), 0);
	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), ZKSYSCPU_EXPORT_TOP(20)), 0);
	ASSERT_EQ(scan_proc(0), 0);
	for (int cycle = 0; cycle < 2; cycle++) {
		ASSERT_EQ(scan_proc(1), 0);
		ASSERT_EQ(monitor_export_now(), 0);
	}
	EXPECT_GE(global.ps_num, want);

	char name[64];
	export_file_name(name, sizeof name, global.topps->comm, getpid());
	std::string file = dir + "/" + name;
	auto r = zkfleet::run({"/usr/bin/promtool", "check", "metrics"}, file);
	EXPECT_EQ(r.rc, 0) << r.out;

	/* Every odd name is one group, under its repaired and escaped label. */
	auto s = zkfleet::samples(slurp(file), "zksys_thread_group_threads");
	std::string l = "zksys_thread_group_threads{pid=\"" + std::to_string(getpid()) +
			"\",process=\"" + global.topps->comm + "\",thread=\"";
	for (const char *label : {"q\"uote", "back\\slash", "with space",
				  "bad\xef\xbf\xbd\xef\xbf\xbdutf8", "line\nend",
				  "cut\xef\xbf\xbd\xef\xbf\xbd"})
		EXPECT_EQ(s[l + label + "\"}"], 1) << label;
	zksys_proc_cpu_rate_export(nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, PromtoolCheck, ::testing::Values(10, 1000, 10000),
			 [](const auto &p) { return std::to_string(p.param); });

} // namespace
