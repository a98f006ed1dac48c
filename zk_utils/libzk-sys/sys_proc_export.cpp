// SPDX-License-Identifier: MIT
/*
 * sys_proc_export.cpp - the monitor's readings as a Prometheus text file.
 *
 *   1. State: the directory, the flags, what is kept between cycles.
 *   2. Text: chunked output, label values, the file's name and namespace.
 *   3. Groups: thread names to a bounded set of groups whose CPU counters
 *      keep the time of members that ended.
 *   4. Rendering: every metric family of one cycle.
 *   5. Writing: a temporary file no one else can have made, then rename;
 *      files that outlived their process.
 *   6. The cycle hook, the end of the process and the exported function.
 *
 * Locking: export.lock guards this file's state. The sampling thread holds
 * it for one whole write, and takes global.idlst_lock inside it only while
 * it copies the cycle (monitor_read_view); nothing takes the two the other
 * way round. A host that turns the export off, or exits, therefore waits at
 * most for one write, after which no write can bring the file back.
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
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_libc.h"
#include "zk_paths.h"
#include "zk_raii.h"
#include "zk_sys_proc.h"
#include "zk_sys_version.h"
#include "zk_trace.h"

#define SRC "sys_proc_export"
#define TRACE(fmt, ...) ZK_TRACE(zk::paths::marker_cpu_lib, SRC, fmt, ##__VA_ARGS__)

/* The version zksys_build_info names: the library's own. */
const char export_version[] = ZKSYS_VERSION_STRING;

/* ==== 1. State ============================================================ */

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
/* Room for "/", the file name and the temporary file's extra characters. */
constexpr size_t kNameMax = 96;

struct export_state {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	char *dir = nullptr;     /* heap; nullptr while the export is off */
	uint32_t top = 0;        /* busiest threads written by id */
	uint32_t limit = EXPORT_GROUPS_DEFAULT;
	uint64_t pidns = 0;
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
	export_groups_t groups{};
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

/* The buffers and the groups' counters, released when the export goes off. */
void release_buffers(void)
{
	std::free(state.tasks);
	std::free(state.order);
	std::free(state.chunk);
	state.tasks = nullptr;
	state.order = nullptr;
	state.chunk = nullptr;
	state.ntasks = state.cap = 0;
	export_groups_release(&state.groups);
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

size_t export_file_name(char *dst, size_t cap, const char *comm, uint32_t pid, uint64_t pidns)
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
	int len = std::snprintf(dst, cap, "zksys_%s_%u_%llu.prom", safe, pid,
				static_cast<unsigned long long>(pidns));
	if (len < 0 || static_cast<size_t>(len) >= cap)
		return 0;
	return static_cast<size_t>(len);
}

namespace {

/* The decimal number that ends at @end and starts after the last '_' before
 * it, at or after @begin; its '_' in *under. 0, or -1: no such number. */
int number_before(const char *begin, const char *end, uint64_t *v, const char **under)
{
	const char *p = end;
	while (p > begin && p[-1] >= '0' && p[-1] <= '9')
		p--;
	if (p == end || end - p > 20 || p == begin || p[-1] != '_')
		return -1;
	uint64_t x = 0;
	for (const char *q = p; q < end; q++) {
		uint64_t d = static_cast<uint64_t>(*q - '0');
		if (x > (UINT64_MAX - d) / 10)
			return -1;
		x = x * 10 + d;
	}
	*v = x;
	*under = p - 1;
	return 0;
}

} // namespace

int export_parse_name(const char *name, uint32_t *pid, uint64_t *pidns)
{
	static const char prefix[] = "zksys_", ext[] = ".prom", tmp_ext[] = ".tmp";
	const char *begin = name;
	const char *end;
	if (name[0] == '.') {
		/* ".zksys_..._<pid>_<ns>.prom.<random>.tmp" */
		begin = name + 1;
		size_t n = std::strlen(name);
		if (n < sizeof tmp_ext || std::strcmp(name + n - (sizeof tmp_ext - 1), tmp_ext) != 0)
			return -1;
		end = std::strstr(begin, ".prom.");
		if (!end)
			return -1;
	} else {
		size_t n = std::strlen(name);
		if (n < sizeof ext || std::strcmp(name + n - (sizeof ext - 1), ext) != 0)
			return -1;
		end = name + n - (sizeof ext - 1);
	}
	if (std::strncmp(begin, prefix, sizeof prefix - 1) != 0)
		return -1;
	const char *start = begin + sizeof prefix - 1;
	uint64_t ns, p;
	const char *u1, *u2;
	if (number_before(start, end, &ns, &u1) != 0 || number_before(start, u1, &p, &u2) != 0 ||
	    p == 0 || p > INT32_MAX)
		return -1;
	*pid = static_cast<uint32_t>(p);
	*pidns = ns;
	return 0;
}

uint64_t export_pid_ns(void)
{
	/* "pid:[4026531836]"; a stat of the link's target gives the same
	 * number, but the text needs no permission on the target. */
	char buf[64];
	ssize_t n = ::readlink(zk::paths::proc_self_pid_ns, buf, sizeof buf - 1);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	const char *p = std::strchr(buf, '[');
	if (!p)
		return 0;
	return std::strtoull(p + 1, nullptr, 10);
}

unsigned export_remove_stale(int dfd, uint64_t pidns)
{
	/* The entries straight from the kernel into a buffer on the stack: a
	 * directory stream would allocate, and this runs where allocation may
	 * fail (the export is turned on regardless). */
	zk::unique_fd own(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!own)
		return 0;
	unsigned removed = 0;
	const uid_t me = ::geteuid();
	alignas(struct dirent64) char buf[4096];
	for (;;) {
		ssize_t n = zk::libc::getdents64(own.get(), buf, sizeof buf);
		if (n <= 0)
			break;
		for (ssize_t at = 0; at < n;) {
			const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
			at += e->d_reclen;
			uint32_t pid;
			uint64_t ns;
			if (export_parse_name(e->d_name, &pid, &ns) != 0 || ns != pidns)
				continue;
			/* A process that exists, whoever's it is, keeps its file. */
			if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
				continue;
			struct stat st;
			if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
			    !S_ISREG(st.st_mode) || st.st_uid != me)
				continue;
			if (::unlinkat(dfd, e->d_name, 0) == 0)
				removed++;
		}
	}
	return removed;
}

