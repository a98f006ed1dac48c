/* SPDX-License-Identifier: MIT */
/*
 * c_abi_test.c - the sysmon client through the shared library from C11, as a
 * firmware daemon calls it: every function, with no daemon listening, gives
 * its failure value (-1, or -0.1 from the percentage getters), and the two
 * no-op functions give 0. Runs in the sandbox, whose /tmp holds no socket.
 */
#include <stdio.h>

#include "zk_sys_msg.h"
#include "zk_sys_proc.h"

static int failures;

#define CHECK_INT(expr)                                                          \
	do {                                                                     \
		int v_ = (expr);                                                 \
		if (v_ != -1) {                                                  \
			fprintf(stderr, "%s = %d, want -1\n", #expr, v_);        \
			failures++;                                              \
		}                                                                \
	} while (0)
#define CHECK_FLOAT(expr)                                                        \
	do {                                                                     \
		float v_ = (expr);                                               \
		if (v_ != -1 / 10.0f) {                                          \
			fprintf(stderr, "%s = %g, want -0.1\n", #expr, (double)v_); \
			failures++;                                              \
		}                                                                \
	} while (0)

int main(void)
{
	CHECK_FLOAT(sys_get_proc_cpu_usage(3));
	CHECK_INT(sys_get_vsd_proc_cpu_usage(1, 5));
	CHECK_INT(sys_get_vsd_cpu_usage_sec5(4));
	CHECK_FLOAT(sys_get_cpu_usage());
	CHECK_FLOAT(sys_get_cpu_usage_sec5());
	CHECK_FLOAT(sys_get_cpu_usage_min1());
	CHECK_FLOAT(sys_get_cpu_usage_min5());
	CHECK_INT(sys_get_sampletime());
	CHECK_INT(sys_set_sampletime(30));
	CHECK_INT(sys_get_statwindowtime());
	CHECK_INT(sys_set_statwindowtime(60));
	CHECK_INT(sys_get_warnresendtime());
	CHECK_INT(sys_set_warnresendtime(10));
	CHECK_INT(sys_query_proc_cpu_usage(2));
	CHECK_INT(sys_query_vsd_proc_cpu_usage(0, 3));
	CHECK_INT(sys_query_vsd_cpu_usage_sec5(4));
	CHECK_INT(zksys_query_cpu_rate(ZKSYSCPU_SEC5));
	CHECK_INT(zksys_query_cpu_rate(ZKSYSCPU_MIN15));
	CHECK_INT(zksys_cli_change(1));
	if (zksys_query_cpu_rate_init(NULL) != 0 || zksys_query_cpu_rate_fini(NULL) != 0) {
		fprintf(stderr, "init/fini did not return 0\n");
		failures++;
	}
	if (failures) {
		fprintf(stderr, "sysmon C ABI: %d failure(s)\n", failures);
		return 1;
	}
	puts("sysmon C ABI: ok");
	return 0;
}
