/* SPDX-License-Identifier: MIT */
/*
 * c_abi.c - the clock functions through the shared library from a strict
 * C11 host, as a firmware daemon calls them. Runs in the sandbox with
 * TZ=NPT-5:45 and no /var/run/zk-sysmon.
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <zk_sys.h>

static int failures;

#define CHECK(cond)                                                            \
	do {                                                                   \
		if (!(cond)) {                                                 \
			fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
			failures++;                                            \
		}                                                              \
	} while (0)

int main(void)
{
	clock_zone_t z;
	zksys_zone_t s;
	struct timeval tv = {0, 0};
	struct stat st;

	memset(&z, 0, sizeof z);
	z.dst = 7;
	CHECK(zksys_get_zoneinfo(&z) == 0);
	CHECK(strcmp(z.name, "NPT") == 0 && z.sign == '+' && z.hour == 5 && z.minute == 45);
	CHECK(z.dst == 7);
	CHECK(zksys_get_timezone(&s) == 0);
	CHECK(strcmp(s.name, "NPT") == 0 && s.hour == 5 && s.minute == 45);

	CHECK(zksys_get_summerinfo(&z) == -ENOENT);
	z.dst = 0;
	CHECK(delete_summer_cfgfile(&z) == 0);
	z.dst = 2;
	CHECK(create_tz_file(&z) == -1);

	memcpy(s.name, "AB", 3);
	CHECK(zksys_set_timezone(&s) == -1);

	CHECK(zksys_settimeofday(NULL) == -13);
	CHECK(zksys_settimeofday(&tv) == -EPERM);
	CHECK(stat("/var/run/zk-sysmon", &st) != 0);

	if (failures) {
		fprintf(stderr, "clock_c_abi: %d failure(s)\n", failures);
		return 1;
	}
	puts("clock_c_abi: ok");
	return 0;
}
