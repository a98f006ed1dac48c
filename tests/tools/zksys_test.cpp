/*
 * zksys_test.cpp - the zksys program run as a person or a script runs it:
 * exit codes and messages for bad input, failures the library reports, the
 * sysmon and zone commands against the stand-in daemon and installer, and
 * zksys top on its own demo workload.
 *
 * Each test runs in its own sandbox (private /etc, /tmp, /run, /usr/bin),
 * so starting the daemon or installing a zone here touches nothing else.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct result {
	int rc = -1;
	std::string out, err;
};

std::string slurp(const char *path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

/* Runs `prog` with `args`, standard output and error into files of the
 * sandbox's /tmp; waits for it. */
result run(const char *prog, const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(prog));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int o = open("/tmp/zksys.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open("/tmp/zksys.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int n = open("/dev/null", O_RDONLY);
		if (o < 0 || e < 0 || n < 0)
			_exit(126);
		dup2(n, 0);
		dup2(o, 1);
		dup2(e, 2);
		execv(prog, argv.data());
		_exit(127);
	}
	result r;
	int st = 0;
	if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
		r.rc = WEXITSTATUS(st);
	r.out = slurp("/tmp/zksys.out");
	r.err = slurp("/tmp/zksys.err");
	return r;
}

result zksys(const std::vector<std::string> &args)
{
	return run(ZKSYS_PATH, args);
}

std::string show(const std::vector<std::string> &args)
{
	std::string s = "zksys";
	for (const std::string &a : args)
		s += " '" + a + "'";
	return s;
}

/* The stand-in daemon, for the length of one test. */
class ZksysDaemon : public testing::Test {
protected:
	void SetUp() override
	{
		result r = run(SYSMOND_PATH, {"--daemon", "--pidfile", "/tmp/sysmond.pid", "--vsd", "4"});
		ASSERT_EQ(r.rc, 0) << r.err;
	}
	void TearDown() override
	{
		std::string pid = slurp("/tmp/sysmond.pid");
		if (!pid.empty())
			kill(std::atoi(pid.c_str()), SIGTERM);
	}
};

/* The zone installer where the library runs it. */
void install_clock_sh()
{
	std::string cmd = std::string("cp ") + CLOCK_SH_PATH + " /usr/bin/clock.sh";
	ASSERT_EQ(std::system(cmd.c_str()), 0);
}

/* ---- usage: refused before any library call --------------------------- */

