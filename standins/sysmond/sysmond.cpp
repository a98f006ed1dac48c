// SPDX-License-Identifier: MIT
/*
 * sysmond.cpp - a stand-in for the device's sysmon daemon, so that the
 * library's sysmon client has a peer on a development host.
 *
 *   1. Options and logging.
 *   2. One daemon at a time: a lock decides, before any socket path is
 *      touched. The two listening sockets: refuse to start beside a live
 *      daemon, clear a stale socket file, remove our own files on the way
 *      out.
 *   3. Running as a service: detach, pid file, readiness back to the parent.
 *   4. The event loop: one epoll instance for the listeners, the signals and
 *      every client; each client gets one reply to one request, and a client
 *      that stays silent is dropped when its time is up. The connection
 *      table is shared out among the users, and fitted to the descriptor
 *      limit.
 *
 * CPU figures come from libzk-sys's own monitor in system-only mode; the
 * settings live in memory only (sysmond_proto.cpp).
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "sysmond_proto.h"
#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_proc.h"

namespace {

/* ---- 1. options and logging ---------------------------------------------- */

constexpr int kConnections = 2;  /* sockets 0 and 1 */
constexpr int kMaxClients = 256; /* the connection table (section 4) */

struct options {
	bool daemon = false;
	bool verbose = false;
	const char *pidfile = nullptr;
	int idle_timeout_s = 5;
};

options g_opt;
bool g_syslog = false;

void say(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int prio, const char *fmt, ...)
{
	char line[2560];
	va_list ap;
	va_start(ap, fmt);
	(void)std::vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (g_syslog)
		syslog(prio, "%s", line);
	else
		(void)std::fprintf(stderr, "sysmond: %s\n", line);
}

void usage(FILE *to)
{
	(void)std::fprintf(to,
		     "Usage: sysmond [OPTION]...\n"
		     "Stand-in sysmon daemon: answers the libzk-sys sysmon client on\n"
		     "/tmp/.sysmon0.proc.sock and /tmp/.sysmon1.proc.sock.\n"
		     "\n"
		     "  -d, --daemon             detach and run as a service (logs go to syslog)\n"
		     "  -p, --pidfile FILE       write the daemon's pid to FILE, remove it on exit\n"
		     "  -v, --verbose            log one line per request\n"
		     "  -t, --idle-timeout SEC   drop a client that sends nothing for SEC seconds\n"
		     "                           before its request is whole (1-3600, default 5)\n"
		     "      --vsd LIST           answer for the VSDs numbered in LIST (e.g. 1,2,5);\n"
		     "                           each reports the device's CPU usage\n"
		     "  -h, --help               show this help and exit\n"
		     "\n"
		     "Stops on SIGTERM or SIGINT and removes its socket files.\n"
		     "Exit status: 0 after a clean stop, 1 when it cannot start, 2 on bad usage.\n");
}

/* Strict decimal in [min, max]. */
bool parse_int(const char *s, int min, int max, int *out)
{
	char *end;
	errno = 0;
	long v = std::strtol(s, &end, 10);
	if (errno || end == s || *end || v < min || v > max)
		return false;
	*out = static_cast<int>(v);
	return true;
}

