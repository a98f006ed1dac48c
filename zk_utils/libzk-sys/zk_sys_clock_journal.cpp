// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_journal.cpp - the transaction of a zone change: one change
 * at a time on the device, and a change whose host died on the way put
 * back by the next call, the way a rollback journal is replayed.
 *
 *   1. The library's own directory under /run, and the zone lock in it: an
 *      exclusive flock() on a file of its own.
 *   2. The journal: copies of every file a change may write, what they
 *      were, the installer's group; its roll-back, its recovery and its
 *      commit.
 *
 * Nothing of it lives in /etc, which may be read-only or small: a device
 * needs /run shared by every process that changes the zone. The steps of a
 * change itself are in zk_sys_clock_install.cpp (create_tz_file) and
 * zk_sys_clock.cpp (the removals).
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

/* ---- 1. the directory and the lock --------------------------------------- */

/* The directory is the library's only while it is a directory of this
 * account: a link, another kind of file, or another account's directory
 * there could hand the lock, the journal or the copies to someone else. */
int use_state_dir(bool create)
{
	if (create && ::mkdir(zk::paths::zone_state_dir, 0700) != 0 && errno != EEXIST)
		return -1;
	struct stat st;
	if (::lstat(zk::paths::zone_state_dir, &st) != 0)
		return -1;
	if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
		errno = EPERM;
		return -1;
	}
	/* Ours, but opened up: closed again. */
	if ((st.st_mode & 077) != 0 && ::chmod(zk::paths::zone_state_dir, 0700) != 0)
		return -1;
	return 0;
}

/* The lock is polled rather than waited for, so that the wait has a bound
 * (flock() itself has no time-out). */
int zone_lock::take(int wait_ms)
{
	if (use_state_dir(true) != 0)
		return -1;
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
 * Before a change touches anything, every file it may write is copied into
 * the library's directory (bytes, or a link's text, with mode and owner; or
 * noted as missing), and then the journal names what each was and where it
 * lives. The files: /etc/localtime and /etc/summertime themselves, and where
 * either is a link, the end of the link too, which the installer and the
 * rule file write instead of the link. Putting a file back writes it only
 * where it differs from its copy, so that a read-only /etc whose links did
 * not change is never written.
 *
 * Journal: "zksys-zone-journal 2\n", one line "<kind> <mode> <uid> <gid>
 * <number> <path>\n" a file, with kind one of none, file, link, other; then
 * "end\n"; then, once the installer is spawned and before it runs,
 * "installer <group> <start time>\n". A journal without its "end" was cut
 * short before anything was touched.
 */
