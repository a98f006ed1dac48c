/* SPDX-License-Identifier: MIT */
/* A minimal consumer: one call into each subsystem that needs no daemon,
 * no privileges and no sample, the version it runs with, and a list.h of
 * its own beside the library's headers. */
#include <stdio.h>
#include <string.h>

#include <list.h>
#include <zk_sys/zk_sys.h>

#ifndef CONSUMER_LIST_IS_OURS
#error "<list.h> is not the consumer's own: the library's include path shadows it"
#endif

int main(void)
{
	int rc = 0;

	if (zksys_proc_cpu_rate_fini() != 0 || zksys_sys_cpu_rate(ZKSYSCPU_MIN15) != -1)
		rc = 1;
	if (zksys_query_cpu_rate_init(NULL) != 0 || zksys_query_cpu_rate(ZKSYSCPU_MIN15) != -1)
		rc = 1;
	if (zksys_settimeofday(NULL) != -13)
		rc = 1;
	if (strcmp(zksys_version(), ZKSYS_VERSION_STRING) != 0)
		rc = 1;
	printf("consumer: %s with libzk-sys %s\n", rc ? "FAILED" : "ok", zksys_version());
	return rc;
}
