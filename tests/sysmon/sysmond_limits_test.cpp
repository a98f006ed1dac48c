// SPDX-License-Identifier: MIT
// The stand-in daemon's connection table under local users who do not play
// fair: a share per user, eviction of the longest-idle connection when the
// table is full, an attacker of another user that holds and reopens idle
// connections, and a descriptor limit below the table's size. The other
// users are forked processes that the peer-credential shim, preloaded into
// the daemon, reports as uid 4242 (and so on).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fd_count.h"
#include "sysmond_harness.h"
#include "zk_sys_proc.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using zktest::closed_by_daemon;
using zktest::raw_connect;
using zktest::read_all;

constexpr int kTable = 256; /* the daemon's connection table */
constexpr int kShare = 32;  /* what one other user may hold of it */

const std::string kAsk = zktest::message(1, 12, "2#1#4#0#"); /* sample time: 5 */

/* A process of another user, forked before the daemon starts (the shim
 * learns its pid from the daemon's environment). It waits for the test's
 * word, runs its part, reports one number back and then keeps what it holds
 * until the test ends it. */
class OtherUser {
public:
	template <class Fn> explicit OtherUser(Fn body)
	{
		int go[2], out[2];
		if (::pipe2(go, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0)
			return;
		pid_ = ::fork();
		if (pid_ == 0) {
			/* Never outlives the test, however it ends. */
			::prctl(PR_SET_PDEATHSIG, SIGKILL);
			::alarm(120);
			::close(go[1]);
			::close(out[0]);
			char c;
			if (::read(go[0], &c, 1) != 1)
				::_exit(1);
			long n = body();
			(void)::write(out[1], &n, sizeof n);
			/* Until it is killed (the word pipe's write end may
			 * live on in a sibling forked later). */
			for (;;)
				::pause();
		}
		::close(go[0]);
		::close(out[1]);
		go_ = go[1];
		out_ = out[0];
	}
	~OtherUser()
	{
		finish();
		if (go_ >= 0)
			::close(go_);
		if (out_ >= 0)
			::close(out_);
	}
	OtherUser(const OtherUser &) = delete;
	OtherUser &operator=(const OtherUser &) = delete;

	pid_t pid() const { return pid_; }
	void go() { ASSERT_EQ(::write(go_, "g", 1), 1); }
	/* Its number, once it has one (within @ms); -1 if none came. */
	long result(int ms)
	{
		struct pollfd p = {out_, POLLIN, 0};
		long n = -1;
		if (::poll(&p, 1, ms) == 1 && ::read(out_, &n, sizeof n) != sizeof n)
			n = -1;
		return n;
	}
	/* End it, and with it every connection it holds. */
	void finish()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			::waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}

private:
	pid_t pid_ = -1;
	int go_ = -1, out_ = -1;
};

class SysmondLimits : public zktest::Sysmond {
protected:
	void SetUp() override
	{
		zktest::Sysmond::SetUp();
		zktest::raise_nofile(); /* we hold hundreds of connections */
	}
	/* The daemon with room for its whole table, users of @map played by
	 * the shim, and @args. */
	void start_with(const std::string &map, std::vector<std::string> args = {})
	{
		zktest::launch l{std::move(args), {}, 1024};
		if (!map.empty())
			l.env = zktest::peer_shim_env("ZK_TEST_PEER_UID_OF=" + map);
		start(l);
	}
	/* @n idle connections to socket @conn (-1 for one refused). */
	static std::vector<int> idle(int n, int conn = 0)
	{
		std::vector<int> fds;
		for (int i = 0; i < n; i++)
			fds.push_back(raw_connect(conn));
		return fds;
	}
	static void close_all(std::vector<int> &fds)
	{
		for (int fd : fds)
			if (fd >= 0)
				::close(fd);
		fds.clear();
	}
	/* One request on a fresh connection; the reply, within @ms. */
	static std::string ask(int conn = 0, int ms = 2000)
	{
		int fd = raw_connect(conn);
		if (fd < 0)
			return "(no connection)";
		(void)::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL);
		std::string r = read_all(fd, ms);
		::close(fd);
		return r;
	}
};

