// SPDX-License-Identifier: MIT
/*
 * sys_proc_export.cpp - the monitor's readings as a Prometheus text file:
 * the file's life.
 *
 * The export is four files:
 *   sys_proc_export.cpp         the file's life (this file): its state, its
 *                               name, the write of one cycle, files that
 *                               outlived their process, the cycle hook, the
 *                               fork handlers and the exported function;
 *   sys_proc_export_render.cpp  one cycle as text, a table of metric families;
 *   sys_proc_export_groups.cpp  thread names to a bounded set of groups;
 *   sys_proc_export_text.cpp    chunked output and label values.
 * sys_proc_export.h holds what they share; this file calls down into the
 * rest, and nothing calls back into it.
 *
 * This file, in order:
 *   1. State: the directory, the flags, what is kept between cycles.
 *   2. Names and writers: the file's name and the writer's namespace; the
 *      lock by which every writer shows that it lives; files whose writer
 *      ended.
 *   3. Writing: a temporary file no one else can have made, locked, then
 *      renamed, unless another writer that lives keeps the name.
 *   4. The cycle hook, the end of the process and the exported function.
 *
 * Locking: export.lock guards this file's state. The sampling thread holds
 * it for one whole write, and takes global.idlst_lock inside it only while
 * it copies the cycle (monitor_read_view); nothing takes the two the other
 * way round. A host that turns the export off, or exits, therefore waits at
 * most for one write, after which no write can bring the file back.
 *
 * The buffers for the thread records grow to the largest process seen and
 * are kept until the export is turned off, so that a steady monitor does not
 * allocate per cycle; the text goes to the file in chunks of a fixed buffer.
 * No allocation failure is fatal: the write is skipped and counted.
 *
 * Writers that share a directory (processes of several pid namespaces, a
 * daemon and a zksys export for it) tell by locks, not by pids, whether a
 * file's writer lives: each holds an open file description's write lock on
 * the file it wrote last. The lock is the open file's, so it goes when the
 * writer ends however it ends, and no pid that another namespace cannot
 * see, or that was given again, is ever asked. A rewrite locks its new file
 * before the rename, so the name is locked at every moment the writer
 * lives.
 */
#include "sys_proc_export.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_libc.h"
#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_proc.h"
#include "zk_trace.h"

#define SRC "sys_proc_export"
#define TRACE(fmt, ...) ZK_TRACE(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)


/* ==== 1. State ============================================================ */

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
/* Room for "/", the file name and the temporary file's extra characters. */
constexpr size_t kNameMax = 96;

struct export_state {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	char *dir = nullptr;     /* heap; nullptr while the export is off */
	uint32_t top = 0;        /* busiest threads written by id */
	uint32_t limit = EXPORT_GROUPS_DEFAULT;
	uint64_t pidns = 0;
	char *written = nullptr; /* heap: path of the file last written */
	int held = -1;           /* that file, open and locked: see above */
	uint64_t held_dev = 0;   /* its identity, the proof before a close */
	uint64_t held_ino = 0;
	/* In a forked child: the parent's dir and written, freed by the next
	 * zksys_proc_cpu_rate_export(). */
	char *orphan_dir = nullptr;
	char *orphan_written = nullptr;
	export_task_t *tasks = nullptr;
	uint32_t *order = nullptr;
	uint32_t ntasks = 0;
	uint32_t cap = 0;
	int collect_failed = 0;
	char *chunk = nullptr; /* kChunk bytes, for the file's text */
	export_groups_t groups{};
	std::atomic<uint64_t> errors{0};
};

constinit export_state state;

class export_guard {
public:
	export_guard() noexcept { pthread_mutex_lock(&state.lock); }
	~export_guard() { pthread_mutex_unlock(&state.lock); }
	export_guard(const export_guard &) = delete;
	export_guard &operator=(const export_guard &) = delete;
};

