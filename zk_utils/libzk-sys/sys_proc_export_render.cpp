// SPDX-License-Identifier: MIT
/*
 * sys_proc_export_render.cpp - one cycle as exposition text: the table of
 * the file's metric families, in the order they are written, and the
 * figures' formatting.
 *
 * A family's HELP and TYPE lines are the file's interface (node_exporter
 * drops a family whose HELP differs between two files of one directory):
 * its name, type and help in the table never change.
 */
#include "sys_proc_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zk_sys_version.h"

/* The version zksys_build_info names: the library's own. */
const char export_version[] = ZKSYS_VERSION_STRING;

namespace {

void put(text_out_t *out, const char *s)
{
	text_append(out, s, std::strlen(s));
}

const char *const window_phrase[PS_HISTORY_NUM] = {
	"over the last 5 seconds", "over the last minute", "over the last 5 minutes",
	"over the last 15 minutes"};
const char *const window_suffix[PS_HISTORY_NUM] = {"_5s", "_1m", "_5m", "_15m"};

/* The name whose threads the groups keep in their last slot. */
constexpr char kOther[] = "other";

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

struct family;

/* One cycle, as the families' rows read it, and the family being written. */
struct cycle {
	text_out_t *out;
	const monitor_view_t *view;
	const export_task_t *tasks;
	uint32_t n;
	const uint32_t *busiest; /* indices of the `top` busiest tasks */
	uint32_t top;
	export_groups_t *groups;
	uint32_t slots; /* group slots, "other" included */
	const export_opts_t *opts;
	uint64_t tck;
	bool have[PS_HISTORY_NUM]; /* windows the thread rings keep */
	char common[EXPORT_LABEL_MAX + 80]; /* the labels every series begins with */
	size_t common_len;
	char extra[EXPORT_LABEL_MAX + 40];
	const family *f;
	int window; /* of a windowed family, else -1 */
	bool started;
};

/* One metric family, or for a windowed one the family of each window: its
 * name gets the window's suffix, its help the window's phrase and then
 * @help_tail. @series writes the family's series for one window (or -1);
 * a family without series is left out, its header too. */
struct family {
	const char *name;
	const char *type;
	const char *help;
	const char *help_tail; /* windowed families only */
	void (*series)(cycle &x, int w);
};

/* One series up to its value: the header before the family's first, the
 * name, the common labels, @extra, the closing brace. */
void begin(cycle &x, const char *extra, size_t extra_len)
{
	const family &f = *x.f;
	if (!x.started) {
		x.started = true;
		put(x.out, "# HELP ");
		put(x.out, f.name);
		if (x.window >= 0)
			put(x.out, window_suffix[x.window]);
		put(x.out, " ");
		put(x.out, f.help);
		if (x.window >= 0) {
			put(x.out, " ");
			put(x.out, window_phrase[x.window]);
			put(x.out, f.help_tail);
		}
		put(x.out, "\n# TYPE ");
		put(x.out, f.name);
		if (x.window >= 0)
			put(x.out, window_suffix[x.window]);
		put(x.out, " ");
		put(x.out, f.type);
		put(x.out, "\n");
	}
	put(x.out, f.name);
	if (x.window >= 0)
		put(x.out, window_suffix[x.window]);
	text_append(x.out, x.common, x.common_len);
	text_append(x.out, extra, extra_len);
	put(x.out, "}");
}

void begin(cycle &x)
{
	begin(x, "", 0);
}

/* A family of one series without labels of its own. */
void one_count(cycle &x, uint64_t v)
{
	begin(x);
	put_count(x.out, v);
}

void one_seconds(cycle &x, uint64_t ns)
{
	begin(x);
	put_seconds(x.out, ns, 1000000000u);
}

/* A window's figure, unless the ring does not keep the window (-1). */
void one_window(cycle &x, int permille)
{
	if (permille < 0)
		return;
	begin(x);
	put_permille(x.out, static_cast<uint64_t>(permille));
}

/* ,thread="<name>" of group slot @k into x.extra. */
size_t group_label(cycle &x, uint32_t k)
{
	const export_group_t &s = x.groups->slot[k];
	if (k == x.groups->limit)
		return thread_label(x.extra, kOther, sizeof kOther - 1, 0);
	return thread_label(x.extra, s.label, s.label_len, 0);
}

/* Every group in use, in the order of its slot, with @value's figure. */
template <typename Value> void each_group(cycle &x, Value value)
{
	for (uint32_t k = 0; k < x.slots; k++) {
		const export_group_t &s = x.groups->slot[k];
		if (!s.used)
			continue;
		begin(x, x.extra, group_label(x, k));
		value(s);
	}
}

/* Every thread written by id, busiest first, with @value's figure. */
template <typename Value> void each_busiest(cycle &x, Value value)
{
	for (uint32_t i = 0; i < x.top; i++) {
		const export_task_t &t = x.tasks[x.busiest[i]];
		begin(x, x.extra, thread_label(x.extra, t.label, t.label_len, t.tid));
		value(t);
	}
}

/* The file's families, in the order of the file: the system cores, the
 * process, its threads by name in their groups (the sums, then the busiest
 * members), its busiest threads by id, and the monitor itself. A window
 * the rings do not keep (-1) has no series. */
const family kFamilies[] = {
	/* 1. The system cores. */
	{"zksys_system_cpu_busy_ratio", "gauge",
	 "Mean busy share (user, nice and system time) of the system cores",
	 "; 1 is every system core busy.",
	 [](cycle &x, int w) { one_window(x, x.view->sys[w]); }},
	{"zksys_system_cpu_busy_seconds_total", "counter",
	 "Busy time (user, nice and system) of the system cores, summed over them, in seconds.", nullptr,
	 [](cycle &x, int) {
		 if (!x.view->has_sys_ticks)
			 return;
		 begin(x);
		 put_seconds(x.out, never_less(&x.groups->floor[2], x.view->sys_busy_ticks), x.tck);
	 }},
	{"zksys_system_cpu_seconds_total", "counter",
	 "Time of the system cores in every mode, idle included, summed over them, in seconds.", nullptr,
	 [](cycle &x, int) {
		 if (!x.view->has_sys_ticks)
			 return;
		 begin(x);
		 put_seconds(x.out, never_less(&x.groups->floor[3], x.view->sys_total_ticks), x.tck);
	 }},
	{"zksys_system_cpus", "gauge", "System cores in the latest reading of the processors.", nullptr,
	 [](cycle &x, int) {
		 if (x.view->has_sys_ticks)
			 one_count(x, x.view->sys_cores);
	 }},

	/* 2. The process. */
	{"zksys_process_cpu_seconds_total", "counter",
	 "CPU time the monitored process has used, by mode, in seconds.", nullptr,
	 [](cycle &x, int) {
		 if (!x.view->has_proc_ticks)
			 return;
		 begin(x, ",mode=\"user\"", 12);
		 put_seconds(x.out, never_less(&x.groups->floor[0], x.view->proc_user_ticks), x.tck);
		 begin(x, ",mode=\"system\"", 14);
		 put_seconds(x.out, never_less(&x.groups->floor[1], x.view->proc_system_ticks), x.tck);
	 }},
	{"zksys_process_cpu_load", "gauge", "Processors' worth of CPU time the monitored process used",
	 " (can exceed 1).",
	 [](cycle &x, int w) { one_window(x, x.view->proc[w]); }},

	/* 3. Threads by name, in their groups. */
	{"zksys_thread_group_cpu_seconds_total", "counter",
	 "CPU time of the process's threads that share a name, ended threads included, in seconds; "
	 "thread \"other\" holds the names beyond the file's group limit.",
	 nullptr,
	 [](cycle &x, int) {
		 each_group(x, [&](const export_group_t &s) { put_seconds(x.out, s.ticks, x.tck); });
	 }},
	/* Threads that end between two cycles are never seen, nor what a seen
	 * thread used after the last cycle before its end: the process's time
	 * less what the groups were given. The threads are read a little after
	 * the process, so the difference may dip: it is held, never lowered. */
	{"zksys_thread_unseen_cpu_seconds_total", "counter",
	 "CPU time of the process that no thread group holds: threads that ended before a cycle "
	 "saw their time, in seconds; the groups and this add up to the process.",
	 nullptr,
	 [](cycle &x, int) {
		 if (!x.view->has_proc_ticks || x.n == 0)
			 return;
		 const export_groups_t &g = *x.groups;
		 uint64_t process = std::max(g.floor[0], x.view->proc_user_ticks) +
				    std::max(g.floor[1], x.view->proc_system_ticks);
		 uint64_t rest = process > g.attributed ? process - g.attributed : 0;
		 begin(x);
		 put_seconds(x.out, never_less(&x.groups->remainder, rest), x.tck);
	 }},
	{"zksys_thread_group_threads", "gauge", "Threads of the process that share the name.", nullptr,
	 [](cycle &x, int) { each_group(x, [&](const export_group_t &s) { put_count(x.out, s.members); }); }},
	{"zksys_thread_group_cpu_load", "gauge",
	 "Processors' worth of CPU time the process's threads that share a name used", ", summed over them.",
	 [](cycle &x, int w) {
		 if (x.have[w])
			 each_group(x, [&](const export_group_t &s) { put_permille(x.out, s.sum[w]); });
	 }},
	{"zksys_thread_group_busiest_cpu_busy_ratio", "gauge",
	 "Share of one processor that the busiest thread of the name used", ".",
	 [](cycle &x, int w) {
		 if (x.have[w])
			 each_group(x, [&](const export_group_t &s) {
				 put_permille(x.out, thread_share(s.max[w]));
			 });
	 }},

	/* 4. The busiest threads, by their latest sample, then by id. */
	{"zksys_thread_cpu_seconds_total", "counter",
	 "CPU time of one of the process's busiest threads, in seconds.", nullptr,
	 [](cycle &x, int) {
		 each_busiest(x, [&](const export_task_t &t) { put_seconds(x.out, t.ticks, x.tck); });
	 }},
	{"zksys_thread_cpu_busy_ratio", "gauge",
	 "Share of one processor that one of the process's busiest threads used", ".",
	 [](cycle &x, int w) {
		 if (x.have[w])
			 each_busiest(x, [&](const export_task_t &t) {
				 put_permille(x.out, thread_share(static_cast<uint64_t>(t.v[w])));
			 });
	 }},

	/* 5. The monitor itself, and the build. */
	{"zksys_monitor_cycles_total", "counter", "Full sampling cycles the monitor has run.", nullptr,
	 [](cycle &x, int) { one_count(x, x.view->cycles); }},
	{"zksys_monitor_cycle_failures_total", "counter", "Full sampling cycles that failed.", nullptr,
	 [](cycle &x, int) { one_count(x, x.view->failed_cycles); }},
	{"zksys_monitor_last_cycle_duration_seconds", "gauge",
	 "How long the latest full sampling cycle took.", nullptr,
	 [](cycle &x, int) { one_seconds(x, x.view->last_cycle_ns); }},
	{"zksys_monitor_threads", "gauge", "Thread records the monitor keeps.", nullptr,
	 [](cycle &x, int) { one_count(x, x.view->threads); }},
	{"zksys_monitor_export_errors_total", "counter",
	 "Writes of the monitor's metrics file that failed.", nullptr,
	 [](cycle &x, int) { one_count(x, x.opts->errors); }},
	{"zksys_monitor_start_time_seconds", "gauge",
	 "When the monitor started, in seconds since the Unix epoch.", nullptr,
	 [](cycle &x, int) {
		 if (x.view->start_ns)
			 one_seconds(x, x.view->start_ns);
	 }},
	{"zksys_build_info", "gauge", "The libzk-sys build that writes the file; always 1.", nullptr,
	 [](cycle &x, int) {
		 char ver[64];
		 int vl = std::snprintf(ver, sizeof ver, ",version=\"%s\"", export_version);
		 begin(x, ver, vl < 0 ? 0 : std::min(static_cast<size_t>(vl), sizeof ver - 1));
		 put_count(x.out, 1);
	 }},
};

} // namespace

