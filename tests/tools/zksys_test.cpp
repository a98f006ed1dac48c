// SPDX-License-Identifier: MIT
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iterator>
#include <vector>

#include "second_user.h"
#include "zk_sys_version.h"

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

/* The kernel's largest process id. */
long pid_max()
{
	return std::atol(slurp("/proc/sys/kernel/pid_max").c_str());
}

/* `name` is unset (or set to `value`) for the life of the guard. */
class env_guard {
public:
	explicit env_guard(const char *name, const char *value = nullptr) : name_(name)
	{
		const char *old = getenv(name);
		had_ = old != nullptr;
		if (had_)
			old_ = old;
		if (value)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}
	~env_guard()
	{
		if (had_)
			setenv(name_, old_.c_str(), 1);
		else
			unsetenv(name_);
	}
	env_guard(const env_guard &) = delete;
	env_guard &operator=(const env_guard &) = delete;

private:
	const char *name_;
	bool had_ = false;
	std::string old_;
};

void write_file(const char *path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary);
	f << text;
}

/* Runs a Python program over `json` (in the file argv[1]) with the real
 * JSON parser; its output, and exit status 0 when all went well. */
result python_on(const std::string &json, const std::string &program, std::vector<std::string> more = {})
{
	write_file("/tmp/zksys.json", json);
	std::vector<std::string> args = {"-c", program, "/tmp/zksys.json"};
	args.insert(args.end(), more.begin(), more.end());
	return run("/usr/bin/python3", args);
}

/* Under a sanitizer, dlopen() is the sanitizer's, which calls the loader
 * for zksys: the loader then searches the sanitizer runtime's run path, not
 * zksys's, and only LD_LIBRARY_PATH finds libcpurule.so. */
#ifdef ZKSYS_SANITIZED
constexpr bool run_path_searched = false;
#else
constexpr bool run_path_searched = true;
#endif

/* A process that has ended and been reaped: its id names no process. */
pid_t gone_pid()
{
	pid_t p = fork();
	if (p == 0)
		_exit(0);
	waitpid(p, nullptr, 0);
	return p;
}

/* Everything but the lines that show the current time. */
std::string without_time(const std::string &out)
{
	std::stringstream ss(out);
	std::string kept;
	for (std::string l; std::getline(ss, l);)
		if (l.rfind("local time:", 0) != 0 && l.rfind("UTC time:", 0) != 0)
			kept += l + "\n";
	return kept;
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
		std::string says;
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
		{{"top", "--json", "--prom"}, "zksys top: --json and --prom cannot be used together"},
		{{"top", "--prom", "1", "--json"}, "zksys top: --json and --prom cannot be used together"},
		{{"top", "-5"}, "zksys top: PID must be positive (got '-5')"},
		{{"top", "2147483647"}, "zksys top: PID 2147483647 is above pid_max ("},
		{{"top", std::to_string(pid_max() + 1)}, "is above pid_max (" + std::to_string(pid_max()) + ", /proc/sys/kernel/pid_max)"},
		{{"help", "frob"}, "zksys help: unknown command 'frob'"},
		{{"sys", "now"}, "zksys sys: unexpected argument 'now'"},
		{{"sys", "--count", "0"}, "zksys sys: --count must be an integer from 1 to 1000000 (got '0')"},
		{{"sysmon"}, "Usage: zksys sysmon cpu"},
		{{"sysmon", "mem"}, "zksys sysmon: unknown subcommand 'mem' (cpu, get or set)"},
		{{"sysmon", "cpu", "--window", "15m"}, "zksys sysmon cpu: --window must be 5s, 1m or 5m (got '15m')"},
		{{"sysmon", "cpu", "--vsd", "-1"}, "zksys sysmon cpu: --vsd must be a VSD number from 0 to 2147483647 (got '-1')"},
		{{"sysmon", "get"}, "zksys sysmon get: needs one setting name"},
		{{"sysmon", "cpu", "--json", "--raw"}, "zksys sysmon cpu: --json and --raw cannot be used together"},
		{{"sysmon", "get", "sampletime", "--raw", "--json"}, "zksys sysmon get: --json and --raw cannot be used together"},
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
		{{"tz", "remove", "--no-notify"}, "zksys tz remove: --no-notify is not available for a removal"},
		{{"tz", "--json", "x"}, "zksys tz: unexpected argument 'x'"},
		{{"tz", "set", "--no-notify", "CST"}, "zksys tz set: needs NAME HOURS [MINUTES]"},
		{{"tz", "dst", "CEST"}, "zksys tz dst: needs NAME START END [SAVE], or off"},
		{{"tz", "dst", "CE", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00"}, "NAME must be 3 to 31 letters"},
		{{"tz", "dst", "CEST", "Mar,last,Sun", "Oct,last,Sun,3:00"}, "START must be MONTH,WEEK,WEEKDAY,TIME"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,6,Sun,3:00"}, "END week must be 1 to 5 or last (got '6')"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00", "0:00"}, "SAVE must be H or H:MM from 0:01 to 12:59"},
		{{"clock", "get"}, "zksys clock: unknown subcommand 'get' (set)"},
		{{"clock", "--json", "now"}, "zksys clock: unexpected argument 'now'"},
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
		{{"clock", "--help"}, "Usage: zksys clock [--json]\n       zksys clock set TIME\n"},
		{{"clock", "set", "--help"}, "Usage: zksys clock set TIME"},
		{{"help"}, "Usage: zksys COMMAND"},
		{{"help", "top"}, "Usage: zksys top [PID]"},
		{{"help", "tz"}, "Usage: zksys tz [--json]"},
		{{"help", "clock"}, "Usage: zksys clock [--json]"},
	};
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 0) << show(c.args);
		EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << show(c.args) << "\n" << r.out;
	}
	/* zksys help CMD is CMD --help, word for word */
	EXPECT_EQ(zksys({"help", "sysmon"}).out, zksys({"sysmon", "--help"}).out);
	/* the clock's help tells both forms, with an example, like the others */
	result r = zksys({"clock", "--help"});
	for (const char *says : {"Unix seconds", "--json", "2026-12-22T14:30:00Z", "CAP_SYS_TIME"})
		EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
	/* every exit status a script may see is in the top-level help, and
	 * every output mode a script may want */
	r = zksys({"--help"});
	for (const char *says : {"0 success", "1 a failure", "2 bad usage", "3 the zone changed",
				 "top [PID] --prom", "export --textfile DIR [--top N] [PID]", "--version"})
		EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
}