/* The buffers and the groups' counters, released when the export goes off. */
void release_buffers(void)
{
	std::free(state.tasks);
	std::free(state.order);
	std::free(state.chunk);
	state.tasks = nullptr;
	state.order = nullptr;
	state.chunk = nullptr;
	state.ntasks = state.cap = 0;
	export_groups_release(&state.groups);
}

void count_error(void)
{
	state.errors.fetch_add(1, std::memory_order_relaxed);
}

/* Whether @st is the file this export holds. */
bool is_held(const struct stat &st)
{
	return state.held >= 0 && static_cast<uint64_t>(st.st_dev) == state.held_dev &&
	       static_cast<uint64_t>(st.st_ino) == state.held_ino;
}

/* Lets the held file's lock go. The descriptor is closed only while fstat
 * proves it is still that file: a host may have closed the number and put
 * one of its own there. Both calls are async-signal-safe. */
void release_held(void)
{
	struct stat st;
	if (state.held >= 0 && ::fstat(state.held, &st) == 0 && is_held(st))
		::close(state.held);
	state.held = -1;
}

/* @fd, a new file locked, becomes the held one, moved above the numbers a
 * host's select() uses when there is room (a duplicate shares the open
 * file, and so its lock). */
void hold(zk::unique_fd fd)
{
	int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, static_cast<int>(TASK_FD_FLOOR));
	if (high >= 0)
		fd.reset(high);
	struct stat st;
	if (::fstat(fd.get(), &st) != 0)
		return; /* no identity, no later close: the file's lock goes now */
	state.held_dev = static_cast<uint64_t>(st.st_dev);
	state.held_ino = static_cast<uint64_t>(st.st_ino);
	state.held = fd.take();
}

} // namespace

uint64_t monitor_export_errors(void)
{
	return state.errors.load(std::memory_order_relaxed);
}

/* ==== 2. Names and writers ================================================ */

size_t export_file_name(char *dst, size_t cap, const char *comm, uint32_t pid, uint64_t pidns)
{
	char safe[32];
	size_t n = strnlen(comm, sizeof safe - 1);
	for (size_t i = 0; i < n; i++) {
		char c = comm[i];
		bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			    (c >= '0' && c <= '9') || c == '_' || c == '-';
		safe[i] = keep ? c : '_';
	}
	safe[n] = '\0';
	int len = std::snprintf(dst, cap, "zksys_%s_%u_%llu.prom", safe, pid,
				static_cast<unsigned long long>(pidns));
	if (len < 0 || static_cast<size_t>(len) >= cap)
		return 0;
	return static_cast<size_t>(len);
}

namespace {

/* The decimal number that ends at @end and starts after the last '_' before
 * it, at or after @begin; its '_' in *under. 0, or -1: no such number. */
int number_before(const char *begin, const char *end, uint64_t *v, const char **under)
{
	const char *p = end;
	while (p > begin && p[-1] >= '0' && p[-1] <= '9')
		p--;
	if (p == end || end - p > 20 || p == begin || p[-1] != '_')
		return -1;
	uint64_t x = 0;
	for (const char *q = p; q < end; q++) {
		uint64_t d = static_cast<uint64_t>(*q - '0');
		if (x > (UINT64_MAX - d) / 10)
			return -1;
		x = x * 10 + d;
	}
	*v = x;
	*under = p - 1;
	return 0;
}

} // namespace

int export_parse_name(const char *name, uint32_t *pid, uint64_t *pidns)
{
	static const char prefix[] = "zksys_", ext[] = ".prom", tmp_ext[] = ".tmp";
	const char *begin = name;
	const char *end;
	if (name[0] == '.') {
		/* ".zksys_..._<pid>_<ns>.prom.<random>.tmp" */
		begin = name + 1;
		size_t n = std::strlen(name);
		if (n < sizeof tmp_ext || std::strcmp(name + n - (sizeof tmp_ext - 1), tmp_ext) != 0)
			return -1;
		end = std::strstr(begin, ".prom.");
		if (!end)
			return -1;
	} else {
		size_t n = std::strlen(name);
		if (n < sizeof ext || std::strcmp(name + n - (sizeof ext - 1), ext) != 0)
			return -1;
		end = name + n - (sizeof ext - 1);
	}
	if (std::strncmp(begin, prefix, sizeof prefix - 1) != 0)
		return -1;
	const char *start = begin + sizeof prefix - 1;
	uint64_t ns, p;
	const char *u1, *u2;
	if (number_before(start, end, &ns, &u1) != 0 || number_before(start, u1, &p, &u2) != 0 ||
	    p == 0 || p > INT32_MAX)
		return -1;
	*pid = static_cast<uint32_t>(p);
	*pidns = ns;
	return 0;
}

