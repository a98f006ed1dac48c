/* SPDX-License-Identifier: MIT */
/*
 * zk_trace.h - the library's one trace facility.
 *
 * A trace line goes to standard output with printf() only while its
 * category's marker file is readable; the marker is checked at every trace,
 * so tracing can be switched on and off in a running daemon by creating or
 * removing the file. Each line begins with "[file,function,line][PID=pid]".
 *
 * The macros use GNU comma elision (", ##__VA_ARGS__") rather than
 * __VA_OPT__, which the static analysers in CI do not all understand.
 *
 * errno is kept across the marker check, so a format may hand strerror(errno)
 * the error of the call that failed rather than that of access().
 */
#ifndef ZK_TRACE_H
#define ZK_TRACE_H

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace zk {

/* True while the marker file @marker is readable; errno is left unchanged. */
bool trace_enabled(const char *marker) noexcept;

} // namespace zk

/* ZK_TRACE(marker, file, fmt, ...): one prefix, then the caller's text. */
#define ZK_TRACE(marker, file, fmt, ...)                                        \
	do {                                                                    \
		if (::zk::trace_enabled(marker))                                \
			std::printf("[%s,%s,%d][PID=%ld]" fmt, file, __func__,  \
				    __LINE__, static_cast<long>(::getpid()),     \
				    ##__VA_ARGS__);                             \
	} while (0)

/* ZK_TRACE2: the full prefix twice, as most monitor messages carry it. */
#define ZK_TRACE2(marker, file, fmt, ...)                                       \
	do {                                                                    \
		if (::zk::trace_enabled(marker)) {                              \
			long zk_pid_ = static_cast<long>(::getpid());           \
			std::printf("[%s,%s,%d][PID=%ld][%s,%s,%d][PID=%ld]" fmt, \
				    file, __func__, __LINE__, zk_pid_, file,    \
				    __func__, __LINE__, zk_pid_,                \
				    ##__VA_ARGS__);                             \
		}                                                               \
	} while (0)

/* ZK_TRACE2S: the full prefix, then the short "[file,line][PID=pid]" one. */
#define ZK_TRACE2S(marker, file, fmt, ...)                                      \
	do {                                                                    \
		if (::zk::trace_enabled(marker)) {                              \
			long zk_pid_ = static_cast<long>(::getpid());           \
			std::printf("[%s,%s,%d][PID=%ld][%s,%d][PID=%ld]" fmt,  \
				    file, __func__, __LINE__, zk_pid_, file,    \
				    __LINE__, zk_pid_, ##__VA_ARGS__); \
		}                                                               \
	} while (0)

#endif /* ZK_TRACE_H */
