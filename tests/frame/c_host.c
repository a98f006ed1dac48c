/*
 * c_host.c - a C11 host program built against the installed headers and
 * library (pkg-config), as a firmware daemon would be. It exercises the C ABI
 * of every subsystem that does not need the sandbox or a daemon.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <zk_sys.h>

static int failures;

#define CHECK_EQ(got, want)                                                      \
	do {                                                                     \
		long g_ = (long)(got), w_ = (long)(want);                        \
		if (g_ != w_) {                                                  \
			fprintf(stderr, "%s:%d: %s = %ld, want %ld\n", __FILE__, \
				__LINE__, #got, g_, w_);                         \
			failures++;                                              \
		}                                                                \
	} while (0)

int main(void)
{
	/* Before any start: no sample exists, scan_proc has nothing to scan. */
	CHECK_EQ(zksys_sys_cpu_rate(ZKSYSCPU_SEC5), -1);
	CHECK_EQ(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0), -1);
	CHECK_EQ(scan_proc(1), -1);
	CHECK_EQ(zksys_proc_cpu_rate_fini(), 0);

	/* Argument checks of the start. */
	CHECK_EQ(zksys_proc_cpu_rate_init(-1, ZKSYSCPU_SEC5, ZKSYSCPU_TASK), -3);
	CHECK_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_CNTTIME, ZKSYSCPU_TASK), -3);
	CHECK_EQ(zksys_proc_cpu_rate_init(getpid(), -1, ZKSYSCPU_TASK), -3);
	CHECK_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_SEC5, 4), -3);

	if (failures) {
		fprintf(stderr, "c_host: %d failure(s)\n", failures);
		return 1;
	}
	puts("c_host: ok");
	return 0;
}
