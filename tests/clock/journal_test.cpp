// SPDX-License-Identifier: MIT
// A zone change holds across a host killed at any step, across two hosts
// changing the zone at once, and across an /etc with no free space left.
// Each host is a child process of the test; after it is gone, the next call
// of the library must find /etc/localtime and /etc/summertime both as they
// were, or both in the new state, with nothing left behind.
#include "clock_test_util.h"

#include <csignal>
#include <dirent.h>
#include <functional>
#include <sys/mount.h>
#include <sys/wait.h>

using namespace zk::clock;
using zktest::ended;
using zktest::cst_record;
using zktest::exists;
using zktest::slurp;
using zktest::spit;

namespace {

constexpr char kOldRule[] = "OLD 4 1 0 1:00 9 1 0 1:00 1 0";
constexpr char kCestLine[] = "CEST 3 last 0 2:00 10 last 0 3:00 1 0";
constexpr char kHostPid[] = "/tmp/host.pid";
constexpr char kInstallerPid[] = "/tmp/installer.pid";
constexpr char kRealInstaller[] = "/usr/bin/clock.real";

/* A zone compiled by zic into @dir from one zone line. */
std::string compiled(const char *dir, const char *line)
{
	std::string src = std::string(dir) + ".src";
	spit(src.c_str(), line);
	std::string cmd = std::string("/usr/sbin/zic -d ") + dir + " " + src;
	if (std::system(cmd.c_str()) != 0)
		return "";
	return slurp((std::string(dir) + "/localtime").c_str());
}

const std::string &msk() { static std::string s = compiled("/tmp/msk", "Zone localtime +3:00 - MSK\n"); return s; }
const std::string &cst() { static std::string s = compiled("/tmp/cst", "Zone localtime +8:00 - CST\n"); return s; }

/* Runs @fn in a child process that may be killed on the way. */
pid_t start_host(const std::function<int()> &fn)
{
	std::fflush(nullptr);
	pid_t pid = ::fork();
	if (pid == 0) {
		spit(kHostPid, std::to_string(::getpid()));
		::_exit(fn() & 0xff);
	}
	return pid;
}

/* The child's exit code, or 128 + the signal that ended it. */
int wait_host(pid_t pid)
{
	int st = 0;
	while (::waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/* Names in /etc, and in the library's directory, that a change may make on
 * the way and must not leave (the lock file stays). */
std::string leftovers()
{
	std::string out;
	DIR *d = ::opendir("/etc");
	if (!d)
		return "<no /etc>";
	while (struct dirent *e = ::readdir(d)) {
		std::string n = e->d_name;
		if (n.rfind(".localtime", 0) == 0 || n.rfind(".summertime", 0) == 0 ||
		    n.rfind("summertime.", 0) == 0 || n.rfind("localtime.", 0) == 0 ||
		    n.find("journal") != std::string::npos)
			out += n + " ";
	}
	::closedir(d);
	if ((d = ::opendir(zk::paths::zone_state_dir)) != nullptr) {
		while (struct dirent *e = ::readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != ".." && n != "lock")
				out += std::string(zk::paths::zone_state_dir) + "/" + n + " ";
		}
		::closedir(d);
	}
	return out;
}

class Journal : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(msk().substr(0, 4), "TZif");
		ASSERT_EQ(cst().substr(0, 4), "TZif");
		zktest::use_tz(nullptr);
		zktest::spit(kRealInstaller, slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"),
			     0755);
	}

	void start(const std::string &installer_body)
	{
		zktest::replace_file(zk::paths::localtime, msk());
		spit(zk::paths::summertime, kOldRule);
		::unlink(kInstallerPid);
		zktest::install_script(installer_body);
		::tzset();
	}

	/* "old": both files as start() left them; "new": both as @z asks. */
	std::string state(bool dst)
	{
		std::string lt = slurp(zk::paths::localtime), st = slurp(zk::paths::summertime);
		if (lt == msk() && st == kOldRule)
			return "old";
		if (dst && st == kCestLine && lt != msk() && lt.substr(0, 4) == "TZif")
			return "new";
		if (!dst && lt == cst() && st == "<missing>")
			return "new";
		return "mixed (summertime: " + st + ")";
	}
};

