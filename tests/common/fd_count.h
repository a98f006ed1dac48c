/* SPDX-License-Identifier: MIT */
/*
 * fd_count.h - what the descriptor tests measure: the process's open
 * descriptors, and its threads.
 */
#ifndef ZK_TEST_FD_COUNT_H
#define ZK_TEST_FD_COUNT_H

#include <dirent.h>

namespace zktest {

/* Entries of @dir that are not "." or ".."; -1 when it cannot be listed. */
inline int count_entries(const char *dir, bool minus_own)
{
	DIR *d = ::opendir(dir);
	if (!d)
		return -1;
	int n = 0;
	while (struct dirent *e = ::readdir(d))
		if (e->d_name[0] != '.')
			n++;
	::closedir(d);
	/* The listing's own descriptor is among the entries of /proc/self/fd. */
	return minus_own ? n - 1 : n;
}

inline int open_fds() { return count_entries("/proc/self/fd", true); }
inline int threads() { return count_entries("/proc/self/task", false); }

} // namespace zktest

#endif /* ZK_TEST_FD_COUNT_H */