TEST_F(SysmondLimits, AnotherUserGetsItsShareOfTheTableAndNoMore)
{
	// The other user opens 40 idle connections: the first 32 stay, the
	// rest are closed at once.
	OtherUser other([] {
		std::vector<int> fds = idle(kShare + 8);
		std::this_thread::sleep_for(1s);
		long closed = 0;
		for (int fd : fds)
			closed += fd < 0 || closed_by_daemon(fd, 0);
		return closed; /* and holds them until it finishes */
	});
	ASSERT_GT(other.pid(), 0);
	start_with(std::to_string(other.pid()) + ":4242");
	other.go();
	EXPECT_EQ(other.result(5000), 8);

	// Root is not held to a share, and is answered beside them.
	std::vector<int> mine = idle(100);
	EXPECT_EQ(ask(), zktest::reply("5"));
	int closed = 0;
	for (int fd : mine)
		closed += fd < 0 || closed_by_daemon(fd, 0);
	EXPECT_EQ(closed, 0);
	close_all(mine);
	other.finish();
}

TEST_F(SysmondLimits, FullTableEvictsTheLongestIdleConnection)
{
	start_with("");
	// The table full of idle connections; the first is the longest idle,
	// the others sent a byte after it.
	std::vector<int> fds = idle(kTable);
	std::this_thread::sleep_for(50ms);
	for (size_t i = 1; i < fds.size(); i++)
		ASSERT_EQ(::send(fds[i], "\x01", 1, MSG_NOSIGNAL), 1);
	std::this_thread::sleep_for(50ms);

	EXPECT_EQ(ask(), zktest::reply("5"));
	EXPECT_TRUE(closed_by_daemon(fds[0], 2000));
	int closed = 0;
	for (size_t i = 1; i < fds.size(); i++)
		closed += closed_by_daemon(fds[i], 0);
	EXPECT_EQ(closed, 0);
	close_all(fds);
}

/* In another user's process: hold up to @want idle connections, on both
 * sockets, and open a new one whenever the daemon closes one, until @length
 * has passed. How many the daemon closed. */
long hold_and_reopen(int want, clk::duration length)
{
	std::vector<struct pollfd> fds;
	long reopened = 0;
	const auto end = clk::now() + length;
	while (clk::now() < end) {
		while (static_cast<int>(fds.size()) < want) {
			int fd = raw_connect(static_cast<int>(fds.size() % 2), SOCK_NONBLOCK);
			if (fd < 0)
				break; /* the daemon's backlog is full: later */
			fds.push_back({fd, POLLIN, 0});
		}
		if (::poll(fds.data(), fds.size(), 10) <= 0)
			continue;
		for (size_t i = 0; i < fds.size();) {
			char c;
			if (fds[i].revents && ::recv(fds[i].fd, &c, 1, MSG_DONTWAIT) <= 0 &&
			    errno != EAGAIN) {
				::close(fds[i].fd);
				fds[i] = fds.back();
				fds.pop_back();
				reopened++;
			} else {
				fds[i++].revents = 0;
			}
		}
	}
	for (struct pollfd &p : fds)
		::close(p.fd);
	return reopened;
}

/* @n processes of other users (uids 4242, 4243, ...) into @users, each to
 * run hold_and_reopen(@want, @length) once set going, and the map of their
 * pids to those uids for start_with() into @map. */
void other_users(int n, int want, clk::duration length,
		 std::vector<std::unique_ptr<OtherUser>> &users, std::string &map)
{
	for (int u = 0; u < n; u++) {
		users.push_back(std::make_unique<OtherUser>(
			[want, length] { return hold_and_reopen(want, length); }));
		ASSERT_GT(users.back()->pid(), 0);
		map += (u ? "," : "") + std::to_string(users.back()->pid()) + ":" +
		       std::to_string(4242 + u);
	}
}

