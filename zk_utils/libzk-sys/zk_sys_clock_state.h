/* SPDX-License-Identifier: MIT */
/*
 * zk_sys_clock_state.h - what every file of the clock subsystem shares:
 * the trace macros, the commands' time-out, the range check, the test probe
 * of a change and the I/O helpers (zk_sys_clock_state.cpp). Internal; the
 * map of the subsystem's files is at the top of zk_sys_clock.cpp.
 */
#ifndef ZK_SYS_CLOCK_STATE_H
#define ZK_SYS_CLOCK_STATE_H

#include <atomic>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_sys_time.h"
#include "zk_trace.h"

namespace zk::clock {

/* Every trace of the subsystem names the one source the device knows. */
inline constexpr char kFile[] = "zk_sys_clock";

#define CLK_TRACE(fmt, ...) ZK_TRACE(zk::paths::marker_clock, zk::clock::kFile, fmt, ##__VA_ARGS__)
/* The entry points repeat function, line and pid in brackets. */
#define CLK_TRACE_AT(fmt, ...)                                                 \
	CLK_TRACE("[%s, %d][%d]" fmt, __func__, __LINE__,                      \
		  static_cast<int>(::getpid()), ##__VA_ARGS__)

/* Milliseconds the installer and the other commands may run; the device
 * allows zk::paths::installer_timeout_s, tests shorten it. */
extern std::atomic<int> command_timeout_ms;

/* 0 when min <= dat <= max (signed), else -1. */
static inline int check_range(int dat, int min, int max)
{
	return (dat < min || dat > max) ? -1 : 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* The points of a zone change at which a test may stop its host (tests
 * only: nullptr on the device). */
enum class change_step { before_installer, after_installer, after_check, restoring };
extern std::atomic<void (*)(change_step)> change_probe;

/* Calls change_probe at step @s, when a test set one. */
void probe(change_step s);

/* All of @n bytes of @p to @fd, retrying short writes. */
bool write_all(int fd, const char *p, size_t n);
/* Up to @cap bytes of @fd into @buf; the count, or -1. */
ssize_t read_all(int fd, char *buf, size_t cap);
/* Flush the entry of @path in its directory. */
void sync_dir_of(const char *path);

/*
 * Where a write to @path lands: @path itself, or the end of the chain of
 * symbolic links from it (which need not exist), into @out (@size bytes).
 * A link the administrator made stays a link: the library writes its
 * target. 0, or -1 with errno (ELOOP, ENAMETOOLONG).
 */
int resolve_place(const char *path, char *out, size_t size);

/* @path + ".tmp", the new file written beside @path, into @out. 0 or -1. */
int tmp_beside(const char *path, char *out, size_t size);
/* @path + ".zksys-old", where a change sets a file aside that it removes:
 * putting it back is one rename, which needs no free space. 0 or -1. */
int aside_of(const char *path, char *out, size_t size);

/*
 * @path (a place, not a link) made to hold the @n bytes of @data: a new
 * file beside it, flushed, renamed over it. It gets the mode and owner of
 * @like when given, else 0666 less the umask. Where the directory has no
 * room for a second file, the file there is rewritten in place instead:
 * callers hold a journal that puts back a write cut short. 0 or -1 with
 * errno.
 */
int write_place(const char *path, const char *data, size_t n, const struct stat *like);

} // namespace zk::clock

#endif /* ZK_SYS_CLOCK_STATE_H */
