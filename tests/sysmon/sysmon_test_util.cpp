// SPDX-License-Identifier: MIT
// The getsockopt() seam: the test binary's own definition comes before the C
// library's, so the client (linked in statically) calls this one, which calls
// the real function and then lets a test see or change the peer credentials.
#include "sysmon_test_util.h"

#include <dlfcn.h>

namespace zktest {

std::function<void(int, struct ucred *)> peercred_hook;

} // namespace zktest

extern "C" int getsockopt(int fd, int level, int name, void *val, socklen_t *len) noexcept
{
	using real_t = int (*)(int, int, int, void *, socklen_t *);
	static real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getsockopt"));
	int rc = real(fd, level, name, val, len);
	if (rc == 0 && level == SOL_SOCKET && name == SO_PEERCRED && zktest::peercred_hook &&
	    *len >= sizeof(struct ucred))
		zktest::peercred_hook(fd, static_cast<struct ucred *>(val));
	return rc;
}
