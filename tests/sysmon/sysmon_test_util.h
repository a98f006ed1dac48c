/* SPDX-License-Identifier: MIT */
/*
 * sysmon_test_util.h - trace capture and the getsockopt() seam shared by the
 * sysmon client tests.
 */
#ifndef ZK_TEST_SYSMON_UTIL_H
#define ZK_TEST_SYSMON_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "capture.h"
#include "fd_count.h"
#include "zk_paths.h"

namespace zktest {

/* Both trace categories of the client on (or off). The marker files live in
 * the sandbox's private /etc. */
inline void client_traces(bool on)
{
	for (const char *m : {zk::paths::marker_query, zk::paths::marker_query_err}) {
		if (on) {
			int fd = ::open(m, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
			ASSERT_GE(fd, 0) << m;
			::close(fd);
		} else {
			::unlink(m);
		}
	}
}


/* Called by the test binary's getsockopt() after the real one succeeded for
 * SO_PEERCRED, with the socket and the credentials it is about to return:
 * a test may rewrite them, or act on the connection at that moment. */
extern std::function<void(int fd, struct ucred *cred)> peercred_hook;

} // namespace zktest

#endif /* ZK_TEST_SYSMON_UTIL_H */