/* The installer kills its host and installs on, as if the host had crashed
 * while it ran. */
const char kKillsHost[] = "echo $$ >/tmp/installer.pid\n"
			  "kill -KILL \"$(cat /tmp/host.pid)\"\n"
			  "sleep 3\n"
			  "exec /usr/bin/clock.real \"$@\"\n";

TEST_F(Journal, HostKilledDuringTheInstallerIsRolledBackByTheNextCall)
{
	const struct {
		const char *what;
		bool dst;
		bool next_is_change; // the next call: a reader, or another change
	} cases[] = {
		{"with a rule, next a reader", true, false},
		{"without a rule, next a reader", false, false},
		{"with a rule, next a change", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start(kKillsHost);
		pid_t host = start_host([&] {
			clock_zone_t z = c.dst ? zktest::cest_rule() : cst_record();
			return create_tz_file(&z);
		});
		EXPECT_EQ(wait_host(host), 128 + SIGKILL);
		pid_t installer = 0;
		ASSERT_EQ(std::sscanf(slurp(kInstallerPid).c_str(), "%d", &installer), 1);

		if (c.next_is_change) {
			// The next change finds the old zone, and its rule joins
			// it.
			zktest::install_script("cmp -s /etc/localtime /tmp/msk/localtime && echo msk >/tmp/seen\n"
					       "exec /usr/bin/clock.real \"$@\"\n");
			::unlink("/tmp/seen");
			clock_zone_t z = zktest::cest_rule();
			EXPECT_EQ(create_tz_file(&z), 0);
			EXPECT_EQ(slurp("/tmp/seen"), "msk\n");
			EXPECT_EQ(state(true), "new");
			EXPECT_STREQ(z.name, "MSK");
		} else {
			clock_zone_t r = zktest::filled_zone();
			zksys_get_summerinfo(&r);
			EXPECT_EQ(state(c.dst), "old");
		}
		EXPECT_TRUE(ended(installer)) << "the dead host's installer runs on";
		EXPECT_EQ(leftovers(), "");
		// Past the installer's own sleep: it does not come back to life.
		if (!c.next_is_change) {
			EXPECT_EQ(state(c.dst), "old");
		}
	}
}

/* The step at which the host below dies. */
change_step g_kill_at;

void kill_host_at(change_step s)
{
	if (s == g_kill_at)
		::raise(SIGKILL);
}

TEST_F(Journal, HostKilledAtEachStepLeavesTheOldPairOrTheNew)
{
	const struct {
		const char *what;
		change_step at;
		const char *installer; // with "exit 1": the check is never reached
	} cases[] = {
		{"before the installer", change_step::before_installer, "exec /usr/bin/clock.real \"$@\"\n"},
		{"after the installer", change_step::after_installer, "exec /usr/bin/clock.real \"$@\"\n"},
		{"after the check", change_step::after_check, "exec /usr/bin/clock.real \"$@\"\n"},
		{"during the restore", change_step::restoring,
		 "cat /tmp/cst/localtime >/etc/localtime\nexit 1\n"},
	};
	for (const auto &c : cases) {
		for (bool dst : {true, false}) {
			SCOPED_TRACE(std::string(c.what) + (dst ? ", with a rule" : ", without a rule"));
			start(std::string("touch /tmp/installer-ran\n") + c.installer);
			::unlink("/tmp/installer-ran");
			pid_t host = start_host([&] {
				g_kill_at = c.at;
				change_probe = kill_host_at;
				clock_zone_t z = dst ? zktest::cest_rule() : cst_record();
				return create_tz_file(&z);
			});
			EXPECT_EQ(wait_host(host), 128 + SIGKILL);
			EXPECT_EQ(exists("/tmp/installer-ran"), c.at != change_step::before_installer);
			clock_zone_t r = zktest::filled_zone();
			zksys_get_zoneinfo(&r);
			std::string got = state(dst);
			EXPECT_TRUE(got == "old" || got == "new") << got;
			EXPECT_EQ(leftovers(), "");
		}
	}
}

/* A slow change and a second one that starts while it runs: the second
 * waits for the first, and the end state is the one of the two in turn. */
TEST_F(Journal, ConcurrentChangesRunOneAfterTheOther)
{
	start("touch /tmp/first-running\n"
	      "[ -e /tmp/second-started ] || sleep 1\n"
	      "exec /usr/bin/clock.real \"$@\"\n");
	::unlink("/tmp/first-running");
	::unlink("/tmp/second-started");
	pid_t a = start_host([] {
		command_timeout_ms = 5000;
		clock_zone_t z = cst_record();
		return create_tz_file(&z);
	});
	ASSERT_TRUE(zktest::appears("/tmp/first-running"));
	pid_t b = start_host([] {
		command_timeout_ms = 5000;
		clock_zone_t z = zktest::cest_rule();
		return create_tz_file(&z);
	});
	::usleep(200000); // let the second reach the point where it waits
	spit("/tmp/second-started", "");
	EXPECT_EQ(wait_host(a), 0);
	EXPECT_EQ(wait_host(b), 0);
	// The rule joined the zone the first change installed.
	zktest::use_tz(nullptr);
	EXPECT_STREQ(tzname[0], "CST");
	EXPECT_STREQ(tzname[1], "CEST");
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
	EXPECT_EQ(leftovers(), "");
}

/* The second caller waits at most one installer time-out, then gives up
 * without touching anything. */
TEST_F(Journal, SecondCallerGivesUpAfterOneTimeOut)
{
	start("touch /tmp/first-running\n"
	      "while [ ! -e /tmp/second-done ]; do sleep 0.05; done\n"
	      "exec /usr/bin/clock.real \"$@\"\n");
	::unlink("/tmp/first-running");
	::unlink("/tmp/second-done");
	pid_t a = start_host([] {
		command_timeout_ms = 20000;
		clock_zone_t z = cst_record();
		return create_tz_file(&z);
	});
	ASSERT_TRUE(zktest::appears("/tmp/first-running"));
	std::string lt = slurp(zk::paths::localtime), st = slurp(zk::paths::summertime);
	pid_t b = start_host([] {
		command_timeout_ms = 300;
		clock_zone_t z = zktest::cest_rule();
		return create_tz_file(&z);
	});
	// It returns while the first change still runs (its installer waits
	// for this), having changed nothing.
	EXPECT_EQ(wait_host(b), 255);
	EXPECT_TRUE(slurp(zk::paths::localtime) == lt);
	EXPECT_EQ(slurp(zk::paths::summertime), st);
	spit("/tmp/second-done", "");
	EXPECT_EQ(wait_host(a), 0);
	EXPECT_EQ(state(false), "new");
}

/* /etc full when the installer fails: the old zone comes back all the same.
 * The installer writes another zone over the file in place, then fills
 * /etc, then fails. */
TEST_F(Journal, RestoreNeedsNoFreeSpace)
{
	ASSERT_EQ(::mount("zk-etc-small", "/etc", "tmpfs", 0, "size=256k,mode=0755"), 0)
		<< std::strerror(errno);
	for (bool dst : {false, true}) {
		SCOPED_TRACE(dst ? "with a rule" : "without a rule");
		::unlink("/etc/fill");
		start("cat /tmp/cst/localtime >/etc/localtime\n"
		      "dd if=/dev/zero of=/etc/fill bs=1k 2>/dev/null\n"
		      "exit 1\n");
		clock_zone_t z = dst ? zktest::cest_rule() : cst_record();
		EXPECT_EQ(create_tz_file(&z), -1);
		EXPECT_EQ(state(dst), "old");
		EXPECT_EQ(leftovers(), "");
	}
	::umount2("/etc", MNT_DETACH);
}

} // namespace
