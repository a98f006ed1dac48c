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
