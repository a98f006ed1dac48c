// SPDX-License-Identifier: MIT
// The metrics file's life: it goes when its process exits normally; files
// whose writer ended (killed, crashed, in a container of any pid namespace)
// go when an export starts and at any writer's next write, while files of
// writers that live stay; two processes with one pid in two pid namespaces
// write two files; a second writer for one process neither shares its file
// nor removes it; and a name planted where the temporary file could go
// stops nothing.
//
// Each case runs its writers in children of the test, so that their exit is
// the real one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>

#include "engine.h"
#include "sys_proc_export.h"
#include "sys_proc_task_cpu.h"
#include "zk_sys_proc.h"

namespace {

using zkfleet::metrics_files;

/* One cycle of a monitor without its thread, written into @dir. 0, or a
 * step that failed (1 start, 2 turning the export on, 3 the write). */
int write_once(const std::string &dir, int mode = ZKSYSCPU_PROC)
{
	if (monitor_start(getpid(), ZKSYSCPU_MIN1, mode, 0) != 0 || scan_proc(0) != 0 ||
	    scan_proc(1) != 0)
		return 1;
	if (zksys_proc_cpu_rate_export(dir.c_str(), 0) != 0)
		return 2;
	return monitor_export_now() == 0 ? 0 : 3;
}

/* A child that writes the file and then ends through @end; its exit code
 * (or 100 + the signal that ended it). */
int child_status(const std::string &dir, void (*end)(int))
{
	pid_t pid = fork();
	if (pid == 0) {
		int rc = write_once(dir);
		end(rc);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST(ExportLifecycle, TheFileGoesWhenItsProcessExitsNormally)
{
	struct {
		const char *how;
		void (*end)(int);
		size_t left;
	} cases[] = {
		{"exit()", [](int rc) { std::exit(rc); }, 0},
		/* A crash cannot remove anything: the file stays (and the next
		 * write of any writer into the directory removes it, below). */
		{"_exit()", [](int rc) { _exit(rc); }, 1},
	};
	for (const auto &c : cases) {
		std::string dir = zkfleet::make_tmp_dir("exit");
		EXPECT_EQ(child_status(dir, c.end), 0) << c.how;
		EXPECT_EQ(metrics_files(dir).size(), c.left) << c.how;
	}
}

TEST(ExportLifecycle, StartingRemovesTheFilesWhoseWriterEndedAndOnlyThose)
{
	std::string dir = zkfleet::make_tmp_dir("stale");
	/* A file a killed writer left behind, with a name of this library. */
	ASSERT_EQ(child_status(dir, [](int rc) { _exit(rc); }), 0);
	auto left = metrics_files(dir);
	ASSERT_EQ(left.size(), 1u);

	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	const uint64_t ns = export_pid_ns();
	ASSERT_NE(ns, 0u);
	char name[96];
	struct planted {
		std::string name;
		bool stays;
	};
	std::vector<planted> cases;
	auto file_of = [&](uint32_t pid, uint64_t n) {
		export_file_name(name, sizeof name, "other-host", pid, n);
		return std::string(name);
	};
	cases.push_back({left[0], false});
	cases.push_back({file_of(static_cast<uint32_t>(gone), ns), false});
	cases.push_back({"." + file_of(static_cast<uint32_t>(gone), ns) + ".0123456789abcdef.tmp", false});
	/* A process that lives proves nothing: its file's writer may have been
	 * a zksys export for it that was killed. */
	cases.push_back({file_of(static_cast<uint32_t>(getppid()), ns), false});
	/* Another pid namespace: the lock tells there too. */
	cases.push_back({file_of(static_cast<uint32_t>(gone), ns + 1), false});
	/* A writer that lives holds its file, and its temporary one while it
	 * writes (held below). */
	const size_t held_from = cases.size();
	cases.push_back({file_of(static_cast<uint32_t>(gone) + 1, ns + 2), true});
	cases.push_back({"." + file_of(static_cast<uint32_t>(gone) + 1, ns + 2) + ".fedcba9876543210.tmp", true});
	/* Not of this library's naming. */
	cases.push_back({"zksys_other-host_" + std::to_string(gone) + ".prom", true});
	cases.push_back({"node_" + std::to_string(gone) + "_" + std::to_string(ns) + ".prom", true});
	for (size_t i = 1; i < cases.size(); i++)
		std::ofstream(dir + "/" + cases[i].name) << "# planted\n";
	std::vector<int> held;
	for (size_t i = held_from; i < held_from + 2; i++) {
		held.push_back(open((dir + "/" + cases[i].name).c_str(), O_WRONLY | O_CLOEXEC));
		struct flock fl{};
		fl.l_type = F_WRLCK;
		ASSERT_EQ(fcntl(held.back(), F_OFD_SETLK, &fl), 0) << std::strerror(errno);
	}
	/* Only regular files are removed, never what a link points to. */
	std::string link = file_of(4194305, ns);
	ASSERT_EQ(symlink((dir + "/" + cases.back().name).c_str(), (dir + "/" + link).c_str()), 0);
	cases.push_back({link, true});

	ASSERT_EQ(zksys_proc_cpu_rate_export(dir.c_str(), 0), 0);
	for (const auto &c : cases) {
		struct stat st;
		EXPECT_EQ(lstat((dir + "/" + c.name).c_str(), &st) == 0, c.stays) << c.name;
	}
	zksys_proc_cpu_rate_export(nullptr, 0);
	for (int fd : held)
		close(fd);
}

/* Two hosts that are both pid 1 of a pid namespace of their own, as the
 * init processes of two containers that share the collector's directory. */
TEST(ExportLifecycle, TwoProcessesWithOnePidInTwoNamespacesWriteTwoFiles)
{
	std::string dir = zkfleet::make_tmp_dir("pidns");
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	std::vector<pid_t> outer;
	for (int k = 0; k < 2; k++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(go[1]); /* the word is the end of the pipe */
			if (unshare(CLONE_NEWPID) != 0)
				_exit(50);
			pid_t init = fork();
			if (init == 0) {
				if (getpid() != 1)
					_exit(51);
				int rc = write_once(dir, ZKSYSCPU_SYS);
				char c;
				/* Both files exist at once: wait for the test's word. */
				(void)!read(go[0], &c, 1);
				_exit(rc);
			}
			int st = 0;
			waitpid(init, &st, 0);
			_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 52);
		}
		outer.push_back(pid);
	}
	close(go[0]);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (metrics_files(dir).size() < 2 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	auto f = metrics_files(dir);
	close(go[1]);
	for (pid_t pid : outer) {
		int st = 0;
		waitpid(pid, &st, 0);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
			<< "status " << st << " (50: no pid namespace, 51: not pid 1)";
	}
	ASSERT_EQ(f.size(), 2u) << (f.empty() ? "" : f[0]);
	for (const auto &name : f)
		EXPECT_NE(name.find("_1_"), std::string::npos) << name;
}

/* Anyone who may create names in the directory could create the temporary
 * file's name first, if it could be known; the writes must go on. */
TEST(ExportLifecycle, ANamePlantedBesideTheFileStopsNoWrite)
{
	std::string dir = zkfleet::make_tmp_dir("plant");
	ASSERT_EQ(write_once(dir), 0);
	auto f = metrics_files(dir);
	ASSERT_EQ(f.size(), 1u);
	/* Directories cannot be removed as files: every name a writer could
	 * predict is taken for good. */
	for (const std::string &name : {"." + f[0] + ".tmp", "." + f[0] + ".tmp.tmp", f[0] + ".tmp"})
		ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0) << name;
	const uint64_t errors = monitor_export_errors();
	struct stat st0, st1;
	ASSERT_EQ(stat((dir + "/" + f[0]).c_str(), &st0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(monitor_export_errors(), errors);
	ASSERT_EQ(stat((dir + "/" + f[0]).c_str(), &st1), 0);
	EXPECT_NE(st1.st_ino, st0.st_ino) << "the file was not rewritten";
	zksys_proc_cpu_rate_export(nullptr, 0);
}

/* A writer that is pid 1 of a pid namespace of its own, as a container's
 * init: it writes one cycle into @dir, sends its result on @ready, and ends
 * without removing anything, as a kill ends it: at once when @hold is null,
 * else once the write end of the pipe @hold closes. The outer process's id. */
pid_t container_writer(const std::string &dir, int ready, const int *hold)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	if (hold)
		close(hold[1]);
	if (unshare(CLONE_NEWPID) != 0)
		_exit(50);
	pid_t init = fork();
	if (init == 0) {
		char c = static_cast<char>(write_once(dir, ZKSYSCPU_SYS));
		(void)!write(ready, &c, 1);
		if (hold)
			(void)!read(hold[0], &c, 1);
		_exit(0);
	}
	int st = 0;
	waitpid(init, &st, 0);
	_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 52);
}

/* The pid namespaces whose monitors node_exporter serves from @dir. */
std::set<std::string> served_namespaces(int port)
{
	std::set<std::string> out;
	for (const auto &[k, v] : zkfleet::samples(zkfleet::http_get(port, "/metrics").body, "zksys_build_info")) {
		size_t at = k.find("pid_ns=\"");
		if (at != std::string::npos)
			out.insert(k.substr(at + 8, k.find('"', at + 8) - at - 8));
	}
	return out;
}

/* A container that is killed gets a new pid namespace when it starts again,
 * so no process of its old one is left to remove its file: the next write
 * of any writer into the directory removes every file whose writer's lock
 * is free, whatever its namespace, and keeps those of writers that live. */
TEST(ExportLifecycle, AKilledWritersFileGoesAtTheNextWriteOfAnyWriter)
{
	std::string dir = zkfleet::make_tmp_dir("killed");
	ASSERT_EQ(write_once(dir), 0);
	int ready[2], hold[2];
	/* Close-on-exec: node_exporter must not keep the live one's pipe open. */
	ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
	pid_t live = container_writer(dir, ready[1], hold);
	close(hold[0]);
	char rc = 1;
	ASSERT_EQ(read(ready[0], &rc, 1), 1);
	ASSERT_EQ(rc, 0);
	pid_t killed = container_writer(dir, ready[1], nullptr);
	ASSERT_EQ(read(ready[0], &rc, 1), 1);
	ASSERT_EQ(rc, 0);
	int st = 0;
	waitpid(killed, &st, 0);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	ASSERT_EQ(metrics_files(dir).size(), 3u);

	zkfleet::server ne;
	ASSERT_TRUE(ne.start(zkfleet::node_exporter_args(dir), "/metrics", dir + "/../ne-killed.log")) << ne.log();
	ASSERT_EQ(served_namespaces(ne.port()).size(), 3u);

	ASSERT_EQ(scan_proc(1), 0);
	ASSERT_EQ(monitor_export_now(), 0);
	auto ns = served_namespaces(ne.port());
	EXPECT_EQ(ns.size(), 2u);
	EXPECT_EQ(ns.count(std::to_string(export_pid_ns())), 1u);
	EXPECT_EQ(metrics_files(dir).size(), 2u);

	/* The live container ends as well: its file goes at the next write. */
	close(hold[1]);
	waitpid(live, &st, 0);
	ASSERT_EQ(monitor_export_now(), 0);
	EXPECT_EQ(served_namespaces(ne.port()), std::set<std::string>{std::to_string(export_pid_ns())});
	zksys_proc_cpu_rate_export(nullptr, 0);
	EXPECT_TRUE(metrics_files(dir).empty());
}

/* A daemon that exports itself and a zksys export for it: the second writer
 * of one process's file neither takes turns with the first (whose counters
 * would then jump back and forth) nor removes its file when it stops. */
TEST(ExportLifecycle, ASecondWriterForOneProcessNeitherSharesNorRemovesTheFile)
{
	std::string dir = zkfleet::make_tmp_dir("second");
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	/* Forked before this process's monitor starts: a monitor of its own. */
	pid_t second = fork();
	ASSERT_GE(second, 0);
	if (second == 0) {
		close(go[1]);
		char c;
		(void)!read(go[0], &c, 1);
		/* On before its monitor starts, as a daemon turns it on: the name is
		 * known at the first write only. */
		if (zksys_proc_cpu_rate_export(dir.c_str(), 0) != 0)
			_exit(10);
		if (monitor_start(getppid(), ZKSYSCPU_MIN1, ZKSYSCPU_PROC, 0) != 0 || scan_proc(0) != 0 ||
		    scan_proc(1) != 0)
			_exit(11);
		if (monitor_export_now() != -1 || monitor_export_errors() != 1)
			_exit(12);
		/* With its monitor running, turning it on says so at once. */
		if (zksys_proc_cpu_rate_export(dir.c_str(), 0) != -2)
			_exit(13);
		if (zksys_proc_cpu_rate_export(nullptr, 0) != 0)
			_exit(14);
		std::exit(0); /* a normal end removes what it wrote: nothing */
	}
	close(go[0]);
	ASSERT_EQ(write_once(dir), 0);
	auto f = metrics_files(dir);
	ASSERT_EQ(f.size(), 1u);
	struct stat st0, st1;
	ASSERT_EQ(stat((dir + "/" + f[0]).c_str(), &st0), 0);
	close(go[1]);
	int st = 0;
	waitpid(second, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	ASSERT_EQ(stat((dir + "/" + f[0]).c_str(), &st1), 0) << "the second writer removed the file";
	EXPECT_EQ(st1.st_ino, st0.st_ino) << "the second writer replaced the file";
	ASSERT_EQ(scan_proc(1), 0);
	EXPECT_EQ(monitor_export_now(), 0);
	zksys_proc_cpu_rate_export(nullptr, 0);
}

} // namespace
