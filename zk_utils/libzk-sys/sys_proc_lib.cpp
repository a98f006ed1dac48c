// SPDX-License-Identifier: MIT
/*
 * sys_proc_lib.cpp - the sysmon daemon client.
 *
 *   1. Transport: sys_select_fd(), the peer check (against the daemon's
 *      account that the build sets) and get_net_str() - one fresh
 *      connection per exchange, one request out, one reply in.
 *   2. Requests: sys_get_var() formats the request text and reads the
 *      integer that the reply begins with.
 *   3. The exported queries, settings and the change notice, each one
 *      sys_get_var() call on connection 0 or 1.
 *
 * Nothing outlives a call: each exchange owns its socket, its epoll
 * instance and stack buffers, so every function may run in any thread.
 */
#include "sys_proc_lib.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_msg.h"
#include "zk_sys_proc.h"
#include "zk_trace.h"

namespace {

constexpr char kFile[] = "sys_proc_lib";
constexpr const char *kMarkerOk = zk::paths::marker_query;
constexpr const char *kMarkerErr = zk::paths::marker_query_err;

enum { MSG_REQUEST = 1, MSG_REPLY = 2 };
enum { CONN_GET = 0, CONN_QUERY = 1 };
enum { CMD_GET = 2, CMD_SET = 3, CMD_NOTICE = 4 };
enum { NUM_DEVICE = 1, NUM_VSD = 2 };
enum {
	OPT_CPU = 0,
	OPT_CPU_MIN1 = 1,
	OPT_CPU_MIN5 = 2,
	OPT_CPU_SEC5 = 3,
	OPT_SAMPLETIME = 4,
	OPT_STATWINDOW = 5,
	OPT_WARNRESEND = 6,
	OPT_VSD_SEC5 = 7,
};

/* ---- 1. transport -------------------------------------------------------- */

/* The account the sysmon daemon runs as, set by the build (ZKSYS_SYSMON_UID):
 * a daemon under a service account is believed on a host of any account. */
#ifndef ZKSYS_SYSMON_UID
#define ZKSYS_SYSMON_UID 0
#endif
constexpr uid_t kDaemonUid = ZKSYS_SYSMON_UID;

/* Connect @fd to the socket of connection @conn_num; the uid of the process
 * that listens there into @peer. 0, or -1 with errno. */
int connect_peer(int fd, int conn_num, uid_t *peer)
{
	struct sockaddr_un addr;
	std::memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	(void)std::snprintf(addr.sun_path, sizeof addr.sun_path, zk::paths::sysmon_sock_fmt,
		      conn_num);
	if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
		return -1;
	struct ucred cred;
	socklen_t len = sizeof cred;
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
		return -1;
	if (len != sizeof cred) {
		errno = EPROTO;
		return -1;
	}
	*peer = cred.uid;
	return 0;
}

/* Connect @fd to the socket of connection @conn_num and make sure that the
 * process on the other end is one we may believe. 0, or -1 with errno. */
int connect_daemon(int fd, int conn_num)
{
	/* The socket directory is writable by every user: whoever binds the
	 * path first gets our requests and chooses our answers. */
	uid_t peer;
	if (connect_peer(fd, conn_num, &peer) < 0)
		return -1;
	if (!sys_peer_trusted(peer, ::geteuid(), kDaemonUid)) {
		errno = EPERM;
		return -1;
	}
	return 0;
}

/* ---- 2. requests --------------------------------------------------------- */

/* The request text of @cmd into @text (@size bytes): its length, or -1 for a
 * command that does not exist. */
int format_request(char *text, size_t size, int cmd, int num, int opt, int data)
{
	switch (cmd) {
	case CMD_GET:
		return std::snprintf(text, size, "%d#%d#%d#%d#", cmd, num, opt, data);
	case CMD_SET:
	case CMD_NOTICE:
		/* The object number is not part of these two texts. */
		return std::snprintf(text, size, "%d#%d#%d#", cmd, opt, data);
	default:
		return -1;
	}
}

} // namespace

bool sys_peer_trusted(uid_t peer_uid, uid_t self_euid, uid_t daemon_uid)
{
	return peer_uid == daemon_uid || peer_uid == self_euid;
}

uid_t sys_daemon_uid(void) { return kDaemonUid; }

int sys_daemon_peer(int conn_num, uid_t *uid)
{
	zk::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!sock)
		return -1;
	return connect_peer(sock.get(), conn_num, uid);
}