TEST(Zksys, BadInputNamesTheFieldAndExitsTwo)
{
	struct {
		std::vector<std::string> args;
		const char *says;
	} cases[] = {
		{{}, "Usage: zksys COMMAND"},
		{{"frobnicate"}, "zksys: unknown command 'frobnicate'"},
		{{"top", "0"}, "zksys top: PID must be a process id from 1 to 2147483647 (got '0')"},
		{{"top", "12x"}, "PID must be a process id"},
		{{"top", "1", "2"}, "zksys top: unexpected argument '2'"},
		{{"top", "--count", "0"}, "zksys top: --count must be an integer from 1 to 1000000 (got '0')"},
		{{"top", "--count"}, "zksys top: option --count needs a value"},
		{{"top", "--window=1h"}, "zksys top: --window must be 5s, 1m, 5m or 15m (got '1h')"},
		{{"top", "--fast"}, "zksys top: unknown option '--fast'"},
		{{"top", "2147483647"}, "zksys top: PID 2147483647 is above the largest process id of this system"},
		{{"sys", "now"}, "zksys sys: unexpected argument 'now'"},
		{{"sysmon"}, "Usage: zksys sysmon cpu"},
		{{"sysmon", "mem"}, "zksys sysmon: unknown subcommand 'mem' (cpu, get or set)"},
		{{"sysmon", "cpu", "--window", "15m"}, "zksys sysmon cpu: --window must be 5s, 1m or 5m (got '15m')"},
		{{"sysmon", "cpu", "--vsd", "-1"}, "zksys sysmon cpu: --vsd must be a VSD number from 0 to 2147483647 (got '-1')"},
		{{"sysmon", "get"}, "zksys sysmon get: needs one setting name"},
		{{"sysmon", "get", "uptime"}, "setting must be sampletime, statwindowtime or warnresendtime (got 'uptime')"},
		{{"sysmon", "set", "sampletime"}, "zksys sysmon set: needs a setting name and a VALUE"},
		{{"sysmon", "set", "sampletime", "-5"}, "VALUE must be an integer from 0 to 2147483647 (got '-5')"},
		{{"sysmon", "set", "sampletime", "2147483648"}, "VALUE must be an integer from 0 to 2147483647"},
		{{"tz", "show"}, "zksys tz: unknown subcommand 'show' (set, dst or remove)"},
		{{"tz", "set", "CST"}, "zksys tz set: needs NAME HOURS [MINUTES]"},
		{{"tz", "set", "AB", "8"}, "zksys tz set: NAME must be 3 to 31 letters A-Z or a-z (got 'AB')"},
		{{"tz", "set", "ABCD1", "8"}, "NAME must be 3 to 31 letters"},
		{{"tz", "set", "CST", "13"}, "zksys tz set: HOURS must be an integer from -12 to 12 (got '13')"},
		{{"tz", "set", "CST", "-13"}, "HOURS must be an integer from -12 to 12 (got '-13')"},
		{{"tz", "set", "CST", "8", "60"}, "zksys tz set: MINUTES must be an integer from 0 to 59 (got '60')"},
		{{"tz", "set", "CST", "8", "-1"}, "MINUTES must be an integer from 0 to 59 (got '-1')"},
		{{"tz", "remove", "now"}, "zksys tz remove: takes no arguments (got 'now')"},
		{{"tz", "dst", "CEST"}, "zksys tz dst: needs NAME START END [SAVE], or off"},
		{{"tz", "dst", "CE", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00"}, "NAME must be 3 to 31 letters"},
		{{"tz", "dst", "CEST", "Mar,last,Sun", "Oct,last,Sun,3:00"}, "START must be MONTH,WEEK,WEEKDAY,TIME"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,6,Sun,3:00"}, "END week must be 1 to 5 or last (got '6')"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00", "0:00"}, "SAVE must be H or H:MM from 0:01 to 12:59"},
		{{"clock"}, "Usage: zksys clock set TIME"},
		{{"clock", "get"}, "zksys clock: unknown subcommand 'get' (set)"},
		{{"clock", "set"}, "zksys clock set: needs exactly one TIME"},
		{{"clock", "set", "yesterday"}, "zksys clock set: TIME must look like 2026-12-22T14:30:00"},
		{{"clock", "set", "2026-02-30T10:00:00Z"}, "TIME day must be 01 to the last day of the month (got 30)"},
	};
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 2) << show(c.args) << "\n" << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.out, "") << show(c.args);
	}
}

TEST(Zksys, EveryCommandHasHelp)
{
	struct {
		std::vector<std::string> args;
		const char *usage;
	} cases[] = {
		{{"--help"}, "Usage: zksys COMMAND"},
		{{"top", "--help"}, "Usage: zksys top [PID]"},
		{{"top", "5", "-h"}, "Usage: zksys top [PID]"},
		{{"sys", "--help"}, "Usage: zksys sys"},
		{{"sysmon", "--help"}, "Usage: zksys sysmon cpu"},
		{{"sysmon", "cpu", "--help"}, "Usage: zksys sysmon cpu"},
		{{"sysmon", "get", "--help"}, "Usage: zksys sysmon get"},
		{{"sysmon", "set", "--help"}, "Usage: zksys sysmon set"},
		{{"tz", "--help"}, "Usage: zksys tz"},
		{{"tz", "set", "--help"}, "Usage: zksys tz set NAME HOURS [MINUTES]"},
		{{"tz", "dst", "--help"}, "Usage: zksys tz dst NAME START END [SAVE]"},
		{{"tz", "remove", "--help"}, "Usage: zksys tz remove"},
		{{"clock", "--help"}, "Usage: zksys clock set TIME"},
		{{"clock", "set", "--help"}, "Usage: zksys clock set TIME"},
	};
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 0) << show(c.args);
		EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << show(c.args) << "\n" << r.out;
	}
}

/* ---- failures the library reports: exit 1 ------------------------------ */