uint64_t export_pid_ns(void)
{
	/* "pid:[4026531836]"; a stat of the link's target gives the same
	 * number, but the text needs no permission on the target. */
	char buf[64];
	ssize_t n = ::readlink(zk::paths::proc_self_pid_ns, buf, sizeof buf - 1);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	const char *p = std::strchr(buf, '[');
	if (!p)
		return 0;
	return std::strtoull(p + 1, nullptr, 10);
}

namespace {

/* The whole file of @fd locked by its open file description (an OFD lock):
 * another open of the file conflicts with it, in this process too, and it
 * goes with the open file's last descriptor. @type F_WRLCK or F_RDLCK. 0,
 * or -1 with errno (EAGAIN: another open file holds a lock that refuses). */
int lock_whole(int fd, short type)
{
	struct flock fl{};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	int rc;
	do
		rc = ::fcntl(fd, F_OFD_SETLK, &fl);
	while (rc != 0 && errno == EINTR);
	return rc;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Who keeps a name: nobody (no file), this export (the file it holds),
 * another writer that lives, one that ended, or unknown (a file system
 * without locks). */
enum class keeper { nobody, me, live, ended, unknown };

/* Who keeps @name in @dfd. A probe opens the file and asks for a read lock,
 * which a live writer's write lock refuses. */
keeper keeper_of(int dfd, const char *name)
{
	zk::unique_fd f(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!f)
		return errno == ENOENT || errno == ELOOP ? keeper::nobody : keeper::unknown;
	struct stat st;
	if (::fstat(f.get(), &st) == 0 && is_held(st))
		return keeper::me;
	if (lock_whole(f.get(), F_RDLCK) == 0)
		return keeper::ended;
	return errno == EAGAIN || errno == EACCES ? keeper::live : keeper::unknown;
}

} // namespace

unsigned export_remove_stale(int dfd)
{
	/* The entries straight from the kernel into a buffer on the stack: a
	 * directory stream would allocate, and this runs where allocation may
	 * fail (the export is turned on regardless). */
	zk::unique_fd own(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!own)
		return 0;
	unsigned removed = 0;
	const uid_t me = ::geteuid();
	alignas(struct dirent64) char buf[4096];
	for (;;) {
		ssize_t n = zk::libc::getdents64(own.get(), buf, sizeof buf);
		if (n <= 0)
			break;
		for (ssize_t at = 0; at < n;) {
			const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
			at += e->d_reclen;
			uint32_t pid;
			uint64_t ns;
			if (export_parse_name(e->d_name, &pid, &ns) != 0)
				continue;
			struct stat st;
			if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
			    !S_ISREG(st.st_mode) || st.st_uid != me || is_held(st))
				continue;
			/* Only a file whose lock this probe gets has no writer that
			 * lives; a writer's next file is locked before its rename,
			 * so a name that meanwhile holds another file is left. */
			zk::unique_fd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
			struct stat got, now;
			if (!f || ::fstat(f.get(), &got) != 0 || !same_file(got, st) ||
			    lock_whole(f.get(), F_RDLCK) != 0)
				continue;
			if (::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st) &&
			    ::unlinkat(dfd, e->d_name, 0) == 0)
				removed++;
		}
	}
	return removed;
}

/* ==== 3. Writing ========================================================== */

