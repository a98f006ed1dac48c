// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_state.cpp - what the files of the clock subsystem share: the
 * time-out of the commands it runs, the probe a test may set on a change,
 * the I/O helpers, and the places files are written at: the end of a link,
 * replaced beside itself. Below every other file of the subsystem; it calls
 * none of them.
 */
#include "zk_sys_clock_state.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zk_raii.h"

namespace zk::clock {

std::atomic<int> command_timeout_ms{zk::paths::installer_timeout_s * 1000};

std::atomic<void (*)(change_step)> change_probe{nullptr};

void probe(change_step s)
{
	if (void (*f)(change_step) = change_probe.load())
		f(s);
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t k = ::write(fd, p, n);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return false;
		p += k;
		n -= static_cast<size_t>(k);
	}
	return true;
}

ssize_t read_all(int fd, char *buf, size_t cap)
{
	size_t got = 0;
	while (got < cap) {
		ssize_t k = ::read(fd, buf + got, cap - got);
		if (k < 0 && errno == EINTR)
			continue;
		if (k < 0)
			return -1;
		if (k == 0)
			break;
		got += static_cast<size_t>(k);
	}
	return static_cast<ssize_t>(got);
}

void sync_dir_of(const char *path)
{
	char dir[PATH_MAX];
	const char *slash = std::strrchr(path, '/');
	size_t n = slash ? static_cast<size_t>(slash - path) : 0;
	if (n == 0 || n >= sizeof dir)
		n = slash ? 1 : 0;
	if (n == 0)
		return;
	std::memcpy(dir, path, n);
	dir[n] = '\0';
	zk::unique_fd fd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY);
	if (fd)
		::fsync(fd.get());
}

int resolve_place(const char *path, char *out, size_t size)
{
	char cur[PATH_MAX], target[PATH_MAX];
	size_t len = std::strlen(path);
	if (len >= sizeof cur) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::memcpy(cur, path, len + 1);
	for (int hops = 0; hops < 8; hops++) {
		struct stat st;
		if (::lstat(cur, &st) != 0 || !S_ISLNK(st.st_mode)) {
			size_t have = std::strlen(cur);
			if (have >= size) {
				errno = ENAMETOOLONG;
				return -1;
			}
			std::memcpy(out, cur, have + 1);
			return 0;
		}
		ssize_t n = ::readlink(cur, target, sizeof target - 1);
		if (n <= 0)
			return -1;
		target[n] = '\0';
		if (target[0] == '/') {
			std::memcpy(cur, target, static_cast<size_t>(n) + 1);
			continue;
		}
		/* Relative to the link's own directory. */
		char *slash = std::strrchr(cur, '/');
		size_t dir_len = slash ? static_cast<size_t>(slash - cur) + 1 : 0;
		if (dir_len + static_cast<size_t>(n) >= sizeof cur) {
			errno = ENAMETOOLONG;
			return -1;
		}
		std::memcpy(cur + dir_len, target, static_cast<size_t>(n) + 1);
	}
	errno = ELOOP;
	return -1;
}

namespace {

int with_suffix(const char *path, const char *suffix, char *out, size_t size)
{
	int n = std::snprintf(out, size, "%s%s", path, suffix);
	if (n < 0 || static_cast<size_t>(n) >= size) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return 0;
}

} // namespace

int tmp_beside(const char *path, char *out, size_t size)
{
	return with_suffix(path, ".tmp", out, size);
}

int aside_of(const char *path, char *out, size_t size)
{
	return with_suffix(path, ".zksys-old", out, size);
}

namespace {

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

/* The owner first: a change of owner clears the set-id bits. */
bool take_like(int fd, const struct stat *like)
{
	if (!like)
		return true;
	if ((like->st_uid != ::geteuid() || like->st_gid != ::getegid()) &&
	    ::fchown(fd, like->st_uid, like->st_gid) != 0)
		return false;
	return ::fchmod(fd, like->st_mode & 07777) == 0;
}

int rewrite_in_place(const char *path, const char *data, size_t n, const struct stat *like)
{
	zk::unique_fd fd = zk::open_fd(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode)) {
		errno = ENOSPC;
		return -1;
	}
	if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), data, n) ||
	    !take_like(fd.get(), like) || ::fsync(fd.get()) != 0)
		return -1;
	return 0;
}

} // namespace

int write_place(const char *path, const char *data, size_t n, const struct stat *like)
{
	char tmp[PATH_MAX];
	if (tmp_beside(path, tmp, sizeof tmp) != 0)
		return -1;
	/* A leftover of an interrupted write is ours to discard. */
	if (::unlink(tmp) != 0 && errno != ENOENT)
		return -1;
	bool ok = false;
	{
		zk::unique_fd fd = zk::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
		ok = fd && take_like(fd.get(), like) && write_all(fd.get(), data, n) &&
		     ::fsync(fd.get()) == 0;
	}
	if (ok && ::rename(tmp, path) == 0) {
		sync_dir_of(path);
		return 0;
	}
	int err = errno;
	::unlink(tmp);
	if (no_room(err))
		return rewrite_in_place(path, data, n, like);
	errno = err;
	return -1;
}

} // namespace zk::clock
