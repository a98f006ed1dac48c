/* SPDX-License-Identifier: MIT */
/*
 * zk_libc.h - the few C library calls that glibc 2.28 (the oldest C library
 * the library builds against) lacks, each behind a wrapper that takes the
 * C library's own call where the build found it (ZKSYS_HAVE_*, set by
 * zk_utils/libzk-sys/CMakeLists.txt) and the kernel's otherwise.
 * ZKSYS_LIBC_FALLBACKS=ON builds the fallbacks even on a newer C library,
 * so that the suite tests them.
 */
#ifndef ZK_LIBC_H
#define ZK_LIBC_H

#include <dirent.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zk::libc {

/* getdents64(2): in glibc since 2.30; the system call itself is older than
 * any kernel the device runs. */
inline ssize_t getdents64(int fd, void *buf, size_t len) noexcept
{
#if ZKSYS_HAVE_GETDENTS64
	return ::getdents64(fd, buf, len);
#else
	return ::syscall(SYS_getdents64, fd, buf, len);
#endif
}

/* Close every descriptor from @low up in the child of @actions, which must
 * not have been used yet. 0 or an error number, as posix_spawn's own. */
int spawn_close_from(posix_spawn_file_actions_t *actions, int low) noexcept;

} // namespace zk::libc

#endif /* ZK_LIBC_H */