/* ==== 3. Groups =========================================================== */

namespace {

/* The name whose threads always go to the last slot. */
constexpr char kOther[] = "other";
constexpr uint32_t kNone = UINT32_MAX;
/* A thread's time may read a tick or two lower than at the cycle before
 * (another source rounds it otherwise); a larger fall is a new thread
 * that took the id of one that ended. */
constexpr uint64_t kTickJitter = 2;

bool same_label(const export_task_t &a, const export_task_t &b)
{
	return a.label_len == b.label_len && std::memcmp(a.label, b.label, a.label_len) == 0;
}

/* Slots of a hash table for @n keys: a power of two, at most half full. */
uint32_t table_len(uint32_t n)
{
	uint32_t len = 16;
	while (len < 2 * n)
		len *= 2;
	return len;
}

uint32_t label_hash(const char *label, uint32_t len)
{
	uint32_t h = 2166136261u; /* FNV-1a */
	for (uint32_t i = 0; i < len; i++)
		h = (h ^ static_cast<unsigned char>(label[i])) * 16777619u;
	return h;
}

/* Gives every task its leader (the first task with its label) through a
 * hash table in @table: one pass, where sorting by name cost a tenth of the
 * write at 10 000 names. */
void find_leaders(export_task_t *tasks, uint32_t n, uint32_t *table)
{
	const uint32_t mask = table_len(n) - 1;
	std::fill(table, table + mask + 1, kNone);
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		uint32_t slot = label_hash(t.label, t.label_len) & mask;
		while (table[slot] != kNone && !same_label(tasks[table[slot]], t))
			slot = (slot + 1) & mask;
		if (table[slot] == kNone)
			table[slot] = i;
		t.leader = table[slot];
	}
}

