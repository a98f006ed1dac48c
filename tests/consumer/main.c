/* SPDX-License-Identifier: MIT */
/* A minimal consumer: one call into each subsystem that needs no daemon,
 * no privileges and no sample. */
#include <stdio.h>

#include <zk_sys.h>

int main(void)
{
	int rc = 0;

	if (zksys_proc_cpu_rate_fini() != 0 || zksys_sys_cpu_rate(ZKSYSCPU_MIN15) != -1)
		rc = 1;
	if (zksys_query_cpu_rate_init(NULL) != 0 || zksys_query_cpu_rate(ZKSYSCPU_MIN15) != -1)
		rc = 1;
	if (zksys_settimeofday(NULL) != -13)
		rc = 1;
	puts(rc ? "consumer: FAILED" : "consumer: ok");
	return rc;
}