int parse_options(int argc, char **argv, sysmond::state &st)
{
	enum { OPT_VSD = 256 };
	static const struct option longopts[] = {
		{"daemon", no_argument, nullptr, 'd'},
		{"pidfile", required_argument, nullptr, 'p'},
		{"verbose", no_argument, nullptr, 'v'},
		{"idle-timeout", required_argument, nullptr, 't'},
		{"vsd", required_argument, nullptr, OPT_VSD},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int c;
	argv[0] = const_cast<char *>("sysmond"); /* getopt's messages begin with it */
	while ((c = getopt_long(argc, argv, "dp:vt:h", longopts, nullptr)) != -1) {
		switch (c) {
		case 'd':
			g_opt.daemon = true;
			break;
		case 'p':
			g_opt.pidfile = optarg;
			break;
		case 'v':
			g_opt.verbose = true;
			break;
		case 't':
			if (!parse_int(optarg, 1, 3600, &g_opt.idle_timeout_s)) {
				say(LOG_ERR, "bad idle time-out '%s'", optarg);
				return 2;
			}
			break;
		case OPT_VSD:
			if (sysmond::parse_vsd_list(st, optarg) < 0) {
				say(LOG_ERR, "bad VSD list '%s'", optarg);
				return 2;
			}
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	if (optind < argc) {
		say(LOG_ERR, "unexpected argument '%s'", argv[optind]);
		return 2;
	}
	return -1; /* go on */
}

/* ---- 2. one daemon, its listening sockets --------------------------------- */

/* The directory of @path may hold our lock only when no other account can
 * create files there: its owner is root or us, and neither its group nor
 * others may write it. Otherwise another account could make the lock file
 * first and hold it, and no daemon of ours would ever start. */
bool lock_dir_is_ours(const char *path)
{
	char dir[sizeof(sockaddr_un::sun_path)];
	const char *slash = std::strrchr(path, '/');
	size_t n = slash ? static_cast<size_t>(slash - path) : 0;
	if (n == 0 || n >= sizeof dir)
		return false;
	std::memcpy(dir, path, n);
	dir[n] = '\0';
	/* Followed: /var/run is often a link to /run. */
	struct stat st;
	if (::stat(dir, &st) < 0) {
		say(LOG_ERR, "lock directory %s: %s", dir, std::strerror(errno));
		return false;
	}
	uid_t me = ::geteuid();
	if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != me) ||
	    (st.st_mode & (S_IWGRP | S_IWOTH))) {
		say(LOG_ERR, "lock directory %s can be written by another account", dir);
		return false;
	}
	return true;
}

/* The single-instance lock, held for the daemon's life (a detached daemon
 * inherits it). Every starting daemon asks for it before it looks at a
 * socket path, so only its holder ever removes or binds one. Empty when
 * another daemon holds it or it cannot be had. The lock file stays: removing
 * it would let two daemons lock two different files. */
zk::unique_fd take_lock()
{
	/* Shared with the library's notification files; a directory that
	 * exists already is used as it is. */
	struct stat st;
	if (::mkdir(zk::paths::notify_dir, 0755) < 0 &&
	    (errno != EEXIST || ::stat(zk::paths::notify_dir, &st) < 0 || !S_ISDIR(st.st_mode))) {
		if (errno == EEXIST)
			errno = ENOTDIR;
		say(LOG_ERR, "cannot make %s: %s", zk::paths::notify_dir, std::strerror(errno));
		return {};
	}
	/* The notification directory may belong to another account (the
	 * daemon of another user has it made for itself), so root's lock
	 * lives in /var/run, where only root creates files. */
	const char *path = ::geteuid() == 0 ? zk::paths::sysmond_root_lock : zk::paths::sysmond_lock;
	if (!lock_dir_is_ours(path))
		return {};
	/* 0600: nobody else can open it, so nobody else can hold it. */
	zk::unique_fd fd = zk::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
	if (!fd) {
		say(LOG_ERR, "lock %s: %s", path, std::strerror(errno));
		return {};
	}
	if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
		say(LOG_ERR, "lock %s is not a file of ours", path);
		return {};
	}
	int rc;
	do
		rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
	while (rc < 0 && errno == EINTR);
	if (rc < 0) {
		if (errno == EWOULDBLOCK)
			say(LOG_ERR, "another sysmond runs (it holds %s)", path);
		else
			say(LOG_ERR, "lock %s: %s", path, std::strerror(errno));
		return {};
	}
	return fd;
}

struct listener {
	zk::unique_fd fd;
	char path[sizeof(sockaddr_un::sun_path)];
	dev_t dev = 0;
	ino_t ino = 0; /* of the socket file we made, to remove only that */
};

