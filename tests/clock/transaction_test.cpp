// SPDX-License-Identifier: MIT
// A zone change either installs the new zone and says so, or leaves the old
// zone and the old rule and returns -1. Every way in (create_tz_file with and
// without a rule, zksys_set_timezone, zksys_close_timezone) against every
// kind of installer: the real one, one that hangs, one that exits 0 doing
// nothing, none at all, and the real one in a host that ignores SIGCHLD.
// /etc/localtime and /etc/summertime are compared byte for byte.
#include "clock_test_util.h"

#include <csignal>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <vector>

using namespace zk::clock;
using zktest::ended;
using zktest::cst_record;
using zktest::exists;
using zktest::FakeDaemon;
using zktest::slurp;
using zktest::spit;

namespace {

constexpr char kOldRule[] = "OLD 4 1 0 1:00 9 1 0 1:00 1 0";
constexpr char kCestLine[] = "CEST 3 last 0 2:00 10 last 0 3:00 1 0";
constexpr char kRanMarker[] = "/tmp/installer-ran";
constexpr char kHangPids[] = "/tmp/hang.pids";

enum class Installer { real, hanging, does_nothing, missing, real_sigchld_ignored };

const struct {
	Installer kind;
	const char *what;
} kInstallers[] = {
	{Installer::real, "real installer"},
	{Installer::hanging, "hanging installer"},
	{Installer::does_nothing, "installer that exits 0 doing nothing"},
	{Installer::missing, "no installer"},
	{Installer::real_sigchld_ignored, "real installer, host ignores SIGCHLD"},
};

bool installs(Installer k) { return k == Installer::real || k == Installer::real_sigchld_ignored; }

void put_installer(Installer k)
{
	switch (k) {
	case Installer::real:
	case Installer::real_sigchld_ignored:
		zktest::install_real_installer();
		break;
	case Installer::hanging:
		// The installer and a child of its own; it would end by itself
		// only long after the time-out.
		zktest::install_script(std::string("touch ") + kRanMarker + "\necho $$ >" + kHangPids +
				       "\nsleep 300 &\necho $! >>" + kHangPids + "\nsleep 20\n");
		break;
	case Installer::does_nothing:
		zktest::install_script(std::string("touch ") + kRanMarker + "\nexit 0\n");
		break;
	case Installer::missing:
		::unlink(zk::paths::clock_installer);
		break;
	}
}

/* The host's SIGCHLD disposition for the length of one call. */
class SigchldIgnored {
public:
	explicit SigchldIgnored(bool on) : on_(on)
	{
		if (on_)
			old_ = std::signal(SIGCHLD, SIG_IGN);
	}
	~SigchldIgnored()
	{
		if (on_)
			std::signal(SIGCHLD, old_);
	}
	SigchldIgnored(const SigchldIgnored &) = delete;
	SigchldIgnored &operator=(const SigchldIgnored &) = delete;

private:
	bool on_;
	void (*old_)(int) = nullptr;
};

/* The zone the device starts from: MSK +3:00 compiled by zic, and a rule
 * file of its own. */
const std::string &msk_zone_file()
{
	static std::string bytes;
	if (bytes.empty()) {
		spit("/tmp/msk.src", "Zone localtime +3:00 - MSK\n");
		if (std::system("/usr/sbin/zic -d /tmp/msk.out /tmp/msk.src") == 0)
			bytes = slurp("/tmp/msk.out/localtime");
	}
	return bytes;
}

class ZoneChange : public testing::Test {
protected:
	void SetUp() override
	{
		old_timeout_ = command_timeout_ms.load();
		command_timeout_ms = 1500;
		ASSERT_EQ(msk_zone_file().substr(0, 4), "TZif");
		zktest::use_tz(nullptr); // the process follows /etc/localtime
	}
	void TearDown() override { command_timeout_ms = old_timeout_; }

	/* Back to the starting state with installer @k. */
	void start(Installer k)
	{
		zktest::replace_file(zk::paths::localtime, msk_zone_file());
		spit(zk::paths::summertime, kOldRule);
		::unlink(kRanMarker);
		::unlink(kHangPids);
		::tzset();
		put_installer(k);
	}

