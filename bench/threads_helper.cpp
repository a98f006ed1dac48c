// SPDX-License-Identifier: MIT
/*
 * zksys_bench_threads - a process with N mostly sleeping threads, the
 * subject of the monitor benchmarks and of bench/peers.sh.
 *
 *   zksys_bench_threads N [named]
 *
 * Creates N - 1 threads besides the main one (64 KiB stacks, so 10 000 fit
 * easily), then prints "ready <threads>" on standard output and sleeps until
 * killed (also when the process that started it ends). One thread in 1 000
 * (at least one) wakes every 50 ms, so the counters move a little. When not
 * every thread can be made, it says how many it made and still runs. With
 * "named" every thread calls itself worker-<n>, so that no two share a name.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

bool named = false;

struct role {
	long n;
	bool wakes;
};

void *sleeper(void *arg)
{
	const role *r = static_cast<const role *>(arg);
	bool wakes = r->wakes;
	if (named) {
		char name[16];
		std::snprintf(name, sizeof name, "worker-%ld", r->n);
		prctl(PR_SET_NAME, name);
	}
	for (;;) {
		if (wakes) {
			struct timespec ts = {0, 50 * 1000 * 1000};
			nanosleep(&ts, nullptr);
		} else {
			pause();
		}
	}
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "named") != 0)) {
		std::fprintf(stderr, "usage: %s THREADS [named]\n", argv[0]);
		return 2;
	}
	named = argc == 3;
	long want = std::strtol(argv[1], nullptr, 10);
	if (want < 1 || want > 1000000) {
		std::fprintf(stderr, "%s: THREADS must be 1 ... 1000000\n", argv[0]);
		return 2;
	}
	/* Goes when the benchmark that started it goes. */
	prctl(PR_SET_PDEATHSIG, SIGKILL);

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 64 * 1024);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	long made = 1;
	long every = want >= 1000 ? 1000 : want;
	/* Each thread's role lives as long as the process. */
	role *roles = static_cast<role *>(std::calloc(static_cast<size_t>(want), sizeof(role)));
	if (!roles) {
		std::fprintf(stderr, "%s: no memory\n", argv[0]);
		return 1;
	}
	for (long i = 1; i < want; i++) {
		pthread_t t;
		roles[i] = role{i, i % every == 1 || every == 1};
		int rc = pthread_create(&t, &attr, sleeper, &roles[i]);
		if (rc != 0) {
			std::fprintf(stderr, "%s: thread %ld: %s\n", argv[0], i + 1, std::strerror(rc));
			break;
		}
		made++;
	}
	pthread_attr_destroy(&attr);
	std::printf("ready %ld\n", made);
	std::fflush(stdout);

	/* Until killed; the parent's death kills us too. */
	for (;;)
		pause();
}