namespace {

/* Appends one thread record of the cycle to the state's buffers. */
int collect_task(void *, const monitor_task_view_t *t)
{
	if (state.ntasks == state.cap) {
		uint32_t cap = state.cap ? state.cap * 2 : 256;
		auto *tasks = static_cast<export_task_t *>(
			std::realloc(state.tasks, size_t{cap} * sizeof(export_task_t)));
		if (!tasks) {
			state.collect_failed = 1;
			return -1;
		}
		state.tasks = tasks;
		auto *order = static_cast<uint32_t *>(
			std::realloc(state.order, export_scratch_len(cap) * sizeof(uint32_t)));
		if (!order) {
			state.collect_failed = 1;
			return -1;
		}
		state.order = order;
		state.cap = cap;
	}
	export_task_t &e = state.tasks[state.ntasks++];
	e.tid = t->tid;
	std::memcpy(e.v, t->v, sizeof e.v);
	e.ticks = t->ticks;
	e.label_len = static_cast<uint32_t>(
		export_label_value(e.label, sizeof e.label, t->comm, strnlen(t->comm, sizeof t->comm)));
	return 0;
}

/* 64 bits no other account can guess: the temporary file's name must not
 * be one that someone could have made first (a sticky world-writable
 * directory lets anyone create any name that is free). */
uint64_t unpredictable(void)
{
	uint64_t v;
	if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v))
		return v;
	/* Early in boot the pool may not be ready; the clock and a counter
	 * still never repeat a name within the process. */
	static std::atomic<uint64_t> n{0};
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
	       (n.fetch_add(1) * 0x9e3779b97f4a7c15u) ^ static_cast<uint64_t>(::getpid());
}

/* Removes the file last written, if it is still the file this export holds
 * (a name is never taken from a writer that lives), and lets its lock go. */
void remove_written(void)
{
	if (state.written) {
		struct stat at;
		if (::lstat(state.written, &at) == 0 && is_held(at) && ::unlink(state.written) != 0 &&
		    errno != ENOENT)
			TRACE(" Error: %s: %s.\n", state.written, std::strerror(errno));
		std::free(state.written);
		state.written = nullptr;
	}
	release_held();
}

/* A fresh temporary file, created exclusively and locked, its name in
 * @tmp; -1 when none could be made. */
int create_locked(int dfd, const char *name, char *tmp, size_t cap)
{
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	for (int attempt = 0; attempt < 4; attempt++) {
		std::snprintf(tmp, cap, ".%s.%016llx.tmp", name, static_cast<unsigned long long>(unpredictable()));
		int raw;
		do
			raw = ::openat(dfd, tmp, flags, 0644);
		while (raw < 0 && errno == EINTR);
		if (raw < 0 && errno == EEXIST)
			continue;
		if (raw < 0)
			return -1;
		/* Until it is locked, another writer may take it for a file whose
		 * writer ended: then that writer holds it and removes it, or has
		 * removed it already (no link is left). Try another name. */
		struct stat st;
		if (lock_whole(raw, F_WRLCK) == 0) {
			if (::fstat(raw, &st) == 0 && st.st_nlink > 0)
				return raw;
		} else if (errno != EAGAIN) {
			return raw; /* no locks here: written all the same */
		} else {
			::unlinkat(dfd, tmp, 0);
		}
		::close(raw);
	}
	errno = EEXIST;
	return -1;
}

/* Writes @view as DIR/@name: a temporary file that no one else can have
 * made, never through a link, locked, filled, then renamed over the file,
 * unless another writer that lives keeps @name. The new file, open and
 * locked, goes to @next. Then every file in DIR whose writer ended goes. */