namespace {

enum file_kind { kind_none, kind_file, kind_link, kind_other };
constexpr const char *kind_word[] = {"none", "file", "link", "other"};
constexpr char kJournalMagic[] = "zksys-zone-journal 2\n";
constexpr int kMaxPlaces = 4;
/* The journal's lines: four paths and a few numbers each. */
constexpr size_t kJournalMax = kMaxPlaces * (PATH_MAX + 64) + 256;

struct place {
	file_kind kind = kind_none;
	struct stat st = {};
	char path[PATH_MAX] = {};
};

void copy_path(int i, char *out, size_t size)
{
	std::snprintf(out, size, zk::paths::zone_copy_fmt, i);
}

/* @p->path copied to copy number @i; its kind and status in @p. 0, or -1
 * with errno. */
int keep_copy(place *p, int i)
{
	char copy[64];
	copy_path(i, copy, sizeof copy);
	::unlink(copy);
	if (::lstat(p->path, &p->st) != 0) {
		p->kind = kind_none;
		return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
	}
	if (S_ISLNK(p->st.st_mode)) {
		char target[PATH_MAX];
		ssize_t n = ::readlink(p->path, target, sizeof target);
		if (n < 0)
			return -1;
		zk::unique_fd out = zk::open_fd(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
		if (!out || !write_all(out.get(), target, static_cast<size_t>(n)))
			return -1;
		p->kind = kind_link;
		return 0;
	}
	if (!S_ISREG(p->st.st_mode)) {
		p->kind = kind_other; // nothing a change makes; left as it is
		return 0;
	}
	zk::unique_fd in = zk::open_fd(p->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	if (!in || ::fstat(in.get(), &p->st) != 0)
		return -1;
	if (static_cast<size_t>(p->st.st_size) >= zone_file_max) {
		errno = EFBIG;
		return -1;
	}
	zk::unique_fd out = zk::open_fd(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	if (!out)
		return -1;
	char b[4096];
	for (;;) {
		ssize_t k = read_all(in.get(), b, sizeof b);
		if (k < 0 || !write_all(out.get(), b, static_cast<size_t>(k)))
			return -1;
		if (k < static_cast<ssize_t>(sizeof b))
			break;
	}
	p->kind = kind_file;
	return 0;
}

void drop_copies()
{
	for (int i = 0; i < kMaxPlaces; i++) {
		char copy[64];
		copy_path(i, copy, sizeof copy);
		::unlink(copy);
	}
}

/* The places of a change: each zone file, and the end of its link. */
int find_places(place *p, int *count)
{
	int n = 0;
	for (const char *path : {zk::paths::localtime, zk::paths::summertime}) {
		std::snprintf(p[n].path, sizeof p[n].path, "%s", path);
		struct stat st;
		bool link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
		n++;
		if (link) {
			if (resolve_place(path, p[n].path, sizeof p[n].path) != 0)
				return -1;
			n++;
		}
	}
	for (int i = 0; i < n; i++) {
		/* One path a line. */
		if (std::strchr(p[i].path, '\n')) {
			errno = EINVAL;
			return -1;
		}
	}
	*count = n;
	return 0;
}

/* The journal, once every copy is on disk. 0, or -1 with errno (nothing of
 * it is left then). */
int write_journal(const place *p, int n)
{
	zk::heap_ptr<char> text = zk::heap_zalloc<char>(kJournalMax);
	if (!text) {
		errno = ENOMEM;
		return -1;
	}
	size_t len = std::strlen(kJournalMagic);
	std::memcpy(text.get(), kJournalMagic, len);
	for (int i = 0; i < n; i++) {
		int k = std::snprintf(text.get() + len, kJournalMax - len, "%s %o %u %u %d %s\n",
				      kind_word[p[i].kind], static_cast<unsigned>(p[i].st.st_mode & 07777),
				      static_cast<unsigned>(p[i].st.st_uid),
				      static_cast<unsigned>(p[i].st.st_gid), i, p[i].path);
		if (k < 0 || static_cast<size_t>(k) >= kJournalMax - len) {
			errno = ENAMETOOLONG;
			return -1;
		}
		len += static_cast<size_t>(k);
	}
	std::memcpy(text.get() + len, "end\n", 4);
	len += 4;
	::unlink(zk::paths::zone_journal);
	zk::unique_fd fd = zk::open_fd(zk::paths::zone_journal,
				       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	if (!fd)
		return -1;
	if (!write_all(fd.get(), text.get(), len) || ::fsync(fd.get()) != 0) {
		int err = errno;
		::unlink(zk::paths::zone_journal);
		errno = err;
		return -1;
	}
	return 0;
}

} // namespace

int begin_change()
{
	place p[kMaxPlaces];
	int n = 0;
	int rc = find_places(p, &n);
	for (int i = 0; rc == 0 && i < n; i++)
		rc = keep_copy(&p[i], i);
	if (rc == 0)
		rc = write_journal(p, n);
	if (rc != 0) {
		int err = errno;
		drop_copies();
		errno = err;
		return -1;
	}
	return 0;
}

/* The start time of process @pid (field 22 of its stat file), 0 when it
 * has none. */
namespace {

unsigned long long start_time(pid_t pid)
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

} // namespace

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
namespace {

bool installer_alive(pid_t pgid, unsigned long long start)
{
	if (pgid <= 1)
		return false;
	unsigned long long now = start_time(pgid);
	if (now != 0)
		return now == start;
	return ::kill(-pgid, 0) == 0;
}

} // namespace

namespace {

/* The copy number @i, whole, into @buf (zone_file_max bytes); its length,
 * or -1. */
ssize_t read_copy(int i, char *buf)
{
	char copy[64];
	copy_path(i, copy, sizeof copy);
	zk::unique_fd fd = zk::open_fd(copy, O_RDONLY | O_NOFOLLOW);
	return fd ? read_all(fd.get(), buf, zone_file_max) : -1;
}

/* True when @path is a regular file of @n bytes equal to @data, with the
 * mode and owner of @like. */
bool holds(const char *path, const char *data, size_t n, const struct stat &like, char *scratch)
{
	zk::unique_fd fd = zk::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    static_cast<size_t>(st.st_size) != n || (st.st_mode & 07777) != (like.st_mode & 07777) ||
	    st.st_uid != like.st_uid || st.st_gid != like.st_gid)
		return false;
	return read_all(fd.get(), scratch, n) == static_cast<ssize_t>(n) &&
	       std::memcmp(scratch, data, n) == 0;
}

/* @p->path back as copy number @i holds it, written only where it differs.
 * Each step can be repeated. 0 or -1 with errno. */
int put_back(const place &p, int i)
{
	struct stat now;
	bool there = ::lstat(p.path, &now) == 0;
	switch (p.kind) {
	case kind_none:
		if (!there || S_ISDIR(now.st_mode))
			return 0;
		if (::unlink(p.path) != 0 && errno != ENOENT)
			return -1;
		sync_dir_of(p.path);
		return 0;
	case kind_other:
		return 0;
	case kind_file:
	case kind_link:
		break;
	}
	zk::heap_ptr<char> data = zk::heap_zalloc<char>(zone_file_max);
	zk::heap_ptr<char> scratch = zk::heap_zalloc<char>(zone_file_max);
	if (!data || !scratch) {
		errno = ENOMEM;
		return -1;
	}
	ssize_t n = read_copy(i, data.get());
	if (n < 0)
		return -1;
	size_t len = static_cast<size_t>(n);
	if (p.kind == kind_link) {
		if (there && S_ISLNK(now.st_mode)) {
			ssize_t k = ::readlink(p.path, scratch.get(), zone_file_max);
			if (k == n && std::memcmp(scratch.get(), data.get(), len) == 0)
				return 0;
		}
		data.get()[len] = '\0';
		char tmp[PATH_MAX];
		if (tmp_beside(p.path, tmp, sizeof tmp) != 0)
			return -1;
		::unlink(tmp);
		if (::symlink(data.get(), tmp) != 0)
			return -1;
		if (::rename(tmp, p.path) != 0) {
			int err = errno;
			::unlink(tmp);
			errno = err;
			return -1;
		}
		sync_dir_of(p.path);
		return 0;
	}
	if (there && holds(p.path, data.get(), len, p.st, scratch.get()))
		return 0;
	/* A file the change set aside comes back by a rename. */
	char old[PATH_MAX];
	if (!there && aside_of(p.path, old, sizeof old) == 0 && ::rename(old, p.path) == 0) {
		sync_dir_of(p.path);
		return 0;
	}
	/* A link the change put there is replaced, never written through. */
	if (there && S_ISLNK(now.st_mode) && ::unlink(p.path) != 0)
		return -1;
	return write_place(p.path, data.get(), len, &p.st);
}

file_kind kind_of(const char *word)
{
	for (int k = kind_none; k <= kind_other; k++)
		if (std::strcmp(word, kind_word[k]) == 0)
			return static_cast<file_kind>(k);
	return kind_other;
}

/* The places the journal @text names; -1 when it is not whole (nothing
 * was touched then). @rest points past its "end". */
int parse_journal(const char *text, place *p, int *count, const char **rest)
{
	size_t magic = std::strlen(kJournalMagic);
	if (std::strncmp(text, kJournalMagic, magic) != 0)
		return -1;
	const char *line = text + magic;
	int n = 0;
	while (std::strncmp(line, "end\n", 4) != 0) {
		const char *nl = std::strchr(line, '\n');
		char kind[8];
		unsigned mode = 0, uid = 0, gid = 0;
		int num = -1, used = 0;
		if (!nl || n == kMaxPlaces ||
		    std::sscanf(line, "%7s %o %u %u %d %n", kind, &mode, &uid, &gid, &num, &used) != 5 ||
		    num != n || used <= 0 || line + used > nl ||
		    static_cast<size_t>(nl - line - used) >= sizeof p[n].path)
			return -1;
		p[n].kind = kind_of(kind);
		p[n].st.st_mode = static_cast<mode_t>(mode);
		p[n].st.st_uid = static_cast<uid_t>(uid);
		p[n].st.st_gid = static_cast<gid_t>(gid);
		std::memcpy(p[n].path, line + used, static_cast<size_t>(nl - line - used));
		p[n].path[nl - line - used] = '\0';
		n++;
		line = nl + 1;
	}
	*count = n;
	*rest = line + 4;
	return 0;
}

/* What a change leaves beside the rule file's place: its new file, if a
 * write was cut short, and the old file it set aside. */
void drop_beside_rule()
{
	char place_path[PATH_MAX], name[PATH_MAX];
	if (resolve_place(zk::paths::summertime, place_path, sizeof place_path) != 0)
		return;
	if (tmp_beside(place_path, name, sizeof name) == 0)
		::unlink(name);
	if (aside_of(place_path, name, sizeof name) == 0)
		::unlink(name);
}

} // namespace

/*
 * Undo the change the journal describes, with the lock held: end its
 * installer if it still runs, put every file back, then drop the journal.
 * Each step can be repeated, so a roll-back cut short by a crash is simply
 * done again by the next one. 0, or -1 with the journal kept for the next.
 */
int roll_back()
{
	int saved = errno;
	zk::heap_ptr<char> text = zk::heap_zalloc<char>(kJournalMax + 1);
	ssize_t n = -1;
	if (text) {
		zk::unique_fd fd = zk::open_fd(zk::paths::zone_journal, O_RDONLY | O_NOFOLLOW);
		if (fd)
			n = read_all(fd.get(), text.get(), kJournalMax);
	}
	if (!text) {
		errno = saved;
		return -1;
	}
	text.get()[n > 0 ? n : 0] = '\0';
	place p[kMaxPlaces];
	int count = 0;
	const char *rest = nullptr;
	int rc = 0;
	if (parse_journal(text.get(), p, &count, &rest) == 0) {
		/* 1. The installer of a host that died. */
		for (const char *q = rest; (q = std::strstr(q, "installer ")) != nullptr; q++) {
			int pgid = 0;
			unsigned long long start = 0;
			if (std::sscanf(q, "installer %d %llu", &pgid, &start) == 2 &&
			    installer_alive(pgid, start))
				zk::end_group(pgid);
		}
		/* 2. The files, the ends of the links before the links. */
		for (int i = count - 1; i >= 0; i--) {
			if (put_back(p[i], i) != 0) {
				CLK_TRACE("restore %s err: %s.\n", p[i].path, std::strerror(errno));
				rc = -1;
			}
			if (i == 1)
				probe(change_step::restoring);
		}
	}
	/* 3. Done: the journal goes last. */
	if (rc == 0) {
		drop_beside_rule();
		::unlink(zk::paths::zone_journal);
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
	drop_beside_rule();
	::unlink(zk::paths::tz_private);
	return 0;
}

/* The change is done: the journal goes (the point of no return), then the
 * copies. */
void commit_change()
{
	::unlink(zk::paths::zone_journal);
	drop_copies();
	drop_beside_rule();
}

void recover_zone_change()
{
	struct stat st;
	if (use_state_dir(false) != 0 || ::lstat(zk::paths::zone_journal, &st) != 0)
		return;
	zone_lock lock;
	if (lock.take(0) == 0)
		(void)roll_back();
}

} // namespace zk::clock