void export_render(text_out_t *out, const monitor_view_t *view, export_task_t *tasks, uint32_t n,
		   uint32_t *scratch, export_groups_t *groups, const export_opts_t *opts)
{
	cycle x{};
	x.out = out;
	x.view = view;
	x.tasks = tasks;
	x.n = n;
	x.groups = groups;
	x.slots = groups->slot ? groups->limit + 1 : 0;
	x.opts = opts;
	x.tck = view->clk_tck ? view->clk_tck : 100;

	char name[EXPORT_LABEL_MAX];
	export_label_value(name, sizeof name, view->comm, strnlen(view->comm, sizeof view->comm));
	int cl = std::snprintf(x.common, sizeof x.common, "{pid=\"%u\",pid_ns=\"%llu\",process=\"%s\"",
			       view->pid, static_cast<unsigned long long>(opts->pidns), name);
	x.common_len = cl < 0 ? 0 : std::min(static_cast<size_t>(cl), sizeof x.common - 1);

	/* 1. The groups, then the busiest threads in the scratch the groups
	 * no longer need. A window a task's ring does not keep is the same for
	 * every task. */
	export_groups_update(groups, tasks, n, scratch);
	for (int w = 0; w < PS_HISTORY_NUM && n > 0; w++)
		x.have[w] = tasks[0].v[w] >= 0;
	x.top = std::min(opts->top, n);
	if (x.top > 0) {
		for (uint32_t i = 0; i < n; i++)
			scratch[i] = i;
		std::partial_sort(scratch, scratch + x.top, scratch + n, [tasks](uint32_t a, uint32_t b) {
			if (tasks[a].v[0] != tasks[b].v[0])
				return tasks[a].v[0] > tasks[b].v[0];
			return tasks[a].tid < tasks[b].tid;
		});
	}
	x.busiest = scratch;

	/* 2. Every family, or for a windowed one every window's. */
	for (const family &f : kFamilies) {
		x.f = &f;
		const bool windowed = f.help_tail != nullptr;
		const int first = windowed ? 0 : -1, end = windowed ? PS_HISTORY_NUM : 0;
		for (int w = first; w < end; w++) {
			x.window = w;
			x.started = false;
			f.series(x, w);
		}
	}
}
