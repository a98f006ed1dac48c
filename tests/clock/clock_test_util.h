/* SPDX-License-Identifier: MIT */
/*
 * clock_test_util.h - small fixtures of the clock tests: whole-file reads
 * and writes, the trace switch, captured output, records, and a fake sysmon
 * daemon that answers one change notice. All of it runs in the sandbox, so
 * /etc, /tmp, /var/run and /usr/bin/clock.sh are the test's own.
 */
#ifndef ZK_TEST_CLOCK_UTIL_H
#define ZK_TEST_CLOCK_UTIL_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "capture.h"
#include "zk_paths.h"
#include "zk_sys_clock.h"
#include "zk_sys_msg.h"
#include "zk_sys_time.h"

namespace zktest {

/* A rule file from before a change, and the CEST rule's line (cest_rule()). */
inline constexpr char kOldRuleLine[] = "OLD 4 1 0 1:00 9 1 0 1:00 1 0";
inline constexpr char kCestRuleLine[] = "CEST 3 last 0 2:00 10 last 0 3:00 1 0";

/* The uid and gid of another account that the sandbox maps (when the
 * machine's root runs it), or -1 without one. */
inline int other_account()
{
	const char *s = std::getenv("ZK_SANDBOX_USER");
	return s && *s ? std::atoi(s) : -1;
}

/* @path (not followed) given to the other account; false without one. */
inline bool give_to_other(const char *path)
{
	int id = other_account();
	if (id < 0) {
		errno = ENOSYS;
		return false;
	}
	return ::lchown(path, static_cast<uid_t>(id), static_cast<gid_t>(id)) == 0;
}

/* Whole content of @path; "<missing>" when it cannot be read. */
inline std::string slurp(const char *path)
{
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "<missing>";
	std::string s;
	char b[512];
	ssize_t n;
	while ((n = ::read(fd, b, sizeof b)) > 0)
		s.append(b, static_cast<size_t>(n));
	::close(fd);
	return s;
}

inline void spit(const char *path, const std::string &s, mode_t mode = 0644)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
	::close(fd);
}

inline bool exists(const char *path)
{
	struct stat st;
	return ::lstat(path, &st) == 0;
}

/* @path replaced by a regular file holding @s (a symbolic link there is
 * removed, never written through). */
inline void replace_file(const char *path, const std::string &s)
{
	::unlink(path);
	if (s != "<missing>")
		spit(path, s);
}

/* /etc/localtime replaced by a copy of zone @name of the tz database, as an
 * installer leaves it: the zone installed on the device. */
inline void install_zone_file(const char *name)
{
	replace_file(zk::paths::localtime, slurp(("/usr/share/zoneinfo/" + std::string(name)).c_str()));
}

/* True once process @pid has ended (gone, or a zombie waiting for the
 * reaper it was handed to); waits up to 5 s for a kill to land. */
inline bool ended(pid_t pid)
{
	for (int i = 0; i < 500; i++) {
		std::string st = slurp(("/proc/" + std::to_string(pid) + "/stat").c_str());
		if (st == "<missing>")
			return true;
		size_t p = st.rfind(") ");
		if (p != std::string::npos && st[p + 2] == 'Z')
			return true;
		::usleep(10000);
	}
	return false;
}

/* The project's installer as /usr/bin/clock.sh (the sandbox's overlay). */
inline void install_real_installer()
{
	std::string sh = slurp(ZKSYS_TEST_SOURCE_DIR "/standins/clock/clock.sh");
	ASSERT_NE(sh, "<missing>");
	spit(zk::paths::clock_installer, sh, 0755);
}

/* An installer made of the shell text @body. */
inline void install_script(const std::string &body)
{
	spit(zk::paths::clock_installer, "#!/bin/sh\n" + body, 0755);
}

/* The clock category's traces on or off (marker in the sandbox's /etc). */
inline void clock_traces(bool on)
{
	if (on)
		spit(zk::paths::marker_clock, "");
	else
		::unlink(zk::paths::marker_clock);
}


/* The process's zone from the TZ rule @tz (nullptr: from /etc/localtime). */
inline void use_tz(const char *tz)
{
	if (tz)
		::setenv("TZ", tz, 1);
	else
		::unsetenv("TZ");
	::tzset();
}

/* A record with every byte set to @fill, so untouched fields show. */
inline clock_zone_t filled_zone(unsigned char fill = 0x5a)
{
	clock_zone_t z;
	std::memset(&z, fill, sizeof z);
	return z;
}

inline void set_text(char *dst, size_t size, const char *s)
{
	std::memset(dst, 0, size);
	std::strncpy(dst, s, size - 1);
}
#define ZK_SET(field, s) ::zktest::set_text((field), sizeof(field), (s))

/* The CEST rule: last Sunday of March 2:00 to last Sunday of October 3:00,
 * one hour. */
