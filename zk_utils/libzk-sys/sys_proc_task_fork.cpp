// SPDX-License-Identifier: MIT
/*
 * sys_proc_task_fork.cpp - the monitor across fork() in the host: the
 * handlers that keep the records whole while the address space is copied
 * and leave the child a process in which no monitor was started, and their
 * registration.
 */
#include "sys_proc_task_state.h"

#include <sched.h>

#include "sys_proc_export.h"
#include "sys_proc_task_internal.h"

using namespace task_cpu;

namespace {

/*
 * fork() in the host. The prepare handler takes the lock, so that no cycle
 * or query is half-way through the records when the address space is
 * copied (a fork waits at most for one cycle); the parent handler releases
 * it. The child has no sampling thread - only the thread that forked goes
 * on there - so its handler releases the lock and leaves the child as a
 * process in which no monitor was started: every query answers -1, and a
 * start builds a monitor of the child's own.
 *
 * The child handler runs where the child of a multi-threaded process may
 * make only async-signal-safe calls, so it allocates nothing, frees
 * nothing and takes no other lock: it stores words, and closes the
 * parent's kept descriptors that fstat() proves are still the ones it
 * opened (both calls are async-signal-safe). The parent's
 * records stay where they were, out of every query's reach, and the
 * child's first start releases them (destroy_system, an ordinary context).
 */
void fork_prepare(void)
{
	monitor_export_fork_prepare();
	pthread_mutex_lock(&global.idlst_lock);
}

void fork_parent(void)
{
	pthread_mutex_unlock(&global.idlst_lock);
	monitor_export_fork_parent();
}

void fork_child(void)
{
	global.started = 0;
	global.istsk.store(ZKSYSCPU_PROC, std::memory_order_relaxed);
	global.sec.store(0, std::memory_order_relaxed);
	global.over_sec_max.store(0, std::memory_order_relaxed);
	global.cpu_pcur = 0;
	global.cpu_flag = 0;
	/* The published answers are the parent's: no query sees them, and the
	 * counts of queries that were in them at the fork (threads the child
	 * does not have) start again from 0. Only stores to lock-free words. */
	snap_pub_t *pub = &global.snap;
	for (int k = 0; k < 2; k++) {
		if (pub->buf[k])
			pub->orphan[k] = pub->buf[k];
		pub->buf[k] = nullptr;
		for (int i = 0; i < SNAP_READER_COUNTS; i++)
			pub->count[i].in[k].store(0, std::memory_order_relaxed);
	}
	pub->cur.store(0, std::memory_order_relaxed);
	/* The parent's kept descriptors are closed here, before the child
	 * runs on: it may close what it does not know and put its own
	 * descriptors at those numbers before it ever starts a monitor. */
	kept_drop_in_child();
	pthread_mutex_unlock(&global.idlst_lock);
	monitor_export_fork_child();
}

} // namespace

/* The handlers, once per process. Registered without the lock held: fork()
 * runs the prepare handlers under the C runtime's own lock of the handler
 * list, so taking that lock while holding ours could deadlock with it. A
 * registration that failed (no memory) is tried again by the next start. */
int monitor_register_fork_handlers(void)
{
	static std::atomic<int> state{0}; /* 0 none, 1 being registered, 2 done */
	for (;;) {
		int s = state.load(std::memory_order_acquire);
		if (s == 2)
			return 0;
		if (s == 0 && state.compare_exchange_weak(s, 1, std::memory_order_acquire)) {
			int rc = pthread_atfork(fork_prepare, fork_parent, fork_child);
			state.store(rc == 0 ? 2 : 0, std::memory_order_release);
			return rc == 0 ? 0 : -1;
		}
		sched_yield();
	}
}
