// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_notify.cpp - the notification files under
 * "/var/run/zk-sysmon" that tell watchers of a clock change: their names
 * and zksys_write_notify(), which toggles what a file holds.
 */
#include "zk_sys_clock_notify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_raii.h"
#include "zk_spawn.h"

namespace zk::clock {

const char *const notify_path[NOTIFY_SUM] = {"notify_clock", "notify_calendar"};

namespace {

/* The value the file held before this notification: 0 or -1 as written
 * here; anything else (a new, empty or foreign content) counts as -1, so
 * that the next value is 0. */
int held_value(int fd)
{
	char text[notify_buf_len];
	ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	return std::strcmp(text, "0") == 0 ? 0 : -1;
}

} // namespace

/*
 * Watchers see a change of content: each notification writes the
 * complement of what the file holds ("0", then "-1", "0", ..., each with its
 * NUL), whichever process wrote it last. A failed notification leaves the
 * value in place, so the next one writes what it should have.
 */
int zksys_write_notify(int type)
{
	if (check_range(type, 0, NOTIFY_SUM - 1) != 0)
		return -1;
	char path[notify_buf_len];
	int n = std::snprintf(path, sizeof path, "%s/%s", zk::paths::notify_dir, notify_path[type]);
	if (n < 0 || n >= static_cast<int>(sizeof path))
		return -1;

	/* 1. The directory, when the file is missing (a fixed command line).
	 * Watchers need not be root, so it must be searchable by all. */
	if (::access(path, F_OK) != 0) {
		char cmd[notify_buf_len];
		n = std::snprintf(cmd, sizeof cmd, "mkdir -p -m 0755 %s", zk::paths::notify_dir);
		if (n < 0 || n >= static_cast<int>(sizeof cmd))
			return -1;
		if (zk::run_command(cmd, command_timeout_ms.load()) != 0) {
			std::printf("make the dir %s failed: error:%s", zk::paths::notify_dir,
				    std::strerror(errno));
			return -1;
		}
	}

	/* 2. The file, readable by every watcher. The directory may belong to
	 * the daemon's account: a link there is never followed, and only a
	 * regular file of our own with no other name is written, never a FIFO
	 * or a device someone put at its name (opened without blocking, so that
	 * neither can hold the call), nor a file of root's that someone
	 * hard-linked there. */
	zk::unique_fd fd =
		zk::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
	struct stat st;
	bool ok = fd && ::fstat(fd.get(), &st) == 0;
	if (ok && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		ok = false;
	} else if (ok && (st.st_nlink != 1 || st.st_uid != ::geteuid())) {
		errno = EPERM;
		ok = false;
	}
	if (!ok) {
		std::printf("open the file %s failed: error:%s", path, std::strerror(errno));
		return -1;
	}

	/* 3. The new value and its NUL in one write over the old one, then the
	 * file cut to it: a watcher never finds it empty. */
	int val = ~held_value(fd.get());
	char text[notify_buf_len];
	n = std::snprintf(text, sizeof text, "%d", val);
	if (n < 0)
		return -1;
	if (::pwrite(fd.get(), text, static_cast<size_t>(n) + 1, 0) < 0 ||
	    ::ftruncate(fd.get(), n + 1) != 0) {
		std::printf("write to file %s failed:error:%s", path, std::strerror(errno));
		return -1;
	}
	return 0;
}

} // namespace zk::clock
