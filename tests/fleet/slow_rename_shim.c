/* SPDX-License-Identifier: MIT */
/*
 * slow_rename_shim.c - preloaded into zksys by the tests: every rename of a
 * name that ends in ".tmp" waits 300 ms first, so that the hidden temporary
 * file of a write stays in the directory long enough for a test that lists
 * the directory to meet it, as it does now and then on a loaded machine.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>

typedef int (*renameat_fn)(int, const char *, int, const char *);

static void slow_if_temporary(const char *from)
{
	size_t n = strlen(from);
	if (n > 4 && strcmp(from + n - 4, ".tmp") == 0) {
		struct timespec ts = {0, 300 * 1000000L};
		while (nanosleep(&ts, &ts) != 0) {
		}
	}
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
	static renameat_fn real;
	if (!real)
		real = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
	slow_if_temporary(oldpath);
	return real(olddirfd, oldpath, newdirfd, newpath);
}