struct attack {
	const char *name;
	int users;	/* uids 4242, 4243, ... */
	int want;	/* connections each one tries to hold */
	int seconds;
};

void PrintTo(const attack &a, std::ostream *os) { *os << a.name; }

class SysmondAttack : public SysmondLimits, public testing::WithParamInterface<attack> {};

TEST_P(SysmondAttack, IdleConnectionsOfOtherUsersLockNobodyOut)
{
	const attack a = GetParam();
	const auto length = std::chrono::seconds(a.seconds);
	std::vector<std::unique_ptr<OtherUser>> users;
	std::string map;
	other_users(a.users, a.want, length + 1s, users, map);
	if (HasFatalFailure())
		return;
	start_with(map);
	for (auto &u : users)
		u->go();
	std::this_thread::sleep_for(500ms); /* let them take what they can */

	// Meanwhile a well-behaved client asks every 50 ms, through the
	// library, on either socket.
	const int asks = static_cast<int>(length / 50ms) - 10;
	int good = 0, answered = 0;
	long long worst_us = 0;
	auto next = clk::now();
	for (int i = 0; i < asks; i++) {
		std::this_thread::sleep_until(next);
		next += 50ms;
		auto t0 = clk::now();
		int v = i % 2 ? sys_get_sampletime() : sys_query_proc_cpu_usage(4);
		auto us = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count();
		answered += v == 5;
		good += v == 5 && us <= 100000;
		if (v == 5 && us > worst_us)
			worst_us = us;
	}
	long reopened = 0;
	for (auto &u : users) {
		long n = u->result(10000);
		EXPECT_GT(n, 0); /* each one did press on the table */
		reopened += n;
	}
	std::printf("%d of %d answered in time (%d at all), slowest %lld us; the daemon "
		    "closed %ld of the attackers' connections\n",
		    good, asks, answered, worst_us, reopened);
	EXPECT_GE(good * 100, asks * 99);
}

/* A client preempted between its connect and its request, while the table
 * is full and other users' idle connections churn through it (each accept
 * evicts one): the newest connections are younger than it within a few
 * milliseconds, so a table that evicts the longest idle alone closes it
 * before it speaks. It holds one connection; they hold their shares. */
TEST_F(SysmondLimits, AClientSlowToSendIsNotEvictedForOtherUsersIdleConnections)
{
	const auto length = 4s;
	std::vector<std::unique_ptr<OtherUser>> users;
	std::string map;
	other_users(10, kShare + 8, length, users, map);
	if (HasFatalFailure())
		return;
	start_with(map);
	for (auto &u : users)
		u->go();
	std::this_thread::sleep_for(500ms); /* the table full, and churning */

	int answered = 0;
	const int tries = 5;
	for (int i = 0; i < tries; i++) {
		int fd = raw_connect(i % 2);
		ASSERT_GE(fd, 0);
		std::this_thread::sleep_for(200ms); /* descheduled, as it were */
		(void)::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL);
		answered += read_all(fd, 2000) == zktest::reply("5");
		::close(fd);
	}
	long reopened = 0;
	for (auto &u : users)
		reopened += u->result(10000);
	EXPECT_GT(reopened, 1000) << "the other users never churned the table";
	EXPECT_EQ(answered, tries);
}

// One user beyond its share for 20 s; ten users whose shares together are
// more than the table, so that it is full and evicts all the time.
INSTANTIATE_TEST_SUITE_P(
	Table, SysmondAttack,
	testing::Values(attack{"OneUser", 1, kTable + 64, 20}, attack{"TenUsers", 10, kShare + 8, 5}),
	[](const testing::TestParamInfo<attack> &i) { return i.param.name; });

