// SPDX-License-Identifier: MIT
/*
 * sysmon_reply_fuzz.cpp - a daemon reply as received, through the client's
 * reply checks and the integer read.
 *
 *   1. The daemon's side: connect() is interposed, so the client's socket
 *      becomes one end of a socketpair whose other end already holds the
 *      input bytes; no socket path is ever looked at or created.
 *   2. The target: get_net_str() with the properties of an accepted and a
 *      refused reply, then sys_parse_reply() and sys_get_var() on the same
 *      bytes.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "sys_proc_lib.h"
#include "zk_paths.h"
#include "zk_sys_msg.h"

namespace {

/* ---- 1. the daemon's side ------------------------------------------------ */

const uint8_t *g_reply;
size_t g_reply_len;
int g_daemon_fd = -1; /* our end of the current connection */

bool is_sysmon_path(const char *path)
{
	for (int conn = 0; conn < 2; conn++) {
		char want[sizeof(sockaddr_un::sun_path)];
		std::snprintf(want, sizeof want, zk::paths::sysmon_sock_fmt, conn);
		if (std::strcmp(path, want) == 0)
			return true;
	}
	return false;
}

void close_daemon()
{
	if (g_daemon_fd >= 0)
		::close(g_daemon_fd);
	g_daemon_fd = -1;
}

/* The request as the daemon got it: type 1, length 4 + text, no NUL. */
void check_request(const char *text)
{
	unsigned char in[sysmon_buf_len + 1];
	ssize_t got = ::recv(g_daemon_fd, in, sizeof in, MSG_DONTWAIT);
	size_t len = std::strlen(text);
	FUZZ_CHECK(got == static_cast<ssize_t>(len) + sysmon_hdr_len);
	sysmon_msg_header_t hdr;
	std::memcpy(&hdr, in, sizeof hdr);
	FUZZ_CHECK(hdr.type == 1 && hdr.length == got);
	FUZZ_CHECK(std::memcmp(in + sysmon_hdr_len, text, len) == 0);
}

} // namespace

/* Every connect() of this process lands here. Only the two sysmon paths
 * connect, and only to us. */
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
	const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
	if (!addr || len < sizeof(sa_family_t) || addr->sa_family != AF_UNIX ||
	    !is_sysmon_path(un->sun_path)) {
		errno = ECONNREFUSED;
		return -1;
	}
	int sv[2];
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		return -1;
	FUZZ_CHECK(::dup3(sv[0], fd, O_CLOEXEC) == fd);
	::close(sv[0]);
	close_daemon();
	g_daemon_fd = sv[1];
	/* The whole reply in one piece, then end of stream, so the client's
	 * one receive never waits. */
	if (g_reply_len > 0)
		FUZZ_CHECK(::send(g_daemon_fd, g_reply, g_reply_len, MSG_NOSIGNAL) ==
			   static_cast<ssize_t>(g_reply_len));
	::shutdown(g_daemon_fd, SHUT_WR);
	return 0;
}

/* ---- 2. the target ------------------------------------------------------- */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A little more than one receive takes, so that bytes beyond the
	 * buffer are part of the game too. */
	g_reply = data;
	g_reply_len = std::min<size_t>(size, sysmon_buf_len + 16);
	int n = static_cast<int>(std::min<size_t>(g_reply_len, sysmon_buf_len));

	char request[] = "2#1#3#0#";
	char str[512];
	std::memset(str, 'x', sizeof str);
	int r = get_net_str(0, request, str);
	check_request(request);
	close_daemon();

	sysmon_msg_header_t hdr = {0, 0};
	if (n >= sysmon_hdr_len)
		std::memcpy(&hdr, data, sizeof hdr);
	bool accept = n >= sysmon_hdr_len && hdr.type == 2 && hdr.length >= sysmon_hdr_len &&
		      hdr.length <= n && hdr.length - sysmon_hdr_len <= sysmon_text_max;
	if (accept) {
		size_t text_len = hdr.length - sysmon_hdr_len;
		FUZZ_CHECK(r == 0);
		FUZZ_CHECK(std::memcmp(str, data + sysmon_hdr_len, text_len) == 0);
		FUZZ_CHECK(str[text_len] == '\0');
	} else {
		FUZZ_CHECK(r == -1);
		FUZZ_CHECK(str[0] == '\0');
	}

	/* The integer read, on the text as the client handed it over. */
	int value = INT_MIN;
	int parsed = r == 0 ? sys_parse_reply(str, &value) : -1;

	/* The whole request path gives the same figure, or -1. */
	int var = sys_get_var(1, 2, 1, 3, 0);
	close_daemon();
	FUZZ_CHECK(var == (parsed == 0 ? value : -1));
	return 0;
}