inline clock_zone_t cest_rule()
{
	clock_zone_t z;
	std::memset(&z, 0, sizeof z);
	z.dst = 1;
	ZK_SET(z.dst_name, "CEST");
	z.dst_hour = 1;
	z.dst_minute = 0;
	z.s_month = 3;
	ZK_SET(z.s_num_week, "last");
	z.s_week = 0;
	ZK_SET(z.s_time, "2:00");
	z.e_month = 10;
	ZK_SET(z.e_num_week, "last");
	z.e_week = 0;
	ZK_SET(z.e_time, "3:00");
	return z;
}

/* CST, +8:00, without daylight saving; the other fields filled. */
inline clock_zone_t cst_record()
{
	clock_zone_t z = filled_zone();
	ZK_SET(z.name, "CST");
	z.sign = '+';
	z.hour = 8;
	z.minute = 0;
	z.dst = 0;
	return z;
}

/* Waits up to 5 s for @path to appear. */
inline bool appears(const char *path)
{
	for (int i = 0; i < 500 && !exists(path); i++)
		::usleep(10000);
	return exists(path);
}

/* Records that must be refused before anything is touched: the CEST rule
 * with CST +8:00 as its standard zone, @dst set, then spoiled. */
struct refused_case {
	const char *what;
	int dst;
	void (*spoil)(clock_zone_t &);
};

inline clock_zone_t refused_base(const refused_case &c)
{
	clock_zone_t z = cest_rule();
	ZK_SET(z.name, "CST");
	z.sign = '+';
	z.hour = 8;
	z.minute = 0;
	z.dst = c.dst;
	c.spoil(z);
	return z;
}

// clang-format off
inline const refused_case refused_cases[] = {
	// Shape of the record.
	{"dst 2", 0, [](clock_zone_t &z) { z.dst = 2; }},
	{"dst -1", 0, [](clock_zone_t &z) { z.dst = -1; }},
	{"start month 0", 1, [](clock_zone_t &z) { z.s_month = 0; }},
	{"end month 13", 1, [](clock_zone_t &z) { z.e_month = 13; }},
	{"start weekday 7", 1, [](clock_zone_t &z) { z.s_week = 7; }},
	{"end weekday -1", 1, [](clock_zone_t &z) { z.e_week = -1; }},
	// Without a rule the caller's sign goes into the zone line.
	{"sign blank", 0, [](clock_zone_t &z) { z.sign = ' '; }},
	{"sign NUL", 0, [](clock_zone_t &z) { z.sign = '\0'; }},
	{"sign line end", 0, [](clock_zone_t &z) { z.sign = '\n'; }},
	// Offsets and savings no zone has.
	{"hour 99", 0, [](clock_zone_t &z) { z.hour = 99; }},
	{"hour 25", 0, [](clock_zone_t &z) { z.hour = 25; }},
	{"hour 13 minute 75", 0, [](clock_zone_t &z) { z.hour = 13; z.minute = 75; }},
	{"offset 15:01", 0, [](clock_zone_t &z) { z.hour = 15; z.minute = 1; }},
	{"hour -1", 0, [](clock_zone_t &z) { z.hour = -1; }},
	{"minute -1", 0, [](clock_zone_t &z) { z.minute = -1; }},
	{"saving 25:00", 1, [](clock_zone_t &z) { z.dst_hour = 25; }},
	{"saving -3:00", 1, [](clock_zone_t &z) { z.dst_hour = -3; }},
	{"saving -2:01", 1, [](clock_zone_t &z) { z.dst_hour = -2; z.dst_minute = 1; }},
	{"saving -0:29", 1, [](clock_zone_t &z) { z.dst_hour = 0; z.dst_minute = -29; }},
	{"saving -1 h -30 min", 1, [](clock_zone_t &z) { z.dst_hour = -1; z.dst_minute = -30; }},
	{"saving 0:00", 1, [](clock_zone_t &z) { z.dst_hour = 0; }},
	{"saving 2:01", 1, [](clock_zone_t &z) { z.dst_hour = 2; z.dst_minute = 1; }},
	{"saving minute 60", 1, [](clock_zone_t &z) { z.dst_hour = 0; z.dst_minute = 60; }},
	{"saving minute -60", 1, [](clock_zone_t &z) { z.dst_hour = 0; z.dst_minute = -60; }},
	{"saving minute -30", 1, [](clock_zone_t &z) { z.dst_minute = -30; }},
	// Rule times: [-]H[:MM], H up to 167, MM 00 ... 59, then w, s, u, g or z.
	{"end time 2:60", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "2:60"); }},
	{"end time 2:0", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "2:0"); }},
	{"start time 168:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "168:00"); }},
	{"start time -168", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "-168"); }},
	{"start time 1000", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "1000"); }},
	{"start time minus alone", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "-"); }},
	{"start time --1", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "--1"); }},
	{"start time +1", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "+1"); }},
	{"start time :30", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, ":30"); }},
	{"start time 2:", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2:"); }},
	{"start time u", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "u"); }},
	{"start time 2u:00", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2u:00"); }},
	{"start time 2:00:0", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2:00:0"); }},
	{"start time 2:00x", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2:00x"); }},
	{"start time 2:00su", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2:00su"); }},
	{"start time 2-", 1, [](clock_zone_t &z) { ZK_SET(z.s_time, "2-"); }},
	// Weeks: a digit 1 ... 5 or the word last.
	{"start week 0", 1, [](clock_zone_t &z) { ZK_SET(z.s_num_week, "0"); }},
	{"start week 6", 1, [](clock_zone_t &z) { ZK_SET(z.s_num_week, "6"); }},
	{"end week +", 1, [](clock_zone_t &z) { ZK_SET(z.e_num_week, "+"); }},
	{"end week first", 1, [](clock_zone_t &z) { ZK_SET(z.e_num_week, "first"); }},
	// Words: letters, digits, + and - only, never empty, always ended.
	{"empty name", 0, [](clock_zone_t &z) { ZK_SET(z.name, ""); }},
	{"slash in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "Etc/UTC"); }},
	{"percent in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C%sT"); }},
	{"colon in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C:T"); }},
	{"name without NUL", 0, [](clock_zone_t &z) { std::memset(z.name, 'A', sizeof z.name); }},
	{"line end in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "CST\nLink Etc/UTC localtime"); }},
	{"blank in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C ST"); }},
	{"tab in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C\tST"); }},
	{"comment in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "CST#"); }},
	{"quote in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C\"ST"); }},
	{"control in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "C\x01ST"); }},
	{"DEL in name", 0, [](clock_zone_t &z) { ZK_SET(z.name, "CST\x7f"); }},
	{"empty dst_name", 1, [](clock_zone_t &z) { ZK_SET(z.dst_name, ""); }},
	{"%z as dst_name", 1, [](clock_zone_t &z) { ZK_SET(z.dst_name, "%z"); }},
	{"slash in dst_name", 1, [](clock_zone_t &z) { ZK_SET(z.dst_name, "CE/ST"); }},
	{"dst_name without NUL", 1, [](clock_zone_t &z) { std::memset(z.dst_name, 'A', sizeof z.dst_name); }},
	{"line end in dst_name", 1, [](clock_zone_t &z) { ZK_SET(z.dst_name, "CEST\n"); }},
	{"empty start week", 1, [](clock_zone_t &z) { ZK_SET(z.s_num_week, ""); }},
	{"empty end time", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, ""); }},
	{"s_time without NUL", 1, [](clock_zone_t &z) { std::memcpy(z.s_time, "12345678", 8); }},
	{"blank in s_num_week", 1, [](clock_zone_t &z) { ZK_SET(z.s_num_week, "la st"); }},
	{"comment in e_time", 1, [](clock_zone_t &z) { ZK_SET(z.e_time, "3:00#"); }},
	{"quote in e_num_week", 1, [](clock_zone_t &z) { ZK_SET(z.e_num_week, "\"last"); }},
};
// clang-format on

