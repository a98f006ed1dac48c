/* SPDX-License-Identifier: MIT */
/*
 * zkd.c - the skeleton of a control-plane daemon that uses libzk-sys.
 *
 *   zkd [--workers N] [--seconds S] --metrics DIR
 *
 * It does what most daemons of the device do around their real work:
 *   1. starts the CPU monitor on itself and its threads, and keeps the
 *      monitor's windows in a Prometheus text file in DIR;
 *   2. forks N workers (each computes for a while, then exits) and forks a
 *      new one whenever one ends, until S seconds are over;
 *   3. waits in select() on its own descriptors only: a self-pipe that the
 *      SIGCHLD and SIGTERM handlers write to, so that no signal is lost
 *      between two waits and no handler does more than write one byte;
 *   4. every 5 seconds prints what the monitor sees, and at the end stops
 *      and reaps every worker and turns the export off.
 *
 * It writes nothing but its metrics file in DIR. Exit status 0 when every
 * worker it started was reaped and the metrics file was written.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zk_sys/zk_sys.h>

#define MAX_WORKERS 16

static int wake[2] = {-1, -1}; /* the self-pipe: [0] read, [1] write */

static void on_signal(int sig)
{
	int saved = errno;
	unsigned char b = (unsigned char)sig;
	/* A full pipe already holds a wake-up: dropping this byte is fine. */
	if (write(wake[1], &b, 1) < 0) {
		/* nothing to do in a handler */
	}
	errno = saved;
}

static int set_flags(int fd)
{
	int fl = fcntl(fd, F_GETFL);
	return fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
			       fcntl(fd, F_SETFD, FD_CLOEXEC) < 0
		       ? -1
		       : 0;
}

/* A worker: some computation, then an exit status the parent checks. */
static void worker(unsigned seed)
{
	struct timespec start, now;
	volatile unsigned long x = seed;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		for (int i = 0; i < 100000; i++)
			x = x * 1103515245u + 12345u;
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 <
		 200 + (long)(seed % 5) * 100);
	_exit(0);
}

static pid_t spawn(unsigned seed)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* The child runs no monitor of its parent's (a forked child
		 * starts with none) and leaves the parent's pipe alone. */
		close(wake[0]);
		close(wake[1]);
		signal(SIGCHLD, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		worker(seed);
	}
	return pid;
}

static double elapsed(const struct timespec *t0)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

/* A monitor reading in tenths of a percent as text: a negative one
 * (ZKSYS_EFAIL: no sample yet, or none for this task) is no figure at all,
 * never "0.0 %". */
static void reading(char *buf, size_t len, int v)
{
	if (v < 0)
		snprintf(buf, len, "no sample");
	else
		snprintf(buf, len, "%d.%d %%", v / 10, v % 10);
}