sockaddr_un address_of(const char *path)
{
	sockaddr_un addr;
	std::memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	(void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
	return addr;
}

/* 0 when @path is free to bind (a stale socket file is removed), -1 when a
 * daemon answers there or the path is something else. Called with the lock
 * held: no other stand-in is between its bind and its listen, so a socket
 * that refuses connections was left behind. One that answers belongs to a
 * daemon that takes no lock (the device's own, say) and is left alone. */
int claim_path(const char *path)
{
	struct stat st;
	if (::lstat(path, &st) < 0)
		return errno == ENOENT ? 0 : (say(LOG_ERR, "%s: %s", path, std::strerror(errno)), -1);
	if (!S_ISSOCK(st.st_mode)) {
		say(LOG_ERR, "%s exists and is not a socket", path);
		return -1;
	}
	zk::unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!probe)
		return -1;
	sockaddr_un addr = address_of(path);
	if (::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
		/* Anyone can bind the paths in /tmp. A peer that is neither
		 * root nor us is one the clients refuse anyway: take its place
		 * rather than let it keep us out. */
		struct ucred cred;
		socklen_t len = sizeof cred;
		if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
		    len != sizeof cred || cred.uid == 0 || cred.uid == ::geteuid()) {
			say(LOG_ERR, "another daemon already answers on %s", path);
			return -1;
		}
		say(LOG_WARNING, "%s answers as uid %u, neither root nor ours: replacing it", path,
		    static_cast<unsigned>(cred.uid));
	} else if (errno != ECONNREFUSED) {
		say(LOG_ERR, "%s: %s", path, std::strerror(errno));
		return -1;
	}
	/* Nobody listens (a file left behind by a daemon that died), or an
	 * impostor does. */
	if (::unlink(path) < 0 && errno != ENOENT) {
		say(LOG_ERR, "cannot remove stale %s: %s", path, std::strerror(errno));
		return -1;
	}
	return 0;
}

/* The tests widen the window between bind and listen, in which another
 * starting daemon could see our socket refuse connections. */
void listen_delay()
{
	int ms;
	const char *v = std::getenv("ZK_TEST_SYSMOND_LISTEN_DELAY_MS");
	if (v && parse_int(v, 1, 10000, &ms)) {
		struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
		while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
		}
	}
}

int open_listener(listener &l, int conn)
{
	(void)std::snprintf(l.path, sizeof l.path, zk::paths::sysmon_sock_fmt, conn);
	if (claim_path(l.path) < 0)
		return -1;
	l.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!l.fd)
		return say(LOG_ERR, "socket: %s", std::strerror(errno)), -1;
	sockaddr_un addr = address_of(l.path);
	if (::bind(l.fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
		/* EADDRINUSE: another daemon got there since the check. */
		say(LOG_ERR, "bind %s: %s", l.path, std::strerror(errno));
		return -1;
	}
	struct stat st;
	if (::lstat(l.path, &st) == 0) {
		l.dev = st.st_dev;
		l.ino = st.st_ino;
	}
	listen_delay();
	/* Clients of every user may ask; connecting needs write permission. */
	if (::chmod(l.path, 0666) < 0 || ::listen(l.fd.get(), SOMAXCONN) < 0) {
		say(LOG_ERR, "%s: %s", l.path, std::strerror(errno));
		return -1;
	}
	return 0;
}

/* Remove the socket file of @l if it is still the one we bound. */
void remove_listener(listener &l)
{
	struct stat st;
	if (l.ino && ::lstat(l.path, &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino)
		::unlink(l.path);
	l.ino = 0;
	l.fd.reset();
}

/* ---- 3. running as a service --------------------------------------------- */

int write_pidfile(const char *path)
{
	zk::unique_fd fd = zk::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
	if (!fd)
		return say(LOG_ERR, "pid file %s: %s", path, std::strerror(errno)), -1;
	char line[32];
	int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(::getpid()));
	if (::write(fd.get(), line, static_cast<size_t>(n)) != n)
		return say(LOG_ERR, "pid file %s: %s", path, std::strerror(errno)), -1;
	return 0;
}

/* Detach from the terminal. Returns in the daemon with @ready set to the
 * pipe end on which to report readiness; the parent waits for that byte and
 * exits 0, or 1 when the daemon died first. -1 when detaching failed. */