TEST(Zksys, VersionIsTheLibrarys)
{
	for (const char *opt : {"--version", "-V"}) {
		result r = zksys({opt});
		EXPECT_EQ(r.rc, 0) << opt;
		EXPECT_EQ(r.out, std::string("zksys (libzk-sys) ") + ZKSYS_VERSION_STRING + "\n") << opt;
		EXPECT_EQ(r.err, "") << opt;
	}
	EXPECT_STREQ(zksys_version(), ZKSYS_VERSION_STRING);
	EXPECT_EQ(std::to_string(ZKSYS_VERSION_MAJOR) + "." + std::to_string(ZKSYS_VERSION_MINOR) + "." +
			  std::to_string(ZKSYS_VERSION_PATCH),
		  ZKSYS_VERSION_STRING);
}

TEST(Zksys, HelpOfAnUnknownCommandPointsAtTheCommandList)
{
	result r = zksys({"help", "nosuch"});
	EXPECT_EQ(r.rc, 2);
	EXPECT_NE(r.err.find("zksys help: unknown command 'nosuch'\nTry 'zksys --help'.\n"), std::string::npos)
		<< r.err;
	EXPECT_EQ(r.err.find("help --help"), std::string::npos) << r.err;
}

/* ---- failures the library reports: exit 1 ------------------------------ */

TEST(Zksys, LibraryFailuresExitOne)
{
	struct {
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
		/* no daemon runs in this sandbox */
		{{"sysmon", "cpu"}, "zksys sysmon cpu: no sysmon daemon answers on /tmp/.sysmon0.proc.sock (is it running?)\n"},
		{{"sysmon", "cpu", "--vsd", "3", "--window", "5s"}, "zksys sysmon cpu: no sysmon daemon answers"},
		{{"sysmon", "get", "sampletime"}, "zksys sysmon get: no sysmon daemon answers on /tmp/.sysmon0.proc.sock"},
		{{"sysmon", "set", "warnresendtime", "10"}, "zksys sysmon set: no sysmon daemon answers"},
		/* the sandbox holds no right to set the clock */
		{{"clock", "set", "2026-12-22T14:30:00Z"}, "zksys clock set: not permitted to set the clock"},
		/* no installer in this sandbox's /usr/bin: said as such, not by the shell */
		{{"tz", "set", "EST", "-5"}, "zksys tz set: the zone installer /usr/bin/clock.sh is missing; nothing changed\n"},
		{{"tz", "set", "EST", "-5", "--no-notify"}, "zksys tz set: the zone installer /usr/bin/clock.sh is missing"},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00"}, "zksys tz dst: the zone installer /usr/bin/clock.sh is missing"},
		/* a process that is gone is not a missing libcpurule.so */
		{{"top", std::to_string(gone_pid())}, "zksys top: no such process: "},
	};
	unlink("/usr/bin/clock.sh");
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 1) << show(c.args) << "\n" << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.err.find("not found"), std::string::npos) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.out.find("set:"), std::string::npos) << show(c.args) << "\n" << r.out;
	}
}