TEST(Zksys, LibraryFailuresExitOne)
{
	struct {
		std::vector<std::string> args;
		const char *says;
	} cases[] = {
		/* no daemon runs in this sandbox */
		{{"sysmon", "cpu"}, "zksys sysmon cpu: no CPU figure: the sysmon daemon did not answer"},
		{{"sysmon", "cpu", "--vsd", "3", "--window", "5s"}, "no CPU figure for VSD 3"},
		{{"sysmon", "get", "sampletime"}, "zksys sysmon get: no sample time: the sysmon daemon did not answer"},
		{{"sysmon", "set", "warnresendtime", "10"}, "zksys sysmon set: the daemon refused warning resend time 10"},
		/* the sandbox holds no right to set the clock */
		{{"clock", "set", "2026-12-22T14:30:00Z"}, "zksys clock set: not permitted to set the clock"},
		/* no installer in this sandbox's /usr/bin */
		{{"tz", "set", "EST", "-5"}, "zksys tz set: installing the zone failed"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00"}, "zksys tz dst: installing the zone failed"},
	};
	unlink("/usr/bin/clock.sh");
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 1) << show(c.args) << "\n" << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.out.find("set:"), std::string::npos) << show(c.args) << "\n" << r.out;
	}
}

/* ---- against the stand-in daemon and installer ------------------------- */

