// SPDX-License-Identifier: MIT
// Descriptors around every step at which installing a zone can stop, and
// around its success with the project's own installer. /tmp, /etc and
// /usr/bin/clock.sh are the sandbox's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_count.h"
#include "zk_paths.h"
#include "zk_sys_clock.h"
#include "zk_sys_time.h"

namespace {

using zktest::open_fds;

void write_file(const char *path, const std::string &text, mode_t mode)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	::close(fd);
	ASSERT_EQ(::chmod(path, mode), 0);
}

std::string read_file(const char *path)
{
	std::string s;
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return s;
	char b[4096];
	ssize_t n;
	while ((n = ::read(fd, b, sizeof b)) > 0)
		s.append(b, static_cast<size_t>(n));
	::close(fd);
	return s;
}

clock_zone_t cst()
{
	clock_zone_t z = {};
	std::strcpy(z.name, "CST");
	z.sign = '+';
	z.hour = 8;
	return z;
}

void installer(const std::string &script)
{
	write_file(zk::paths::clock_installer, script, 0755);
}

void real_installer()
{
	installer(read_file(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"));
}

/* Each case starts from an empty scratch place. */
void clear_scratch()
{
	::unlink("/tmp/second");
	::unlink(zk::paths::tz_scratch);
	::rmdir(zk::paths::tz_scratch);
}

TEST(ClockFds, EveryFailedInstallLeavesNothingOpen)
{
	const struct {
		const char *what;
		void (*setup)();
		int dst;
	} cases[] = {
		{"record with dst 2", [] { real_installer(); }, 2},
		{"installer exits 1", [] { installer("#!/bin/sh\nexit 1\n"); }, 0},
		{"installer missing", [] { ::unlink(zk::paths::clock_installer); }, 0},
		{"installer succeeds, zone not in force", [] { installer("#!/bin/sh\nexit 0\n"); }, 0},
		{"installer succeeds, rule not in force", [] { installer("#!/bin/sh\nexit 0\n"); }, 1},
		{"installer hangs past the time-out",
		 [] { installer("#!/bin/sh\nsleep 5 &\nsleep 30\n"); }, 0},
		{"installer puts another zone in place, which is taken back",
		 [] {
			 write_file("/tmp/other.src", "Zone localtime +9:00 - JST\n", 0644);
			 write_file("/usr/bin/clock.real",
				    read_file(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh"), 0755);
			 installer("#!/bin/sh\nexec /usr/bin/clock.real /tmp/other.src\n");
		 },
		 0},
	};
	zk::clock::command_timeout_ms = 300;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear_scratch();
		c.setup();
		clock_zone_t z = cst();
		z.dst = c.dst;
		if (c.dst == 1) {
			/* A rule the zone in force (TZ) takes. */
			::setenv("TZ", "CET-1", 1);
			std::strcpy(z.dst_name, "CEST");
			z.dst_hour = 1;
			z.s_month = 3;
			z.e_month = 10;
			std::strcpy(z.s_num_week, "last");
			std::strcpy(z.e_num_week, "last");
			std::strcpy(z.s_time, "2:00");
			std::strcpy(z.e_time, "3:00");
		}
		int fds = open_fds();
		EXPECT_EQ(create_tz_file(&z), -1);
		EXPECT_EQ(open_fds(), fds);
		::unsetenv("TZ");
	}
}

TEST(ClockFds, InstallLeavesNothingOpen)
{
	/* Also when the scratch file's name is taken, and the installer gets
	 * a file of the library's own directory instead. */
	const struct {
		const char *what;
		void (*setup)();
	} cases[] = {
		{"scratch path free", [] { real_installer(); }},
		{"scratch path is a symbolic link",
		 [] {
			 real_installer();
			 ASSERT_EQ(::symlink("/tmp/elsewhere", zk::paths::tz_scratch), 0);
		 }},
		{"scratch path is a directory",
		 [] {
			 real_installer();
			 ASSERT_EQ(::mkdir(zk::paths::tz_scratch, 0700), 0);
		 }},
		{"scratch file has a second link",
		 [] {
			 real_installer();
			 write_file(zk::paths::tz_scratch, "old", 0644);
			 ASSERT_EQ(::link(zk::paths::tz_scratch, "/tmp/second"), 0);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear_scratch();
		c.setup();
		clock_zone_t z = cst();
		int fds = open_fds();
		ASSERT_EQ(create_tz_file(&z), 0);
		EXPECT_EQ(open_fds(), fds);
	}
	clear_scratch();
	int fds = open_fds();

	/* The zone just installed is read back without a descriptor left. */
	clock_zone_t now = {};
	EXPECT_EQ(zksys_get_zoneinfo(&now), 0);
	EXPECT_STREQ(now.name, "CST");
	EXPECT_EQ(open_fds(), fds);
}

} // namespace