/* A daemon that answers but is not believed for its account is told as
 * such, not as a missing daemon: the stand-in, run as the second account,
 * while zksys runs as root. */
TEST(Zksys, DaemonOfAnUntrustedAccountIsSaidSo)
{
	int id = zktest::second_user();
	if (id < 0)
		GTEST_SKIP() << "needs the sandbox's second account";
	/* the stand-in keeps its lock in a directory made for its account */
	ASSERT_EQ(mkdir("/var/run/zk-sysmon", 0755), 0);
	ASSERT_EQ(chown("/var/run/zk-sysmon", static_cast<uid_t>(id), static_cast<gid_t>(id)), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int n = open("/dev/null", O_RDWR);
		if (n < 0 || !zktest::become_second_user())
			_exit(126);
		dup2(n, 0);
		dup2(n, 1);
		execl(SYSMOND_PATH, SYSMOND_PATH, "--daemon", "--pidfile", "/tmp/sysmond.pid", nullptr);
		_exit(127);
	}
	int st = -1;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

	const std::string refused = "the sysmon daemon on /tmp/.sysmon0.proc.sock was refused: it runs as uid " +
				    std::to_string(id) +
				    ", neither the build's sysmon account (uid 0) nor this user (uid 0)\n";
	struct {
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
		{{"sysmon", "cpu"}, "zksys sysmon cpu: " + refused},
		{{"sysmon", "get", "sampletime"}, "zksys sysmon get: " + refused},
		{{"sysmon", "set", "sampletime", "30"}, "zksys sysmon set: " + refused},
	};
	for (const auto &c : cases) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 1) << show(c.args);
		EXPECT_EQ(r.err, c.says) << show(c.args);
	}
	/* the change notice goes to connection 1, the same daemon */
	install_clock_sh();
	result r = zksys({"tz", "set", "CST", "8"});
	EXPECT_EQ(r.rc, 3) << r.err;
	EXPECT_NE(r.err.find("the change is in force, but the sysmon daemon on /tmp/.sysmon1.proc.sock was "
			     "refused: it runs as uid " + std::to_string(id)),
		  std::string::npos)
		<< r.err;
	kill(std::atoi(slurp("/tmp/sysmond.pid").c_str()), SIGTERM);
}

/* ---- against the stand-in daemon and installer ------------------------- */

