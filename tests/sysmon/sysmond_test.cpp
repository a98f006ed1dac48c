// SPDX-License-Identifier: MIT
// The client against the real stand-in daemon, started by each test inside
// its sandbox (private /tmp and /run): start-up as a service, settings set
// and read back, CPU figures from the monitor, a peer of another user,
// clients that misbehave, and a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_daemon.h"
#include "sysmond_harness.h"
#include "zk_sys_msg.h"
#include "zk_sys_proc.h"

namespace {

using zktest::exists;
using zktest::kPidFile;
using zktest::raw_connect;
using zktest::read_all;
using zktest::run_sysmond;
using zktest::Sysmond;

TEST_F(Sysmond, SettingsAreSetAndReadBack)
{
	start();
	struct Case {
		const char *name;
		int (*get)();
		int (*set)(int);
		int def, good, bad_low, bad_high;
	} cases[] = {
		{"sample time", sys_get_sampletime, sys_set_sampletime, 5, 30, 0, 3601},
		{"statistics window", sys_get_statwindowtime, sys_set_statwindowtime, 60, 600, 4, 86401},
		{"warning resend", sys_get_warnresendtime, sys_set_warnresendtime, 300, 10, -1, 86401},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.get(), c.def);
		EXPECT_EQ(c.set(c.good), 0);
		EXPECT_EQ(c.get(), c.good);
		EXPECT_EQ(c.set(c.bad_low), -1);
		EXPECT_EQ(c.set(c.bad_high), -1);
		EXPECT_EQ(c.get(), c.good);
	}
	EXPECT_EQ(zksys_cli_change(1), 0);
	// No VSDs were named.
	EXPECT_EQ(sys_get_vsd_cpu_usage_sec5(1), -1);
	EXPECT_EQ(sys_query_vsd_proc_cpu_usage(0, 1), -1);

	EXPECT_EQ(stop(), 0);
	EXPECT_FALSE(exists(zktest::sock_path(0)));
	EXPECT_FALSE(exists(zktest::sock_path(1)));
	EXPECT_FALSE(exists(kPidFile));
}

