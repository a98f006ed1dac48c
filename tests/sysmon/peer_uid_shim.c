/* SPDX-License-Identifier: MIT */
/*
 * peer_uid_shim.c - preloaded into sysmond by the tests, so that a test can
 * play clients of other users in a sandbox that maps only root. It rewrites
 * the uid of SO_PEERCRED answers:
 *
 *   ZK_TEST_PEER_UID=UID                every peer is UID;
 *   ZK_TEST_PEER_UID_OF=PID:UID[,...]   a peer whose process is PID is that
 *                                       UID; every other peer keeps its own.
 *
 * The kernel records the connecting process with the socket, so a test
 * forks one process per user it plays and names them here.
 */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

/* The uid that @list ("PID:UID,PID:UID") gives @pid, or -1. */
static long uid_of(const char *list, pid_t pid)
{
	while (*list) {
		char *end;
		long p = strtol(list, &end, 10);
		if (*end != ':')
			return -1;
		long uid = strtol(end + 1, &end, 10);
		if (p == (long)pid)
			return uid;
		if (*end != ',')
			return -1;
		list = end + 1;
	}
	return -1;
}

int getsockopt(int fd, int level, int name, void *val, socklen_t *len)
{
	typedef int (*real_t)(int, int, int, void *, socklen_t *);
	real_t real = (real_t)dlsym(RTLD_NEXT, "getsockopt");
	int rc = real(fd, level, name, val, len);
	if (rc != 0 || level != SOL_SOCKET || name != SO_PEERCRED || *len < sizeof(struct ucred))
		return rc;
	struct ucred *cred = (struct ucred *)val;
	const char *all = getenv("ZK_TEST_PEER_UID");
	const char *some = getenv("ZK_TEST_PEER_UID_OF");
	if (all) {
		cred->uid = (uid_t)strtoul(all, NULL, 10);
	} else if (some) {
		long uid = uid_of(some, cred->pid);
		if (uid >= 0)
			cred->uid = (uid_t)uid;
	}
	return rc;
}