TEST_F(ZksysDaemon, SysmonSettingsAndFigures)
{
	result r = zksys({"sysmon", "get", "sampletime", "--raw"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "5\n");
	r = zksys({"sysmon", "set", "sampletime", "30"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "sample time set to 30 s\n");
	r = zksys({"sysmon", "get", "sampletime"});
	EXPECT_EQ(r.out, "sample time: 30 s\n");
	r = zksys({"sysmon", "get", "sampletime", "--json"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "{\"sampletime\":30}\n");
	/* a value the daemon refuses: it is running, and said no */
	r = zksys({"sysmon", "set", "statwindowtime", "1"});
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.err, "zksys sysmon set: the sysmon daemon refused statistics window time 1 s\n");
	EXPECT_EQ(r.out, "");
}

TEST_F(ZksysDaemon, SysmonCpuFigures)
{
	/* Just started, the daemon has no figure yet: said as such, not as a
	 * missing daemon. */
	struct {
		std::vector<std::string> args;
		const char *says;
	} early[] = {
		{{"sysmon", "cpu"}, "zksys sysmon cpu: the sysmon daemon has no 5 s CPU figure yet\n"},
		{{"sysmon", "cpu", "--window", "1m"}, "zksys sysmon cpu: the sysmon daemon has no 1 min CPU figure yet\n"},
		{{"sysmon", "cpu", "--vsd", "5"},
		 "zksys sysmon cpu: the sysmon daemon has no 5 s CPU figure for VSD 5 (no such VSD, or none yet)\n"},
	};
	for (const auto &c : early) {
		result r = zksys(c.args);
		EXPECT_EQ(r.rc, 1) << show(c.args);
		EXPECT_EQ(r.err, c.says) << show(c.args);
	}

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
	EXPECT_NE(r.err.find("for VSD 5 (no such VSD"), std::string::npos) << r.err;

	/* --json: one object in percent, the VSD null for the device; a
	 * failure is the same message and status as without it, and no JSON */
	const std::string pct = "[0-9]+\\.[0-9]";
	struct {
		std::vector<std::string> args;
		std::string json;
	} as_json[] = {
		{{"sysmon", "cpu", "--json"}, "\\{\"vsd\":null,\"5s\":" + pct + ",\"1m\":" + pct + ",\"5m\":" + pct + "\\}\n"},
		{{"sysmon", "cpu", "--vsd", "4", "--window", "1m", "--json"}, "\\{\"vsd\":4,\"1m\":" + pct + "\\}\n"},
	};
	for (const auto &c : as_json) {
		r = zksys(c.args);
		EXPECT_EQ(r.rc, 0) << show(c.args) << r.err;
		EXPECT_TRUE(std::regex_match(r.out, std::regex(c.json))) << show(c.args) << r.out;
	}
	r = zksys({"sysmon", "cpu", "--vsd", "5", "--json"});
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("for VSD 5 (no such VSD"), std::string::npos) << r.err;
}

const char no_rule[] = "daylight saving: none (no rule file /etc/summertime)\n";

TEST_F(ZksysDaemon, ZoneSetRuleAndRemove)
{
	install_clock_sh();
	const std::string cst = std::string("time zone:       CST, UTC+8:00\nzone source:     /etc/localtime\n");
	struct {
		std::vector<std::string> args;
		std::string out;
	} steps[] = {
		{{"tz", "set", "CST", "8"}, "time zone set: CST, UTC+8:00\n"},
		{{"tz"}, cst + no_rule},
		{{"tz", "dst", "CEST", "Mar,last,Sun,2:00", "10,5,0,3:00u", "1:30"},
		 "daylight saving set: CST/CEST, 1:30 ahead\n"},
		{{"tz"},
		 cst + "daylight saving: CEST, 1:30 ahead (rule file /etc/summertime)\n"
		       "  from the last Sunday of March at 2:00\n  to   the fifth Sunday of October at 3:00u\n"},
		{{"tz", "dst", "off"}, "daylight saving removed: CST, UTC+8:00\n"},
		{{"tz"}, cst + no_rule},
		/* nothing to take away */
		{{"tz", "dst", "off"}, "daylight saving: there was no rule; nothing changed\n"},
		{{"tz", "set", "NST", "-3", "30"}, "time zone set: NST, UTC-3:30\n"},
		{{"tz"}, "time zone:       NST, UTC-3:30\nzone source:     /etc/localtime\n" + std::string(no_rule)},
		/* the sign follows the hours alone */
		{{"tz", "set", "ABC", "0", "30"}, "time zone set: ABC, UTC+0:30\n"},
		{{"tz", "remove"}, "time zone removed: UTC is in force\n"},
		{{"tz"}, "time zone:       UTC, UTC+0:00\nzone source:     none (UTC)\n" + std::string(no_rule)},
	};
	for (const auto &s : steps) {
		result r = zksys(s.args);
		EXPECT_EQ(r.rc, 0) << show(s.args) << "\n" << r.err;
		EXPECT_EQ(without_time(r.out), s.out) << show(s.args);
	}
}

/* zksys tz and zksys clock: the time, and the zone with where it comes
 * from, as text and as JSON that a parser reads back to the same second. */
TEST(Zksys, TimeAndZoneShown)
{
	install_clock_sh();
	ASSERT_EQ(zksys({"tz", "set", "CST", "8", "--no-notify"}).rc, 0);
	ASSERT_EQ(zksys({"tz", "dst", "CDT", "Apr,1,Sun,2:00", "Sep,last,Sun,3:00", "--no-notify"}).rc, 0);

	result r = zksys({"clock"});
	ASSERT_EQ(r.rc, 0) << r.err;
	std::smatch m;
	ASSERT_TRUE(std::regex_match(r.out, m,
				     std::regex("local time:      [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} C[SD]T\n"
						"UTC time:        [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"
						"Unix seconds:    ([0-9]+)\n")))
		<< r.out;
	EXPECT_LT(std::labs(std::atol(m[1].str().c_str()) - static_cast<long>(time(nullptr))), 60) << r.out;

	r = zksys({"tz"});
	EXPECT_TRUE(std::regex_search(r.out, std::regex("^local time:      .* C[SD]T\nUTC time:        .* UTC\n"))) << r.out;
	EXPECT_NE(r.out.find("time zone:       CST, UTC+8:00\nzone source:     /etc/localtime\n"
			     "daylight saving: CDT, 1:00 ahead (rule file /etc/summertime)\n"),
		  std::string::npos)
		<< r.out;

	const char *same_second = R"(
import json, sys, time
from datetime import datetime
d = json.load(open(sys.argv[1]))
t = d["unix_seconds"]
assert abs(t - time.time()) < 60, d
assert datetime.fromisoformat(d["utc_time"].replace("Z", "+00:00")).timestamp() == t, d
assert datetime.fromisoformat(d["local_time"]).timestamp() == t, d
assert d["utc_time"].endswith("Z"), d
for k in sys.argv[2:]:
    key, want = k.split("=", 1)
    v = d
    for part in key.split("."):
        v = v[part]
    assert json.dumps(v) == want, (key, v, want)
)";
	r = zksys({"clock", "--json"});
	ASSERT_EQ(r.rc, 0) << r.err;
	result py = python_on(r.out, same_second);
	EXPECT_EQ(py.rc, 0) << r.out << py.err;

	r = zksys({"tz", "--json"});
	ASSERT_EQ(r.rc, 0) << r.err;
	py = python_on(r.out, same_second,
		       {"zone.name=\"CST\"", "zone.offset=\"+08:00\"", "zone.offset_seconds=28800",
			"zone.source=\"/etc/localtime\"", "rule_file=true", "dst.name=\"CDT\"", "dst.save=\"1:00\"",
			"dst.start={\"month\": 4, \"week\": \"1\", \"weekday\": 0, \"time\": \"2:00\"}",
			"dst.end={\"month\": 9, \"week\": \"last\", \"weekday\": 0, \"time\": \"3:00\"}"});
	EXPECT_EQ(py.rc, 0) << r.out << py.err;

	/* No rule file, and a zone from the environment */
	ASSERT_EQ(zksys({"tz", "dst", "off", "--no-notify"}).rc, 0);
	env_guard tz("TZ", "EST5");
	r = zksys({"tz"});
	EXPECT_EQ(without_time(r.out), "time zone:       EST, UTC-5:00\nzone source:     TZ=EST5 (the environment)\n" +
						std::string(no_rule));
	r = zksys({"tz", "--json"});
	py = python_on(r.out, same_second,
		       {"zone.offset=\"-05:00\"", "zone.offset_seconds=-18000", "zone.source=\"TZ\"", "rule_file=false",
			"dst=null"});
	EXPECT_EQ(py.rc, 0) << r.out << py.err;
}