/* The named slot that holds @t's label, or kNone. */
uint32_t find_slot(const export_groups_t *g, const export_task_t &t)
{
	const uint32_t mask = g->table_len - 1;
	for (uint32_t i = label_hash(t.label, t.label_len) & mask;; i = (i + 1) & mask) {
		uint32_t k = g->table[i];
		if (k == 0)
			return kNone;
		const export_group_t &s = g->slot[k - 1];
		if (s.label_len == t.label_len && std::memcmp(s.label, t.label, t.label_len) == 0)
			return k - 1;
	}
}

void index_slots(export_groups_t *g)
{
	const uint32_t mask = g->table_len - 1;
	std::fill(g->table, g->table + g->table_len, 0u);
	for (uint32_t k = 0; k < g->limit; k++) {
		const export_group_t &s = g->slot[k];
		if (!s.used)
			continue;
		uint32_t i = label_hash(s.label, s.label_len) & mask;
		while (g->table[i] != 0)
			i = (i + 1) & mask;
		g->table[i] = k + 1;
	}
}

/*
 * Every task to a slot. A name that has a slot keeps it; a new name takes
 * a slot never used, or one whose threads have all ended; when there is
 * none, or the name is "other", the task goes to the last slot.
 *
 *   before: [w: 2 threads] [gone: 0 threads] [ ]     other
 *   new names x, y, z
 *   after:  [w: 2 threads] [y]               [x]     other += z
 */
void assign_slots(export_groups_t *g, export_task_t *tasks, uint32_t n)
{
	const uint32_t other = g->limit;
	index_slots(g);
	for (uint32_t k = 0; k <= other; k++)
		g->slot[k].members = 0;
	/* 1. Names that have a slot, and the members they have now. */
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		if (t.leader == i) {
			bool is_other = t.label_len == sizeof kOther - 1 &&
					std::memcmp(t.label, kOther, t.label_len) == 0;
			t.group = is_other ? other : find_slot(g, t);
		}
		uint32_t k = tasks[t.leader].group;
		if (k != kNone)
			g->slot[k].members++;
	}
	/* 2. New names, in the order of their first thread: slots never used
	 * first, so that a name whose threads are away for a while keeps its
	 * counter as long as there is room. */
	uint32_t unused = 0, empty = 0;
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[i];
		if (t.leader != i || t.group != kNone)
			continue;
		while (unused < other && g->slot[unused].used)
			unused++;
		while (unused == other && empty < other && g->slot[empty].members != 0)
			empty++;
		uint32_t at = unused < other ? unused : empty;
		if (at == other) {
			t.group = other;
			continue;
		}
		export_group_t &s = g->slot[at];
		s.used = 1;
		s.ticks = 0;
		s.members = 1; /* taken: no later name may have it this cycle */
		s.label_len = t.label_len;
		std::memcpy(s.label, t.label, t.label_len);
		t.group = at;
	}
	for (uint32_t i = 0; i < n; i++)
		tasks[i].group = tasks[tasks[i].leader].group;
}

/*
 * Each thread's time since the previous cycle goes to its group, so that a
 * group's counter only grows and keeps the time of members that ended; a
 * thread not seen before brings all of its time. The threads are walked in
 * the order of their ids beside the previous cycle's, which are kept so.
 * Afterwards every task's ticks never fall below what it had.
 */
void account_ticks(export_groups_t *g, export_task_t *tasks, uint32_t n, uint32_t *order)
{
	for (uint32_t i = 0; i < n; i++)
		order[i] = i;
	std::sort(order, order + n, [tasks](uint32_t a, uint32_t b) { return tasks[a].tid < tasks[b].tid; });
	uint32_t j = 0, k = 0;
	for (uint32_t i = 0; i < n; i++) {
		export_task_t &t = tasks[order[i]];
		while (j < g->nseen && g->seen[j].tid < t.tid)
			j++;
		uint64_t delta = t.ticks;
		if (j < g->nseen && g->seen[j].tid == t.tid) {
			uint64_t before = g->seen[j].ticks;
			if (t.ticks >= before)
				delta = t.ticks - before;
			else if (t.ticks + kTickJitter >= before) {
				delta = 0;
				t.ticks = before;
			}
		}
		g->slot[t.group].ticks += delta;
		g->next[k++] = {t.tid, t.group, t.ticks};
	}
	std::swap(g->seen, g->next);
	g->nseen = k;
}