TEST_F(ZksysDaemon, SysmonSettingsAndFigures)
{
	result r = zksys({"sysmon", "get", "sampletime", "--raw"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "5\n");
	r = zksys({"sysmon", "set", "sampletime", "30"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "sample time set to 30\n");
	r = zksys({"sysmon", "get", "sampletime"});
	EXPECT_EQ(r.out, "sample time: 30\n");
	/* a value the daemon refuses */
	r = zksys({"sysmon", "set", "statwindowtime", "1"});
	EXPECT_EQ(r.rc, 1);
	EXPECT_NE(r.err.find("the daemon refused statistics window time 1"), std::string::npos) << r.err;
}

TEST_F(ZksysDaemon, SysmonCpuFigures)
{
	/* The daemon's own monitor has its first figure after one cycle. */
	sleep(6);
	result r = zksys({"sysmon", "cpu", "--raw"});
	ASSERT_EQ(r.rc, 0) << r.err;
	EXPECT_TRUE(std::regex_match(r.out, std::regex("5s [0-9]+\n1m [0-9]+\n5m [0-9]+\n"))) << r.out;
	r = zksys({"sysmon", "cpu"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("  5 s +[0-9]+\\.[0-9] %\n"))) << r.out;
	r = zksys({"sysmon", "cpu", "--vsd", "4", "--window", "1m"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_TRUE(std::regex_match(r.out, std::regex("1 min [0-9]+\\.[0-9] %\n"))) << r.out;
	r = zksys({"sysmon", "cpu", "--vsd", "5"});
	EXPECT_EQ(r.rc, 1);
}

TEST_F(ZksysDaemon, ZoneSetRuleAndRemove)
{
	install_clock_sh();
	struct {
		std::vector<std::string> args;
		const char *out;
	} steps[] = {
		{{"tz", "set", "CST", "8"}, "time zone set: CST, UTC+8:00\n"},
		{{"tz"}, "time zone: CST, UTC+8:00\ndaylight saving: none\n"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "10,5,0,3:00u", "1:30"},
		 "daylight saving set: CST/CEST, 1:30 ahead\n"},
		{{"tz"},
		 "time zone: CST, UTC+8:00\ndaylight saving: CEST, 1:30 ahead\n"
		 "  from the last Sunday of March at 2:00\n  to   the fifth Sunday of October at 3:00u\n"},
		{{"tz", "dst", "off"}, "daylight saving removed: CST, UTC+8:00\n"},
		{{"tz"}, "time zone: CST, UTC+8:00\ndaylight saving: none\n"},
		{{"tz", "set", "NST", "-3", "30"}, "time zone set: NST, UTC-3:30\n"},
		{{"tz"}, "time zone: NST, UTC-3:30\ndaylight saving: none\n"},
		/* the sign follows the hours alone */
		{{"tz", "set", "ABC", "0", "30"}, "time zone set: ABC, UTC+0:30\n"},
		{{"tz", "remove"}, "time zone removed: UTC is in force\n"},
		{{"tz"}, "time zone: UTC, UTC+0:00\ndaylight saving: none\n"},
	};
	for (const auto &s : steps) {
		result r = zksys(s.args);
		EXPECT_EQ(r.rc, 0) << show(s.args) << "\n" << r.err;
		EXPECT_EQ(r.out, s.out) << show(s.args);
	}
}

TEST(Zksys, ZoneChangeWithoutDaemonSaysWhatHappened)
{
	install_clock_sh();
	result r = zksys({"tz", "set", "CST", "8"});
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.out, "time zone set: CST, UTC+8:00\n");
	EXPECT_NE(r.err.find("the change is in force, but the sysmon daemon did not take the change notice"),
		  std::string::npos)
		<< r.err;
	r = zksys({"tz"});
	EXPECT_EQ(r.out, "time zone: CST, UTC+8:00\ndaylight saving: none\n");
}

/* ---- zksys clock set with a clock that may be set ----------------------- */

/* Preload the settimeofday shim into zksys. Under AddressSanitizer the shim
 * comes before the sanitizer's runtime in the load order, which it accepts
 * when told so. */
void preload_shim()
{
	std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
	setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
	setenv("LD_PRELOAD", SETTIMEOFDAY_SHIM, 1);
}

TEST(Zksys, ClockSetWritesTheNotification)
{
	preload_shim();
	result first = zksys({"clock", "set", "2026-12-22T15:30:00+01:00"});
	result second = zksys({"clock", "set", "2026-12-22 14:30:05.5Z"});
	unsetenv("LD_PRELOAD");

	EXPECT_EQ(first.rc, 0) << first.err;
	EXPECT_EQ(first.out, "clock set to 2026-12-22T14:30:00Z\n");
	EXPECT_EQ(second.rc, 0) << second.err;
	EXPECT_EQ(second.out, "clock set to 2026-12-22T14:30:05Z\n");
	/* each zksys is a new process: both write the first value */
	std::string note = slurp("/var/run/zk-sysmon/notify_clock");
	EXPECT_EQ(note, std::string("0", 2));
}

TEST(Zksys, ClockSetButNotificationFails)
{
	/* a file where the notification directory belongs */
	ASSERT_EQ(std::system("echo x > /var/run/zk-sysmon"), 0);
	preload_shim();
	result r = zksys({"clock", "set", "2026-12-22T14:30:00Z"});
	unsetenv("LD_PRELOAD");
	EXPECT_EQ(r.rc, 1);
	EXPECT_NE(r.err.find("zksys clock set: the clock was set, but the clock-change notification"),
		  std::string::npos)
		<< r.err;
	/* the library's own message, then the line end it leaves out */
	ASSERT_FALSE(r.out.empty());
	EXPECT_EQ(r.out.back(), '\n') << r.out;
}

/* ---- zksys top and zksys sys on the demo workload ---------------------- */

/* The 5 s value of thread `name` in one JSON line, or -1. */
double thread_value(const std::string &line, const std::string &name, const char *key = "5s")
{
	std::smatch m;
	std::regex re("\"name\":\"" + name + "\",[^}]*\"" + key + "\":([0-9.]+|null)");
	if (!std::regex_search(line, m, re) || m[1] == "null")
		return -1;
	return std::stod(m[1]);
}

TEST(ZksysTop, DemoWorkloadAsJson)
{
	result r = zksys({"top", "--count", "2", "--json", "--window", "1m"});
	ASSERT_EQ(r.rc, 0) << r.err;
	std::vector<std::string> lines;
	std::stringstream ss(r.out);
	for (std::string l; std::getline(ss, l);)
		lines.push_back(l);
	ASSERT_EQ(lines.size(), 2u) << r.out;
	for (size_t k = 0; k < lines.size(); k++) {
		const std::string &l = lines[k];
		EXPECT_NE(l.find("\"cycle\":" + std::to_string(k + 1) + ","), std::string::npos) << l;
		EXPECT_NE(l.find("\"demo\":true"), std::string::npos) << l;
		EXPECT_NE(l.find("\"window\":\"1m\""), std::string::npos) << l;
		/* no window beyond the one asked for */
		EXPECT_EQ(l.find("\"5m\":", l.find("\"process\"")), std::string::npos) << l;
	}
	/* The second cycle covers one whole interval for every thread. A loaded
	 * two-core machine may take some of the busy thread's time away. */
	const std::string &l = lines[1];
	double busy = thread_value(l, "busy-100"), idle = thread_value(l, "idle");
	EXPECT_GE(busy, 50.0) << l;
	EXPECT_LE(busy, 110.0) << l;
	EXPECT_GE(idle, 0.0) << l;
	EXPECT_LE(idle, 2.0) << l;
	double half = thread_value(l, "busy-50"), tenth = thread_value(l, "busy-10");
	EXPECT_GT(half, tenth) << l;
	EXPECT_LT(half, busy + 5.0) << l;
	EXPECT_GE(thread_value(l, "busy-100", "1m"), 50.0) << l;
	/* sorted by the 5 s share: the busy thread comes first */
	size_t threads = l.find("\"threads\":[");
	EXPECT_EQ(l.find("\"name\":", threads), l.find("\"name\":\"busy-100\"", threads)) << l;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(l, m, std::regex("\"thread_count\":([0-9]+)"))) << l;
	EXPECT_GE(std::stoi(m[1]), 6) << l; /* main, monitor, 4 workers, spawner */
}

/* Another process rather than a second demo workload, so that a small
 * machine running the tests in parallel keeps the busy thread of the JSON
 * test near 100 %. */
TEST(ZksysTop, PlainTableWhenNotATerminal)
{
	pid_t child = fork();
	if (child == 0) {
		execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(child, 0);
	result r = zksys({"top", std::to_string(child), "--count", "1"});
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	ASSERT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out.find("\033["), std::string::npos) << "escape codes in plain mode";
	EXPECT_NE(r.out.find("zksys top - pid " + std::to_string(child) + " (sleep) - cycle 1, 5 s sampled\n"),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("    TID  NAME                 5 s   1 min   5 min  15 min  5 s share\n"),
		  std::string::npos)
		<< r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex(" +[0-9]+  \\(process\\) +0\\.[0-9] +0\\.[0-9] +0\\.[0-9] +0\\.[0-9]  \n")))
		<< r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex(" +[0-9]+  sleep +0\\.[0-9] ")))
		<< r.out;
	EXPECT_NE(r.out.find("threads: 1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("(1 min and longer: the mean of the 1 sample taken so far)\n"), std::string::npos)
		<< r.out;
}

/* On a terminal (script(1) gives it one) the table is redrawn in place,
 * after a countdown to the first sample. */
TEST(ZksysTop, RedrawsInPlaceOnATerminal)
{
	pid_t child = fork();
	if (child == 0) {
		execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(child, 0);
	std::string cmd = std::string(ZKSYS_PATH) + " top " + std::to_string(child) + " --count 2";
	result r = run("/usr/bin/script", {"-qec", cmd, "/dev/null"});
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	ASSERT_EQ(r.rc, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("\033[H\033[2Jzksys top - pid " + std::to_string(child) +
			     " - waiting for the first sample: "),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("\033[H\033[2Jzksys top - pid " + std::to_string(child) + " (sleep) - cycle 1,"),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("\033[H\033[2Jzksys top - pid " + std::to_string(child) + " (sleep) - cycle 2,"),
		  std::string::npos)
		<< r.out;
}

TEST(ZksysTop, AnotherProcessUntilItEnds)
{
	pid_t child = fork();
	if (child == 0) {
		execl("/bin/sleep", "sleep", "7", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(child, 0);
	result r = zksys({"top", std::to_string(child), "--json", "--window", "5s"});
	int st;
	waitpid(child, &st, 0);
	EXPECT_EQ(r.rc, 1);
	EXPECT_NE(r.err.find("zksys top: process " + std::to_string(child) + " has ended"), std::string::npos)
		<< r.err;
	EXPECT_NE(r.out.find("\"pid\":" + std::to_string(child) + ",\"name\":\"sleep\",\"demo\":false"),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("\"thread_count\":1,"), std::string::npos) << r.out;
}

TEST(ZksysSys, WaitsForTheFirstSample)
{
	result r = zksys({"sys", "--json"});
	ASSERT_EQ(r.rc, 0) << r.err;
	EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"5s\":[0-9.]+,\"1m\":[0-9.]+,\"5m\":[0-9.]+\\}\n")))
		<< r.out;
}

} // namespace