int main(int argc, char **argv)
{
	int nworkers = 3, seconds = 12;
	const char *dir = NULL;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--workers") && i + 1 < argc)
			nworkers = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
			seconds = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--metrics") && i + 1 < argc)
			dir = argv[++i];
		else {
			fprintf(stderr, "usage: zkd [--workers N] [--seconds S] --metrics DIR\n");
			return 2;
		}
	}
	if (!dir || nworkers < 1 || nworkers > MAX_WORKERS || seconds < 1) {
		fprintf(stderr, "usage: zkd [--workers 1-%d] [--seconds S] --metrics DIR\n", MAX_WORKERS);
		return 2;
	}
	printf("zkd: libzk-sys %s (built against %s)\n", zksys_version(), ZKSYS_VERSION_STRING);

	/* 1. The monitor and its metrics file. */
	if (zksys_proc_cpu_rate_init(getpid(), ZKSYSCPU_MIN1, ZKSYSCPU_TASK) != 0) {
		fprintf(stderr, "zkd: the CPU monitor did not start (is libcpurule.so installed?)\n");
		return 1;
	}
	if (zksys_proc_cpu_rate_export(dir, ZKSYSCPU_EXPORT_TOP(3)) != 0) {
		fprintf(stderr, "zkd: the metrics export was refused for %s\n", dir);
		return 1;
	}

	/* 3. The self-pipe, then the handlers that write to it. */
	if (pipe(wake) != 0 || set_flags(wake[0]) != 0 || set_flags(wake[1]) != 0) {
		perror("zkd: pipe");
		return 1;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
	if (sigaction(SIGCHLD, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0) {
		perror("zkd: sigaction");
		return 1;
	}

	/* 2. The workers. */
	pid_t workers[MAX_WORKERS];
	int started = 0, reaped = 0, failed = 0;
	for (int i = 0; i < nworkers; i++) {
		workers[i] = spawn((unsigned)started);
		if (workers[i] < 0) {
			perror("zkd: fork");
			return 1;
		}
		started++;
	}

	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	double next_report = 5.5;
	int stopping = 0, running = nworkers;
	while (running > 0) {
		double now = elapsed(&t0);
		if (!stopping && now >= seconds) {
			/* 4. Stop: no new workers; those running end by SIGTERM. */
			stopping = 1;
			for (int i = 0; i < nworkers; i++)
				if (workers[i] > 0)
					kill(workers[i], SIGTERM);
		}
		fd_set rd;
		FD_ZERO(&rd);
		FD_SET(wake[0], &rd);
		struct timeval tv = {0, 250000};
		if (select(wake[0] + 1, &rd, NULL, NULL, &tv) < 0 && errno != EINTR) {
			perror("zkd: select");
			return 1;
		}
		if (FD_ISSET(wake[0], &rd)) {
			unsigned char buf[64];
			ssize_t n;
			while ((n = read(wake[0], buf, sizeof buf)) > 0)
				for (ssize_t k = 0; k < n; k++)
					if (buf[k] == SIGTERM && !stopping)
						seconds = 0; /* stop at the top of the loop */
		}
		/* Reap every ended worker: one SIGCHLD may stand for several. */
		int status;
		pid_t pid;
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
			reaped++;
			if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
			    !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
				failed++;
			for (int i = 0; i < nworkers; i++) {
				if (workers[i] != pid)
					continue;
				workers[i] = stopping ? 0 : spawn((unsigned)started);
				if (workers[i] > 0)
					started++;
				else
					running--;
			}
		}
		if (elapsed(&t0) >= next_report) {
			next_report += 5;
			char sys[32], self[32];
			reading(sys, sizeof sys, zksys_sys_cpu_rate(ZKSYSCPU_SEC5));
			reading(self, sizeof self, zksys_proc_cpu_rate(getpid(), ZKSYSCPU_SEC5, 0));
			printf("zkd: system cores %s, this process %s of one processor, "
			       "%d workers started\n",
			       sys, self, started);
			fflush(stdout);
		}
	}

	char path[4096];
	char name[64] = "";
	FILE *comm = fopen("/proc/self/comm", "re");
	if (comm) {
		if (fgets(name, sizeof name, comm))
			name[strcspn(name, "\n")] = '\0';
		fclose(comm);
	}
	/* The file is named after the process, its pid and its pid namespace
	 * (the number in /proc/self/ns/pid, "pid:[N]"). */
	char ns[64] = "";
	unsigned long long pidns = 0;
	ssize_t nl = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
	if (nl > 0) {
		ns[nl] = '\0';
		sscanf(ns, "pid:[%llu]", &pidns);
	}
	snprintf(path, sizeof path, "%s/zksys_%s_%ld_%llu.prom", dir, name, (long)getpid(), pidns);
	int have_file = access(path, R_OK) == 0;
	zksys_proc_cpu_rate_export(NULL, 0); /* off, and the file removed */
	printf("zkd: %d workers started, %d reaped, %d failed; metrics file %s: %s\n", started, reaped,
	       failed, path, have_file ? "written" : "missing");
	return reaped == started && failed == 0 && have_file ? 0 : 1;
}
