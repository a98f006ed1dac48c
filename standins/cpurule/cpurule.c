/* SPDX-License-Identifier: MIT */
/*
 * libcpurule.so - stand-in for the device's core-partition library.
 *
 * get_cores_partition() fills three processor sets: system cores (where the
 * control plane runs), data cores (isolated for packet processing) and
 * special cores. This stand-in follows the kernel's view of the machine:
 * every processor listed in /sys/devices/system/cpu/isolated is a data core,
 * every other configured processor a system core; no special cores.
 *
 * Test builds of the same file change the policy:
 *   CPURULE_FAIL    - always fails (-1);
 *   CPURULE_CHOSEN  - the sets come from the environment variables
 *                     ZK_CPURULE_SYS, ZK_CPURULE_DATA and ZK_CPURULE_SPECIAL,
 *                     each a cpulist such as "0-2,5" (unset means empty);
 *   CPURULE_BEYOND  - the normal policy, plus processors at and above the
 *                     configured count named in the system set.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CPURULE_API __attribute__((visibility("default")))

/* Add every processor of the cpulist @s ("0-3,8,10-11") to @set. */
static int parse_cpulist(const char *s, cpu_set_t *set)
{
	while (*s && *s != '\n') {
		char *end;
		long lo, hi;

		errno = 0;
		lo = strtol(s, &end, 10);
		if (end == s || errno || lo < 0)
			return -1;
		hi = lo;
		s = end;
		if (*s == '-') {
			s++;
			hi = strtol(s, &end, 10);
			if (end == s || errno || hi < lo)
				return -1;
			s = end;
		}
		for (long c = lo; c <= hi && c < CPU_SETSIZE; c++)
			CPU_SET((int)c, set);
		if (*s == ',')
			s++;
		else if (*s && *s != '\n')
			return -1;
	}
	return 0;
}

static int read_isolated(cpu_set_t *set)
{
	char buf[4096];
	FILE *fp = fopen("/sys/devices/system/cpu/isolated", "re");

	if (!fp)
		return 0; /* no isolation support: nothing isolated */
	if (!fgets(buf, sizeof buf, fp))
		buf[0] = '\0';
	fclose(fp);
	return parse_cpulist(buf, set);
}

__attribute__((unused)) static int default_policy(cpu_set_t *syscore, cpu_set_t *datacore)
{
	long n = sysconf(_SC_NPROCESSORS_CONF);

	if (n < 1)
		return -1;
	if (read_isolated(datacore) < 0)
		return -1;
	for (long c = 0; c < n && c < CPU_SETSIZE; c++)
		if (!CPU_ISSET((int)c, datacore))
			CPU_SET((int)c, syscore);
	return 0;
}

#ifdef CPURULE_CHOSEN
static int from_env(const char *name, cpu_set_t *set)
{
	const char *v = getenv(name);
	return v ? parse_cpulist(v, set) : 0;
}
#endif

CPURULE_API int get_cores_partition(cpu_set_t *syscore, cpu_set_t *datacore,
				    cpu_set_t *specialcore)
{
	CPU_ZERO(syscore);
	CPU_ZERO(datacore);
	CPU_ZERO(specialcore);
#if defined(CPURULE_FAIL)
	return -1;
#elif defined(CPURULE_CHOSEN)
	if (from_env("ZK_CPURULE_SYS", syscore) < 0 ||
	    from_env("ZK_CPURULE_DATA", datacore) < 0 ||
	    from_env("ZK_CPURULE_SPECIAL", specialcore) < 0)
		return -1;
	return 0;
#else
	if (default_policy(syscore, datacore) < 0)
		return -1;
#if defined(CPURULE_BEYOND)
	for (long c = sysconf(_SC_NPROCESSORS_CONF); c >= 0 && c < CPU_SETSIZE; c += 7)
		CPU_SET((int)c, syscore);
#endif
	return 0;
#endif
}