int detach(zk::unique_fd &ready)
{
	int p[2];
	if (::pipe2(p, O_CLOEXEC) < 0)
		return -1;
	zk::unique_fd rd(p[0]), wr(p[1]);
	pid_t pid = ::fork();
	if (pid < 0)
		return -1;
	if (pid > 0) {
		wr.reset();
		char c;
		ssize_t n;
		do
			n = ::read(rd.get(), &c, 1);
		while (n < 0 && errno == EINTR);
		/* Reap the session leader, which left as soon as it forked. */
		(void)::waitpid(pid, nullptr, 0);
		std::_Exit(n == 1 ? 0 : 1);
	}
	rd.reset();
	if (::setsid() < 0)
		std::_Exit(1);
	pid = ::fork();
	if (pid < 0)
		std::_Exit(1);
	if (pid > 0)
		std::_Exit(0); /* the session leader goes; the daemon can take no terminal */
	if (::chdir("/") < 0)
		std::_Exit(1);
	zk::unique_fd null = zk::open_fd("/dev/null", O_RDWR);
	if (null) {
		::dup2(null.get(), 0);
		::dup2(null.get(), 1);
		::dup2(null.get(), 2);
	}
	ready = std::move(wr);
	return 0;
}

/* ---- 4. event loop ------------------------------------------------------- */

/*
 * The connection table. Every socket is open to every local user, so the
 * table is shared out: a user other than root and the daemon's own holds at
 * most a share of it (a connection beyond that is closed at once), and when
 * the table is full a newcomer takes the place of the connection that has
 * been silent longest among those of the user holding the most. A
 * well-behaved client holds one connection, sends its request as soon as
 * it is connected and is answered on the spot: even when it is preempted
 * before it sends, others' idle connections do not push it out. The table
 * is smaller than kMaxClients when the descriptor limit leaves less room: a
 * few descriptors stay free for the monitor's /proc files and for syslog.
 */
constexpr int kShareDivisor = 8;  /* one other user: an eighth of the table */
constexpr int kSpareFds = 8;	  /* never taken by clients */
constexpr int kAcceptBatch = 64;  /* per listener and wake-up: nothing starves */
constexpr int kRetryMs = 1000;	  /* paused listeners look again this often */

struct client {
	int fd = -1;
	int conn;
	uid_t uid;
	pid_t pid;
	long long last_ms; /* the last byte received (or the accept) */
	size_t n;
	unsigned char buf[sysmond::msg_max + 1];
};

client g_clients[kMaxClients];
int g_client_count;
int g_capacity = kMaxClients; /* the table's size for this run */
int g_share = kMaxClients / kShareDivisor;
bool g_fd_freed; /* a client left since the loop last looked */

/* How many places of the table each user holds, kept with the table: the
 * share check and the choice of whom a full table evicts read it at every
 * accept, which an attack makes tens of thousands of times a second. */
struct holder {
	uid_t uid;
	int n;
};
holder g_holders[kMaxClients];
int g_holder_count;

holder *holder_of(uid_t uid)
{
	for (int h = 0; h < g_holder_count; h++)
		if (g_holders[h].uid == uid)
			return &g_holders[h];
	return nullptr;
}

void hold(uid_t uid)
{
	holder *h = holder_of(uid);
	if (!h) {
		h = &g_holders[g_holder_count++];
		*h = {uid, 0};
	}
	h->n++;
}

void release(uid_t uid)
{
	holder *h = holder_of(uid);
	if (h && --h->n == 0)
		*h = g_holders[--g_holder_count];
}

long long now_ms()
{
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Epoll data: listeners and the signal descriptor by small tags, clients by
 * their slot (+ kTagClient). */
enum : uint64_t { kTagSignal = 0, kTagListen = 1, kTagClient = 16 };

/* The loop's own state: its epoll instance and the listeners, which it
 * stops watching while no descriptor can be had for a new client. */
struct server {
	int ep;
	listener *ls;
	bool paused = false;
	long long resume_ms = 0;
};

void drop(client &c)
{
	::close(c.fd); /* leaves the epoll set with it */
	c.fd = -1;
	release(c.uid);
	g_client_count--;
	g_fd_freed = true;
}

/* Descriptors open in this process. */
int open_fds()
{
	std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir("/proc/self/fd"), ::closedir);
	if (!d) {
		/* Without /proc: the lowest free descriptor is near enough. */
		zk::unique_fd probe = zk::open_fd("/dev/null", O_RDONLY);
		return probe ? probe.get() : kSpareFds;
	}
	int n = 0;
	while (const struct dirent *e = ::readdir(d.get()))
		if (e->d_name[0] != '.')
			n++;
	return n - 1; /* the listing's own */
}

