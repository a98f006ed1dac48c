/* SPDX-License-Identifier: MIT */
/*
 * zksys-demo - the task CPU monitor watching its own process.
 *
 * Starts four threads with known loads (about 100 %, 50 %, 10 % of one
 * processor and idle), starts the monitor on itself in task mode, and after
 * every 5-second sampling cycle prints the system value and each thread's
 * latest and 1-minute values. Uses the public API of libzk-sys only.
 *
 *   zksys-demo [--cycles N]     N cycles, then exit (default: run until killed)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <zk_sys_proc.h>

#include "../zksys/demo_loads.h"

#define PERIOD_NS (100L * 1000 * 1000) /* one load period: 100 ms */

/* The names and loads of zksys top's demo workload. */
struct load {
	const struct zksys_demo_load *def;
	pthread_t thread;
	atomic_int tid;
};

static struct load loads[ZKSYS_DEMO_NLOADS];
#define NLOADS ZKSYS_DEMO_NLOADS

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_until(long long t)
{
	struct timespec ts = {(time_t)(t / 1000000000LL), (long)(t % 1000000000LL)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
	}
}

/* Spin for the load's share of every period, sleep for the rest. */
static void *load_main(void *arg)
{
	struct load *l = arg;
	long long start = now_ns();

	atomic_store(&l->tid, (int)syscall(SYS_gettid));
	pthread_setname_np(pthread_self(), l->def->name);
	for (;;) {
		long long busy_until = start + PERIOD_NS * l->def->percent / 100;
		while (now_ns() < busy_until) {
		}
		start += PERIOD_NS;
		sleep_until(start);
	}
	return NULL;
}

static void print_permille(int v)
{
	if (v < 0)
		printf(" %7s", v == -1 ? "n/a" : "err");
	else
		printf(" %5d.%d%%", v / 10, v % 10);
}

static void usage(FILE *to)
{
	fprintf(to, "usage: zksys-demo [--cycles N]\n");
}

int main(int argc, char **argv)
{
	long cycles = -1;

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
			char *end;
			cycles = strtol(argv[++i], &end, 10);
			if (*end || cycles < 1) {
				usage(stderr);
				return 2;
			}
		} else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
			usage(stdout);
			return 0;
		} else {
			usage(stderr);
			return 2;
		}
	}

	for (size_t i = 0; i < NLOADS; i++) {
		loads[i].def = &zksys_demo_loads[i];
		if (pthread_create(&loads[i].thread, NULL, load_main, &loads[i]) != 0) {
			fprintf(stderr, "zksys-demo: cannot start a load thread\n");
			return 1;
		}
		while (atomic_load(&loads[i].tid) == 0)
			usleep(1000);
	}

	int rc = zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK);
	if (rc != 0) {
		fprintf(stderr, "zksys-demo: zksys_proc_cpu_rate_init: %d\n", rc);
		return 1;
	}
	printf("zksys-demo: pid %d, monitor in task mode, one sample every 5 s\n", getpid());
	printf("values: latest 5 s sample / mean of the last minute; a thread's 100%% is one "
	       "processor, the system's 100%% is every system core\n");

	/* The sampler primes at once and completes a cycle every 5 s; read
	 * half a second after each. */
	long long next = now_ns() + 5500LL * 1000 * 1000;
	for (long c = 1; cycles < 0 || c <= cycles; c++) {
		sleep_until(next);
		next += 5000LL * 1000 * 1000;
		printf("cycle %ld\n  system           ", c);
		print_permille(zksys_sys_cpu_rate(ZKSYSCPU_SEC5));
		print_permille(zksys_sys_cpu_rate(ZKSYSCPU_MIN1));
		printf("\n  process %-8d ", getpid());
		print_permille(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0));
		print_permille(zksys_proc_cpu_rate(getpid(), ZKSYSCPU_MIN1, 0));
		printf("\n");
		for (size_t i = 0; i < NLOADS; i++) {
			int tid = atomic_load(&loads[i].tid);
			printf("  %-8s %-7d ", loads[i].def->name, tid);
			print_permille(zksys_proc_cpu_rate(tid, ZKSYSCPU_SEC5, 1));
			print_permille(zksys_proc_cpu_rate(tid, ZKSYSCPU_MIN1, 1));
			printf("\n");
		}
		fflush(stdout);
	}
	zksys_proc_cpu_rate_fini();
	return 0;
}
