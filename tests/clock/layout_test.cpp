// SPDX-License-Identifier: MIT
// Zone changes on the file layouts devices really have: a read-only /etc
// whose /etc/localtime and /etc/summertime are links into writable storage,
// links in a writable /etc, an /etc with hardly any room, and the library's
// own directory under /run as someone else may have left it. Also the rule
// file removed by a caller while a change runs. The real installer and zic
// throughout; /etc/localtime and /etc/summertime are compared byte for byte.
#include "clock_test_util.h"

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace zk::clock;
using namespace zktest;

namespace {

constexpr const char *kOldRule = kOldRuleLine;
constexpr const char *kCestLine = kCestRuleLine;
constexpr char kData[] = "/tmp/data"; // the device's writable storage
constexpr char kDataLocaltime[] = "/tmp/data/localtime";
constexpr char kDataSummertime[] = "/tmp/data/summertime";
constexpr char kRealInstaller[] = "/usr/bin/clock.real";

/* A zone compiled by zic from one zone line. */
std::string compiled(const char *name, const char *line)
{
	std::string src = std::string("/tmp/") + name + ".src", out = std::string("/tmp/") + name;
	spit(src.c_str(), line);
	if (std::system(("/usr/sbin/zic -d " + out + " " + src).c_str()) != 0)
		return "";
	return slurp((out + "/localtime").c_str());
}

const std::string &msk()
{
	static std::string s = compiled("msk", "Zone localtime +3:00 - MSK\n");
	return s;
}

/* Target of the link @path, "<no link>" when it is none. */
std::string link_of(const char *path)
{
	char b[256];
	ssize_t n = ::readlink(path, b, sizeof b);
	return n < 0 ? "<no link>" : std::string(b, static_cast<size_t>(n));
}

/* Names in @dir, sorted, blank-separated. */
std::string names_in(const char *dir)
{
	std::string cmd = std::string("ls -A ") + dir + " 2>&1 | tr '\\n' ' '";
	std::string out;
	FILE *p = ::popen(cmd.c_str(), "r");
	char b[256];
	while (p && std::fgets(b, sizeof b, p))
		out += b;
	if (p)
		::pclose(p);
	return out;
}

/* The zone the process applies once it reads /etc/localtime afresh. */
std::string zone_in_force()
{
	zktest::use_tz(nullptr);
	return std::string(tzname[0]) + (daylight ? std::string("/") + tzname[1] : "");
}

zksys_zone_t short_zone(const char *name, int hour)
{
	zksys_zone_t z;
	std::memset(&z, 0, sizeof z);
	ZK_SET(z.name, name);
	z.hour = hour;
	return z;
}

/* The three ways a zone is changed, each with what the zone is then. */
const struct change_case {
	const char *what;
	int (*change)();
	bool rule;
	const char *zone;
} kChanges[] = {
	{"create_tz_file with a rule",
	 [] {
		 clock_zone_t z = zktest::cest_rule();
		 return create_tz_file(&z);
	 },
	 true, "MSK/CEST"},
	{"create_tz_file without a rule",
	 [] {
		 clock_zone_t z = cst_record();
		 return create_tz_file(&z);
	 },
	 false, "CST"},
	{"zksys_set_timezone",
	 [] {
		 FakeDaemon d("0");
		 zksys_zone_t z = short_zone("JST", 9);
		 return zksys_set_timezone(&z);
	 },
	 false, "JST"},
};

class Layout : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(msk().substr(0, 4), "TZif");
		old_timeout_ = command_timeout_ms.load();
		command_timeout_ms = 5000;
		zktest::install_real_installer();
		zktest::use_tz(nullptr);
		::unlink(zk::paths::summertime); // no link left by a test before
	}
	void TearDown() override { command_timeout_ms = old_timeout_; }

	/* MSK and the old rule in the device's storage, linked from /etc. */
	void linked_layout()
	{
		::mkdir(kData, 0755);
		zktest::replace_file(kDataLocaltime, msk());
		spit(kDataSummertime, kOldRule);
		::unlink(zk::paths::localtime);
		::unlink(zk::paths::summertime);
		ASSERT_EQ(::symlink(kDataLocaltime, zk::paths::localtime), 0);
		ASSERT_EQ(::symlink(kDataSummertime, zk::paths::summertime), 0);
		::tzset();
	}

	void expect_links(const std::string &what)
	{
		EXPECT_EQ(link_of(zk::paths::localtime), kDataLocaltime) << what;
		EXPECT_EQ(link_of(zk::paths::summertime), kDataSummertime) << what;
		EXPECT_EQ(names_in(kData), "localtime summertime ") << what;
	}

private:
	int old_timeout_ = 0;
};

/* The installer and the rule file write through the links; the lock, the
 * journal and the copies need nothing of /etc. */