/* A zone change in force whose change notice found no daemon has an exit
 * status of its own (3); --no-notify sends no notice. */
TEST(Zksys, ZoneChangeWithoutDaemonSaysWhatHappened)
{
	install_clock_sh();
	const char *no_daemon = "the change is in force, but no sysmon daemon took the change notice";
	struct {
		std::vector<std::string> args;
		int rc;
		const char *out;
		const char *err; /* "" for none */
	} steps[] = {
		{{"tz", "set", "CST", "8"}, 3, "time zone set: CST, UTC+8:00\n", no_daemon},
		{{"tz", "set", "--no-notify", "EST", "-5"}, 0, "time zone set: EST, UTC-5:00\n", ""},
		{{"tz", "dst", "EDT", "Mar,2,Sun,2:00", "Nov,1,Sun,2:00", "--no-notify"}, 0,
		 "daylight saving set: EST/EDT, 1:00 ahead\n", ""},
		{{"tz", "dst", "off"}, 3, "daylight saving removed: EST, UTC-5:00\n", no_daemon},
		{{"tz", "dst", "EDT", "Mar,2,Sun,2:00", "Nov,1,Sun,2:00"}, 3, "daylight saving set: EST/EDT, 1:00 ahead\n",
		 no_daemon},
		{{"tz", "remove"}, 3, "time zone removed: UTC is in force\n", no_daemon},
	};
	for (const auto &s : steps) {
		result r = zksys(s.args);
		EXPECT_EQ(r.rc, s.rc) << show(s.args) << "\n" << r.err;
		EXPECT_EQ(r.out, s.out) << show(s.args);
		if (*s.err)
			EXPECT_NE(r.err.find(s.err), std::string::npos) << show(s.args) << "\n" << r.err;
		else
			EXPECT_EQ(r.err, "") << show(s.args);
	}
	// The rule went with the zone.
	result r = zksys({"tz"});
	EXPECT_EQ(without_time(r.out), "time zone:       UTC, UTC+0:00\nzone source:     none (UTC)\n"
				       "daylight saving: none (no rule file /etc/summertime)\n");
}

/* The library checks the installed zone file, not this process's view of
 * the zone, so TZ in the environment (which wins over the file here) does
 * not stop a change: both commands take effect. */