/* Size the table to the descriptor limit in force now. */
void size_table()
{
	struct rlimit rl;
	long room = kMaxClients;
	if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(INT_MAX))
		room = static_cast<long>(rl.rlim_cur) - open_fds() - kSpareFds;
	g_capacity = static_cast<int>(room < 1 ? 1 : room > kMaxClients ? kMaxClients : room);
	g_share = g_capacity / kShareDivisor > 0 ? g_capacity / kShareDivisor : 1;
}

/* Watch the listeners (again) or stop watching them. */
void watch_listeners(server &srv, bool on)
{
	for (int i = 0; i < kConnections; i++) {
		struct epoll_event ev = {};
		ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
		ev.data.u64 = kTagListen + static_cast<uint64_t>(i);
		(void)::epoll_ctl(srv.ep, EPOLL_CTL_MOD, srv.ls[i].fd.get(), &ev);
	}
	srv.paused = !on;
	if (!on)
		srv.resume_ms = now_ms() + kRetryMs;
}

/* A request text in a form fit for one log line. */
void printable(const unsigned char *text, size_t len, char *out, size_t size)
{
	size_t o = 0;
	for (size_t i = 0; i < len && o + 5 < size; i++) {
		unsigned char ch = text[i];
		if (ch >= 0x20 && ch < 0x7f && ch != '\\')
			out[o++] = static_cast<char>(ch);
		else
			o += static_cast<size_t>(std::snprintf(out + o, size - o, "\\x%02x", ch));
	}
	out[o] = '\0';
}

/* Answer @c's complete (or hopeless) request in one send, then close. */
void respond(sysmond::state &st, client &c, int frame)
{
	int value = -1;
	const unsigned char *text = c.buf + sysmond::hdr_len;
	size_t text_len = frame > 0 ? static_cast<size_t>(frame - sysmond::hdr_len) : 0;
	if (frame > 0)
		value = sysmond::answer(st, reinterpret_cast<const char *>(text), text_len, c.uid);

	unsigned char out[sysmond::msg_max];
	size_t len = sysmond::build_reply(value, out);
	/* A reply this small always fits an idle socket's buffer. */
	ssize_t sent = ::send(c.fd, out, len, MSG_NOSIGNAL | MSG_DONTWAIT);

	if (g_opt.verbose) {
		char shown[4 * sysmond::text_max + 8];
		if (frame > 0)
			printable(text, text_len, shown, sizeof shown);
		else
			(void)std::snprintf(shown, sizeof shown, "(bad header)");
		say(LOG_INFO, "sock%d pid %ld uid %lu: \"%s\" -> %d%s", c.conn,
		    static_cast<long>(c.pid), static_cast<unsigned long>(c.uid), shown, value,
		    sent == static_cast<ssize_t>(len) ? "" : " (not delivered)");
	}
	drop(c);
}

bool exempt(uid_t uid, const sysmond::state &st) { return uid == 0 || uid == st.own_uid; }

int held_by(uid_t uid)
{
	const holder *h = holder_of(uid);
	return h ? h->n : 0;
}

/* The connection a newcomer to the full table replaces: the one silent
 * longest of the user that holds the most of the table. A client that
 * holds one connection and is slow to send its request (preempted between
 * its connect and its send) is then never the one to go while another user
 * holds more, however fast that user's idle connections churn the table.
 * The table is not empty. */
client &eviction_victim()
{
	const holder *top = &g_holders[0];
	for (int h = 1; h < g_holder_count; h++)
		if (g_holders[h].n > top->n)
			top = &g_holders[h];
	client *oldest = nullptr;
	for (client &c : g_clients)
		if (c.fd >= 0 && c.uid == top->uid && (!oldest || c.last_ms < oldest->last_ms))
			oldest = &c;
	return *oldest;
}

