/* SPDX-License-Identifier: MIT */
/*
 * c_host.c - a C11 host program built against the installed headers and
 * library (pkg-config), as a firmware daemon would be. It exercises the C ABI
 * of every subsystem that does not need the sandbox or a daemon.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

#define CHECK_TRUE(cond)                                                          \
	do {                                                                     \
		if (!(cond)) {                                                   \
			fprintf(stderr, "%s:%d: %s is false\n", __FILE__, __LINE__, \
				#cond);                                          \
			failures++;                                              \
		}                                                                \
	} while (0)

/* ---- monitor: threads of known load -------------------------------------- */

struct load {
	pthread_t thread;
	int spin;
	atomic_int stop;
	atomic_int tid;
};

static void *load_main(void *arg)
{
	struct load *l = arg;
	struct timespec nap = {0, 5 * 1000 * 1000};

	atomic_store(&l->tid, (int)syscall(SYS_gettid));
	while (!atomic_load_explicit(&l->stop, memory_order_relaxed))
		if (!l->spin)
			nanosleep(&nap, NULL);
	return NULL;
}

static void load_start(struct load *l, int spin)
{
	struct timespec ms = {0, 1000 * 1000};

	l->spin = spin;
	atomic_init(&l->stop, 0);
	atomic_init(&l->tid, 0);
	if (pthread_create(&l->thread, NULL, load_main, l) != 0) {
		perror("pthread_create");
		exit(1);
	}
	while (atomic_load(&l->tid) == 0)
		nanosleep(&ms, NULL);
}

static void load_stop(struct load *l)
{
	atomic_store(&l->stop, 1);
	pthread_join(l->thread, NULL);
}