/* This cycle's members, their windows summed and their busiest. */
void sum_groups(export_groups_t *g, const export_task_t *tasks, uint32_t n)
{
	for (uint32_t k = 0; k <= g->limit; k++) {
		export_group_t &s = g->slot[k];
		s.members = 0;
		std::fill(s.sum, s.sum + PS_HISTORY_NUM, 0);
		std::fill(s.max, s.max + PS_HISTORY_NUM, 0u);
	}
	for (uint32_t i = 0; i < n; i++) {
		const export_task_t &t = tasks[i];
		export_group_t &s = g->slot[t.group];
		s.members++;
		s.used = 1;
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			if (t.v[w] < 0)
				continue;
			auto v = static_cast<uint32_t>(t.v[w]);
			s.sum[w] += v;
			s.max[w] = std::max(s.max[w], v);
		}
	}
}

} // namespace

int export_groups_reserve(export_groups_t *g, uint32_t limit, uint32_t n)
{
	if (!g->slot || g->limit != limit) {
		/* A new limit starts the groups again. */
		uint32_t tl = table_len(limit);
		auto *slot = static_cast<export_group_t *>(std::calloc(size_t{limit} + 1, sizeof(export_group_t)));
		auto *table = static_cast<uint32_t *>(std::calloc(tl, sizeof(uint32_t)));
		if (!slot || !table) {
			std::free(slot);
			std::free(table);
			return -1;
		}
		std::free(g->slot);
		std::free(g->table);
		g->slot = slot;
		g->table = table;
		g->table_len = tl;
		g->limit = limit;
		g->nseen = 0; /* every thread brings all its time again */
	}
	if (n > g->cap_seen) {
		uint32_t cap = std::max(n, g->cap_seen * 2);
		auto *seen = static_cast<export_seen_t *>(std::malloc(size_t{cap} * sizeof(export_seen_t)));
		auto *next = static_cast<export_seen_t *>(std::malloc(size_t{cap} * sizeof(export_seen_t)));
		if (!seen || !next) {
			std::free(seen);
			std::free(next);
			return -1;
		}
		if (g->nseen)
			std::memcpy(seen, g->seen, size_t{g->nseen} * sizeof(export_seen_t));
		std::free(g->seen);
		std::free(g->next);
		g->seen = seen;
		g->next = next;
		g->cap_seen = cap;
	}
	return 0;
}

void export_groups_release(export_groups_t *g)
{
	std::free(g->slot);
	std::free(g->table);
	std::free(g->seen);
	std::free(g->next);
	*g = export_groups_t{};
}

/* ==== 4. Rendering ======================================================== */

