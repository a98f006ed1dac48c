/* SPDX-License-Identifier: MIT */
/*
 * fake_daemon.h - a scriptable stand-in for the sysmon daemon, for the
 * client tests. It binds the real socket path of one connection (the tests
 * run in the sandbox, whose /tmp is private), takes one connection at a
 * time, records every byte the client sent and then does what the test
 * scripted: answer with given bytes (possibly late), close without a word,
 * or hold the connection open until the client gives up.
 */
#ifndef ZK_TEST_FAKE_DAEMON_H
#define ZK_TEST_FAKE_DAEMON_H

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_sys_msg.h"

namespace zktest {

/* One message: header in host byte order (with any `length`), then @text. */
inline std::string message(uint16_t type, uint16_t length, const std::string &text)
{
	sysmon_msg_header_t hdr{type, length};
	std::string m(reinterpret_cast<const char *>(&hdr), sizeof hdr);
	return m + text;
}

/* A well-formed reply carrying @text. */
inline std::string reply(const std::string &text)
{
	return message(2, static_cast<uint16_t>(4 + text.size()), text);
}

inline std::string sock_path(int conn)
{
	char path[108];
	std::snprintf(path, sizeof path, zk::paths::sysmon_sock_fmt, conn);
	return path;
}

class FakeDaemon {
public:
	enum class Then { Answer, Close, Hold };

	explicit FakeDaemon(int conn) : path_(sock_path(conn))
	{
		listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
		::unlink(path_.c_str());
		ok_ = listen_ >= 0 &&
		      ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
		      ::listen(listen_, 8) == 0;
	}
	~FakeDaemon()
	{
		if (worker_.joinable())
			worker_.join();
		if (listen_ >= 0)
			::close(listen_);
		::unlink(path_.c_str());
	}
	FakeDaemon(const FakeDaemon &) = delete;
	FakeDaemon &operator=(const FakeDaemon &) = delete;

	bool ok() const { return ok_; }
	int listen_fd() const { return listen_; }

	/* Serve the next connection in a thread of its own: read the request,
	 * wait @delay_ms, then answer @bytes, close, or hold. */
	void serve(Then then, std::string bytes = {}, int delay_ms = 0)
	{
		worker_ = std::thread([this, then, bytes, delay_ms] {
			// A client that never comes fails the test, not hangs it.
			struct pollfd p = {listen_, POLLIN, 0};
			if (::poll(&p, 1, 40000) != 1)
				return;
			int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				return;
			got_ = read_request(fd);
			if (delay_ms)
				std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
			if (then == Then::Answer)
				(void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
			if (then == Then::Hold) {
				char c;
				while (::recv(fd, &c, 1, 0) > 0) {
				}
			}
			::close(fd);
		});
	}

	/* Everything the client sent (waits for the served connection). */
	std::string received()
	{
		if (worker_.joinable())
			worker_.join();
		return got_;
	}

	/* True while a connection waits to be accepted. */
	bool pending() const
	{
		struct pollfd p = {listen_, POLLIN, 0};
		return ::poll(&p, 1, 0) == 1;
	}

private:
	/* The header, then `length` bytes in all, or whatever arrived before
	 * the client went quiet for half a second. */
	static std::string read_request(int fd)
	{
		std::string in;
		char buf[1024];
		for (;;) {
			if (in.size() >= 4) {
				sysmon_msg_header_t hdr;
				std::memcpy(&hdr, in.data(), sizeof hdr);
				if (in.size() >= hdr.length)
					return in;
			}
			struct pollfd p = {fd, POLLIN, 0};
			if (::poll(&p, 1, 500) != 1)
				return in;
			ssize_t n = ::recv(fd, buf, sizeof buf, 0);
			if (n <= 0)
				return in;
			in.append(buf, static_cast<size_t>(n));
		}
	}

	std::string path_;
	int listen_ = -1;
	bool ok_ = false;
	std::thread worker_;
	std::string got_;
};

} // namespace zktest

#endif /* ZK_TEST_FAKE_DAEMON_H */
