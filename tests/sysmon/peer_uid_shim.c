/*
 * peer_uid_shim.c - preloaded into sysmond by the tests: while
 * ZK_TEST_PEER_UID is set, every SO_PEERCRED answer says that user, so a
 * test can play a client of another user in a sandbox that maps only root.
 */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int getsockopt(int fd, int level, int name, void *val, socklen_t *len)
{
	typedef int (*real_t)(int, int, int, void *, socklen_t *);
	real_t real = (real_t)dlsym(RTLD_NEXT, "getsockopt");
	int rc = real(fd, level, name, val, len);
	const char *uid = getenv("ZK_TEST_PEER_UID");
	if (rc == 0 && uid && level == SOL_SOCKET && name == SO_PEERCRED &&
	    *len >= sizeof(struct ucred))
		((struct ucred *)val)->uid = (uid_t)strtoul(uid, NULL, 10);
	return rc;
}