int sys_select_fd(int fd, __u32 epoll_events, double maxtime)
{
	zk::unique_fd ep(::epoll_create1(EPOLL_CLOEXEC));
	if (!ep) {
		ZK_TRACE(kMarkerErr, kFile, "epoll fd create fail.\n");
		return -1;
	}

	struct epoll_event ev;
	std::memset(&ev, 0, sizeof ev);
	ev.events = epoll_events;
	ev.data.fd = fd;
	if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
		ep.reset();
		ZK_TRACE(kMarkerErr, kFile, "epoll add ctl fail, fd %d.\n", fd);
		return -1;
	}

	struct epoll_event ready;
	return ::epoll_wait(ep.get(), &ready, 1, static_cast<int>(maxtime));
}

int get_net_str(int conn_num, char *buf, char *str)
{
	/* 1. The socket. */
	zk::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!sock)
		return -1;

	/* 2. Time-outs before connecting; a socket without them still works. */
	struct timeval tv = {sysmon_sock_timeout_s, 0};
	(void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	(void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

	/* 3. Connect, and refuse a daemon that is not who it should be. */
	if (connect_daemon(sock.get(), conn_num) < 0) {
		ZK_TRACE(kMarkerErr, kFile, "connect fail(%d:%s).\n", errno,
			 std::strerror(errno));
		return -1;
	}

	/* 4. The text must fit one message. */
	size_t text_len = std::strlen(buf);
	if (text_len > static_cast<size_t>(sysmon_text_max)) {
		ZK_TRACE(kMarkerErr, kFile, "[%s, %d] [pid=%ld] buf len %d invalid.\n",
			 __func__, __LINE__, static_cast<long>(::getpid()),
			 static_cast<int>(text_len));
		return -1;
	}

	/* 5. One request message in one send. A daemon that has gone away
	 * must give an error here, not a SIGPIPE that ends the host. */
	unsigned char out[sysmon_buf_len] = {};
	sysmon_msg_header_t hdr;
	hdr.type = MSG_REQUEST;
	hdr.length = static_cast<uint16_t>(text_len + sysmon_hdr_len);
	std::memcpy(out, &hdr, sizeof hdr);
	std::memcpy(out + sysmon_hdr_len, buf, text_len);
	if (::send(sock.get(), out, hdr.length, MSG_NOSIGNAL) < 0) {
		ZK_TRACE(kMarkerErr, kFile, "send fail(%d:%s).\n", errno,
			 std::strerror(errno));
		return -1;
	}

	/* 6. From here on the caller always gets a string. */
	str[0] = '\0';

	/* 7. Wait for the reply; after a time-out the receive below still
	 * waits out the socket's own receive time-out. */
	if (sys_select_fd(sock.get(), EPOLLIN, sysmon_reply_wait_ms) < 0) {
		ZK_TRACE(kMarkerErr, kFile, "select fail(%d:%s).\n", errno,
			 std::strerror(errno));
		return -1;
	}

	/* 8. One receive. */
	unsigned char in[sysmon_buf_len];
	ssize_t got = ::recv(sock.get(), in, sizeof in, 0);
	int n = static_cast<int>(got);
	if (got < 0) {
		ZK_TRACE(kMarkerErr, kFile, "recv failed(%d:%s).\n", errno,
			 std::strerror(errno));
		return -1;
	}

	/* 9. and 10. The reply as received. */
	switch (sys_check_reply(in, n, str)) {
	case 0:
		ZK_TRACE(kMarkerOk, kFile, "client recv str num=%d.\n", n);
		return 0;
	case -1:
		ZK_TRACE(kMarkerErr, kFile, "invalid pkt len(%d)\n", n);
		return -1;
	default:
		std::memcpy(&hdr, in, sizeof hdr);
		ZK_TRACE(kMarkerErr, kFile,
			 "invalid pkt(type:%d, recv_msg->length:%u totallen:%d)\n",
			 hdr.type, static_cast<unsigned>(hdr.length), n);
		return -1;
	}
}

int sys_check_reply(const unsigned char *in, int n, char *str)
{
	if (n < sysmon_hdr_len)
		return -1;
	/* The header against what arrived. */
	sysmon_msg_header_t hdr;
	std::memcpy(&hdr, in, sizeof hdr);
	if (hdr.type != MSG_REPLY || hdr.length < sysmon_hdr_len || hdr.length > n ||
	    hdr.length - sysmon_hdr_len > sysmon_text_max)
		return -2;
	/* The text; anything after `length` is not ours to read. */
	size_t reply_len = hdr.length - sysmon_hdr_len;
	std::memcpy(str, in + sysmon_hdr_len, reply_len);
	str[reply_len] = '\0';
	return 0;
}

int sys_parse_reply(const char *text, int *out)
{
	/* Unlike sscanf("%d"), strtol() has defined behaviour on overflow,
	 * and a reply that is no number must not pass as one. */
	const char *p = text;
	while (std::isspace(static_cast<unsigned char>(*p)))
		p++;
	const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
	if (!std::isdigit(static_cast<unsigned char>(*digits)))
		return -1;

	errno = 0;
	long v = std::strtol(p, nullptr, 10);
	if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
		return -1;
	*out = static_cast<int>(v);
	return 0;
}

int sys_get_var(int conn_num, int cmd, int num, int opt, int data)
{
	char text[512];
	char reply[512];

	/* 1. The request text; an unknown command goes nowhere. */
	if (format_request(text, sizeof text, cmd, num, opt, data) < 0)
		return -1;
	ZK_TRACE(kMarkerOk, kFile, "client send buf: %s.\n", text);

	/* 2. The exchange (traced by the transport when it fails). */
	if (get_net_str(conn_num, text, reply) != 0)
		return -1;

	/* 3. The integer the reply begins with. */
	int var;
	int saved = errno;
	if (sys_parse_reply(reply, &var) < 0)
		var = -1;
	errno = saved;
	ZK_TRACE(kMarkerOk, kFile, "client get str: %s, var=%d.\n", reply, var);
	return var;
}

/* ---- 3. the exported functions ------------------------------------------- */

float sys_get_proc_cpu_usage(int flag)
{
	int v = sys_get_var(CONN_GET, CMD_GET, NUM_DEVICE, flag, 0);
	return static_cast<float>(v) / 10.0f;
}

int sys_get_vsd_proc_cpu_usage(int flag, int vsd)
{
	return sys_get_var(CONN_GET, CMD_GET, NUM_VSD, flag, vsd);
}

int sys_get_vsd_cpu_usage_sec5(int vsd)
{
	return sys_get_vsd_proc_cpu_usage(OPT_VSD_SEC5, vsd);
}

float sys_get_cpu_usage(void) { return sys_get_proc_cpu_usage(OPT_CPU); }
float sys_get_cpu_usage_sec5(void) { return sys_get_proc_cpu_usage(OPT_CPU_SEC5); }
float sys_get_cpu_usage_min1(void) { return sys_get_proc_cpu_usage(OPT_CPU_MIN1); }
float sys_get_cpu_usage_min5(void) { return sys_get_proc_cpu_usage(OPT_CPU_MIN5); }

int sys_get_sampletime(void)
{
	return sys_get_var(CONN_GET, CMD_GET, NUM_DEVICE, OPT_SAMPLETIME, 0);
}

int sys_set_sampletime(int var)
{
	return sys_get_var(CONN_GET, CMD_SET, NUM_DEVICE, OPT_SAMPLETIME, var);
}

int sys_get_statwindowtime(void)
{
	return sys_get_var(CONN_GET, CMD_GET, NUM_DEVICE, OPT_STATWINDOW, 0);
}

int sys_set_statwindowtime(int var)
{
	return sys_get_var(CONN_GET, CMD_SET, NUM_DEVICE, OPT_STATWINDOW, var);
}

int sys_get_warnresendtime(void)
{
	return sys_get_var(CONN_GET, CMD_GET, NUM_DEVICE, OPT_WARNRESEND, 0);
}

int sys_set_warnresendtime(int var)
{
	return sys_get_var(CONN_GET, CMD_SET, NUM_DEVICE, OPT_WARNRESEND, var);
}

int sys_query_proc_cpu_usage(int flag)
{
	return sys_get_var(CONN_QUERY, CMD_GET, NUM_DEVICE, flag, 0);
}

int sys_query_vsd_proc_cpu_usage(int flag, int vsd)
{
	return sys_get_var(CONN_QUERY, CMD_GET, NUM_VSD, flag, vsd);
}

int sys_query_vsd_cpu_usage_sec5(int vsd)
{
	return sys_query_vsd_proc_cpu_usage(OPT_VSD_SEC5, vsd);
}

int zksys_query_cpu_rate(int opt)
{
	switch (opt) {
	case ZKSYSCPU_SEC5:
		return sys_query_proc_cpu_usage(OPT_CPU_SEC5);
	case ZKSYSCPU_MIN1:
		return sys_query_proc_cpu_usage(OPT_CPU_MIN1);
	case ZKSYSCPU_MIN5:
		return sys_query_proc_cpu_usage(OPT_CPU_MIN5);
	default:
		/* The daemon keeps no 15-minute figure. */
		return -1;
	}
}

int zksys_query_cpu_rate_init(void *) { return 0; }
int zksys_query_cpu_rate_fini(void *) { return 0; }

int zksys_cli_change(int flag)
{
	return sys_get_var(CONN_QUERY, CMD_NOTICE, NUM_DEVICE, flag, 0);
}