int write_file(const char *dir, const char *name, const monitor_view_t *view, zk::unique_fd *next)
{
	zk::unique_fd dfd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (!dfd) {
		TRACE(" Error: %s: %s.\n", dir, std::strerror(errno));
		return -1;
	}
	/* An unpredictable name, created exclusively: nobody can have planted
	 * it, and a link there would be refused, never followed. */
	char tmp[kNameMax + 32];
	zk::unique_fd fd(create_locked(dfd.get(), name, tmp, sizeof tmp));
	if (!fd) {
		TRACE(" Error: %s/%s: %s.\n", dir, tmp, std::strerror(errno));
		return -1;
	}

	if (!state.chunk)
		state.chunk = static_cast<char *>(std::malloc(kChunk));
	text_out_t out = {state.chunk, 0, kChunk, fd.get(), state.chunk ? 0 : 1, ENOMEM};
	if (!out.failed) {
		export_opts_t opts{state.top, state.pidns, state.errors.load(std::memory_order_relaxed)};
		export_render(&out, view, state.tasks, state.ntasks, state.order, &state.groups, &opts);
		text_flush(&out);
	}
	/* The umask must not decide who may read the file. */
	if (!out.failed && ::fchmod(fd.get(), 0644) != 0) {
		out.failed = 1;
		out.err = errno;
	}
	/* Two writers for one process would take turns with one file, its
	 * counters jumping between theirs: the first that lives keeps it. */
	if (!out.failed && keeper_of(dfd.get(), name) == keeper::live) {
		fd.reset();
		::unlinkat(dfd.get(), tmp, 0);
		TRACE(" %s/%s: another writer that lives keeps it; not written.\n", dir, name);
		return -1;
	}
	if (!out.failed && ::renameat(dfd.get(), tmp, dfd.get(), name) != 0) {
		out.failed = 1;
		out.err = errno;
	}
	if (out.failed) {
		fd.reset();
		::unlinkat(dfd.get(), tmp, 0);
		TRACE(" Error: %s/%s: %s.\n", dir, name, std::strerror(out.err));
		return -1;
	}
	*next = std::move(fd);
	if (unsigned n = export_remove_stale(dfd.get()))
		TRACE(" %s: removed %u metrics files whose writers ended.\n", dir, n);
	return 0;
}

int export_locked(void)
{
	if (!state.dir)
		return 0;

	/* 1. The cycle, copied under the monitor's lock. */
	monitor_view_t view;
	state.ntasks = 0;
	state.collect_failed = 0;
	monitor_read_view(&view, collect_task, nullptr);
	if (state.collect_failed || export_groups_reserve(&state.groups, state.limit, state.ntasks) != 0) {
		count_error();
		TRACE(" Error: %s.\n", std::strerror(ENOMEM));
		return -1;
	}
	if (!view.started)
		return 0;

	/* 2. The file; a new name (the process renamed itself) replaces the
	 * old file. The new name is kept before the file exists, so that no
	 * file is ever written that turning the export off would not remove. */
	char name[kNameMax];
	char path[PATH_MAX];
	int pl = std::snprintf(path, sizeof path, "%s/", state.dir);
	if (export_file_name(name, sizeof name, view.comm, view.pid, state.pidns) == 0 || pl < 0 ||
	    static_cast<size_t>(pl) + std::strlen(name) >= sizeof path) {
		count_error();
		return -1;
	}
	std::memcpy(path + pl, name, std::strlen(name) + 1);
	bool moved = !state.written || std::strcmp(state.written, path) != 0;
	zk::heap_ptr<char> copy(moved ? strdup(path) : nullptr);
	zk::unique_fd next;
	if ((moved && !copy) || write_file(state.dir, name, &view, &next) != 0) {
		if (moved && !copy)
			TRACE(" Error: %s.\n", std::strerror(ENOMEM));
		count_error();
		return -1;
	}
	/* The old file's lock goes only now: the name was locked throughout. */
	if (moved) {
		remove_written();
		state.written = copy.take();
	} else {
		release_held();
	}
	hold(std::move(next));
	return 0;
}

/* The files in @dir whose writers ended without removing them (killed,
 * crashed, or in a container that was stopped). */
void remove_stale(const char *dir)
{
	zk::unique_fd dfd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (!dfd)
		return; /* the writes will say so */
	unsigned n = export_remove_stale(dfd.get());
	if (n)
		TRACE(" %s: removed %u metrics files whose writers ended.\n", dir, n);
}

