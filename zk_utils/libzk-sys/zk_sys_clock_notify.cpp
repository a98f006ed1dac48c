// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_notify.cpp - the notification files under
 * "/var/run/zk-sysmon" that tell watchers of a clock change: their names,
 * the toggles they write, zksys_write_notify().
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
std::atomic<int> notify_var[NOTIFY_SUM];

/*
 * Watchers see a change of content: one process writes "0", "-1", "0", ...
 * (each with its NUL). The value flips only after a full success, so a
 * failed notification is repeated with the same value.
 */
int zksys_write_notify(int type)
{
	if (check_range(type, 0, NOTIFY_SUM - 1) != 0)
		return -1;
	char path[notify_buf_len];
	int n = std::snprintf(path, sizeof path, "%s/%s", zk::paths::notify_dir, notify_path[type]);
	if (n < 0 || n >= static_cast<int>(sizeof path))
		return -1;

	/* 1. The directory, when the file is missing (a fixed command line). */
	if (::access(path, F_OK) != 0) {
		char cmd[notify_buf_len];
		n = std::snprintf(cmd, sizeof cmd, "mkdir -p -m 0644 %s", zk::paths::notify_dir);
		if (n < 0 || n >= static_cast<int>(sizeof cmd))
			return -1;
		if (zk::run_command(cmd, command_timeout_ms.load()) != 0) {
			std::printf("make the dir %s failed: error:%s", zk::paths::notify_dir,
				    std::strerror(errno));
			return -1;
		}
	}

	/* 2. The file, emptied. The directory may belong to the daemon's
	 * account: a link there is never followed, and only a regular file is
	 * emptied, never a FIFO or a device someone put at its name (opened
	 * without blocking, so that neither can hold the call). */
	zk::unique_fd fd =
		zk::open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0700);
	struct stat st;
	bool ok = fd && ::fstat(fd.get(), &st) == 0;
	if (ok && !S_ISREG(st.st_mode)) {
		errno = EINVAL;
		ok = false;
	}
	if (!ok || ::ftruncate(fd.get(), 0) != 0) {
		std::printf("open the file %s failed: error:%s", path, std::strerror(errno));
		return -1;
	}

	/* 3. The value and its NUL in one write. */
	int val = notify_var[type].load(std::memory_order_relaxed);
	char text[notify_buf_len];
	n = std::snprintf(text, sizeof text, "%d", val);
	if (n < 0)
		return -1;
	if (::write(fd.get(), text, static_cast<size_t>(n) + 1) < 0) {
		std::printf("write to file %s failed:error:%s", path, std::strerror(errno));
		return -1;
	}
	fd.reset();
	notify_var[type].store(~val, std::memory_order_relaxed);
	return 0;
}

} // namespace zk::clock