TEST(Zksys, ZoneChangeUnderTzTakesEffect)
{
	install_clock_sh();
	env_guard tz("TZ", "EST5");
	result r = zksys({"tz", "set", "CST", "8", "--no-notify"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "time zone set: CST, UTC+8:00\n");
	EXPECT_NE(slurp("/etc/localtime").find("\nCST-8\n"), std::string::npos) << "the zone file holds another zone";
	/* a rule goes onto the device's zone, and taking it off leaves that
	 * zone, not the one TZ shows zksys */
	r = zksys({"tz", "dst", "CEST", "Mar,last,Sun,2:00", "Oct,last,Sun,3:00", "--no-notify"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "daylight saving set: CST/CEST, 1:00 ahead\n");
	EXPECT_NE(slurp("/etc/summertime"), "") << "the rule file was not written";
	EXPECT_NE(slurp("/etc/localtime").find("\nCST-8CEST,"), std::string::npos) << "another zone under the rule";
	r = zksys({"tz", "dst", "off", "--no-notify"});
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.out, "daylight saving removed: CST, UTC+8:00\n");
	EXPECT_NE(slurp("/etc/localtime").find("\nCST-8\n"), std::string::npos) << "the zone file holds another zone";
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
	/* each zksys is a new process: the second toggles what the first wrote */
	std::string note = slurp("/var/run/zk-sysmon/notify_clock");
	EXPECT_EQ(note, std::string("-1", 3));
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

/* A thread's own CPU clock, read from outside its process: the first field
 * of its schedstat is the time it has run, in nanoseconds. -1 when gone. */
long long thread_cpu_ns(pid_t pid, long tid)
{
	std::string p = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
	std::ifstream f(p);
	long long ns = -1;
	if (!(f >> ns))
		return -1;
	return ns;
}

long long monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The thread id of thread `name` in one JSON line, or -1. */
long thread_tid(const std::string &line, const std::string &name)
{
	std::smatch m;
	if (!std::regex_search(line, m, std::regex("\"tid\":([0-9]+),\"name\":\"" + name + "\"")))
		return -1;
	return std::stol(m[1]);
}

/* zksys top of its own demo workload, as a script reads it: one JSON line
 * a cycle. Each busy thread's 5 s share is held against its own CPU clock
 * over the same cycle (read when each line comes), not against the share a
 * thread is meant to take: a loaded machine may give it less, and the
 * monitor must still report what it got. */
TEST(ZksysTop, DemoWorkloadAsJson)
{
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int e = open("/tmp/zksys.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int n = open("/dev/null", O_RDONLY);
		if (e < 0 || n < 0)
			_exit(126);
		dup2(n, 0);
		dup2(out[1], 1);
		dup2(e, 2);
		/* A third cycle keeps the threads there while the second line
		 * is read; the test ends the run after that line. */
		execl(ZKSYS_PATH, ZKSYS_PATH, "top", "--count", "3", "--json", "--window", "1m",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(pid, 0);
	close(out[1]);

	const char *const busy[] = {"busy-100", "busy-50", "busy-10"};
	std::vector<std::string> lines;
	long long wall[2] = {0, 0}, cpu[2][3] = {};
	std::string pending;
	char buf[65536];
	/* Each line is due five seconds after the one before; a minute bounds a
	 * run that has hung. */
	while (lines.size() < 2) {
		pollfd pfd{out[0], POLLIN, 0};
		if (poll(&pfd, 1, 60000) != 1)
			break;
		ssize_t got = read(out[0], buf, sizeof buf);
		if (got <= 0)
			break;
		pending.append(buf, static_cast<size_t>(got));
		for (size_t nl; lines.size() < 2 && (nl = pending.find('\n')) != std::string::npos;) {
			const size_t k = lines.size();
			lines.push_back(pending.substr(0, nl));
			pending.erase(0, nl + 1);
			wall[k] = monotonic_ns();
			for (int b = 0; b < 3; b++)
				cpu[k][b] = thread_cpu_ns(pid, thread_tid(lines[k], busy[b]));
		}
	}
	close(out[0]);
	kill(pid, SIGKILL);
	ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
	ASSERT_EQ(lines.size(), 2u) << pending << slurp("/tmp/zksys.err");
	for (size_t k = 0; k < lines.size(); k++) {
		const std::string &l = lines[k];
		EXPECT_NE(l.find("\"cycle\":" + std::to_string(k + 1) + ","), std::string::npos) << l;
		EXPECT_NE(l.find("\"demo\":true"), std::string::npos) << l;
		EXPECT_NE(l.find("\"window\":\"1m\""), std::string::npos) << l;
		/* no window beyond the one asked for */
		EXPECT_EQ(l.find("\"5m\":", l.find("\"process\"")), std::string::npos) << l;
	}
	/* The second cycle covers one whole interval for every thread. Ten
	 * points allow for the clock ticks the monitor counts in and for the
	 * moments between its sample and the reading of the line here. */
	const std::string &l = lines[1];
	for (int b = 0; b < 3; b++) {
		ASSERT_GE(cpu[0][b], 0) << busy[b] << ": " << lines[0];
		ASSERT_GE(cpu[1][b], 0) << busy[b] << ": " << l;
		double own = 100.0 * static_cast<double>(cpu[1][b] - cpu[0][b]) /
			     static_cast<double>(wall[1] - wall[0]);
		EXPECT_NEAR(thread_value(l, busy[b]), own, 10.0) << busy[b] << ": " << l;
	}
	double idle = thread_value(l, "idle");
	EXPECT_GE(idle, 0.0) << l;
	EXPECT_LE(idle, 2.0) << l;
	double minute = thread_value(l, "busy-100", "1m");
	EXPECT_GE(minute, 0.0) << l;
	EXPECT_LE(minute, 110.0) << l;
	/* sorted by the 5 s share, largest first */
	std::vector<double> shares;
	std::string rest = l.substr(l.find("\"threads\":["));
	std::regex five("\"5s\":([0-9.]+|null)");
	for (std::sregex_iterator it(rest.begin(), rest.end(), five), e; it != e; ++it)
		shares.push_back((*it)[1] == "null" ? -1 : std::stod((*it)[1]));
	EXPECT_TRUE(std::is_sorted(shares.rbegin(), shares.rend())) << l;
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

/* zksys sys shows every cycle, and a window that holds one sample is not
 * shown as if it had a mean of its own. Run without LD_LIBRARY_PATH: the
 * built zksys finds the stand-in libcpurule.so by itself. */
TEST(ZksysSys, RepeatsEveryCycleFromTheBuildTree)
{
	env_guard no_path("LD_LIBRARY_PATH", run_path_searched ? nullptr : getenv("LD_LIBRARY_PATH"));
	result r = zksys({"sys", "--count", "2", "--json"});
	ASSERT_EQ(r.rc, 0) << r.err;
	result py = python_on(r.out, R"(
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 2, lines
one, two = (json.loads(l) for l in lines)
assert (one["cycle"], one["sampled_s"], two["cycle"], two["sampled_s"]) == (1, 5, 2, 10), lines
for d in one, two:
    assert isinstance(d["5s"], (int, float)) and 0 <= d["5s"] <= 100, d
assert one["1m"] is None and one["5m"] is None, one
assert isinstance(two["1m"], (int, float)) and isinstance(two["5m"], (int, float)), two
)");
	EXPECT_EQ(py.rc, 0) << r.out << py.err;
}

/* A copy of zksys on its own: without a libcpurule.so beside it, it says
 * so (whatever the PID); with one in ../lib, as installed, it runs. */
TEST(ZksysStandalone, CopiedAloneOrInstalled)
{
	env_guard no_path("LD_LIBRARY_PATH");
	ASSERT_EQ(std::system("mkdir -p /tmp/inst/bin && cp " ZKSYS_PATH " /tmp/inst/bin/zksys"), 0);
	const char *copy = "/tmp/inst/bin/zksys";
	struct {
		std::vector<std::string> args;
		const char *says;
	} alone[] = {
		{{"sys"}, "zksys sys: libcpurule.so not found ("},
		{{"top", std::to_string(getpid()), "--count", "1"}, "zksys top: libcpurule.so not found ("},
	};
	for (const auto &c : alone) {
		result r = run(copy, c.args);
		EXPECT_EQ(r.rc, 1) << show(c.args);
		EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.err.find("no such process"), std::string::npos) << r.err;
	}

	if (!run_path_searched)
		GTEST_SKIP() << "the sanitizer's dlopen() does not search zksys's run path";
	ASSERT_EQ(std::system("mkdir -p /tmp/inst/bin/" BIN_TO_LIB " && cp " CPURULE_PATH " /tmp/inst/bin/" BIN_TO_LIB "/"), 0);
	result r = run(copy, {"sys"});
	ASSERT_EQ(r.rc, 0) << r.err;
	EXPECT_TRUE(std::regex_match(r.out, std::regex("system cores, busy share: cycle 1, 5 s sampled\n"
							"  5 s    +[0-9]+\\.[0-9] %\n"
							"  1 min  +— +\\(1 of 12 samples: no mean yet\\)\n"
							"  5 min  +— +\\(1 of 60 samples: no mean yet\\)\n")))
		<< r.out;
}

TEST(ZksysStandalone, SysmondRunsFromTheBuildTree)
{
	if (!run_path_searched)
		GTEST_SKIP() << "the sanitizer's dlopen() does not search the library's run path";
	env_guard no_path("LD_LIBRARY_PATH");
	pid_t d = fork();
	if (d == 0) {
		int e = open("/tmp/sysmond.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (e < 0)
			_exit(126);
		dup2(e, 2);
		execl(SYSMOND_PATH, "sysmond", "-v", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(d, 0);
	std::string err;
	for (int k = 0; k < 200 && err.find("listening on") == std::string::npos; k++) {
		usleep(50 * 1000);
		err = slurp("/tmp/sysmond.err");
	}
	kill(d, SIGTERM);
	waitpid(d, nullptr, 0);
	EXPECT_NE(err.find("listening on"), std::string::npos) << err;
	EXPECT_EQ(err.find("CPU monitor did not start"), std::string::npos) << err;
}

TEST(ZksysStandalone, SysmondBadOptionSpeaksAsSysmond)
{
	result r = run(SYSMOND_PATH, {"--bogus"});
	EXPECT_EQ(r.rc, 2);
	EXPECT_EQ(r.err.rfind("sysmond: unrecognized option '--bogus'\n", 0), 0u) << r.err;
}

/* ---- thread names as the kernel allows them ---------------------------- */

/* The names, at most 15 bytes each: JSON's own specials, a line end, a
 * terminal escape; ill-formed UTF-8 (a lone lead byte, an overlong form, a
 * bare continuation, a surrogate, a code point above U+10FFFF, a sequence
 * cut short) beside valid two-, three- and four-byte ones; DEL and a tab. */
const std::string odd_names[] = {
	std::string("q\"b\\\n\x1b[2J"),
	std::string("\xff\xc3(\xe2\x82\xac\xc0\xaf\x7f\t"),
	std::string("\xed\xa0\x80z\xe2\x82"),
	std::string("\xf0\x9f\x98\x80\xf4\x90\x80\x80\xc3\xa9\xf0\x9f"),
};

void *named_thread(void *arg)
{
	prctl(PR_SET_NAME, static_cast<const std::string *>(arg)->c_str());
	for (;;)
		pause();
	return nullptr;
}

std::string hex(const std::string &s)
{
	std::string out;
	char b[3];
	for (unsigned char c : s) {
		std::snprintf(b, sizeof b, "%02x", c);
		out += b;
	}
	return out;
}

TEST(ZksysTop, ThreadNamesOfAnyBytes)
{
	pid_t child = fork();
	if (child == 0) {
		pthread_t t;
		for (size_t k = 1; k < std::size(odd_names); k++)
			pthread_create(&t, nullptr, named_thread, const_cast<std::string *>(&odd_names[k]));
		prctl(PR_SET_NAME, odd_names[0].c_str());
		for (;;)
			pause();
	}
	ASSERT_GT(child, 0);
	for (int k = 0; k < 200 && slurp(("/proc/" + std::to_string(child) + "/comm").c_str()) != odd_names[0] + "\n";
	     k++)
		usleep(10 * 1000);
	usleep(100 * 1000);

	result json = zksys({"top", std::to_string(child), "--count", "1", "--json", "--window", "5s"});
	result text = zksys({"top", std::to_string(child), "--count", "1", "--window", "5s"});
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	ASSERT_EQ(json.rc, 0) << json.err;
	ASSERT_EQ(text.rc, 0) << text.err;

	/* Python's parser reads it (the file as UTF-8, strictly), and every
	 * name is what Python's own decoder makes of the bytes: each invalid
	 * sequence one U+FFFD, nothing cut. (Under an emulator the process
	 * may have a helper thread of the emulator's as well.) */
	std::vector<std::string> want;
	for (const std::string &n : odd_names)
		want.push_back(hex(n));
	result py = python_on(json.out, R"(
import json, sys
d = json.loads(open(sys.argv[1], encoding="utf-8", errors="strict").read())
want = [bytes.fromhex(h).decode("utf-8", "replace") for h in sys.argv[2:]]
got = [t["name"] for t in d["threads"]]
assert all(w in got for w in want), (got, want)
assert d["name"] == bytes.fromhex(sys.argv[2]).decode("utf-8", "replace"), d["name"]
)",
			      want);
	EXPECT_EQ(py.rc, 0) << py.err << json.out;

	/* The table carries no control character of a name: no escape reaches
	 * the terminal, no name breaks its row. */
	EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
	EXPECT_EQ(text.out.find('\x7f'), std::string::npos) << text.out;
}

} // namespace