TEST_F(Sysmond, CpuUsageOfTheDevice)
{
	start({{"--vsd", "2,9"}});
	// The monitor's first figure comes after its first cycles.
	int sec5 = -1;
	for (int i = 0; i < 60 && sec5 < 0; i++) {
		sec5 = zksys_query_cpu_rate(ZKSYSCPU_SEC5);
		if (sec5 < 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}
	EXPECT_GE(sec5, 0);
	EXPECT_LE(sec5, 1000);
	for (int v : {zksys_query_cpu_rate(ZKSYSCPU_MIN1), zksys_query_cpu_rate(ZKSYSCPU_MIN5),
		      sys_query_proc_cpu_usage(0), sys_get_vsd_cpu_usage_sec5(2),
		      sys_query_vsd_proc_cpu_usage(1, 9)}) {
		EXPECT_GE(v, 0);
		EXPECT_LE(v, 1000);
	}
	for (float pct : {sys_get_cpu_usage(), sys_get_cpu_usage_sec5(), sys_get_cpu_usage_min1(),
			  sys_get_cpu_usage_min5()}) {
		EXPECT_GE(pct, 0.0f);
		EXPECT_LE(pct, 100.0f);
	}
	EXPECT_EQ(zksys_query_cpu_rate(ZKSYSCPU_MIN15), -1);
	EXPECT_EQ(sys_get_vsd_cpu_usage_sec5(3), -1);
}

TEST_F(Sysmond, PeerOfAnotherUserMayReadButNotSet)
{
	start({{}, zktest::peer_shim_env("ZK_TEST_PEER_UID=4242")});
	EXPECT_EQ(sys_set_sampletime(30), -1);
	EXPECT_EQ(sys_set_warnresendtime(10), -1);
	EXPECT_EQ(sys_get_sampletime(), 5);
	EXPECT_EQ(sys_get_warnresendtime(), 300);
	EXPECT_EQ(zksys_cli_change(1), 0);
}

TEST_F(Sysmond, OneDaemonAtATime)
{
	// A socket file left by a daemon that died does not stop a start.
	int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", zktest::sock_path(0).c_str());
	ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	::close(stale);
	ASSERT_TRUE(exists(zktest::sock_path(0)));

	start();
	EXPECT_EQ(sys_get_sampletime(), 5);
	EXPECT_EQ(sys_set_sampletime(20), 0);

	// A second daemon refuses, in the foreground and as a service, and
	// leaves the first one's sockets alone.
	EXPECT_EQ(run_sysmond(zktest::launch{}), 1);
	EXPECT_EQ(run_sysmond({"-d"}), 1);
	EXPECT_EQ(sys_get_sampletime(), 20);
	EXPECT_EQ(zksys_query_cpu_rate_init(nullptr), 0);
	EXPECT_NE(sys_query_proc_cpu_usage(4), -1); /* socket 1 answers too */
	EXPECT_EQ(stop(), 0);

	// A daemon that takes no lock (the device's own, say) answering on a
	// socket is left alone too.
	{
		zktest::FakeDaemon other(1);
		ASSERT_TRUE(other.ok());
		EXPECT_EQ(run_sysmond(zktest::launch{}), 1);
		EXPECT_TRUE(exists(zktest::sock_path(1)));
		EXPECT_FALSE(exists(zktest::sock_path(0)));
	}

	// Something that is not a socket is never removed.
	int f = ::open(zktest::sock_path(1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(f, 0);
	::close(f);
	EXPECT_EQ(run_sysmond(zktest::launch{}), 1);
	EXPECT_TRUE(exists(zktest::sock_path(1)));
	EXPECT_FALSE(exists(zktest::sock_path(0)));
}

/* Another account can write the notification directory (it may own it) and
 * bind the socket paths in /tmp before the daemon starts. Neither stops
 * root's daemon: its lock is where only root creates files, and a socket
 * whose peer is neither root nor the daemon's own user is taken over. */
TEST_F(Sysmond, OtherAccountsCannotLockItOut)
{
	// The lock a squatter holds in the notification directory.
	ASSERT_EQ(::mkdir(zk::paths::notify_dir, 0777), 0);
	int squat_lock = ::open("/var/run/zk-sysmon/sysmond.lock",
				O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(squat_lock, 0);
	ASSERT_EQ(::flock(squat_lock, LOCK_EX | LOCK_NB), 0);

	// A squatter answering on socket 1, which the daemon sees as uid 4242.
	zktest::FakeDaemon squatter(1);
	ASSERT_TRUE(squatter.ok());
	start({{}, zktest::peer_shim_env("ZK_TEST_PEER_UID_OF=" + std::to_string(::getpid()) +
					 ":4242")});
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(sys_get_sampletime(), 5);
	EXPECT_EQ(zksys_query_cpu_rate_init(nullptr), 0);
	EXPECT_NE(sys_query_proc_cpu_usage(4), -1); /* socket 1 is the daemon's now */
	EXPECT_EQ(stop(), 0);
	::close(squat_lock);
}

/* The daemon makes the directory of the library's notification files; root's
 * lock lives in /var/run itself. */
TEST_F(Sysmond, LockDirectory)
{
	struct stat st;
	// Missing: made, searchable by all.
	ASSERT_FALSE(exists(zk::paths::notify_dir));
	start();
	ASSERT_EQ(::stat(zk::paths::notify_dir, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	ASSERT_EQ(::stat(zk::paths::sysmond_root_lock, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(stop(), 0);
	EXPECT_TRUE(exists(zk::paths::sysmond_root_lock)); /* the lock file stays */

	// Made by the library (mode 0644): used as it is, by root.
	ASSERT_EQ(::unlink(zk::paths::sysmond_root_lock), 0);
	ASSERT_EQ(::chmod(zk::paths::notify_dir, 0644), 0);
	start();
	EXPECT_EQ(sys_get_sampletime(), 5);
	EXPECT_EQ(stop(), 0);
	ASSERT_EQ(::stat(zk::paths::notify_dir, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);

	// Not a directory: no start, no socket touched.
	ASSERT_EQ(::unlink(zk::paths::sysmond_root_lock), 0);
	ASSERT_EQ(::rmdir(zk::paths::notify_dir), 0);
	int f = ::open(zk::paths::notify_dir, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(f, 0);
	::close(f);
	EXPECT_EQ(run_sysmond({"-d"}), 1);
	EXPECT_FALSE(exists(zktest::sock_path(0)));
	EXPECT_FALSE(exists(zktest::sock_path(1)));
}

TEST_F(Sysmond, MisbehavingClientsHoldUpNobody)
{
	start({{"-t", "2"}});
	// One client stops inside its header, another never says a word.
	int slow = raw_connect(0), mute = raw_connect(1);
	ASSERT_GE(slow, 0);
	ASSERT_GE(mute, 0);
	ASSERT_EQ(::send(slow, "\x01", 1, MSG_NOSIGNAL), 1);

	// Meanwhile others are answered, many at once.
	std::atomic<int> right{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 25; i++)
				right += sys_get_sampletime() == 5 && sys_query_proc_cpu_usage(4) == 5;
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(right.load(), 200);

	// Garbage gets -1, in one reply.
	struct Case {
		const char *what;
		std::string bytes;
	} cases[] = {
		{"reply type", zktest::message(2, 12, "2#1#4#0#")},
		{"length below header", zktest::message(1, 2, "")},
		{"length too big", zktest::message(1, 600, "2#1#4#0#")},
		{"not a request", zktest::message(1, 10, std::string("\xff\x00#1#\x80", 6))},
		{"empty text", zktest::message(1, 4, "")},
	};
	for (const Case &c : cases) {
		int fd = raw_connect(0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
			  static_cast<ssize_t>(c.bytes.size()));
		EXPECT_EQ(read_all(fd, 5000), zktest::reply("-1")) << c.what;
		::close(fd);
	}

	// The silent ones are dropped once their time is up.
	EXPECT_EQ(read_all(slow, 10000), "");
	EXPECT_EQ(read_all(mute, 10000), "");
	::close(slow);
	::close(mute);
	EXPECT_EQ(sys_get_sampletime(), 5);
}

TEST_F(Sysmond, IdleDeadlineCountsFromTheLastByte)
{
	start({{"-t", "2"}});
	// A request that takes longer than the deadline to arrive, but never
	// pauses that long, is answered.
	const std::string req = zktest::message(1, 12, "2#1#4#0#");
	int fd = raw_connect(0);
	ASSERT_GE(fd, 0);
	for (size_t at = 0; at < req.size(); at += 3) {
		if (at)
			std::this_thread::sleep_for(std::chrono::milliseconds(900));
		ASSERT_EQ(::send(fd, req.data() + at, 3, MSG_NOSIGNAL), 3);
	}
	EXPECT_EQ(read_all(fd, 5000), zktest::reply("5"));
	::close(fd);
}

TEST_F(Sysmond, FloodOfClientsIsAnsweredWithoutError)
{
	start();
	// 50 clients ask as fast as they can for a few seconds, on both sockets.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	std::atomic<long> answered{0}, wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 50; t++)
		threads.emplace_back([&, t] {
			while (std::chrono::steady_clock::now() < end) {
				int v = t % 2 ? sys_get_sampletime() : sys_query_proc_cpu_usage(5);
				(v == (t % 2 ? 5 : 60) ? answered : wrong)++;
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(answered.load(), 50);
	std::printf("%ld answers in 3 s\n", answered.load());
}

/* Many daemons start at once: exactly one runs, on both sockets, also when
 * each one waits between binding a socket and listening on it. */
class SysmondRace : public testing::TestWithParam<int> {};

TEST_P(SysmondRace, OneOfManyStartsRunsWithBothSockets)
{
	constexpr int kDaemons = 8;
	const std::string delay = "ZK_TEST_SYSMOND_LISTEN_DELAY_MS=" + std::to_string(GetParam());
	int barrier[2];
	ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
	std::vector<pid_t> pids;
	for (int i = 0; i < kDaemons; i++) {
		pid_t pid = ::fork();
		if (pid == 0) {
			char c;
			::close(barrier[1]);
			(void)::read(barrier[0], &c, 1); /* until the parent lets go */
			zktest::exec_sysmond({{}, {delay}, 0, true});
		}
		ASSERT_GT(pid, 0);
		pids.push_back(pid);
	}
	::close(barrier[1]);
	::close(barrier[0]);

	// The others give up; wait for them (bounded).
	int running = kDaemons;
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::vector<bool> gone(kDaemons, false);
	while (running > 1 && std::chrono::steady_clock::now() < until) {
		for (int i = 0; i < kDaemons; i++) {
			int status;
			if (!gone[i] && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
				gone[i] = true;
				running--;
				EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_EQ(running, 1);

	// The one left answers on both paths (once past its own delay).
	int get = -1, query = -1;
	for (int i = 0; i < 100 && (get != 5 || query != 5); i++) {
		get = sys_get_sampletime();
		query = sys_query_proc_cpu_usage(4);
		if (get != 5 || query != 5)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	EXPECT_EQ(get, 5);
	EXPECT_EQ(query, 5);

	for (int i = 0; i < kDaemons; i++) {
		if (gone[i])
			continue;
		int status = -1;
		::kill(pids[i], SIGTERM);
		ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	}
	EXPECT_FALSE(exists(zktest::sock_path(0)));
	EXPECT_FALSE(exists(zktest::sock_path(1)));
}

INSTANTIATE_TEST_SUITE_P(Start, SysmondRace, testing::Values(0, 300),
			 [](const testing::TestParamInfo<int> &i) {
				 return i.param ? "DelayBeforeListen" : "NoDelay";
			 });

TEST(SysmondForeground, LogsEachRequestAndStopsOnSigint)
{
	constexpr char kLog[] = "/run/sysmond.log";
	pid_t pid = ::fork();
	if (pid == 0) {
		int fd = ::open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		::dup2(fd, 2);
		::execl(SYSMOND_PATH, SYSMOND_PATH, "-v", static_cast<char *>(nullptr));
		::_exit(127);
	}
	ASSERT_GT(pid, 0);
	int fd = -1;
	for (int i = 0; i < 100 && fd < 0; i++) {
		if ((fd = raw_connect(1)) < 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	ASSERT_GE(fd, 0);
	::close(fd);

	EXPECT_EQ(sys_get_statwindowtime(), 60);
	EXPECT_EQ(sys_set_sampletime(4000), -1);
	::kill(pid, SIGINT);
	int status = -1;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_FALSE(exists(zktest::sock_path(0)));
	EXPECT_FALSE(exists(zktest::sock_path(1)));

	std::string log;
	if (FILE *f = std::fopen(kLog, "re")) {
		char buf[4096];
		size_t n = std::fread(buf, 1, sizeof buf, f);
		log.assign(buf, n);
		std::fclose(f);
	}
	EXPECT_NE(log.find("sock0 pid " + std::to_string(getpid()) + " uid 0: \"2#1#5#0#\" -> 60\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find(": \"3#4#4000#\" -> -1\n"), std::string::npos) << log;
}

TEST(SysmondCommandLine, HelpAndBadUsage)
{
	EXPECT_EQ(run_sysmond({"--help"}), 0);
	for (const char *bad : {"--bogus", "-t0", "-t3601", "--vsd=1,,2", "extra"})
		EXPECT_EQ(run_sysmond({bad}), 2) << bad;
	EXPECT_FALSE(exists(zktest::sock_path(0)));
}

} // namespace