void read_client(sysmond::state &st, client &c)
{
	for (;;) {
		ssize_t n = ::recv(c.fd, c.buf + c.n, sysmond::msg_max - c.n, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		if (n <= 0) {
			drop(c); /* gone before its request was whole */
			return;
		}
		c.n += static_cast<size_t>(n);
		c.last_ms = now_ms();
		int frame = sysmond::request_frame(c.buf, c.n);
		if (frame != 0) {
			respond(st, c, frame);
			return;
		}
	}
}

/* Give the accepted connection @fd on socket @conn a place in the table,
 * and answer it if its request is there already. */
void admit(sysmond::state &st, server &srv, zk::unique_fd fd, int conn)
{
	struct ucred cred;
	socklen_t clen = sizeof cred;
	if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) < 0)
		return;
	if (!exempt(cred.uid, st) && held_by(cred.uid) >= g_share) {
		if (g_opt.verbose)
			say(LOG_WARNING, "sock%d pid %ld uid %lu: holds its share of %d, turned away",
			    conn, static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
			    g_share);
		return;
	}
	if (g_client_count >= g_capacity) {
		client &old = eviction_victim();
		if (g_opt.verbose)
			say(LOG_INFO, "sock%d pid %ld: silent longest of the largest holder in a full table, dropped",
			    old.conn, static_cast<long>(old.pid));
		drop(old);
	}
	client *c = nullptr;
	for (client &free : g_clients)
		if (free.fd < 0) {
			c = &free;
			break;
		}
	if (!c)
		return; /* cannot be: the count is below the table's size */
	c->conn = conn;
	c->uid = cred.uid;
	c->pid = cred.pid;
	c->n = 0;
	c->last_ms = now_ms();
	struct epoll_event ev = {};
	ev.events = EPOLLIN | EPOLLRDHUP;
	ev.data.u64 = kTagClient + static_cast<uint64_t>(c - g_clients);
	if (::epoll_ctl(srv.ep, EPOLL_CTL_ADD, fd.get(), &ev) < 0)
		return;
	c->fd = fd.take();
	hold(c->uid);
	g_client_count++;
	read_client(st, *c);
}

void accept_clients(sysmond::state &st, server &srv, int conn)
{
	for (int i = 0; i < kAcceptBatch; i++) {
		int fd = ::accept4(srv.ls[conn].fd.get(), nullptr, nullptr,
				   SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd >= 0) {
			admit(st, srv, zk::unique_fd(fd), conn);
			continue;
		}
		if (errno == EINTR || errno == ECONNABORTED)
			continue; /* a client that gave up meanwhile */
		if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
			/* The connection waits in the backlog; a level-triggered
			 * listener would wake us for it at once, again and
			 * again. Look again when a client leaves. */
			if (g_opt.verbose)
				say(LOG_WARNING, "sock%d: %s, not accepting until a client leaves",
				    conn, std::strerror(errno));
			watch_listeners(srv, false);
		}
		return; /* EAGAIN: all taken */
	}
}

/* Drop the clients whose time is up; the wait until the next deadline. */
int expire_clients()
{
	long long now = now_ms(), next = -1, idle_ms = g_opt.idle_timeout_s * 1000LL;
	for (client &c : g_clients) {
		if (c.fd < 0)
			continue;
		long long deadline = c.last_ms + idle_ms;
		if (deadline <= now) {
			if (g_opt.verbose)
				say(LOG_INFO, "sock%d pid %ld: silent too long, dropped", c.conn,
				    static_cast<long>(c.pid));
			drop(c);
		} else if (next < 0 || deadline < next) {
			next = deadline;
		}
	}
	return next < 0 ? -1 : static_cast<int>(next - now);
}

/* The wait of epoll_wait: until the next client's deadline and, while the
 * listeners are paused, until they look again. Resumes them once a client
 * has left or their time has come. */
int next_wait(server &srv)
{
	int wait = expire_clients();
	if (srv.paused) {
		long long left = srv.resume_ms - now_ms();
		if (g_fd_freed || left <= 0)
			watch_listeners(srv, true);
		else if (wait < 0 || left < wait)
			wait = static_cast<int>(left);
	}
	g_fd_freed = false;
	return wait;
}