int stop_walk(void *, const monitor_task_view_t *)
{
	return 1;
}

/* Whether another writer that lives keeps this process's file in @dir.
 * Only a started monitor knows the process's name; before, the first
 * write finds out. */
bool another_keeps(const char *dir)
{
	monitor_view_t view;
	monitor_read_view(&view, stop_walk, nullptr);
	char name[kNameMax];
	if (!view.started || export_file_name(name, sizeof name, view.comm, view.pid, export_pid_ns()) == 0)
		return false;
	zk::unique_fd dfd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return dfd && keeper_of(dfd.get(), name) == keeper::live;
}

/* exit() or a return from main: the file goes with the process. */
void export_at_exit(void)
{
	export_guard g;
	remove_written();
	std::free(state.dir);
	state.dir = nullptr;
}

} // namespace

/* ==== 4. The cycle hook, the end of the process, the exported function ==== */

void monitor_export_fork_prepare(void)
{
	pthread_mutex_lock(&state.lock);
}

void monitor_export_fork_parent(void)
{
	pthread_mutex_unlock(&state.lock);
}

void monitor_export_fork_child(void)
{
	if (state.dir) {
		state.orphan_dir = state.dir;
		state.dir = nullptr;
	}
	if (state.written) {
		state.orphan_written = state.written;
		state.written = nullptr;
	}
	/* The lock is the parent's open file: a child that outlives the parent
	 * must not keep it, or the parent's file would seem to have a writer. */
	release_held();
	state.errors.store(0, std::memory_order_relaxed);
	pthread_mutex_unlock(&state.lock);
}

int monitor_export_now(void)
{
	export_guard g;
	return export_locked();
}

void monitor_export_cycle(void)
{
	(void)monitor_export_now();
}

extern "C" ZKSYS_API int zksys_proc_cpu_rate_export(const char *dir, int flags)
{
	if (flags < 0 || (flags & ~(ZKSYSCPU_EXPORT_TOP_MASK | ZKSYSCPU_EXPORT_GROUPS_MASK)) != 0)
		return -3;
	char *copy = nullptr;
	if (dir) {
		size_t len = strnlen(dir, PATH_MAX);
		if (len == 0 || len + kNameMax >= PATH_MAX)
			return -3;
		copy = strdup(dir);
		if (!copy)
			return -1;
	}
	/* A host that forks before it starts the monitor: its children must not
	 * inherit the export either. */
	if (monitor_register_fork_handlers() != 0) {
		std::free(copy);
		return -1;
	}
	/* Once per process (and per load of the library). */
	static std::atomic<int> at_exit{0};
	if (copy && at_exit.load(std::memory_order_acquire) == 0) {
		export_guard g;
		if (at_exit.load(std::memory_order_relaxed) == 0) {
			if (std::atexit(export_at_exit) != 0) {
				std::free(copy);
				return -1;
			}
			at_exit.store(1, std::memory_order_release);
		}
	}

	export_guard g;
	/* Refused before anything changes: the first writer of a process's
	 * file that lives keeps it. */
	if (copy && another_keeps(copy)) {
		std::free(copy);
		return -2;
	}
	std::free(state.orphan_dir);
	std::free(state.orphan_written);
	state.orphan_dir = state.orphan_written = nullptr;
	bool same = copy && state.dir && std::strcmp(copy, state.dir) == 0;
	if (!same)
		remove_written();
	std::free(state.dir);
	state.dir = copy;
	state.top = static_cast<uint32_t>(flags & ZKSYSCPU_EXPORT_TOP_MASK);
	uint32_t limit = static_cast<uint32_t>(flags & ZKSYSCPU_EXPORT_GROUPS_MASK) >> 16;
	state.limit = limit ? limit : static_cast<uint32_t>(EXPORT_GROUPS_DEFAULT);
	if (!copy) {
		release_buffers();
	} else if (!same) {
		state.pidns = export_pid_ns();
		remove_stale(copy);
	}
	return 0;
}