	/* Both files exactly as start() left them, and the process back on the
	 * old zone. */
	void expect_untouched(const std::string &what)
	{
		// Zone files are binary: say that they differ, not how.
		EXPECT_TRUE(slurp(zk::paths::localtime) == msk_zone_file()) << what << ": zone file changed";
		EXPECT_EQ(slurp(zk::paths::summertime), kOldRule) << what;
		zksys_zone_t back;
		ASSERT_EQ(zksys_get_timezone(&back), 0) << what;
		EXPECT_STREQ(back.name, "MSK") << what;
		EXPECT_EQ(back.hour, 3) << what;
	}

	/* The hanging installer and its child were killed, not left behind. */
	void expect_hang_killed(const std::string &what)
	{
		std::istringstream pids(slurp(kHangPids));
		int n = 0;
		for (pid_t pid; pids >> pid; n++)
			EXPECT_TRUE(ended(pid)) << what << ": pid " << pid << " still runs";
		EXPECT_EQ(n, 2) << what;
	}

private:
	int old_timeout_ = 0;
};

/* ---- well-formed changes ------------------------------------------------- */

TEST_F(ZoneChange, EachWayInAgainstEachInstaller)
{
	enum Way { create_std, create_dst, set_timezone, close_timezone };
	const struct {
		Way way;
		const char *what;
	} ways[] = {
		{create_std, "create_tz_file CST +8:00"},
		{create_dst, "create_tz_file with the CEST rule"},
		{set_timezone, "zksys_set_timezone CST 8:00"},
		{close_timezone, "zksys_close_timezone"},
	};
	for (const auto &inst : kInstallers) {
		for (const auto &w : ways) {
			std::string what = std::string(w.what) + ", " + inst.what;
			SCOPED_TRACE(what);
			start(inst.kind);
			int rc;
			{
				FakeDaemon d("7");
				ASSERT_TRUE(d.ok());
				SigchldIgnored ign(inst.kind == Installer::real_sigchld_ignored);
				clock_zone_t z = cst_record();
				clock_zone_t rule = zktest::cest_rule();
				zksys_zone_t s = {};
				ZK_SET(s.name, "CST");
				s.hour = 8;
				switch (w.way) {
				case create_std: rc = create_tz_file(&z); break;
				case create_dst: rc = create_tz_file(&rule); break;
				case set_timezone: rc = zksys_set_timezone(&s); break;
				case close_timezone: rc = zksys_close_timezone(); break;
				}
			}
			if (inst.kind == Installer::hanging && w.way != close_timezone)
				expect_hang_killed(what);

			// Removing the zone runs no installer: it always succeeds,
			// and its rule goes with it.
			if (w.way == close_timezone) {
				EXPECT_EQ(rc, 7);
				EXPECT_FALSE(exists(zk::paths::localtime));
				EXPECT_FALSE(exists(zk::paths::summertime));
				continue;
			}
			if (!installs(inst.kind)) {
				EXPECT_EQ(rc, -1);
				expect_untouched(what);
				continue;
			}
			EXPECT_EQ(rc, w.way == set_timezone ? 7 : 0);
			::tzset();
			if (w.way == create_dst) {
				// The rule joins the standard zone in force.
				EXPECT_STREQ(tzname[0], "MSK");
				EXPECT_STREQ(tzname[1], "CEST");
				EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
			} else {
				EXPECT_STREQ(tzname[0], "CST");
				EXPECT_EQ(timezone, -8 * 3600L);
				EXPECT_FALSE(exists(zk::paths::summertime));
			}
		}
	}
}

/* ---- refused records ----------------------------------------------------- */

TEST_F(ZoneChange, RefusedRecordsTouchNothingWhateverTheInstaller)
{
	const struct {
		const char *name;
		int hour, minute;
	} shorts[] = {
		{"AB", 8, 0},       {"", 8, 0},       {"C%sT", 8, 0},   {"Etc/UTC", 8, 0},
		{"CS1", 8, 0},      {"CST", 13, 75},  {"CST", 99, 0},   {"CST", -13, 0},
		{"CST", 8, 60},     {"CST", 8, -1},
	};
	for (const auto &inst : kInstallers) {
		SCOPED_TRACE(inst.what);
		start(inst.kind);
		SigchldIgnored ign(inst.kind == Installer::real_sigchld_ignored);
		for (const auto &c : zktest::refused_cases) {
			clock_zone_t z = zktest::refused_base(c);
			EXPECT_EQ(create_tz_file(&z), -1) << c.what;
			expect_untouched(c.what);
		}
		for (const auto &c : shorts) {
			zksys_zone_t s = {};
			ZK_SET(s.name, c.name);
			s.hour = c.hour;
			s.minute = c.minute;
			std::string what = std::string(c.name) + " " + std::to_string(c.hour) + ":" +
					   std::to_string(c.minute);
			EXPECT_EQ(zksys_set_timezone(&s), -1) << what;
			expect_untouched(what);
		}
		EXPECT_FALSE(exists(kRanMarker));
	}
}

/* ---- failures after the installer ---------------------------------------- */

/* An installer that puts another zone in place and reports success: the
 * check refuses it, and the old zone file comes back. */
TEST_F(ZoneChange, ZoneTheCheckRefusesIsTakenBack)
{
	const struct {
		const char *what;
		const char *source; // what the installer really installs
		bool dst;
	} cases[] = {
		{"another standard zone", "Zone localtime +9:00 - JST\n", false},
		{"the standard part without the rule", "Zone localtime +3:00 - MSK\n", true},
		{"the rule with another name",
		 "Rule R min max - Mar lastSun 2:00 1:00 -\nRule R min max - Oct lastSun 3:00 0:00 -\n"
		 "Zone localtime +3:00 R MSK/MSD\n",
		 true},
		{"the rule with another saving",
		 "Rule R min max - Mar lastSun 2:00 2:00 -\nRule R min max - Oct lastSun 3:00 0:00 -\n"
		 "Zone localtime +3:00 R MSK/CEST\n",
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start(Installer::real);
		// The real installer, fed another source than the library wrote.
		spit("/tmp/other.src", c.source);
		zktest::install_script("exec /usr/bin/clock.real /tmp/other.src\n");
		zktest::spit("/usr/bin/clock.real",
			     slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"), 0755);
		clock_zone_t z = c.dst ? zktest::cest_rule() : cst_record();
		EXPECT_EQ(create_tz_file(&z), -1);
		expect_untouched(c.what);
	}
	// A symbolic link at /etc/localtime comes back as that link.
	start(Installer::does_nothing);
	zktest::install_script("exec /usr/bin/clock.real /tmp/other.src\n");
	spit("/tmp/other.src", "Zone localtime +9:00 - JST\n");
	::unlink(zk::paths::localtime);
	ASSERT_EQ(::symlink("/usr/share/zoneinfo/Etc/UTC", zk::paths::localtime), 0);
	clock_zone_t z = cst_record();
	EXPECT_EQ(create_tz_file(&z), -1);
	char target[128] = {};
	EXPECT_GT(::readlink(zk::paths::localtime, target, sizeof target - 1), 0);
	EXPECT_STREQ(target, "/usr/share/zoneinfo/Etc/UTC");
	EXPECT_EQ(slurp(zk::paths::summertime), kOldRule);
	EXPECT_FALSE(exists(zk::paths::zone_journal));
	EXPECT_FALSE(exists(zk::paths::summertime_tmp));
}


/* ---- what the installer sees, and the host's zone setting ----------------- */

/* The installer runs with the new rule file already in place (or the old one
 * already gone), and may read it; a failure puts the old one back, with its
 * mode. A new rule file gets the mode of a new stream. */
TEST_F(ZoneChange, InstallerSeesTheNewRuleFileAndFailurePutsTheOldBack)
{
	const struct {
		const char *what;
		bool dst, fails, old_file;
		const char *seen;
	} cases[] = {
		{"rule, installed", true, false, true, kCestLine},
		{"rule, installer fails", true, true, true, kCestLine},
		{"no rule, installed", false, false, true, "<missing>"},
		{"no rule, installer fails", false, true, true, "<missing>"},
		{"rule, no old file, installed", true, false, false, kCestLine},
		{"rule, no old file, installer fails", true, true, false, kCestLine},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start(Installer::real);
		zktest::spit("/usr/bin/clock.real",
			     slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"), 0755);
		zktest::install_script(std::string("cat /etc/summertime >/tmp/seen 2>/dev/null || "
						   "printf '<missing>' >/tmp/seen\n") +
				       (c.fails ? "exit 1\n" : "exec /usr/bin/clock.real \"$@\"\n"));
		if (c.old_file)
			ASSERT_EQ(::chmod(zk::paths::summertime, 0600), 0);
		else
			::unlink(zk::paths::summertime);
		mode_t mask = ::umask(022);
		clock_zone_t z = c.dst ? zktest::cest_rule() : cst_record();
		EXPECT_EQ(create_tz_file(&z), c.fails ? -1 : 0);
		::umask(mask);
		EXPECT_EQ(slurp("/tmp/seen"), c.seen);
		std::string want = c.fails ? (c.old_file ? kOldRule : "<missing>")
					   : (c.dst ? kCestLine : "<missing>");
		EXPECT_EQ(slurp(zk::paths::summertime), want);
		struct stat st;
		if (want != std::string("<missing>")) {
			ASSERT_EQ(::stat(zk::paths::summertime, &st), 0);
			EXPECT_EQ(st.st_mode & 07777, c.old_file ? 0600u : 0644u)
				<< std::oct << (st.st_mode & 07777);
		}
		if (c.fails) {
			EXPECT_TRUE(slurp(zk::paths::localtime) == msk_zone_file());
		}
	}
}

/* The check reads the zone that was installed: neither the host's TZ nor
 * the C library's memory of the file it read before can fool it, however
 * the installer puts the file in place; and the host's TZ stays as it was. */
TEST_F(ZoneChange, CheckIgnoresTheHostsTzAndHowTheFileWasWritten)
{
	const char *tzs[] = {nullptr, "UTC0", ""};
	const struct {
		const char *what;
		const char *body;
	} installers[] = {
		{"renames", "exec /usr/bin/clock.real \"$@\"\n"},
		{"copies in place",
		 "rm -rf /tmp/zi && /usr/sbin/zic -d /tmp/zi \"$1\" && cat /tmp/zi/localtime >/etc/localtime\n"},
		{"links",
		 "rm -rf /tmp/zi && /usr/sbin/zic -d /tmp/zi \"$1\" && ln -sfn /tmp/zi/localtime /etc/localtime\n"},
	};
	for (const char *tz : tzs) {
		for (const auto &inst : installers) {
			std::string what = std::string(inst.what) + ", TZ " + (tz ? "'" + std::string(tz) + "'" : "unset");
			SCOPED_TRACE(what);
			start(Installer::real);
			zktest::spit("/usr/bin/clock.real",
				     slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"), 0755);
			zktest::install_script(inst.body);
			zktest::use_tz(tz);
			clock_zone_t z = cst_record();
			EXPECT_EQ(create_tz_file(&z), 0);
			const char *now = std::getenv("TZ");
			EXPECT_EQ(now == nullptr, tz == nullptr);
			if (tz && now) {
				EXPECT_STREQ(now, tz);
			}
			std::string lt = slurp(zk::paths::localtime);
			EXPECT_NE(lt.find("\nCST-8\n"), std::string::npos);
			// A rule on top of the zone just installed, in place at
			// once, while the host still has no TZ of its own.
			if (!tz) {
				clock_zone_t r = zktest::cest_rule();
				EXPECT_EQ(create_tz_file(&r), 0);
				EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
			}
		}
	}
	zktest::use_tz(nullptr);
}

} // namespace
