// SPDX-License-Identifier: MIT
// Setting the clock and the notification file that signals it. This binary
// defines settimeofday() itself, so the library's call lands here and the
// clock is never set.
#include "clock_test_util.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "second_user.h"

using namespace zk::clock;
using zktest::exists;
using zktest::slurp;

namespace {

int g_calls;
struct timeval g_last;
const struct timezone *g_last_tz = reinterpret_cast<const struct timezone *>(1);
int g_fail_errno; // non-zero: fail with it

constexpr char kClockFile[] = "/var/run/zk-sysmon/notify_clock";
constexpr char kCalendarFile[] = "/var/run/zk-sysmon/notify_calendar";

const std::string kZero("0", 2);   // "0" and its NUL
const std::string kMinus("-1", 3); // "-1" and its NUL

} // namespace

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept
{
	g_calls++;
	g_last = *tv;
	g_last_tz = tz;
	if (g_fail_errno) {
		errno = g_fail_errno;
		return -1;
	}
	return 0;
}

namespace {

TEST(SetTime, NullIsRefusedUntouched)
{
	EXPECT_EQ(zksys_settimeofday(nullptr), -13);
	EXPECT_EQ(g_calls, 0);
	EXPECT_FALSE(exists(zk::paths::notify_dir));
}

/* Each success flips the value, so a watcher sees the content change:
 * 0, -1, 0. The directory is made first, as the device boots without it. */
TEST(SetTime, NotificationsAlternateAndTheDirectoryIsMade)
{
	ASSERT_FALSE(exists(zk::paths::notify_dir));
	struct timeval tv = {1700000000, 250000};
	for (const std::string &want : {kZero, kMinus, kZero}) {
		EXPECT_EQ(zksys_settimeofday(&tv), 0);
		EXPECT_EQ(slurp(kClockFile), want);
	}
	EXPECT_EQ(g_calls, 3);
	EXPECT_EQ(g_last.tv_sec, 1700000000);
	EXPECT_EQ(g_last.tv_usec, 250000);
	EXPECT_EQ(g_last_tz, nullptr);
	struct stat st;
	ASSERT_EQ(::stat(zk::paths::notify_dir, &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_FALSE(exists(kCalendarFile));

	// Only the file gone: made again, it starts over.
	ASSERT_EQ(::unlink(kClockFile), 0);
	EXPECT_EQ(zksys_settimeofday(&tv), 0);
	EXPECT_EQ(slurp(kClockFile), kZero);
}

/* The next value follows what the file holds, not what this process wrote
 * last: three processes that each set the clock once write 0, -1, 0. */
TEST(SetTime, EachProcessTogglesWhatTheFileHolds)
{
	for (const std::string &want : {kZero, kMinus, kZero}) {
		pid_t pid = ::fork();
		if (pid == 0) {
			struct timeval tv = {1, 0};
			::_exit(zksys_settimeofday(&tv) == 0 ? 0 : 1);
		}
		int st = -1;
		ASSERT_EQ(::waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		EXPECT_EQ(slurp(kClockFile), want);
	}
	// Whatever else the file holds is followed by 0.
	zktest::spit(kClockFile, "7");
	EXPECT_EQ(zksys_write_notify(NOTIFY_CLOCK), 0);
	EXPECT_EQ(slurp(kClockFile), kZero);
}

/* Watchers need not be root: what the library makes, every account can
 * reach and read. */
TEST(SetTime, WatchersOfAnyAccountCanReadTheFile)
{
	::umask(022);
	struct timeval tv = {1, 0};
	ASSERT_EQ(zksys_settimeofday(&tv), 0);
	struct stat st;
	ASSERT_EQ(::stat(zk::paths::notify_dir, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	ASSERT_EQ(::stat(kClockFile, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	if (zktest::second_user() < 0)
		GTEST_SKIP() << "no second account to watch";
	int rc = zktest::as_second_user([] { return slurp(kClockFile) == kZero ? 0 : 1; });
	EXPECT_EQ(rc, 0);
}

TEST(SetTime, ClockErrorIsHandedOnWithoutNotification)
{
	struct timeval tv = {1, 0};
	g_fail_errno = EINVAL;
	EXPECT_EQ(zksys_settimeofday(&tv), -EINVAL);
	g_fail_errno = 0;
	EXPECT_FALSE(exists(kClockFile));
}

/* A clock that was set but not signalled gives -5; the file keeps its
 * value, so the next notification writes what this one should have. */
TEST(SetTime, FailedNotificationKeepsTheValue)
{
	struct timeval tv = {1, 0};
	ASSERT_EQ(zksys_settimeofday(&tv), 0); // wrote 0, next is -1

	ASSERT_EQ(::link(kClockFile, "/var/run/zk-sysmon/second-name"), 0);
	std::string out = zktest::captured([&] { EXPECT_EQ(zksys_settimeofday(&tv), -5); });
	EXPECT_EQ(out, "open the file /var/run/zk-sysmon/notify_clock failed: error:Operation not permitted");
	EXPECT_EQ(slurp(kClockFile), kZero);
	ASSERT_EQ(::unlink("/var/run/zk-sysmon/second-name"), 0);
	EXPECT_EQ(zksys_settimeofday(&tv), 0);
	EXPECT_EQ(slurp(kClockFile), kMinus);

	// The directory cannot be made: a file stands in its place.
	ASSERT_EQ(::unlink(kClockFile), 0);
	ASSERT_EQ(::rmdir(zk::paths::notify_dir), 0);
	zktest::spit(zk::paths::notify_dir, "");
	out = zktest::captured([&] { EXPECT_EQ(zksys_settimeofday(&tv), -5); });
	EXPECT_EQ(out.rfind("make the dir /var/run/zk-sysmon failed: error:", 0), 0u) << out;
	EXPECT_EQ(out.find('\n'), std::string::npos) << "no line end";
	EXPECT_EQ(g_calls, 4);
}

TEST(SetTime, KindsKeepTheirOwnValues)
{
	EXPECT_EQ(zksys_write_notify(NOTIFY_CALENDAR), 0);
	EXPECT_EQ(slurp(kCalendarFile), kZero);
	EXPECT_EQ(zksys_write_notify(NOTIFY_CLOCK), 0);
	EXPECT_EQ(slurp(kClockFile), kZero);
	EXPECT_EQ(zksys_write_notify(NOTIFY_CALENDAR), 0);
	EXPECT_EQ(slurp(kCalendarFile), kMinus);
	for (int bad : {-1, static_cast<int>(NOTIFY_SUM)})
		EXPECT_EQ(zksys_write_notify(bad), -1) << bad;
}

/* The directory may belong to the daemon's account, which can put anything
 * at the file's name: a link to a file of root's (symbolic or hard: the
 * kernel's default lets anyone hard-link a file they cannot write), a FIFO,
 * a directory, a file of its own. The notification fails and leaves each of
 * them, and what a link points at, as it was. */
TEST(SetTime, NotificationTouchesOnlyARegularFileOfItsOwn)
{
	static constexpr char victim[] = "/var/run/victim";
	struct {
		const char *what;
		bool (*plant)();
	} cases[] = {
		{"link to a file", [] { return ::symlink(victim, kClockFile) == 0; }},
		{"dangling link", [] { return ::symlink("/var/run/nothing", kClockFile) == 0; }},
		{"FIFO", [] { return ::mkfifo(kClockFile, 0666) == 0; }},
		{"directory", [] { return ::mkdir(kClockFile, 0755) == 0; }},
		{"hard link to a file", [] { return ::link(victim, kClockFile) == 0; }},
		{"file of another account",
		 [] {
			 return zktest::as_second_user([] {
					return ::open(kClockFile, O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0 ? 0 : 1;
				}) == 0;
		 }},
	};
	ASSERT_EQ(::mkdir(zk::paths::notify_dir, 0777), 0);
	ASSERT_EQ(::chmod(zk::paths::notify_dir, 0777), 0);
	struct timeval tv = {1, 0};
	for (const auto &c : cases) {
		if (std::string(c.what) == "file of another account" && zktest::second_user() < 0)
			continue; // no second account in this sandbox
		zktest::spit(victim, "precious", 0600);
		ASSERT_TRUE(c.plant()) << c.what << ": " << std::strerror(errno);
		struct stat before;
		ASSERT_EQ(::lstat(kClockFile, &before), 0);
		// A reader on the FIFO would see whatever is written into it.
		int reader = S_ISFIFO(before.st_mode) ? ::open(kClockFile, O_RDONLY | O_NONBLOCK) : -1;

		std::string out = zktest::captured([&] { EXPECT_EQ(zksys_settimeofday(&tv), -5) << c.what; });
		EXPECT_EQ(out.rfind("open the file /var/run/zk-sysmon/notify_clock failed: error:", 0), 0u)
			<< c.what << ": " << out;
		EXPECT_EQ(slurp(victim), "precious") << c.what;
		EXPECT_FALSE(exists("/var/run/nothing")) << c.what;
		struct stat after;
		ASSERT_EQ(::lstat(kClockFile, &after), 0) << c.what;
		EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
		EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
		EXPECT_EQ(after.st_size, before.st_size) << c.what;
		if (reader >= 0) {
			char b[4];
			EXPECT_LE(::read(reader, b, sizeof b), 0) << c.what << ": nothing written";
			::close(reader);
		}
		if (::unlink(kClockFile) != 0) {
			ASSERT_EQ(::rmdir(kClockFile), 0);
		}
	}
	// With the file its own again, the notification goes on.
	EXPECT_EQ(zksys_settimeofday(&tv), 0);
	EXPECT_EQ(slurp(kClockFile), kZero);
}

} // namespace
