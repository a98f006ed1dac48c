// SPDX-License-Identifier: MIT
/*
 * sys_proc_export.cpp - the monitor's windows as a Prometheus text file.
 *
 *   1. State: the directory, the flags, the buffers kept between cycles.
 *   2. Text: chunked output, label values, the file name.
 *   3. Rendering: every metric family of one cycle.
 *   4. Writing: a temporary file beside the real one, then rename.
 *   5. The cycle hook and the exported function.
 *
 * Locking: export.lock guards this file's state. The sampling thread holds
 * it for one whole write, and takes global.idlst_lock inside it only while
 * it copies the cycle (monitor_read_view); nothing takes the two the other
 * way round. A host that turns the export off therefore waits at most for
 * one write, after which no write can bring the file back.
 *
 * The buffers for the thread records grow to the largest process seen and
 * are kept until the export is turned off, so that a steady monitor does not
 * allocate per cycle; the text goes to the file in chunks of a fixed buffer.
 * No allocation failure is fatal: the write is skipped and counted.
 */
#include "sys_proc_export.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_proc.h"
#include "zk_trace.h"

#define SRC "sys_proc_export"
#define TRACE(fmt, ...) ZK_TRACE(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)

/* ==== 1. State ============================================================ */

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
/* Room for "/", the file name and the temporary file's extra characters. */
constexpr size_t kNameMax = 64;

struct export_state {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	char *dir = nullptr;     /* heap; nullptr while the export is off */
	uint32_t top = 0;        /* busiest threads written by id */
	char *written = nullptr; /* heap: path of the file last written */
	/* In a forked child: the parent's dir and written, freed by the next
	 * zksys_proc_cpu_rate_export(). */
	char *orphan_dir = nullptr;
	char *orphan_written = nullptr;
	export_task_t *tasks = nullptr;
	uint32_t *order = nullptr;
	uint32_t ntasks = 0;
	uint32_t cap = 0;
	int collect_failed = 0;
	char *chunk = nullptr; /* kChunk bytes, for the file's text */
	std::atomic<uint64_t> errors{0};
};

constinit export_state state;

class export_guard {
public:
	export_guard() noexcept { pthread_mutex_lock(&state.lock); }
	~export_guard() { pthread_mutex_unlock(&state.lock); }
	export_guard(const export_guard &) = delete;
	export_guard &operator=(const export_guard &) = delete;
};

/* The buffers, released when the export goes off. */
void release_buffers(void)
{
	std::free(state.tasks);
	std::free(state.order);
	std::free(state.chunk);
	state.tasks = nullptr;
	state.order = nullptr;
	state.chunk = nullptr;
	state.ntasks = state.cap = 0;
}

/* Removes the file last written, if any. */
void remove_written(void)
{
	if (!state.written)
		return;
	if (::unlink(state.written) != 0 && errno != ENOENT)
		TRACE(" Error: %s: %s.\n", state.written, std::strerror(errno));
	std::free(state.written);
	state.written = nullptr;
}

