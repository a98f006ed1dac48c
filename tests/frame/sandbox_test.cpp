// SPDX-License-Identifier: MIT
// The test sandbox itself: a test that relies on it must never be able to
// reach the machine's files or clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "second_user.h"

namespace {

bool can_create(const char *path)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	::close(fd);
	::unlink(path);
	return true;
}

TEST(Sandbox, PrivatePlacesAreWritable)
{
	for (const char *p : {"/etc/.zk-sandbox-probe", "/tmp/.zk-sandbox-probe",
			      "/var/run/.zk-sandbox-probe", "/usr/bin/clock.sh.zk-probe"})
		EXPECT_TRUE(can_create(p)) << p;
}

TEST(Sandbox, EverythingElseIsReadOnly)
{
	for (const char *p : {"/usr/share/zoneinfo/.zk-sandbox-probe", "/usr/lib/.zk-sandbox-probe",
			      "/.zk-sandbox-probe", "/dev/shm/.zk-sandbox-probe"}) {
		EXPECT_FALSE(can_create(p)) << p;
	}
	// Writing through /etc/localtime must not reach the zone data it may
	// point at.
	struct stat st;
	if (::lstat("/etc/localtime", &st) == 0 && S_ISLNK(st.st_mode)) {
		int fd = ::open("/etc/localtime", O_WRONLY | O_CLOEXEC);
		EXPECT_LT(fd, 0);
		if (fd >= 0)
			::close(fd);
	}
}

TEST(Sandbox, ClockIsOutOfReach)
{
	struct timeval tv;
	::gettimeofday(&tv, nullptr);
	errno = 0;
	EXPECT_EQ(::settimeofday(&tv, nullptr), -1);
	EXPECT_EQ(errno, EPERM);
}

TEST(Sandbox, SecondAccountIsAnotherUser)
{
	int id = zktest::second_user();
	if (id < 0)
		GTEST_SKIP() << "the sandbox maps a second account only when the machine's root runs it";
	// It owns what it makes and cannot write what root keeps to itself.
	int rc = zktest::as_second_user([] {
		if (::geteuid() == 0 || can_create("/etc/.zk-sandbox-probe"))
			return 1;
		int fd = ::open("/tmp/.zk-second", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		return fd < 0 ? 2 : (::close(fd), 0);
	});
	EXPECT_EQ(rc, 0);
	struct stat st;
	ASSERT_EQ(::stat("/tmp/.zk-second", &st), 0);
	EXPECT_EQ(st.st_uid, static_cast<uid_t>(id));
	EXPECT_EQ(st.st_gid, static_cast<gid_t>(id));
}

} // namespace