namespace {

const char *const window_phrase[PS_HISTORY_NUM] = {
	"over the last 5 seconds", "over the last minute", "over the last 5 minutes",
	"over the last 15 minutes"};

#define ZK_WINDOWED(base) base "_5s", base "_1m", base "_5m", base "_15m"

const char *const sys_busy_names[] = {ZK_WINDOWED("zksys_system_cpu_busy_ratio")};
const char *const proc_load_names[] = {ZK_WINDOWED("zksys_process_cpu_load")};
const char *const group_load_names[] = {ZK_WINDOWED("zksys_thread_group_cpu_load")};
const char *const group_busiest_names[] = {ZK_WINDOWED("zksys_thread_group_busiest_cpu_busy_ratio")};
const char *const thread_busy_names[] = {ZK_WINDOWED("zksys_thread_cpu_busy_ratio")};

/* One metric family: its header goes out before its first series. A family
 * of one window has its window's phrase between the two parts of its help. */
struct family {
	const char *name;
	const char *type;
	const char *help;
	const char *help_tail = nullptr;
	int window = -1;
	bool started = false;
};

/* The labels every series of the file begins with. */
struct common_labels {
	char text[EXPORT_LABEL_MAX + 80];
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
		if (f.window >= 0) {
			put(out, " ");
			put(out, window_phrase[f.window]);
			put(out, f.help_tail);
		}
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

/* A figure from thousandths, exactly: 1234 -> " 1.234\n". */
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

/* @units of which @per make a second, as seconds: nine decimals at most,
 * trailing zeros dropped (100 ticks a second give two). */
void put_seconds(text_out_t *out, uint64_t units, uint64_t per)
{
	if (per == 0)
		per = 1;
	uint64_t whole = units / per;
	uint64_t frac = static_cast<uint64_t>(
		(static_cast<unsigned __int128>(units % per) * 1000000000u) / per);
	char buf[48];
	char *end = buf + sizeof buf;
	*--end = '\n';
	if (frac) {
		int width = 9;
		while (frac % 10 == 0) {
			frac /= 10;
			width--;
		}
		for (int i = 0; i < width; i++) {
			*--end = static_cast<char>('0' + frac % 10);
			frac /= 10;
		}
		*--end = '.';
	}
	char *p = digits(end, whole);
	*--p = ' ';
	text_append(out, p, static_cast<size_t>(buf + sizeof buf - p));
}

/* `,tid="<tid>"` (when @tid) and `,thread="<label>"` into @buf, which holds
 * EXPORT_LABEL_MAX + 40 bytes. */
size_t thread_label(char *buf, const char *label, uint32_t label_len, uint32_t tid)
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
	add(label, label_len);
	add("\"", 1);
	return n;
}

/* One series: the common labels, @extra, and a closing brace. */
void put_labels(text_out_t *out, family &f, const common_labels &c, const char *extra, size_t extra_len)
{
	series_begin(out, f, c);
	text_append(out, extra, extra_len);
	put(out, "}");
}

/* A thread runs on one processor at a time: a share above 1 is rounding. */
uint64_t thread_share(uint64_t permille)
{
	return std::min<uint64_t>(permille, 1000);
}

/* A counter that must not fall: the larger of @v and what was written. */
uint64_t never_less(uint64_t *floor, uint64_t v)
{
	*floor = std::max(*floor, v);
	return *floor;
}

/* One family per window, of type gauge. */
void windowed(family *f, const char *const *names, const char *help, const char *tail)
{
	for (int w = 0; w < PS_HISTORY_NUM; w++)
		f[w] = family{names[w], "gauge", help, tail, w};
}

} // namespace

size_t export_scratch_len(uint32_t n)
{
	return size_t{n} + table_len(n);
}

