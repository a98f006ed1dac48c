// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_journal.cpp - one zone change at a time on the device, and a
 * change whose host died on the way put back by the next call, the way a
 * rollback journal is replayed.
 *
 *   1. The zone lock: an exclusive flock() on a file of its own.
 *   2. The journal: copies of both zone files, what they were, the
 *      installer's group; its roll-back, its recovery and its commit.
 *
 * The steps of a change itself are in zk_sys_clock_install.cpp
 * (create_tz_file).
 */
#include "zk_sys_clock_journal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_spawn.h"

namespace zk::clock {

/* ---- 1. the lock --------------------------------------------------------- */

/* The lock is polled rather than waited for, so that the wait has a bound
 * (flock() itself has no time-out). */
int zone_lock::take(int wait_ms)
{
	fd_ = zk::open_fd(zk::paths::zone_lock, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
	if (!fd_)
		return -1;
	struct timespec start;
	::clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			break;
		struct timespec now;
		::clock_gettime(CLOCK_MONOTONIC, &now);
		long long ms = (now.tv_sec - start.tv_sec) * 1000LL +
			       (now.tv_nsec - start.tv_nsec) / 1000000;
		if (ms >= wait_ms) {
			errno = ETIMEDOUT;
			break;
		}
		struct timespec step = {0, 10000000L}; // 10 ms
		::nanosleep(&step, nullptr);
	}
	fd_.reset();
	return -1;
}

/* ---- 2. the journal ------------------------------------------------------ */

/*
 * Before a change touches /etc/localtime or /etc/summertime, each is copied
 * beside itself (bytes, mode and owner; a link as a link; or noted as
 * missing), the copies are flushed, and then the journal names what each
 * was. Putting a file back is then one rename of its copy, which needs no
 * free space and leaves nothing half-written. A copy rather than a second
 * link: an installer may write the zone file in place, which would change
 * a linked copy with it.
 *
 * Journal: "zksys-zone-journal 1 <localtime> <summertime>\n", each one of
 * none, file, link, other; then, once the installer is spawned and before
 * it runs, "installer <group> <start time>\n". A journal without its whole
 * first line was cut short before anything was touched.
 */
namespace {
enum file_kind { kind_none, kind_file, kind_link, kind_other };
constexpr const char *kind_word[] = {"none", "file", "link", "other"};
constexpr char kJournalMagic[] = "zksys-zone-journal 1";
} // namespace

/* @path copied to @copy; its kind in @kind. 0, or -1 with errno. */
static int keep_copy(const char *path, const char *copy, file_kind *kind)
{
	::unlink(copy);
	struct stat st;
	if (::lstat(path, &st) != 0) {
		*kind = kind_none;
		return errno == ENOENT ? 0 : -1;
	}
	if (S_ISLNK(st.st_mode)) {
		char target[PATH_MAX + 1];
		ssize_t n = ::readlink(path, target, PATH_MAX);
		if (n < 0)
			return -1;
		target[n] = '\0';
		if (::symlink(target, copy) != 0)
			return -1;
		*kind = kind_link;
		return 0;
	}
	if (!S_ISREG(st.st_mode)) {
		*kind = kind_other; // nothing an installer makes; left as it is
		return 0;
	}
	zk::unique_fd in = zk::open_fd(path, O_RDONLY | O_NOFOLLOW);
	if (!in || ::fstat(in.get(), &st) != 0)
		return -1;
	if (static_cast<size_t>(st.st_size) >= zone_file_max) {
		errno = EFBIG;
		return -1;
	}
	zk::unique_fd out = zk::open_fd(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	if (!out)
		return -1;
	char b[4096];
	bool ok = true;
	for (;;) {
		ssize_t k = read_all(in.get(), b, sizeof b);
		if (k < 0 || !write_all(out.get(), b, static_cast<size_t>(k))) {
			ok = false;
			break;
		}
		if (k < static_cast<ssize_t>(sizeof b))
			break;
	}
	/* The owner first: a change of owner clears the set-id bits. */
	if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
		ok = ::fchown(out.get(), st.st_uid, st.st_gid) == 0;
	ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0;
	if (!ok) {
		int err = errno;
		::unlink(copy);
		errno = err;
		return -1;
	}
	*kind = kind_file;
	return 0;
}

static void drop_copies()
{
	::unlink(zk::paths::localtime_old);
	::unlink(zk::paths::summertime_old);
}

/* The journal, once both copies are on disk. 0, or -1 with errno (nothing
 * of it is left then). */
static int write_journal(file_kind lt, file_kind st)
{
	char text[64];
	int n = std::snprintf(text, sizeof text, "%s %s %s\n", kJournalMagic, kind_word[lt],
			      kind_word[st]);
	::unlink(zk::paths::zone_journal);
	zk::unique_fd fd = zk::open_fd(zk::paths::zone_journal,
				       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	if (!fd)
		return -1;
	if (!write_all(fd.get(), text, static_cast<size_t>(n)) || ::fsync(fd.get()) != 0) {
		int err = errno;
		::unlink(zk::paths::zone_journal);
		errno = err;
		return -1;
	}
	sync_etc();
	return 0;
}

int begin_change()
{
	file_kind lt = kind_none, st = kind_none;
	if (keep_copy(zk::paths::localtime, zk::paths::localtime_old, &lt) != 0 ||
	    keep_copy(zk::paths::summertime, zk::paths::summertime_old, &st) != 0 ||
	    write_journal(lt, st) != 0) {
		int err = errno;
		drop_copies();
		errno = err;
		return -1;
	}
	return 0;
}

/* The start time of process @pid (field 22 of its stat file), 0 when it
 * has none. */
static unsigned long long start_time(pid_t pid)
{
	char path[64], b[1024];
	std::snprintf(path, sizeof path, zk::paths::proc_pid_stat_fmt, static_cast<int>(pid));
	zk::unique_fd fd = zk::open_fd(path, O_RDONLY);
	ssize_t n = fd ? read_all(fd.get(), b, sizeof b - 1) : -1;
	if (n <= 0)
		return 0;
	b[n] = '\0';
	const char *p = std::strrchr(b, ')');
	unsigned long long v = 0;
	/* After the name: field 3 (the state) ... field 22. */
	if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d "
				     "%*d %*d %*d %*d %llu",
			      &v) != 1)
		return 0;
	return v;
}

/* The installer's group, so that a change that outlives its host can be
 * ended by whoever rolls it back. */
int journal_installer(pid_t pgid)
{
	unsigned long long start = start_time(pgid);
	if (start == 0) {
		errno = ESRCH;
		return -1;
	}
	char text[64];
	int n = std::snprintf(text, sizeof text, "installer %d %llu\n", static_cast<int>(pgid), start);
	zk::unique_fd fd = zk::open_fd(zk::paths::zone_journal, O_WRONLY | O_APPEND | O_NOFOLLOW);
	if (!fd || !write_all(fd.get(), text, static_cast<size_t>(n)))
		return -1;
	return 0;
}

/* The group @pgid still the installer the journal named: its leader has
 * the start time noted, or is gone while members of its group remain (the
 * id cannot be taken again while it names a group). */
static bool installer_alive(pid_t pgid, unsigned long long start)
{
	if (pgid <= 1)
		return false;
	unsigned long long now = start_time(pgid);
	if (now != 0)
		return now == start;
	return ::kill(-pgid, 0) == 0;
}

/* @path back from @copy as it was (@kind). */
static int put_back(const char *path, const char *copy, file_kind kind)
{
	switch (kind) {
	case kind_file:
	case kind_link:
		/* A copy already gone was put back by an earlier try. */
		return ::rename(copy, path) == 0 || errno == ENOENT ? 0 : -1;
	case kind_none:
		return ::unlink(path) == 0 || errno == ENOENT || errno == EISDIR ? 0 : -1;
	case kind_other:
		break;
	}
	return 0;
}

static file_kind kind_of(const char *word)
{
	for (int k = kind_none; k <= kind_other; k++)
		if (std::strcmp(word, kind_word[k]) == 0)
			return static_cast<file_kind>(k);
	return kind_other;
}

/*
 * Undo the change the journal describes, with the lock held: end its
 * installer if it still runs, put both files back, then drop the journal.
 * Each step can be repeated, so a roll-back cut short by a crash is simply
 * done again by the next one. 0, or -1 with the journal kept for the next.
 */
int roll_back()
{
	int saved = errno;
	char text[512];
	ssize_t n = -1;
	{
		zk::unique_fd fd = zk::open_fd(zk::paths::zone_journal, O_RDONLY | O_NOFOLLOW);
		if (fd)
			n = read_all(fd.get(), text, sizeof text - 1);
	}
	text[n > 0 ? n : 0] = '\0';
	char lt[8] = "", st[8] = "";
	const char *nl = std::strchr(text, '\n');
	int rc = 0;
	if (nl && std::strncmp(text, kJournalMagic, sizeof kJournalMagic - 1) == 0 &&
	    std::sscanf(text + sizeof kJournalMagic - 1, " %7s %7s", lt, st) == 2) {
		/* 1. The installer of a host that died. */
		for (const char *p = nl + 1; (p = std::strstr(p, "installer ")) != nullptr; p++) {
			int pgid = 0;
			unsigned long long start = 0;
			if (std::sscanf(p, "installer %d %llu", &pgid, &start) == 2 &&
			    installer_alive(pgid, start))
				zk::end_group(pgid);
		}
		/* 2. The files. */
		if (put_back(zk::paths::localtime, zk::paths::localtime_old, kind_of(lt)) != 0) {
			CLK_TRACE("restore %s err: %s.\n", zk::paths::localtime, std::strerror(errno));
			rc = -1;
		}
		probe(change_step::restoring);
		if (put_back(zk::paths::summertime, zk::paths::summertime_old, kind_of(st)) != 0) {
			CLK_TRACE("restore %s err: %s.\n", zk::paths::summertime, std::strerror(errno));
			rc = -1;
		}
		sync_etc();
	}
	/* 3. Done: the journal goes last. */
	if (rc == 0) {
		::unlink(zk::paths::summertime_tmp);
		if (::unlink(zk::paths::zone_journal) == 0)
			sync_etc();
		drop_copies();
	}
	::tzset();
	errno = saved;
	return rc;
}

/* With the lock held: a journal found now is one whose owner is gone, and
 * copies without a journal are what a change left before it wrote its
 * journal or after it dropped it. 0, or -1 when the journal could not be
 * rolled back: no new change may start on top of it, or its copies would
 * be lost. */
int recover_locked()
{
	struct stat st;
	if (::lstat(zk::paths::zone_journal, &st) == 0)
		return roll_back();
	drop_copies();
	::unlink(zk::paths::summertime_tmp);
	return 0;
}

/* The change is done: the journal goes (the point of no return), then the
 * copies. */
void commit_change()
{
	::unlink(zk::paths::zone_journal);
	sync_etc();
	drop_copies();
}

void recover_zone_change()
{
	struct stat st;
	if (::lstat(zk::paths::zone_journal, &st) != 0)
		return;
	zone_lock lock;
	if (lock.take(0) == 0)
		(void)roll_back();
}

} // namespace zk::clock