TEST_F(Layout, ReadOnlyEtcWithLinksIntoWritableStorage)
{
	for (const auto &c : kChanges) {
		SCOPED_TRACE(c.what);
		linked_layout();
		ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
		ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
			<< std::strerror(errno);
		EXPECT_EQ(c.change(), 0);
		EXPECT_EQ(zone_in_force(), c.zone);
		EXPECT_EQ(slurp(kDataSummertime), c.rule ? kCestLine : "<missing>");
		ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
		if (!c.rule)
			spit(kDataSummertime, ""); // for the listing below
		expect_links(c.what);
	}

	// A failed change puts the ends of the links back, and leaves /etc.
	for (const auto &c : kChanges) {
		SCOPED_TRACE(std::string(c.what) + ", installer writes, then fails");
		linked_layout();
		zktest::install_script("cp /tmp/msk/localtime /tmp/data/localtime.new\n"
				       "printf x >>/tmp/data/localtime.new\n"
				       "mv /tmp/data/localtime.new /tmp/data/localtime\nexit 1\n");
		ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
		ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
			<< std::strerror(errno);
		EXPECT_EQ(c.change(), -1);
		EXPECT_TRUE(slurp(kDataLocaltime) == msk()) << "zone file not put back";
		EXPECT_EQ(slurp(kDataSummertime), kOldRule);
		ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
		expect_links(c.what);
		zktest::install_real_installer();
	}
}

/* A host killed once the installer wrote the ends of the links: the next
 * reader puts both back, writing nothing in the read-only /etc. */
TEST_F(Layout, HostKilledOnAReadOnlyEtcIsRolledBackByTheNextReader)
{
	for (bool rule : {true, false}) {
		SCOPED_TRACE(rule ? "with a rule" : "without a rule");
		linked_layout();
		ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
		ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
			<< std::strerror(errno);
		std::fflush(nullptr);
		pid_t host = ::fork();
		if (host == 0) {
			change_probe = [](change_step s) {
				if (s == change_step::after_installer)
					::raise(SIGKILL);
			};
			clock_zone_t z = rule ? zktest::cest_rule() : cst_record();
			::_exit(create_tz_file(&z));
		}
		int st = 0;
		ASSERT_EQ(::waitpid(host, &st, 0), host);
		EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
		EXPECT_FALSE(slurp(kDataLocaltime) == msk()) << "the installer did not run";
		clock_zone_t r = zktest::filled_zone();
		EXPECT_EQ(zksys_get_zoneinfo(&r), 0);
		EXPECT_STREQ(r.name, "MSK");
		EXPECT_TRUE(slurp(kDataLocaltime) == msk()) << "zone file not put back";
		EXPECT_EQ(slurp(kDataSummertime), kOldRule);
		EXPECT_FALSE(exists(zk::paths::zone_journal));
		ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
		expect_links("after the roll-back");
	}
}

/* In a writable /etc too, a linked rule file stays a link: its target gets
 * the new rule, keeps the old one when the change fails, and goes with the
 * rule (also when the zone is removed). */