/* The thread's CPU time and the wall clock, in nanoseconds. */
static long long load_cpu_ns(struct load *l)
{
	clockid_t id;
	struct timespec ts = {0, 0};

	pthread_getcpuclockid(l->thread, &id);
	clock_gettime(id, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long wall_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int read_pid_max(void)
{
	int v = 0;
	FILE *fp = fopen("/proc/sys/kernel/pid_max", "r");

	if (fp) {
		if (fscanf(fp, "%d", &v) != 1)
			v = 0;
		fclose(fp);
	}
	return v;
}

/* System-only mode, in a child process: there is one monitor per process. */
static int system_only_child(void)
{
	pid_t child = fork();
	int status = 0;

	if (child == 0) {
		int ok = zksys_proc_cpu_rate_init(-1, 99, ZKSYSCPU_SYS) == 0;
		ok = ok && zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0) == -3;
		ok = ok && scan_proc(0) == 0;
		sleep(1);
		ok = ok && scan_proc(1) == 0;
		ok = ok && zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0) == -3;
		ok = ok && zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 1) == -3;
		for (int opt = 0; opt <= 2; opt++) {
			int v = zksys_sys_cpu_rate(opt);
			ok = ok && v >= 0 && v <= 1000;
		}
		ok = ok && zksys_sys_cpu_rate(ZKSYSCPU_MIN15) == -1;
		_exit(ok ? 0 : 1);
	}
	if (child < 0 || waitpid(child, &status, 0) != child)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void monitor_in_task_mode(void)
{
	struct load spinner, idler;
	int pid_max = read_pid_max();
	int self = getpid();

	CHECK_TRUE(pid_max > 0);
	CHECK_EQ(zksys_proc_cpu_rate_init(pid_max + 1, ZKSYSCPU_SEC5, ZKSYSCPU_TASK), -3);
	CHECK_EQ(zksys_proc_cpu_rate_init(0, ZKSYSCPU_SEC5, ZKSYSCPU_TASK), -1);
	CHECK_EQ(system_only_child(), 0);

	load_start(&spinner, 1);
	load_start(&idler, 0);
	CHECK_EQ(zksys_proc_cpu_rate_init(self, ZKSYSCPU_MIN1, ZKSYSCPU_TASK), 0);
	CHECK_EQ(zksys_proc_cpu_rate_init(self, ZKSYSCPU_MIN1, ZKSYSCPU_TASK), -1);

	/* Nothing answers before the first full cycle. The sampling thread
	 * primes as soon as it runs; give it that moment, so that its priming
	 * does not fall between the cycles driven here. */
	usleep(300 * 1000);
	CHECK_EQ(scan_proc(0), 0);
	for (int opt = 0; opt <= 2; opt++)
		CHECK_EQ(zksys_sys_cpu_rate(opt), -1);
	CHECK_EQ(zksys_proc_cpu_rate(self, ZKSYSCPU_SEC5, 0), -1);
	CHECK_EQ(zksys_proc_cpu_rate(atomic_load(&spinner.tid), ZKSYSCPU_SEC5, 1), -1);
	CHECK_EQ(zksys_proc_cpu_rate(pid_max + 1, ZKSYSCPU_SEC5, 0), -1);

	/* Two full cycles one second apart, driven from here. What the spinner
	 * really got in the last one is measured with its own CPU clock: on a
	 * loaded machine it gets less than a whole processor. */
	long long cpu0 = 0, wall0 = 0, got = 0;
	for (int i = 0; i < 2; i++) {
		cpu0 = load_cpu_ns(&spinner);
		wall0 = wall_ns();
		sleep(1);
		CHECK_EQ(scan_proc(1), 0);
		got = (load_cpu_ns(&spinner) - cpu0) * 1000 / (wall_ns() - wall0);
	}
	int spin = zksys_proc_cpu_rate(atomic_load(&spinner.tid), ZKSYSCPU_SEC5, 1);
	int idle = zksys_proc_cpu_rate(atomic_load(&idler.tid), ZKSYSCPU_SEC5, 1);
	int main_thread = zksys_proc_cpu_rate(self, ZKSYSCPU_SEC5, 1);
	int process = zksys_proc_cpu_rate(self, ZKSYSCPU_SEC5, 0);
	printf("c_host: spinning %d (its clock: %lld), idle %d, main %d, process %d, "
	       "system %d (per-mille)\n",
	       spin, got, idle, main_thread, process, zksys_sys_cpu_rate(ZKSYSCPU_SEC5));
	CHECK_TRUE(spin > got - 150 && spin < got + 150);
	CHECK_TRUE(spin > 100 && spin < 1300 && spin > idle);
	CHECK_TRUE(idle >= 0 && idle < 100);
	/* The process is read just before its threads: allow a few ticks. */
	CHECK_TRUE(process + 50 >= spin + idle + main_thread);
	CHECK_EQ(zksys_proc_cpu_rate(pid_max + 1, ZKSYSCPU_SEC5, 0), -3);
	CHECK_EQ(zksys_proc_cpu_rate(self, ZKSYSCPU_MIN5, 0), -3);
	CHECK_EQ(zksys_proc_cpu_rate(self, ZKSYSCPU_SEC5, 4), -3);
	CHECK_EQ(zksys_sys_cpu_rate(ZKSYSCPU_MIN15), -1);

	/* An ended thread has no record after the next cycle. */
	int gone = atomic_load(&spinner.tid);
	load_stop(&spinner);
	CHECK_EQ(scan_proc(1), 0);
	CHECK_EQ(zksys_proc_cpu_rate(gone, ZKSYSCPU_SEC5, 1), -1);
	CHECK_TRUE(zksys_proc_cpu_rate(atomic_load(&idler.tid), ZKSYSCPU_SEC5, 1) >= 0);
	CHECK_EQ(zksys_proc_cpu_rate_fini(), 0);
	load_stop(&idler);
}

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
	CHECK_EQ(zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_SEC5, -1), -3);

	/* The metrics file's argument checks (this host runs outside the
	 * sandbox, so it never turns the file on). */
	CHECK_EQ(zksys_proc_cpu_rate_export("", 0), -3);
	CHECK_EQ(zksys_proc_cpu_rate_export("/nonexistent", INT_MIN), -3);
	CHECK_EQ(zksys_proc_cpu_rate_export("/nonexistent", -1), -3);
	CHECK_EQ(zksys_proc_cpu_rate_export(NULL, ZKSYSCPU_EXPORT_TOP(5)), 0);

	monitor_in_task_mode();

	if (failures) {
		fprintf(stderr, "c_host: %d failure(s)\n", failures);
		return 1;
	}
	puts("c_host: ok");
	return 0;
}