int serve(sysmond::state &st, listener *ls, int sigfd)
{
	zk::unique_fd ep(::epoll_create1(EPOLL_CLOEXEC));
	if (!ep)
		return say(LOG_ERR, "epoll: %s", std::strerror(errno)), 1;
	server srv{ep.get(), ls};
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u64 = kTagSignal;
	if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, sigfd, &ev) < 0)
		return say(LOG_ERR, "epoll: %s", std::strerror(errno)), 1;
	for (int i = 0; i < kConnections; i++) {
		ev.data.u64 = kTagListen + static_cast<uint64_t>(i);
		if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, ls[i].fd.get(), &ev) < 0)
			return say(LOG_ERR, "epoll: %s", std::strerror(errno)), 1;
	}
	size_table();
	if (g_opt.verbose)
		say(LOG_INFO, "room for %d clients, %d for each user but root and ours", g_capacity,
		    g_share);

	for (;;) {
		struct epoll_event events[32];
		int n = ::epoll_wait(ep.get(), events, 32, next_wait(srv));
		if (n < 0 && errno != EINTR)
			return say(LOG_ERR, "epoll_wait: %s", std::strerror(errno)), 1;
		for (int i = 0; i < n; i++) {
			uint64_t tag = events[i].data.u64;
			if (tag == kTagSignal) {
				struct signalfd_siginfo si;
				if (::read(sigfd, &si, sizeof si) == sizeof si) {
					if (g_opt.verbose)
						say(LOG_INFO, "signal %u, stopping", si.ssi_signo);
					return 0;
				}
			} else if (tag < kTagClient) {
				/* Paused earlier in this batch: leave it waiting. */
				if (!srv.paused)
					accept_clients(st, srv, static_cast<int>(tag - kTagListen));
			} else {
				client &c = g_clients[tag - kTagClient];
				/* A client dropped earlier in this batch may still
				 * have an event here (or its slot a new client,
				 * whose read then finds nothing). */
				if (c.fd >= 0)
					read_client(st, c);
			}
		}
	}
}

int run(int argc, char **argv)
{
	sysmond::state st;
	st.own_uid = ::geteuid();
	int rc = parse_options(argc, argv, st);
	if (rc >= 0)
		return rc;
	for (client &c : g_clients)
		c.fd = -1;

	/* 1. Signals arrive through a descriptor; a peer that hangs up
	 * never kills us. Blocked before the monitor's thread exists, so it
	 * inherits the mask and never takes them. */
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	if (::sigprocmask(SIG_BLOCK, &mask, nullptr) < 0)
		return 1;
	(void)std::signal(SIGPIPE, SIG_IGN);
	zk::unique_fd sigfd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
	if (!sigfd)
		return say(LOG_ERR, "signalfd: %s", std::strerror(errno)), 1;

	/* 2. The lock, then both sockets, so a start beside a running daemon
	 * fails here, still on the terminal. */
	zk::unique_fd lock = take_lock();
	if (!lock)
		return 1;
	listener ls[kConnections];
	for (int i = 0; i < kConnections; i++) {
		if (open_listener(ls[i], i) < 0) {
			for (listener &l : ls)
				remove_listener(l);
			return 1;
		}
	}

	/* 3. Detach, then the pid file (the daemon's pid), then tell the
	 * parent we are ready. */
	zk::unique_fd ready;
	if (g_opt.daemon) {
		if (detach(ready) < 0) {
			say(LOG_ERR, "cannot detach: %s", std::strerror(errno));
			for (listener &l : ls)
				remove_listener(l);
			return 1;
		}
		openlog("sysmond", LOG_PID, LOG_DAEMON);
		g_syslog = true;
	}
	if (g_opt.pidfile && write_pidfile(g_opt.pidfile) < 0) {
		for (listener &l : ls)
			remove_listener(l);
		return 1;
	}

	/* 4. The monitor's thread cannot survive a fork, so it starts only
	 * now. Without it (no libcpurule.so, say) every CPU answer is -1. */
	if (zksys_proc_cpu_rate_init(0, 0, ZKSYSCPU_SYS) == 0)
		st.cpu_rate = zksys_sys_cpu_rate;
	else
		say(LOG_WARNING, "CPU monitor did not start; CPU usage answers -1");

	if (ready) {
		/* A cast to void does not silence a fortified write(). */
		const ssize_t sent = ::write(ready.get(), "", 1);
		(void)sent;
		ready.reset();
	}
	if (g_opt.verbose)
		say(LOG_INFO, "listening on %s and %s", ls[0].path, ls[1].path);

	rc = serve(st, ls, sigfd.get());

	/* 5. Leave nothing behind. */
	for (listener &l : ls)
		remove_listener(l);
	if (g_opt.pidfile)
		::unlink(g_opt.pidfile);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	return run(argc, argv);
}