TEST_F(Layout, LinkedRuleFileStaysALink)
{
	const struct {
		const char *what;
		const char *installer; // nullptr: the real one
		int (*change)();
		int rc;
		const char *rule;
	} cases[] = {
		{"a rule", nullptr, kChanges[0].change, 0, kCestLine},
		{"a rule, installer fails", "exit 1\n", kChanges[0].change, -1, kOldRule},
		{"no rule, installer fails", "exit 1\n", kChanges[1].change, -1, kOldRule},
		{"no rule", nullptr, kChanges[1].change, 0, "<missing>"},
		{"the zone removed", nullptr,
		 [] {
			 FakeDaemon d("0");
			 return zksys_close_timezone();
		 },
		 0, "<missing>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		linked_layout();
		if (c.installer)
			zktest::install_script(c.installer);
		else
			zktest::install_real_installer();
		EXPECT_EQ(c.change(), c.rc);
		EXPECT_EQ(link_of(zk::paths::summertime), kDataSummertime);
		EXPECT_EQ(slurp(kDataSummertime), c.rule);
		if (c.rc != 0) {
			EXPECT_TRUE(slurp(kDataLocaltime) == msk()) << "zone file changed";
		}
	}
}

/* An /etc of four pages: the zone file, the rule file, the installer's new
 * zone file and one to spare. */
TEST_F(Layout, SmallEtcNeedsNoRoomBeyondTheInstallers)
{
	ASSERT_EQ(::mount("zk-etc-16k", "/etc", "tmpfs", 0, "size=16k,mode=0755"), 0)
		<< std::strerror(errno);
	for (const auto &c : kChanges) {
		SCOPED_TRACE(c.what);
		zktest::replace_file(zk::paths::localtime, msk());
		spit(zk::paths::summertime, kOldRule);
		::tzset();
		EXPECT_EQ(c.change(), 0);
		EXPECT_EQ(zone_in_force(), c.zone);
		EXPECT_EQ(slurp(zk::paths::summertime), c.rule ? kCestLine : "<missing>");
		EXPECT_EQ(names_in("/etc"), c.rule ? "localtime summertime " : "localtime ");
	}
	::umount2("/etc", MNT_DETACH);
}

void remove_state_dir()
{
	ASSERT_EQ(std::system((std::string("rm -rf ") + zk::paths::zone_state_dir).c_str()), 0);
}

/* The library's directory under /run is used only when it is a directory of
 * its own: not a link, not another kind of file, not another account's. */
TEST_F(Layout, StateDirectoryMustBeTheLibrarysOwn)
{
	const struct {
		const char *what;
		bool (*plant)();
	} cases[] = {
		{"symbolic link", [] { return ::symlink("/tmp/elsewhere", zk::paths::zone_state_dir) == 0; }},
		{"regular file",
		 [] {
			 spit(zk::paths::zone_state_dir, "");
			 return true;
		 }},
		{"directory of another account",
		 [] { return ::mkdir(zk::paths::zone_state_dir, 0700) == 0 &&
			     give_to_other(zk::paths::zone_state_dir); }},
	};
	::mkdir("/tmp/elsewhere", 0700);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		zktest::replace_file(zk::paths::localtime, msk());
		spit(zk::paths::summertime, kOldRule);
		remove_state_dir();
		if (!c.plant()) {
			// The sandbox maps another account only when the
			// machine's root runs it.
			std::printf("skipped: %s (%s)\n", c.what, std::strerror(errno));
			continue;
		}
		clock_zone_t z = cst_record();
		EXPECT_EQ(create_tz_file(&z), -1);
		EXPECT_TRUE(slurp(zk::paths::localtime) == msk()) << "zone file changed";
		EXPECT_EQ(slurp(zk::paths::summertime), kOldRule);
		EXPECT_EQ(names_in("/tmp/elsewhere"), "");
	}
	remove_state_dir();

	// A directory of its own is taken, and kept to its owner.
	ASSERT_EQ(::mkdir(zk::paths::zone_state_dir, 0755), 0);
	clock_zone_t z = cst_record();
	EXPECT_EQ(create_tz_file(&z), 0);
	struct stat st;
	ASSERT_EQ(::lstat(zk::paths::zone_state_dir, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
}

/* ---- the rule file removed by a caller ------------------------------------ */

/* After a change and a removal in any order, the rule file exists exactly
 * while the installed zone has a rule: a removal is refused while it has. */
TEST_F(Layout, RuleFileRemovalKeepsThePairInAgreement)
{
	clock_zone_t z0 = zktest::filled_zone();
	z0.dst = 0;

	// Alone: refused while the zone has the rule, done once it has none.
	zktest::replace_file(zk::paths::localtime, msk());
	clock_zone_t r = zktest::cest_rule();
	ASSERT_EQ(create_tz_file(&r), 0);
	EXPECT_EQ(delete_summer_cfgfile(&z0), -EBUSY);
	EXPECT_EQ(slurp(zk::paths::summertime), kCestLine);
	zktest::replace_file(zk::paths::localtime, msk());
	EXPECT_EQ(delete_summer_cfgfile(&z0), 0);
	EXPECT_FALSE(exists(zk::paths::summertime));

	// During a change whose installer runs for a second, from another
	// process.
	const struct {
		const char *what;
		bool rule;
	} cases[] = {{"change adds a rule", true}, {"change drops the rule", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		zktest::replace_file(zk::paths::localtime, msk());
		if (c.rule) {
			::unlink(zk::paths::summertime);
		} else {
			clock_zone_t rr = zktest::cest_rule();
			ASSERT_EQ(create_tz_file(&rr), 0);
		}
		zktest::spit(kRealInstaller, slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"),
			     0755);
		zktest::install_script("touch /tmp/installer-runs\nsleep 1\n"
				       "exec /usr/bin/clock.real \"$@\"\n");
		::unlink("/tmp/installer-runs");
		std::fflush(nullptr);
		pid_t host = ::fork();
		if (host == 0) {
			clock_zone_t z = c.rule ? zktest::cest_rule() : cst_record();
			::_exit(create_tz_file(&z) == 0 ? 0 : 1);
		}
		ASSERT_TRUE(zktest::appears("/tmp/installer-runs"));
		int rc = delete_summer_cfgfile(&z0);
		int st = 0;
		ASSERT_EQ(::waitpid(host, &st, 0), host);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		EXPECT_EQ(rc, c.rule ? -EBUSY : 0);
		std::string zone = zone_in_force();
		EXPECT_EQ(zone, c.rule ? "MSK/CEST" : "CST");
		EXPECT_EQ(exists(zk::paths::summertime), zone.find('/') != std::string::npos);
	}
}

} // namespace