void count_error(void)
{
	state.errors.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint64_t monitor_export_errors(void)
{
	return state.errors.load(std::memory_order_relaxed);
}

/* ==== 2. Text ============================================================= */

void text_append(text_out_t *out, const char *s, size_t n)
{
	while (n > 0 && !out->failed) {
		if (out->len == out->cap) {
			if (out->fd >= 0) {
				if (text_flush(out) != 0)
					return;
			} else {
				size_t cap = out->cap ? out->cap * 2 : 4096;
				char *p = static_cast<char *>(std::realloc(out->buf, cap));
				if (!p) {
					out->failed = 1;
					out->err = ENOMEM;
					return;
				}
				out->buf = p;
				out->cap = cap;
			}
		}
		size_t k = std::min(n, out->cap - out->len);
		std::memcpy(out->buf + out->len, s, k);
		out->len += k;
		s += k;
		n -= k;
	}
}

int text_flush(text_out_t *out)
{
	size_t done = 0;
	while (!out->failed && done < out->len) {
		ssize_t w = ::write(out->fd, out->buf + done, out->len - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			out->failed = 1;
			out->err = w < 0 ? errno : EIO;
			break;
		}
		done += static_cast<size_t>(w);
	}
	out->len = 0;
	return out->failed ? -1 : 0;
}

void text_release(text_out_t *out)
{
	if (out->fd < 0)
		std::free(out->buf);
	out->buf = nullptr;
	out->len = out->cap = 0;
}

namespace {

void put(text_out_t *out, const char *s)
{
	text_append(out, s, std::strlen(s));
}

/* Length of the valid UTF-8 sequence at @s (@n bytes left), or 0. */
size_t utf8_seq(const unsigned char *s, size_t n)
{
	unsigned char c = s[0];
	size_t len;
	unsigned char lo = 0x80, hi = 0xbf; /* range of the second byte */
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef) {
		len = 3;
		if (c == 0xe0)
			lo = 0xa0; /* no overlong forms */
		if (c == 0xed)
			hi = 0x9f; /* no surrogates */
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4;
		if (c == 0xf0)
			lo = 0x90;
		if (c == 0xf4)
			hi = 0x8f; /* nothing above U+10FFFF */
	} else {
		return 0;
	}
	if (n < len || s[1] < lo || s[1] > hi)
		return 0;
	for (size_t i = 2; i < len; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	return len;
}

} // namespace

size_t export_label_value(char *dst, size_t cap, const char *s, size_t n)
{
	static const char replacement[] = "\xef\xbf\xbd"; /* U+FFFD */
	const auto *u = reinterpret_cast<const unsigned char *>(s);
	size_t o = 0;

	if (cap == 0)
		return 0;
	for (size_t i = 0; i < n;) {
		char esc[4];
		const char *piece;
		size_t k;
		size_t seq = utf8_seq(u + i, n - i);
		if (seq == 0) {
			piece = replacement;
			k = 3;
			seq = 1;
		} else if (u[i] == '\\' || u[i] == '"' || u[i] == '\n') {
			esc[0] = '\\';
			esc[1] = u[i] == '\n' ? 'n' : static_cast<char>(u[i]);
			piece = esc;
			k = 2;
		} else {
			piece = s + i;
			k = seq;
		}
		if (o + k >= cap)
			break;
		std::memcpy(dst + o, piece, k);
		o += k;
		i += seq;
	}
	dst[o] = '\0';
	return o;
}

size_t export_file_name(char *dst, size_t cap, const char *comm, uint32_t pid)
{
	char safe[32];
	size_t n = strnlen(comm, sizeof safe - 1);
	for (size_t i = 0; i < n; i++) {
		char c = comm[i];
		bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			    (c >= '0' && c <= '9') || c == '_' || c == '-';
		safe[i] = keep ? c : '_';
	}
	safe[n] = '\0';
	int len = std::snprintf(dst, cap, "zksys_%s_%u.prom", safe, pid);
	if (len < 0 || static_cast<size_t>(len) >= cap)
		return 0;
	return static_cast<size_t>(len);
}

/* ==== 3. Rendering ======================================================== */

namespace {

const char *const window_names[PS_HISTORY_NUM] = {"5s", "1m", "5m", "15m"};

/* One metric family: its header goes out before its first series. */
struct family {
	const char *name;
	const char *type;
	const char *help;
	bool started = false;
};

/* The labels every series of the file begins with. */
struct common_labels {
	char text[EXPORT_LABEL_MAX + 48];
	size_t len;
};

void series_begin(text_out_t *out, family &f, const common_labels &c)
{
	if (!f.started) {
		f.started = true;
		put(out, "# HELP ");
		put(out, f.name);
		put(out, " ");
		put(out, f.help);
		put(out, "\n# TYPE ");
		put(out, f.name);
		put(out, " ");
		put(out, f.type);
		put(out, "\n");
	}
	put(out, f.name);
	text_append(out, c.text, c.len);
}

/* The decimal digits of @v, ending at @end; the first digit's address.
 * Formatting by hand: at 10 000 threads printf was a fifth of the write. */
char *digits(char *end, uint64_t v)
{
	do {
		*--end = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	return end;
}

/* A ratio from per-mille, exactly: 1234 -> " 1.234\n". */
void put_permille(text_out_t *out, uint64_t v)
{
	char buf[32];
	char *end = buf + sizeof buf;
	*--end = '\n';
	for (int i = 0; i < 3; i++) {
		*--end = static_cast<char>('0' + v % 10);
		v /= 10;
	}
	*--end = '.';
	char *p = digits(end, v);
	*--p = ' ';
	text_append(out, p, static_cast<size_t>(buf + sizeof buf - p));
}

void put_count(text_out_t *out, uint64_t v)
{
	char buf[32];
	char *end = buf + sizeof buf;
	*--end = '\n';
	char *p = digits(end, v);
	*--p = ' ';
	text_append(out, p, static_cast<size_t>(buf + sizeof buf - p));
}

/* `,window="5s"}` and the value, for each window that has one. */
void put_windows(text_out_t *out, family &f, const common_labels &c, const char *extra,
		 size_t extra_len, const uint64_t *v, const bool *have)
{
	for (int w = 0; w < PS_HISTORY_NUM; w++) {
		if (!have[w])
			continue;
		series_begin(out, f, c);
		text_append(out, extra, extra_len);
		put(out, ",window=\"");
		put(out, window_names[w]);
		put(out, "\"}");
		put_permille(out, v[w]);
	}
}

void put_windows_int(text_out_t *out, family &f, const common_labels &c, const char *extra,
		     size_t extra_len, const int *iv)
{
	uint64_t v[PS_HISTORY_NUM];
	bool have[PS_HISTORY_NUM];
	for (int w = 0; w < PS_HISTORY_NUM; w++) {
		have[w] = iv[w] >= 0;
		v[w] = have[w] ? static_cast<uint64_t>(iv[w]) : 0;
	}
	put_windows(out, f, c, extra, extra_len, v, have);
}

/* `,tid="<tid>"` (when @tid) and `,thread="<label>"` into @buf, which holds
 * EXPORT_LABEL_MAX + 40 bytes. */
size_t thread_label(char *buf, const export_task_t &t, uint32_t tid)
{
	size_t n = 0;
	auto add = [&](const char *s, size_t len) {
		std::memcpy(buf + n, s, len);
		n += len;
	};
	if (tid) {
		char num[16];
		char *p = digits(num + sizeof num, tid);
		add(",tid=\"", 6);
		add(p, static_cast<size_t>(num + sizeof num - p));
		add("\"", 1);
	}
	add(",thread=\"", 9);
	add(t.label, t.label_len);
	add("\"", 1);
	return n;
}

bool same_label(const export_task_t &a, const export_task_t &b)
{
	return a.label_len == b.label_len && std::memcmp(a.label, b.label, a.label_len) == 0;
}

/* Slots of the group table for @n tasks: a power of two, at most half full. */
uint32_t table_len(uint32_t n)
{
	uint32_t len = 16;
	while (len < 2 * n)
		len *= 2;
	return len;
}

uint32_t label_hash(const export_task_t &t)
{
	uint32_t h = 2166136261u; /* FNV-1a */
	for (uint32_t i = 0; i < t.label_len; i++)
		h = (h ^ static_cast<unsigned char>(t.label[i])) * 16777619u;
	return h;
}

/* Gives every task its group (the first task with its label) and sums each
 * group into its first task, through a hash table in @table: one pass, where
 * sorting by name cost a tenth of the write at 10 000 names. */
void group_tasks(export_task_t *tasks, uint32_t n, uint32_t *table)
{
	const uint32_t empty = UINT32_MAX, mask = table_len(n) - 1;
	std::fill(table, table + mask + 1, empty);
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		uint32_t slot = label_hash(t) & mask;
		while (table[slot] != empty && !same_label(tasks[table[slot]], t))
			slot = (slot + 1) & mask;
		if (table[slot] == empty) {
			table[slot] = i;
			t.members = 0;
			std::fill(t.sum, t.sum + PS_HISTORY_NUM, 0);
		}
		export_task_t &g = tasks[table[slot]];
		t.leader = table[slot];
		g.members++;
		for (int w = 0; w < PS_HISTORY_NUM; w++)
			if (t.v[w] >= 0)
				g.sum[w] += static_cast<uint64_t>(t.v[w]);
	}
}

} // namespace

size_t export_scratch_len(uint32_t n)
{
	return size_t{n} + table_len(n);
}

void export_render(text_out_t *out, const monitor_view_t *view, export_task_t *tasks, uint32_t n,
		   uint32_t *scratch, uint32_t top, uint64_t errors)
{
	family sys_f{"zksys_system_cpu_busy_ratio", "gauge",
		     "Mean busy share (user, nice and system time) of the system cores over "
		     "the window; 1 is every system core busy."};
	family proc_f{"zksys_process_cpu_usage_ratio", "gauge",
		      "CPU time of the monitored process over the window, as a share of one "
		      "processor."};
	family group_f{"zksys_thread_group_cpu_usage_ratio", "gauge",
		       "CPU time over the window of the process's threads that share a name, "
		       "summed, as a share of one processor."};
	family count_f{"zksys_thread_group_threads", "gauge",
		       "Threads of the process that share the name."};
	family tid_f{"zksys_thread_cpu_usage_ratio", "gauge",
		     "CPU time over the window of one of the process's busiest threads, as a "
		     "share of one processor."};
	family cycles_f{"zksys_monitor_cycles_total", "counter",
			"Full sampling cycles the monitor has run."};
	family failed_f{"zksys_monitor_cycle_failures_total", "counter",
			"Full sampling cycles that failed."};
	family dur_f{"zksys_monitor_last_cycle_duration_seconds", "gauge",
		     "How long the latest full sampling cycle took."};
	family threads_f{"zksys_monitor_threads", "gauge", "Thread records the monitor keeps."};
	family errors_f{"zksys_monitor_export_errors_total", "counter",
			"Writes of the monitor's metrics file that failed."};

	common_labels c;
	char name[EXPORT_LABEL_MAX];
	export_label_value(name, sizeof name, view->comm, strnlen(view->comm, sizeof view->comm));
	int cl = std::snprintf(c.text, sizeof c.text, "{pid=\"%u\",process=\"%s\"", view->pid, name);
	c.len = cl < 0 ? 0 : std::min(static_cast<size_t>(cl), sizeof c.text - 1);

	/* 1. System cores and the process. */
	put_windows_int(out, sys_f, c, "", 0, view->sys);
	put_windows_int(out, proc_f, c, "", 0, view->proc);

	/* 2. Threads by name. A window a task's ring does not keep (-1) is
	 * the same for every task, so a group has it for all or for none. */
	if (n > 0) /* without thread records there may be no scratch at all */
		group_tasks(tasks, n, scratch + n);
	char extra[EXPORT_LABEL_MAX + 40];
	for (uint32_t i = 0; i < n; i++) {
		const export_task_t &g = tasks[i];
		if (g.leader != i)
			continue;
		bool have[PS_HISTORY_NUM];
		for (int w = 0; w < PS_HISTORY_NUM; w++)
			have[w] = g.v[w] >= 0;
		size_t el = thread_label(extra, g, 0);
		put_windows(out, group_f, c, extra, el, g.sum, have);
	}
	for (uint32_t i = 0; i < n; i++) {
		const export_task_t &g = tasks[i];
		if (g.leader != i)
			continue;
		size_t el = thread_label(extra, g, 0);
		series_begin(out, count_f, c);
		text_append(out, extra, el);
		put(out, "}");
		put_count(out, g.members);
	}

	/* 3. The busiest threads, by their latest sample, then by id. */
	uint32_t k = std::min(top, n);
	uint32_t *order = scratch;
	for (uint32_t i = 0; i < n; i++)
		order[i] = i;
	if (k > 0) {
		std::partial_sort(order, order + k, order + n, [tasks](uint32_t a, uint32_t b) {
			if (tasks[a].v[0] != tasks[b].v[0])
				return tasks[a].v[0] > tasks[b].v[0];
			return tasks[a].tid < tasks[b].tid;
		});
		for (uint32_t i = 0; i < k; i++) {
			const export_task_t &t = tasks[order[i]];
			size_t el = thread_label(extra, t, t.tid);
			put_windows_int(out, tid_f, c, extra, el, t.v);
		}
	}

	/* 4. The monitor itself. */
	series_begin(out, cycles_f, c);
	put(out, "}");
	put_count(out, view->cycles);
	series_begin(out, failed_f, c);
	put(out, "}");
	put_count(out, view->failed_cycles);
	series_begin(out, dur_f, c);
	char buf[48];
	int bl = std::snprintf(buf, sizeof buf, "} %llu.%09llu\n",
			       static_cast<unsigned long long>(view->last_cycle_ns / 1000000000u),
			       static_cast<unsigned long long>(view->last_cycle_ns % 1000000000u));
	text_append(out, buf, static_cast<size_t>(bl));
	series_begin(out, threads_f, c);
	put(out, "}");
	put_count(out, view->threads);
	series_begin(out, errors_f, c);
	put(out, "}");
	put_count(out, errors);
}

/* ==== 4. Writing ========================================================== */

namespace {

/* Appends one thread record of the cycle to the state's buffers. */
int collect_task(void *, const monitor_task_view_t *t)
{
	if (state.ntasks == state.cap) {
		uint32_t cap = state.cap ? state.cap * 2 : 256;
		auto *tasks = static_cast<export_task_t *>(
			std::realloc(state.tasks, size_t{cap} * sizeof(export_task_t)));
		if (!tasks) {
			state.collect_failed = 1;
			return -1;
		}
		state.tasks = tasks;
		auto *order = static_cast<uint32_t *>(
			std::realloc(state.order, export_scratch_len(cap) * sizeof(uint32_t)));
		if (!order) {
			state.collect_failed = 1;
			return -1;
		}
		state.order = order;
		state.cap = cap;
	}
	export_task_t &e = state.tasks[state.ntasks++];
	e.tid = t->tid;
	std::memcpy(e.v, t->v, sizeof e.v);
	e.label_len = static_cast<uint32_t>(
		export_label_value(e.label, sizeof e.label, t->comm, strnlen(t->comm, sizeof t->comm)));
	return 0;
}

/* Writes @view as DIR/@name: a temporary file that no one else can have
 * made, never through a link, filled, then renamed over the file. */
int write_file(const char *dir, const char *name, const monitor_view_t *view)
{
	char tmp[kNameMax + 8];
	std::snprintf(tmp, sizeof tmp, ".%s.tmp", name);

	int raw;
	do
		raw = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	while (raw < 0 && errno == EINTR);
	zk::unique_fd dfd(raw);
	if (!dfd) {
		TRACE(" Error: %s: %s.\n", dir, std::strerror(errno));
		return -1;
	}
	/* A temporary file left by a write that never finished (or a name
	 * someone planted) goes first; unlinkat removes the name, never what a
	 * link points to. */
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	raw = ::openat(dfd.get(), tmp, flags, 0644);
	if (raw < 0 && errno == EEXIST && ::unlinkat(dfd.get(), tmp, 0) == 0)
		raw = ::openat(dfd.get(), tmp, flags, 0644);
	zk::unique_fd fd(raw);
	if (!fd) {
		TRACE(" Error: %s/%s: %s.\n", dir, tmp, std::strerror(errno));
		return -1;
	}

	if (!state.chunk)
		state.chunk = static_cast<char *>(std::malloc(kChunk));
	text_out_t out = {state.chunk, 0, kChunk, fd.get(), state.chunk ? 0 : 1, ENOMEM};
	if (!out.failed) {
		export_render(&out, view, state.tasks, state.ntasks, state.order, state.top,
			      state.errors.load(std::memory_order_relaxed));
		text_flush(&out);
	}
	/* The umask must not decide who may read the file. */
	if (!out.failed && ::fchmod(fd.get(), 0644) != 0) {
		out.failed = 1;
		out.err = errno;
	}
	if (!out.failed && ::close(fd.take()) != 0) {
		out.failed = 1;
		out.err = errno;
	}
	if (!out.failed && ::renameat(dfd.get(), tmp, dfd.get(), name) != 0) {
		out.failed = 1;
		out.err = errno;
	}
	if (out.failed) {
		fd.reset();
		::unlinkat(dfd.get(), tmp, 0);
		TRACE(" Error: %s/%s: %s.\n", dir, name, std::strerror(out.err));
		return -1;
	}
	return 0;
}

int export_locked(void)
{
	if (!state.dir)
		return 0;

	/* 1. The cycle, copied under the monitor's lock. */
	monitor_view_t view;
	state.ntasks = 0;
	state.collect_failed = 0;
	monitor_read_view(&view, collect_task, nullptr);
	if (state.collect_failed) {
		count_error();
		TRACE(" Error: %s.\n", std::strerror(ENOMEM));
		return -1;
	}
	if (!view.started)
		return 0;

	/* 2. The file; a new name (the process renamed itself) replaces the
	 * old file. The new name is kept before the file exists, so that no
	 * file is ever written that turning the export off would not remove. */
	char name[kNameMax];
	char path[PATH_MAX];
	int pl = std::snprintf(path, sizeof path, "%s/", state.dir);
	if (export_file_name(name, sizeof name, view.comm, view.pid) == 0 || pl < 0 ||
	    static_cast<size_t>(pl) + std::strlen(name) >= sizeof path) {
		count_error();
		return -1;
	}
	std::memcpy(path + pl, name, std::strlen(name) + 1);
	bool moved = !state.written || std::strcmp(state.written, path) != 0;
	zk::heap_ptr<char> copy(moved ? strdup(path) : nullptr);
	if ((moved && !copy) || write_file(state.dir, name, &view) != 0) {
		if (moved && !copy)
			TRACE(" Error: %s.\n", std::strerror(ENOMEM));
		count_error();
		return -1;
	}
	if (moved) {
		remove_written();
		state.written = copy.take();
	}
	return 0;
}

} // namespace

/* ==== 5. The cycle hook and the exported function ========================= */

void monitor_export_fork_prepare(void)
{
	pthread_mutex_lock(&state.lock);
}

void monitor_export_fork_parent(void)
{
	pthread_mutex_unlock(&state.lock);
}

void monitor_export_fork_child(void)
{
	if (state.dir) {
		state.orphan_dir = state.dir;
		state.dir = nullptr;
	}
	if (state.written) {
		state.orphan_written = state.written;
		state.written = nullptr;
	}
	state.errors.store(0, std::memory_order_relaxed);
	pthread_mutex_unlock(&state.lock);
}

int monitor_export_now(void)
{
	export_guard g;
	return export_locked();
}

void monitor_export_cycle(void)
{
	(void)monitor_export_now();
}

extern "C" ZKSYS_API int zksys_proc_cpu_rate_export(const char *dir, int flags)
{
	if (flags < 0 || (flags & ~ZKSYSCPU_EXPORT_TOP_MASK) != 0)
		return -3;
	char *copy = nullptr;
	if (dir) {
		size_t len = strnlen(dir, PATH_MAX);
		if (len == 0 || len + kNameMax >= PATH_MAX)
			return -3;
		copy = strdup(dir);
		if (!copy)
			return -1;
	}
	/* A host that forks before it starts the monitor: its children must not
	 * inherit the export either. */
	if (monitor_register_fork_handlers() != 0) {
		std::free(copy);
		return -1;
	}

	export_guard g;
	std::free(state.orphan_dir);
	std::free(state.orphan_written);
	state.orphan_dir = state.orphan_written = nullptr;
	bool same = copy && state.dir && std::strcmp(copy, state.dir) == 0;
	if (!same)
		remove_written();
	std::free(state.dir);
	state.dir = copy;
	state.top = static_cast<uint32_t>(flags & ZKSYSCPU_EXPORT_TOP_MASK);
	if (!copy)
		release_buffers();
	return 0;
}
