// SPDX-License-Identifier: MIT
// The zone installed end to end: the real installer script as
// /usr/bin/clock.sh, the real zone compiler and the system library's own
// tzset() reading /etc/localtime, a fake sysmon daemon for the change
// notice. Also the installer alone, a failing installer and planted scratch
// files.
#include "clock_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

using namespace zk::clock;
using zktest::exists;
using zktest::FakeDaemon;
using zktest::slurp;
using zktest::spit;

namespace {

constexpr char kCestLine[] = "CEST 3 last 0 2:00 10 last 0 3:00 1 0";
constexpr char kRanMarker[] = "/tmp/installer-ran";
constexpr char victim[] = "/tmp/victim"; // hard links stay within /tmp

using zktest::install_real_installer;

/* An installer that records that it ran and exits with @status. */
void install_fake_installer(int status)
{
	zktest::install_script("touch " + std::string(kRanMarker) + "\nexit " +
			       std::to_string(status) + "\n");
}

zksys_zone_t short_zone(const char *name, int hour, int minute)
{
	zksys_zone_t z;
	std::memset(&z, 0, sizeof z);
	ZK_SET(z.name, name);
	z.hour = hour;
	z.minute = minute;
	return z;
}

/* Status, and the standard error, of the shell command @cmd. */
int run(const std::string &cmd, std::string *err = nullptr)
{
	std::string full = cmd + " 2>/run/zk-stderr.txt";
	int st = std::system(full.c_str());
	if (err)
		*err = slurp("/run/zk-stderr.txt");
	::unlink("/run/zk-stderr.txt");
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Install : public testing::Test {
protected:
	void SetUp() override
	{
		install_real_installer();
		zktest::use_tz(nullptr); // read /etc/localtime
	}
};

/* ---- setting the zone ---------------------------------------------------- */

TEST_F(Install, SetTimezoneInstallsReadsBackAndNotifies)
{
	struct {
		const char *name;
		int hour, minute;
		const char *reply;
		int rc;
		const char *source;
	} cases[] = {
		{"CST", 8, 0, "0", 0, "Zone localtime +8:00 - CST\n"},
		{"EST", -5, 0, "7", 7, "Zone localtime -5:00 - EST\n"},
		{"HALF", 0, 30, "-3", -3, "Zone localtime +0:30 - HALF\n"},
		{"NPT", 5, 45, "0", 0, "Zone localtime +5:45 - NPT\n"},
	};
	// A longer text from before must not survive in the scratch file, nor
	// an old daylight-saving rule.
	spit(zk::paths::tz_scratch, std::string(200, 'x'));
	spit(zk::paths::summertime, kCestLine);
	for (const auto &c : cases) {
		FakeDaemon d(c.reply);
		ASSERT_TRUE(d.ok());
		zksys_zone_t z = short_zone(c.name, c.hour, c.minute);
		EXPECT_EQ(zksys_set_timezone(&z), c.rc) << c.name;
		EXPECT_EQ(d.request(), "4#1#0#") << c.name;
		EXPECT_EQ(slurp(zk::paths::tz_scratch), c.source);
		EXPECT_FALSE(exists(zk::paths::summertime)) << c.name;

		zksys_zone_t back;
		std::memset(&back, 0x5a, sizeof back);
		ASSERT_EQ(zksys_get_timezone(&back), 0);
		EXPECT_STREQ(back.name, c.name);
		EXPECT_EQ(back.hour, c.hour);
		EXPECT_EQ(back.minute, c.minute);
	}
}

TEST_F(Install, WithoutDaemonTheZoneStaysInstalled)
{
	zksys_zone_t z = short_zone("CST", 8, 0);
	EXPECT_EQ(zksys_set_timezone(&z), -1);
	zksys_zone_t back;
	ASSERT_EQ(zksys_get_timezone(&back), 0);
	EXPECT_STREQ(back.name, "CST");
	EXPECT_EQ(back.hour, 8);
}

TEST_F(Install, InvalidShortRecordsChangeNothing)
{
	struct {
		const char *name;
		int hour, minute;
		const char *trace; // nullptr: refused without a trace
	} cases[] = {
		{"AB", 8, 0, nullptr},
		{"CS1", 8, 0, nullptr},
		{"CST", 13, 0, "] Invalid input zone hours-offset.\n"},
		{"CST", -13, 0, "] Invalid input zone hours-offset.\n"},
		{"CST", 13, 60, "] Invalid input zone hours-offset.\n"}, // hour first
		{"CST", 8, 60, "] Invalid input zone minutes-offset.\n"},
		{"CST", -12, -1, "] Invalid input zone minutes-offset.\n"},
	};
	spit(zk::paths::summertime, kCestLine);
	// Whatever an earlier change left as the scratch file stays as it was.
	const bool had_scratch = exists(zk::paths::tz_scratch);
	const std::string scratch = had_scratch ? slurp(zk::paths::tz_scratch) : "";
	zktest::clock_traces(true);
	for (const auto &c : cases) {
		zksys_zone_t z = short_zone(c.name, c.hour, c.minute);
		int rc = 0;
		std::string out = zktest::captured([&] { rc = zksys_set_timezone(&z); });
		EXPECT_EQ(rc, -1) << c.name << c.hour << ":" << c.minute;
		if (c.trace) {
			EXPECT_NE(out.find(c.trace), std::string::npos) << out;
			EXPECT_NE(out.find("[zk_sys_clock,zksys_set_timezone,"), std::string::npos) << out;
			EXPECT_NE(out.find("][zksys_set_timezone, "), std::string::npos) << out;
		} else {
			EXPECT_EQ(out, "");
		}
	}
	zktest::clock_traces(false);
	ASSERT_EQ(exists(zk::paths::tz_scratch), had_scratch);
	if (had_scratch) {
		EXPECT_EQ(slurp(zk::paths::tz_scratch), scratch);
	}
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
}

/* Hours -12 and 12 are the ends of the range. */
TEST_F(Install, HourRangeEnds)
{
	for (int h : {-12, 12}) {
		FakeDaemon d("0");
		zksys_zone_t z = short_zone("EDGE", h, 0);
		EXPECT_EQ(zksys_set_timezone(&z), 0) << h;
		zksys_zone_t back;
		ASSERT_EQ(zksys_get_timezone(&back), 0);
		EXPECT_EQ(back.hour, h);
	}
}

/* ---- daylight saving ----------------------------------------------------- */

TEST_F(Install, DaylightSavingAddsTheRuleToTheZoneInForce)
{
	{
		FakeDaemon d("0");
		zksys_zone_t cet = short_zone("CET", 1, 0);
		ASSERT_EQ(zksys_set_timezone(&cet), 0);
	}
	clock_zone_t z = zktest::cest_rule();
	ZK_SET(z.name, "XYZ");
	z.sign = '-';
	z.hour = 9;
	EXPECT_EQ(create_tz_file(&z), 0);
	EXPECT_STREQ(z.name, "CET");
	EXPECT_EQ(z.sign, '+');
	EXPECT_EQ(z.hour, 1);
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
	EXPECT_EQ(slurp(zk::paths::tz_scratch), "Rule ZELKOR min max - Mar lastSun 2:00 1:00 -\n"
						"Rule ZELKOR min max - Oct lastSun 3:00 0:00 -\n"
						"\n"
						"Zone localtime +1:00 ZELKOR CET/CEST\n");
	// The installed zone has the rule: summer time in July.
	::tzset();
	EXPECT_STREQ(tzname[1], "CEST");
	EXPECT_NE(daylight, 0);
	struct tm tm {};
	time_t july = 1751371200; // 2025-07-01 12:00 UTC
	ASSERT_NE(::localtime_r(&july, &tm), nullptr);
	EXPECT_EQ(tm.tm_hour, 14);
	EXPECT_EQ(tm.tm_isdst, 1);

	clock_zone_t r = zktest::filled_zone();
	ASSERT_EQ(zksys_get_summerinfo(&r), 0);
	EXPECT_STREQ(r.dst_name, "CEST");
	EXPECT_EQ(r.e_month, 10);
}

/* A rule goes onto the standard zone installed on the device, whatever the
 * host's TZ makes this process see; the process's own view stays its own.
 * Without a zone file the device runs on UTC. */
TEST_F(Install, RuleChangeKeepsTheDevicesZoneWhateverTheHostsTz)
{
	struct {
		const char *tz;	     /* the host's TZ while the rule changes */
		bool zone_installed; /* PPP +3:00 installed first, or no zone file */
		const char *zone;    /* the zone line the rule goes with */
		const char *view;    /* tzname[0] of zksys_get_zoneinfo() afterwards */
	} cases[] = {
		{"UTC0", true, "Zone localtime +3:00 ZELKOR PPP/QQQDT\n", "UTC"},
		{"", true, "Zone localtime +3:00 ZELKOR PPP/QQQDT\n", "UTC"},
		{"Asia/Tokyo", true, "Zone localtime +3:00 ZELKOR PPP/QQQDT\n", "JST"},
		{"Asia/Tokyo", false, "Zone localtime -0:00 ZELKOR UTC/QQQDT\n", "JST"},
	};
	for (const auto &c : cases) {
		zktest::use_tz(nullptr);
		if (c.zone_installed) {
			FakeDaemon d("0");
			zksys_zone_t ppp = short_zone("PPP", 3, 0);
			ASSERT_EQ(zksys_set_timezone(&ppp), 0) << c.tz;
		} else {
			::unlink(zk::paths::localtime);
			::unlink(zk::paths::summertime);
		}
		zktest::use_tz(c.tz);
		clock_zone_t z = zktest::cest_rule();
		ZK_SET(z.dst_name, "QQQDT");
		EXPECT_EQ(create_tz_file(&z), 0) << c.tz;
		std::string text = slurp(zk::paths::tz_scratch);
		EXPECT_NE(text.find(c.zone), std::string::npos) << c.tz << "\n" << text;
		EXPECT_STREQ(z.name, c.zone_installed ? "PPP" : "UTC") << c.tz;
		EXPECT_EQ(z.hour, c.zone_installed ? 3 : 0) << c.tz;

		clock_zone_t view = zktest::filled_zone();
		ASSERT_EQ(zksys_get_zoneinfo(&view), 0) << c.tz;
		EXPECT_STREQ(view.name, c.view) << c.tz;
	}
}

/* ---- removal ------------------------------------------------------------- */

TEST_F(Install, CloseRemovesTheZoneAndNotifies)
{
	{
		FakeDaemon d("0");
		zksys_zone_t z = short_zone("CST", 8, 0);
		ASSERT_EQ(zksys_set_timezone(&z), 0);
	}
	spit(zk::paths::summertime, kCestLine);
	for (int round = 0; round < 2; round++) { // the second finds nothing to remove
		FakeDaemon d("5");
		EXPECT_EQ(zksys_close_timezone(), 5) << round;
		EXPECT_EQ(d.request(), "4#1#0#");
		EXPECT_FALSE(exists(zk::paths::localtime));
		zksys_zone_t back;
		ASSERT_EQ(zksys_get_timezone(&back), 0);
		EXPECT_EQ(back.hour, 0); // no zone file: UTC
	}
	// The rule went with the zone, in the same change.
	EXPECT_FALSE(exists(zk::paths::summertime));
	EXPECT_EQ(zksys_close_timezone(), -1); // no daemon
}

/* ---- failures of the installation ---------------------------------------- */

/* A failed installation keeps the old rule file as it was: removed only,
 * or replaced only, once the new zone is in force. */
TEST_F(Install, FailingInstallerKeepsTheOldRuleFile)
{
	install_fake_installer(1);
	zktest::clock_traces(true);

	spit(zk::paths::summertime, kCestLine);
	clock_zone_t z = zktest::cest_rule();
	ZK_SET(z.name, "CST");
	z.sign = '+';
	z.hour = 8;
	z.dst = 0;
	std::string out = zktest::captured([&] { EXPECT_EQ(create_tz_file(&z), -1); });
	EXPECT_TRUE(exists(kRanMarker));
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
	EXPECT_NE(out.find("]system /usr/bin/clock.sh /tmp/zksys.tzfile.tmp err: "), std::string::npos)
		<< out;

	zktest::use_tz("CET-1");
	spit(zk::paths::summertime, "OLD 4 1 0 1:00 9 1 0 1:00 1 0");
	z = zktest::cest_rule();
	EXPECT_EQ(create_tz_file(&z), -1);
	EXPECT_EQ(slurp(zk::paths::summertime), "OLD 4 1 0 1:00 9 1 0 1:00 1 0");
	EXPECT_FALSE(exists(zk::paths::summertime_tmp));
	zktest::clock_traces(false);
}

/* An installer that reports success but installs another zone: the check
 * against the system library catches it. */
TEST_F(Install, CheckCatchesAZoneThatIsNotInForce)
{
	install_fake_installer(0);
	ASSERT_EQ(run("printf 'Zone localtime +3:00 - MSK\\n' >/tmp/msk.src && "
		      "/usr/sbin/zic -d /tmp/out /tmp/msk.src && cp /tmp/out/localtime /etc/lt.new && "
		      "mv -fT /etc/lt.new /etc/localtime"),
		  0);
	zktest::clock_traces(true);
	clock_zone_t z = zktest::filled_zone();
	ZK_SET(z.name, "CST");
	z.sign = '+';
	z.hour = 8;
	z.minute = 0;
	z.dst = 0;
	std::string out = zktest::captured([&] { EXPECT_EQ(create_tz_file(&z), -1); });
	zktest::clock_traces(false);
	EXPECT_NE(out.find("]zone->name:CST tzname[0]:MSK timezone:-10800, t:-28800\r\n"),
		  std::string::npos)
		<< out;
	EXPECT_NE(out.find("]check timezone file fail: "), std::string::npos) << out;

	// The check itself, against what tzset() reports.
	struct {
		const char *name;
		char sign;
		int hour, minute, rc;
	} cases[] = {
		{"MSK", '+', 3, 0, 0}, {"MSK", '-', 3, 0, -1}, {"MSK", '+', 3, 30, -1},
		{"MSKX", '+', 3, 0, -1},
	};
	for (const auto &c : cases) {
		ZK_SET(z.name, c.name);
		z.sign = c.sign;
		z.hour = c.hour;
		z.minute = c.minute;
		EXPECT_EQ(check_tz_file(&z), c.rc) << c.name << c.sign << c.hour << ":" << c.minute;
	}
}

/* Whatever someone else put at the scratch file's fixed path is left as it
 * is and blocks nothing: the installer gets a file of the library's own
 * directory instead. */
TEST_F(Install, PlantedScratchFilesNeitherBlockTheChangeNorReachTheInstaller)
{
	spit("/usr/bin/clock.real", slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"), 0755);
	zktest::install_script("printf %s \"$1\" >/tmp/installer-arg\n"
			       "exec /usr/bin/clock.real \"$@\"\n");
	struct {
		const char *what;
		bool (*plant)();
		const char *arg; // what the installer gets
	} cases[] = {
		{"nothing", [] { return true; }, zk::paths::tz_scratch},
		{"a file of its own from before", [] { spit(zk::paths::tz_scratch, "old"); return true; },
		 zk::paths::tz_scratch},
		{"symbolic link", [] { return ::symlink(victim, zk::paths::tz_scratch) == 0; },
		 zk::paths::tz_private},
		{"hard link", [] { return ::link(victim, zk::paths::tz_scratch) == 0; },
		 zk::paths::tz_private},
		{"directory", [] { return ::mkdir(zk::paths::tz_scratch, 0777) == 0; },
		 zk::paths::tz_private},
		{"FIFO", [] { return ::mkfifo(zk::paths::tz_scratch, 0666) == 0; },
		 zk::paths::tz_private},
		// What another account can put in /tmp, as its own.
		{"file of another account",
		 [] {
			 spit(zk::paths::tz_scratch, "planted");
			 return zktest::give_to_other(zk::paths::tz_scratch);
		 },
		 zk::paths::tz_private},
		{"FIFO of another account",
		 [] {
			 return ::mkfifo(zk::paths::tz_scratch, 0666) == 0 &&
				zktest::give_to_other(zk::paths::tz_scratch);
		 },
		 zk::paths::tz_private},
		{"symbolic link of another account",
		 [] {
			 return ::symlink(victim, zk::paths::tz_scratch) == 0 &&
				zktest::give_to_other(zk::paths::tz_scratch);
		 },
		 zk::paths::tz_private},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		spit(victim, "precious");
		::unlink(zk::paths::tz_scratch);
		::rmdir(zk::paths::tz_scratch);
		if (!c.plant()) {
			// The sandbox maps another account only when the
			// machine's root runs it.
			std::printf("skipped: %s (%s)\n", c.what, std::strerror(errno));
			continue;
		}
		struct stat before = {};
		bool planted = c.arg == zk::paths::tz_private;
		if (planted) {
			ASSERT_EQ(::lstat(zk::paths::tz_scratch, &before), 0);
		}
		clock_zone_t z = zktest::cst_record();
		EXPECT_EQ(create_tz_file(&z), 0);
		EXPECT_EQ(slurp("/tmp/installer-arg"), c.arg);
		zktest::use_tz(nullptr);
		EXPECT_STREQ(tzname[0], "CST");
		EXPECT_EQ(slurp(victim), "precious");
		struct stat after;
		ASSERT_EQ(::lstat(zk::paths::tz_scratch, &after), 0);
		if (planted) {
			EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_FALSE(exists(zk::paths::tz_private)); // used once, then gone
		} else {
			EXPECT_EQ(slurp(zk::paths::tz_scratch), "Zone localtime +8:00 - CST\n");
		}
	}
	::unlink(zk::paths::tz_scratch);
	::rmdir(zk::paths::tz_scratch);
}

/* ---- the installer alone ------------------------------------------------- */

/* The names in /tmp, one a line: the sandbox's /tmp also shows the project's
 * own folder when the project lives below the machine's /tmp. */
std::string tmp_listing()
{
	std::string out;
	FILE *p = ::popen("ls -A /tmp", "r");
	if (!p)
		return "popen failed";
	char buf[256];
	while (std::fgets(buf, sizeof buf, p))
		out += buf;
	::pclose(p);
	return out;
}

TEST_F(Install, InstallerReplacesTheLinkAtomically)
{
	// The sandbox's /etc/localtime is whatever the machine has; make it a
	// link into the (read-only) zone data, as on a fresh device.
	::unlink(zk::paths::localtime);
	ASSERT_EQ(::symlink("/usr/share/zoneinfo/Etc/UTC", zk::paths::localtime), 0);
	std::string zoneinfo_before = slurp("/usr/share/zoneinfo/Etc/UTC");

	spit("/tmp/cst.src", "Zone localtime +8:00 - CST\n");
	std::string tmp_before = tmp_listing();
	// A daemon's PATH may lack /usr/sbin, where zic lives.
	std::string err;
	EXPECT_EQ(run("env PATH=/usr/bin:/bin /usr/bin/clock.sh /tmp/cst.src", &err), 0) << err;
	EXPECT_EQ(err, "");
	struct stat st;
	ASSERT_EQ(::lstat(zk::paths::localtime, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(slurp("/usr/share/zoneinfo/Etc/UTC"), zoneinfo_before);
	EXPECT_EQ(slurp(zk::paths::localtime).substr(0, 4), "TZif");
	::tzset();
	EXPECT_STREQ(tzname[0], "CST");
	EXPECT_EQ(timezone, -8 * 3600L);

	// Nothing left behind: no temporary directory, no half-installed file.
	EXPECT_EQ(tmp_listing(), tmp_before);
	EXPECT_EQ(run("test -z \"$(ls -A /etc | grep '^\\.localtime')\""), 0);
}

TEST_F(Install, InstallerFailsWithOneLineReason)
{
	spit("/tmp/bad.src", "Zone localtime +8:00 - CST extra words\n");
	spit("/tmp/other.src", "Zone elsewhere +8:00 - CST\n");
	spit("/tmp/cst.src", "Zone localtime +8:00 - CST\n");
	struct {
		const char *args;
		const char *reason;
	} cases[] = {
		{"/tmp/bad.src", "clock.sh: zic failed: "},
		{"/tmp/other.src", "clock.sh: no zone named localtime in /tmp/other.src"},
		{"/tmp/missing.src", "clock.sh: cannot read zone source: /tmp/missing.src"},
		{"", "clock.sh: usage: "},
		{"/tmp/cst.src /tmp/cst.src", "clock.sh: usage: "},
	};
	std::string before = slurp(zk::paths::localtime);
	std::string tmp_before = tmp_listing();
	for (const auto &c : cases) {
		std::string err;
		EXPECT_EQ(run(std::string("/usr/bin/clock.sh ") + c.args, &err), 1) << c.args;
		EXPECT_EQ(err.rfind(c.reason, 0), 0u) << c.args << ": " << err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
		EXPECT_EQ(slurp(zk::paths::localtime), before) << c.args;
	}
	// No temporary directory survives a failure.
	EXPECT_EQ(tmp_listing(), tmp_before);
}

} // namespace