void export_render(text_out_t *out, const monitor_view_t *view, export_task_t *tasks, uint32_t n,
		   uint32_t *scratch, export_groups_t *groups, const export_opts_t *opts)
{
	family sys_w[PS_HISTORY_NUM], proc_w[PS_HISTORY_NUM], load_w[PS_HISTORY_NUM],
		busiest_w[PS_HISTORY_NUM], tid_w[PS_HISTORY_NUM];
	windowed(sys_w, sys_busy_names,
		 "Mean busy share (user, nice and system time) of the system cores",
		 "; 1 is every system core busy.");
	windowed(proc_w, proc_load_names,
		 "Processors' worth of CPU time the monitored process used", " (can exceed 1).");
	windowed(load_w, group_load_names,
		 "Processors' worth of CPU time the process's threads that share a name used",
		 ", summed over them.");
	windowed(busiest_w, group_busiest_names,
		 "Share of one processor that the busiest thread of the name used", ".");
	windowed(tid_w, thread_busy_names,
		 "Share of one processor that one of the process's busiest threads used", ".");
	family sys_busy_f{"zksys_system_cpu_busy_seconds_total", "counter",
			  "Busy time (user, nice and system) of the system cores, summed over "
			  "them, in seconds."};
	family sys_total_f{"zksys_system_cpu_seconds_total", "counter",
			   "Time of the system cores in every mode, idle included, summed over "
			   "them, in seconds."};
	family sys_cpus_f{"zksys_system_cpus", "gauge",
			  "System cores in the latest reading of the processors."};
	family proc_s_f{"zksys_process_cpu_seconds_total", "counter",
			"CPU time the monitored process has used, by mode, in seconds."};
	family group_s_f{"zksys_thread_group_cpu_seconds_total", "counter",
			 "CPU time of the process's threads that share a name, ended threads "
			 "included, in seconds; thread \"other\" holds the names beyond the "
			 "file's group limit."};
	family count_f{"zksys_thread_group_threads", "gauge",
		       "Threads of the process that share the name."};
	family tid_s_f{"zksys_thread_cpu_seconds_total", "counter",
		       "CPU time of one of the process's busiest threads, in seconds."};
	family cycles_f{"zksys_monitor_cycles_total", "counter",
			"Full sampling cycles the monitor has run."};
	family failed_f{"zksys_monitor_cycle_failures_total", "counter",
			"Full sampling cycles that failed."};
	family dur_f{"zksys_monitor_last_cycle_duration_seconds", "gauge",
		     "How long the latest full sampling cycle took."};
	family threads_f{"zksys_monitor_threads", "gauge", "Thread records the monitor keeps."};
	family errors_f{"zksys_monitor_export_errors_total", "counter",
			"Writes of the monitor's metrics file that failed."};
	family start_f{"zksys_monitor_start_time_seconds", "gauge",
		       "When the monitor started, in seconds since the Unix epoch."};
	family build_f{"zksys_build_info", "gauge",
		       "The libzk-sys build that writes the file; always 1."};

	common_labels c;
	char name[EXPORT_LABEL_MAX];
	export_label_value(name, sizeof name, view->comm, strnlen(view->comm, sizeof view->comm));
	int cl = std::snprintf(c.text, sizeof c.text, "{pid=\"%u\",pid_ns=\"%llu\",process=\"%s\"",
			       view->pid, static_cast<unsigned long long>(opts->pidns), name);
	c.len = cl < 0 ? 0 : std::min(static_cast<size_t>(cl), sizeof c.text - 1);
	const uint64_t tck = view->clk_tck ? view->clk_tck : 100;

	/* 1. The system cores. */
	for (int w = 0; w < PS_HISTORY_NUM; w++) {
		if (view->sys[w] < 0)
			continue;
		put_labels(out, sys_w[w], c, "", 0);
		put_permille(out, static_cast<uint64_t>(view->sys[w]));
	}
	if (view->has_sys_ticks) {
		put_labels(out, sys_busy_f, c, "", 0);
		put_seconds(out, never_less(&groups->floor[2], view->sys_busy_ticks), tck);
		put_labels(out, sys_total_f, c, "", 0);
		put_seconds(out, never_less(&groups->floor[3], view->sys_total_ticks), tck);
		put_labels(out, sys_cpus_f, c, "", 0);
		put_count(out, view->sys_cores);
	}

	/* 2. The process. */
	if (view->has_proc_ticks) {
		put_labels(out, proc_s_f, c, ",mode=\"user\"", 12);
		put_seconds(out, never_less(&groups->floor[0], view->proc_user_ticks), tck);
		put_labels(out, proc_s_f, c, ",mode=\"system\"", 14);
		put_seconds(out, never_less(&groups->floor[1], view->proc_system_ticks), tck);
	}
	for (int w = 0; w < PS_HISTORY_NUM; w++) {
		if (view->proc[w] < 0)
			continue;
		put_labels(out, proc_w[w], c, "", 0);
		put_permille(out, static_cast<uint64_t>(view->proc[w]));
	}

	/* 3. Threads by name, in their groups. A window a task's ring does not
	 * keep (-1) is the same for every task. */
	if (n > 0) { /* without thread records there may be no scratch at all */
		find_leaders(tasks, n, scratch + n);
		assign_slots(groups, tasks, n);
		account_ticks(groups, tasks, n, scratch);
		sum_groups(groups, tasks, n);
	}
	bool have[PS_HISTORY_NUM] = {};
	for (int w = 0; w < PS_HISTORY_NUM && n > 0; w++)
		have[w] = tasks[0].v[w] >= 0;
	char extra[EXPORT_LABEL_MAX + 40];
	auto group_label = [&](uint32_t k) {
		const export_group_t &s = groups->slot[k];
		if (k == groups->limit)
			return thread_label(extra, kOther, sizeof kOther - 1, 0);
		return thread_label(extra, s.label, s.label_len, 0);
	};
	const uint32_t slots = groups->slot ? groups->limit + 1 : 0;
	for (uint32_t k = 0; k < slots; k++) {
		if (!groups->slot[k].used)
			continue;
		put_labels(out, group_s_f, c, extra, group_label(k));
		put_seconds(out, groups->slot[k].ticks, tck);
	}
	for (uint32_t k = 0; k < slots; k++) {
		if (!groups->slot[k].used)
			continue;
		put_labels(out, count_f, c, extra, group_label(k));
		put_count(out, groups->slot[k].members);
	}
	/* The sums, then the busiest members, one family per window. */
	for (int pass = 0; pass < 2; pass++) {
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			if (!have[w])
				continue;
			for (uint32_t k = 0; k < slots; k++) {
				const export_group_t &s = groups->slot[k];
				if (!s.used)
					continue;
				put_labels(out, pass ? busiest_w[w] : load_w[w], c, extra, group_label(k));
				put_permille(out, pass ? thread_share(s.max[w]) : s.sum[w]);
			}
		}
	}

	/* 4. The busiest threads, by their latest sample, then by id. */
	uint32_t k = std::min(opts->top, n);
	uint32_t *order = scratch;
	if (k > 0) {
		for (uint32_t i = 0; i < n; i++)
			order[i] = i;
		std::partial_sort(order, order + k, order + n, [tasks](uint32_t a, uint32_t b) {
			if (tasks[a].v[0] != tasks[b].v[0])
				return tasks[a].v[0] > tasks[b].v[0];
			return tasks[a].tid < tasks[b].tid;
		});
		for (uint32_t i = 0; i < k; i++) {
			const export_task_t &t = tasks[order[i]];
			put_labels(out, tid_s_f, c, extra, thread_label(extra, t.label, t.label_len, t.tid));
			put_seconds(out, t.ticks, tck);
		}
		for (int w = 0; w < PS_HISTORY_NUM; w++) {
			if (!have[w])
				continue;
			for (uint32_t i = 0; i < k; i++) {
				const export_task_t &t = tasks[order[i]];
				put_labels(out, tid_w[w], c, extra,
					   thread_label(extra, t.label, t.label_len, t.tid));
				put_permille(out, thread_share(static_cast<uint64_t>(t.v[w])));
			}
		}
	}

	/* 5. The monitor itself, and the build. */
	put_labels(out, cycles_f, c, "", 0);
	put_count(out, view->cycles);
	put_labels(out, failed_f, c, "", 0);
	put_count(out, view->failed_cycles);
	put_labels(out, dur_f, c, "", 0);
	put_seconds(out, view->last_cycle_ns, 1000000000u);
	put_labels(out, threads_f, c, "", 0);
	put_count(out, view->threads);
	put_labels(out, errors_f, c, "", 0);
	put_count(out, opts->errors);
	if (view->start_ns) {
		put_labels(out, start_f, c, "", 0);
		put_seconds(out, view->start_ns, 1000000000u);
	}
	char ver[64];
	int vl = std::snprintf(ver, sizeof ver, ",version=\"%s\"", export_version);
	put_labels(out, build_f, c, ver, vl < 0 ? 0 : std::min(static_cast<size_t>(vl), sizeof ver - 1));
	put_count(out, 1);
}