/* A sysmon daemon on connection 1 that takes one request and answers it
 * with @reply (a type-2 message). request() is the text it received. */
class FakeDaemon {
public:
	explicit FakeDaemon(std::string reply) : reply_(std::move(reply))
	{
		char path[108];
		std::snprintf(path, sizeof path, zk::paths::sysmon_sock_fmt, 1);
		::unlink(path);
		lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		std::memcpy(a.sun_path, path, std::strlen(path) + 1);
		ok_ = lfd_ >= 0 && ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
		      ::listen(lfd_, 4) == 0;
		if (ok_)
			thr_ = std::thread([this] { serve(); });
	}
	~FakeDaemon()
	{
		::shutdown(lfd_, SHUT_RDWR);
		if (thr_.joinable())
			thr_.join();
		::close(lfd_);
	}
	bool ok() const { return ok_; }
	/* The text of the request; valid once the client call returned. */
	std::string request()
	{
		if (thr_.joinable())
			thr_.join();
		return req_;
	}
	int requests() { return request().empty() ? 0 : 1; }

private:
	void serve()
	{
		int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0)
			return;
		char buf[600];
		ssize_t n = ::recv(c, buf, sizeof buf, 0);
		if (n >= 4) {
			sysmon_msg_header_t h;
			std::memcpy(&h, buf, sizeof h);
			if (h.type == 1 && h.length <= n)
				req_.assign(buf + 4, h.length - 4u);
		}
		char out[600];
		sysmon_msg_header_t h{2, static_cast<uint16_t>(4 + reply_.size())};
		std::memcpy(out, &h, sizeof h);
		std::memcpy(out + 4, reply_.data(), reply_.size());
		(void)::send(c, out, h.length, MSG_NOSIGNAL);
		::close(c);
	}

	std::string reply_, req_;
	int lfd_ = -1;
	bool ok_ = false;
	std::thread thr_;
};

} // namespace zktest

#endif /* ZK_TEST_CLOCK_UTIL_H */
