/* SPDX-License-Identifier: MIT */
/*
 * open_hook.h - runs a test's function once, at the library's next open of
 * a path relative to a directory (a thread's stat or schedstat in its task
 * directory): the moment between a cycle's listing and its read of one
 * thread. Include it in one source file of a test program only: it defines
 * the program's openat().
 */
#ifndef ZKSYS_TEST_OPEN_HOOK_H
#define ZKSYS_TEST_OPEN_HOOK_H

#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace open_hook {

// The path the hook waits for (empty: any relative open), and the hook.
inline std::string path;
inline std::function<void()> fn;

// Arms the hook: @f runs once, at the next open relative to a directory of
// @p (of any path when @p is empty).
inline void once(std::string p, std::function<void()> f)
{
	path = std::move(p);
	fn = std::move(f);
}

inline bool armed()
{
	return static_cast<bool>(fn);
}

} // namespace open_hook

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE)) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, int));
		va_end(ap);
	}
	if (open_hook::fn && dirfd != AT_FDCWD &&
	    (open_hook::path.empty() || open_hook::path == path)) {
		auto f = std::move(open_hook::fn);
		open_hook::fn = nullptr;
		f();
	}
	return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

#endif