/* ==== 5. Writing ========================================================== */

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
	e.ticks = t->ticks;
	e.label_len = static_cast<uint32_t>(
		export_label_value(e.label, sizeof e.label, t->comm, strnlen(t->comm, sizeof t->comm)));
	return 0;
}

/* 64 bits no other account can guess: the temporary file's name must not
 * be one that someone could have made first (a sticky world-writable
 * directory lets anyone create any name that is free). */
uint64_t unpredictable(void)
{
	uint64_t v;
	if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v))
		return v;
	/* Early in boot the pool may not be ready; the clock and a counter
	 * still never repeat a name within the process. */
	static std::atomic<uint64_t> n{0};
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
	       (n.fetch_add(1) * 0x9e3779b97f4a7c15u) ^ static_cast<uint64_t>(::getpid());
}

/* Writes @view as DIR/@name: a temporary file that no one else can have
 * made, never through a link, filled, then renamed over the file. */
int write_file(const char *dir, const char *name, const monitor_view_t *view)
{
	zk::unique_fd dfd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (!dfd) {
		TRACE(" Error: %s: %s.\n", dir, std::strerror(errno));
		return -1;
	}
	/* An unpredictable name, created exclusively: nobody can have planted
	 * it, and a link there would be refused, never followed. */
	char tmp[kNameMax + 32];
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	int raw = -1;
	for (int attempt = 0; attempt < 4 && raw < 0; attempt++) {
		std::snprintf(tmp, sizeof tmp, ".%s.%016llx.tmp", name,
			      static_cast<unsigned long long>(unpredictable()));
		do
			raw = ::openat(dfd.get(), tmp, flags, 0644);
		while (raw < 0 && errno == EINTR);
		if (raw < 0 && errno != EEXIST)
			break;
	}
	zk::unique_fd fd(raw);
	if (!fd) {
		TRACE(" Error: %s/%s: %s.\n", dir, tmp, std::strerror(errno));
		return -1;
	}

	if (!state.chunk)
		state.chunk = static_cast<char *>(std::malloc(kChunk));
	text_out_t out = {state.chunk, 0, kChunk, fd.get(), state.chunk ? 0 : 1, ENOMEM};
	if (!out.failed) {
		export_opts_t opts{state.top, state.pidns, state.errors.load(std::memory_order_relaxed)};
		export_render(&out, view, state.tasks, state.ntasks, state.order, &state.groups, &opts);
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
	if (state.collect_failed || export_groups_reserve(&state.groups, state.limit, state.ntasks) != 0) {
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
	if (export_file_name(name, sizeof name, view.comm, view.pid, state.pidns) == 0 || pl < 0 ||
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

/* The files in @dir that processes of this namespace left behind when they
 * ended without removing them (killed, crashed). */
void remove_stale(const char *dir)
{
	zk::unique_fd dfd = zk::open_fd(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (!dfd)
		return; /* the writes will say so */
	unsigned n = export_remove_stale(dfd.get(), state.pidns);
	if (n)
		TRACE(" %s: removed %u metrics files of ended processes.\n", dir, n);
}

/* exit() or a return from main: the file goes with the process. */
void export_at_exit(void)
{
	export_guard g;
	remove_written();
	std::free(state.dir);
	state.dir = nullptr;
}

} // namespace

/* ==== 6. The cycle hook, the end of the process, the exported function ==== */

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
	if (flags < 0 || (flags & ~(ZKSYSCPU_EXPORT_TOP_MASK | ZKSYSCPU_EXPORT_GROUPS_MASK)) != 0)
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
	/* Once per process (and per load of the library). */
	static std::atomic<int> at_exit{0};
	if (copy && at_exit.load(std::memory_order_acquire) == 0) {
		export_guard g;
		if (at_exit.load(std::memory_order_relaxed) == 0) {
			if (std::atexit(export_at_exit) != 0) {
				std::free(copy);
				return -1;
			}
			at_exit.store(1, std::memory_order_release);
		}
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
	uint32_t limit = static_cast<uint32_t>(flags & ZKSYSCPU_EXPORT_GROUPS_MASK) >> 16;
	state.limit = limit ? limit : static_cast<uint32_t>(EXPORT_GROUPS_DEFAULT);
	if (!copy) {
		release_buffers();
	} else if (!same) {
		state.pidns = export_pid_ns();
		remove_stale(copy);
	}
	return 0;
}