/* Descriptors of process @pid, once the count settles at @want (within
 * 3 s); the last count otherwise. */
int daemon_fds(pid_t pid, int want = -1)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	int n = -1;
	for (int i = 0; i < 60; i++) {
		n = zktest::count_entries(dir.c_str(), false);
		if (want < 0 || n == want)
			break;
		std::this_thread::sleep_for(50ms);
	}
	return n;
}

TEST_F(SysmondLimits, EveryWayOutReleasesItsDescriptor)
{
	OtherUser other([] {
		std::vector<int> fds = idle(kShare + 8); /* 8 turned away */
		return static_cast<long>(fds.size());
	});
	ASSERT_GT(other.pid(), 0);
	start_with(std::to_string(other.pid()) + ":4242");
	std::this_thread::sleep_for(200ms);
	const int before = daemon_fds(pid_);
	ASSERT_GT(before, 0);

	other.go();
	EXPECT_EQ(other.result(5000), kShare + 8);
	std::vector<int> fds = idle(kTable + 40, 1); /* a full table evicts */
	for (const std::string &bytes : {kAsk, std::string("\x01"), zktest::message(2, 4, "")}) {
		int fd = raw_connect(0);
		ASSERT_GE(fd, 0);
		(void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
		fds.push_back(fd);
	}
	EXPECT_EQ(ask(), zktest::reply("5"));
	close_all(fds);
	other.finish();
	EXPECT_EQ(daemon_fds(pid_, before), before);
}

/* A descriptor limit below the table's size: idle clients that would need
 * more descriptors than the daemon has cost it no CPU, and a new client is
 * answered once a descriptor is free. */
TEST_F(SysmondLimits, DescriptorLimitAtStart)
{
	start({{"-t", "60"}, {}, 32});
	std::vector<int> fds = idle(64);
	long before = zktest::cpu_ticks(pid_);
	std::this_thread::sleep_for(5s);
	long used = zktest::cpu_ticks(pid_) - before;
	EXPECT_GE(before, 0);
	EXPECT_LT(used * 100, 5 * 5 * ::sysconf(_SC_CLK_TCK)) << used << " ticks in 5 s";
	std::printf("the daemon used %ld clock ticks in 5 s\n", used);

	// A request is answered, the idle ones still there.
	EXPECT_EQ(ask(1), zktest::reply("5"));
	close_all(fds);
	EXPECT_EQ(ask(0), zktest::reply("5"));
}

TEST_F(SysmondLimits, DescriptorLimitLoweredWhileRunning)
{
	start_with("", {"-t", "60"});
	// 64 idle clients take descriptors up to about 72; then the limit
	// drops to 32, below every free descriptor.
	std::vector<int> fds = idle(64);
	std::this_thread::sleep_for(200ms);
	struct rlimit rl;
	ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &rl), 0);
	rl.rlim_cur = 32;
	ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &rl, nullptr), 0);

	// A new client waits without the daemon spinning for it ...
	int late = raw_connect(1);
	ASSERT_GE(late, 0);
	ASSERT_EQ(::send(late, kAsk.data(), kAsk.size(), MSG_NOSIGNAL),
		  static_cast<ssize_t>(kAsk.size()));
	long before = zktest::cpu_ticks(pid_);
	std::this_thread::sleep_for(5s);
	long used = zktest::cpu_ticks(pid_) - before;
	EXPECT_GE(before, 0);
	EXPECT_LT(used * 100, 5 * 5 * ::sysconf(_SC_CLK_TCK)) << used << " ticks in 5 s";
	std::printf("the daemon used %ld clock ticks in 5 s\n", used);

	// ... and is answered as soon as the first idle client (one of the
	// lowest descriptors) leaves.
	::close(fds[0]);
	fds[0] = -1;
	EXPECT_EQ(read_all(late, 2000), zktest::reply("5"));
	::close(late);
	close_all(fds);
}

} // namespace
