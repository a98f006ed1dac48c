// SPDX-License-Identifier: MIT
/*
 * zk_sys_clock_state.cpp - what the files of the clock subsystem share: the
 * time-out of the commands it runs, the probe a test may set on a change,
 * and the I/O helpers. Below every other file of the subsystem; it calls
 * none of them.
 */
#include "zk_sys_clock_state.h"

#include <cerrno>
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

void sync_etc()
{
	zk::unique_fd dir = zk::open_fd(zk::paths::summertime_dir, O_RDONLY | O_DIRECTORY);
	if (dir)
		::fsync(dir.get());
}

} // namespace zk::clock
