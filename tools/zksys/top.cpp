// SPDX-License-Identifier: MIT
/*
 * top.cpp - zksys top and zksys sys: the in-process CPU monitor, shown.
 *
 *   1. The demo workload: threads at known shares of a processor.
 *   2. Following the sampling cycle: the monitor's thread samples every
 *      5 s; zksys redraws once after each of its cycles.
 *   3. One snapshot of the monitor: system cores, process, threads.
 *   4. Drawing: terminal, plain text, JSON.
 *   5. zksys top.
 *   6. zksys sys.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <langinfo.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "api.h"
#include "cli.h"
#include "demo_loads.h"
#include "zk_paths.h"

namespace zksys {

namespace {

/* ---- 1. demo workload ------------------------------------------------------ */

constexpr long period_ns = 100L * 1000 * 1000; /* one duty period: 100 ms */

struct duty {
	const char *name; /* thread name, so a person sees which is which */
	int percent;	  /* share of one processor it uses */
};

/* The short-lived thread is started by the spawner every few seconds and
 * ends again, so the display always has threads that come and go. */
constexpr duty demo_blink = {"short-lived", 20};
constexpr int blink_life_s = 3, blink_every_s = 8;

long long now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_until(long long t)
{
	struct timespec ts = {static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}

void sleep_ms(long ms)
{
	sleep_until(now_ns() + ms * 1000000LL);
}

/* Spin for `percent` of every period and sleep the rest, until `end` (0:
 * for ever). A period that the scheduler made us miss is not made up. */
void run_duty(int percent, long long end)
{
	long long start = now_ns();
	for (;;) {
		long long busy_until = start + period_ns * percent / 100;
		while (now_ns() < busy_until) {
		}
		start += period_ns;
		if (percent < 100)
			sleep_until(start);
		long long now = now_ns();
		if (now > start + period_ns)
			start = now;
		if (end && now >= end)
			return;
	}
}

void *duty_thread(void *arg)
{
	const zksys_demo_load *d = static_cast<const zksys_demo_load *>(arg);
	prctl(PR_SET_NAME, d->name);
	if (d->percent == 0)
		for (;;)
			pause();
	run_duty(d->percent, 0);
	return nullptr;
}

void *blink_thread(void *)
{
	prctl(PR_SET_NAME, demo_blink.name);
	run_duty(demo_blink.percent, now_ns() + blink_life_s * 1000000000LL);
	return nullptr;
}

void *spawner_thread(void *)
{
	prctl(PR_SET_NAME, "spawner");
	for (;;) {
		sleep_ms(blink_every_s * 1000L);
		pthread_t t;
		if (pthread_create(&t, nullptr, blink_thread, nullptr) == 0)
			pthread_detach(t);
	}
	return nullptr;
}

bool start_demo()
{
	for (const zksys_demo_load &d : zksys_demo_loads) {
		pthread_t t;
		if (pthread_create(&t, nullptr, duty_thread, const_cast<zksys_demo_load *>(&d)) != 0)
			return false;
		pthread_detach(t);
	}
	pthread_t t;
	if (pthread_create(&t, nullptr, spawner_thread, nullptr) != 0)
		return false;
	pthread_detach(t);
	return true;
}

/* ---- 2. following the sampling cycle ------------------------------------------ */

/* The monitor's thread runs one cycle, then sleeps 5 s. It goes to sleep
 * (one voluntary context switch) right after each cycle, so a change of
 * its switch count means a cycle has just ended: the moment to redraw.
 * Where that count cannot be read, zksys falls back to the clock. */
class cycle_clock {
public:
	/* `before`: the tasks of this process before the monitor started; the
	 * one that is new afterwards is the monitor's thread. */
	void find_sampler(const std::vector<int> &before)
	{
		std::vector<int> after;
		if (!list_tasks(getpid(), after))
			return;
		/* Should another thread have started meanwhile, the monitor's
		 * is the one named "<process>_cpu". */
		for (int tid : after) {
			if (std::find(before.begin(), before.end(), tid) != before.end())
				continue;
			std::string name = task_name(getpid(), tid);
			if (sampler_ == 0 || (name.size() > 4 && name.compare(name.size() - 4, 4, "_cpu") == 0))
				sampler_ = tid;
		}
	}

	/* Wait for the first full cycle: `ready` answers once a sample exists.
	 * `tick(seconds_left)` is called about once a second. */
	template <class Ready, class Tick>
	bool wait_first(Ready ready, Tick tick)
	{
		long long start = now_ns(), deadline = start + 20 * 1000000000LL;
		int shown = -1;
		while (!ready()) {
			long long now = now_ns();
			if (now >= deadline)
				return false;
			int left = static_cast<int>(5 - (now - start) / 1000000000LL);
			if (left != shown)
				tick(left > 0 ? left : 0);
			shown = left;
			sleep_ms(50);
		}
		settle();
		return true;
	}

	/* Wait for the end of the next cycle. */
	void wait_next()
	{
		long long deadline = last_ + 7500 * 1000000LL;
		long base = switches();
		if (base < 0) {
			sleep_until(last_ + 5000 * 1000000LL);
			last_ += 5000 * 1000000LL;
			return;
		}
		while (now_ns() < deadline) {
			long s = switches();
			if (s != base)
				break;
			sleep_ms(50);
		}
		settle();
	}

private:
	/* Let the cycle hand back its lock before we query. */
	void settle()
	{
		sleep_ms(100);
		last_ = now_ns();
	}

	long switches() const
	{
		if (sampler_ <= 0)
			return -1;
		char path[80];
		std::snprintf(path, sizeof path, "/proc/self/task/%d/status", sampler_);
		std::FILE *fp = std::fopen(path, "re");
		if (!fp)
			return -1;
		char line[256];
		long v = -1;
		while (std::fgets(line, sizeof line, fp))
			if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1)
				break;
		std::fclose(fp);
		return v;
	}

	int sampler_ = 0;
	long long last_ = 0;
};

/* ---- 3. one snapshot ------------------------------------------------------------ */

constexpr const char *window_keys[] = {"5s", "1m", "5m", "15m"};
constexpr const char *window_labels[] = {"5 s", "1 min", "5 min", "15 min"};
constexpr int window_samples[] = {1, 12, 60, 180};

struct row {
	int tid = 0;
	std::string name;
	int v[ZKSYSCPU_CNTTIME] = {-1, -1, -1, -1}; /* per-mille, -1 = no value yet */
};

struct snapshot {
	int cycle = 0;
	int sys[3] = {-1, -1, -1};
	row process;
	std::vector<row> threads;
};

/* false when the process has gone. */
bool take_snapshot(int pid, int window, snapshot &s)
{
	std::vector<int> tids;
	if (!process_alive(pid) || !list_tasks(pid, tids))
		return false;
	for (int w = 0; w < 3; w++)
		s.sys[w] = zksys_sys_cpu_rate(w);
	s.process = row();
	s.process.tid = pid;
	s.process.name = task_name(pid, pid);
	for (int w = 0; w <= window; w++)
		s.process.v[w] = zksys_proc_cpu_rate(pid, w, 0);

	s.threads.clear();
	for (int tid : tids) {
		row r;
		r.tid = tid;
		for (int w = 0; w <= window; w++)
			r.v[w] = zksys_proc_cpu_rate(tid, w, 1);
		r.name = task_name(pid, tid);
		/* A thread without a record has ended (skip it) or is newer than
		 * the last cycle (show it, without values). */
		if (r.v[0] < 0 && r.name.empty())
			continue;
		s.threads.push_back(r);
	}
	std::sort(s.threads.begin(), s.threads.end(), [](const row &x, const row &y) {
		if (x.v[0] != y.v[0])
			return x.v[0] > y.v[0];
		return x.tid < y.tid;
	});
	return true;
}

/* ---- 4. drawing -------------------------------------------------------------- */

struct view {
	int pid;
	bool demo;
	int window;
	bool json;
	bool tty;
	bool blocks; /* the terminal takes UTF-8: draw bars with blocks */
};

std::string bar(int v, bool blocks)
{
	constexpr int width = 20;
	if (v < 0)
		return "";
	int n = std::min(v, 1000) * width / 1000;
	std::string out;
	for (int k = 0; k < n; k++)
		out += blocks ? "\xe2\x96\x88" : "#"; /* U+2588 full block */
	if (v > 1000)
		out += "+";
	return out;
}

std::string row_text(const row &r, const char *label, int window, bool blocks)
{
	char id[32];
	std::snprintf(id, sizeof id, "%7d", r.tid);
	std::string out = id;
	out += "  " + pad(label ? label : display_text(r.name), 16, false);
	for (int w = 0; w <= window; w++)
		out += " " + pad(permille_text(r.v[w]), 7, true);
	out += "  " + bar(r.v[0], blocks);
	return out;
}

void draw_text(const view &vw, const snapshot &s)
{
	std::string out;
	if (vw.tty)
		out += "\033[H\033[2J";
	char line[256];
	std::snprintf(line, sizeof line, "zksys top - pid %d (%s%s) - cycle %d, %d s sampled\n", vw.pid,
		      display_text(s.process.name).c_str(), vw.demo ? ", demo workload" : "", s.cycle, s.cycle * 5);
	out += line;
	out += "CPU % of one processor; system cores: their mean busy share\n";
	out += "system cores:";
	for (int w = 0; w < 3; w++)
		out += std::string("  ") + window_labels[w] + " " + permille_text(s.sys[w]) + " %";
	out += "\n\n";

	out += "    TID  " + pad("NAME", 16, false);
	for (int w = 0; w <= vw.window; w++)
		out += " " + pad(window_labels[w], 7, true);
	out += "  5 s share\n";
	out += row_text(s.process, "(process)", vw.window, vw.blocks) + "\n";
	for (const row &r : s.threads)
		out += row_text(r, nullptr, vw.window, vw.blocks) + "\n";
	std::snprintf(line, sizeof line, "threads: %zu\n", s.threads.size());
	out += line;
	for (int w = 1; w <= vw.window; w++)
		if (s.cycle < window_samples[w]) {
			std::snprintf(line, sizeof line,
				      "(%s and longer: the mean of the %d sample%s taken so far)\n",
				      window_labels[w], s.cycle, s.cycle == 1 ? "" : "s");
			out += line;
			break;
		}
	if (!vw.tty)
		out += "\n";
	std::fputs(out.c_str(), stdout);
	std::fflush(stdout);
}

std::string values_json(const int *v, int n)
{
	std::string out = "{";
	for (int w = 0; w < n; w++) {
		if (w)
			out += ",";
		out += std::string("\"") + window_keys[w] + "\":" + permille_json(v[w]);
	}
	return out + "}";
}

void draw_json(const view &vw, const snapshot &s)
{
	char head[128];
	std::snprintf(head, sizeof head, "{\"cycle\":%d,\"sampled_s\":%d,\"pid\":%d,", s.cycle,
		      s.cycle * 5, vw.pid);
	std::string out = head;
	out += "\"name\":" + json_string(s.process.name);
	out += std::string(",\"demo\":") + (vw.demo ? "true" : "false");
	out += std::string(",\"window\":\"") + window_keys[vw.window] + "\"";
	out += ",\"system\":" + values_json(s.sys, 3);
	out += ",\"process\":" + values_json(s.process.v, vw.window + 1);
	out += ",\"thread_count\":" + std::to_string(s.threads.size());
	out += ",\"threads\":[";
	bool first = true;
	for (const row &r : s.threads) {
		if (!first)
			out += ",";
		first = false;
		std::string vals = values_json(r.v, vw.window + 1);
		out += "{\"tid\":" + std::to_string(r.tid) + ",\"name\":" + json_string(r.name) + "," +
		       vals.substr(1);
	}
	out += "]}\n";
	std::fputs(out.c_str(), stdout);
	std::fflush(stdout);
}

int above_pid_max(const char *cmd, long pid)
{
	return usage_error(cmd, "PID %ld is above pid_max (%ld, %s)", pid, pid_max(), zk::paths::proc_pid_max);
}

/* Starts the monitor; EXIT_OK when it runs. A refusal is put in words that
 * tell its cause: a process that is not there, a core-partition library
 * that is not, or something else. */
int start_monitor(const char *cmd, int pid, int window, int mode)
{
	int r = zksys_proc_cpu_rate_init(pid, window, mode);
	if (r == 0)
		return EXIT_OK;
	if (r == -3)
		return above_pid_max(cmd, pid);
	if (mode != ZKSYSCPU_SYS && !process_exists(pid)) {
		error(cmd, "no such process: %d", pid);
		return EXIT_FAIL;
	}
	std::string why = cpurule_problem();
	if (!why.empty())
		error(cmd, "%s not found (%s); the monitor needs it where the dynamic loader looks",
		      zk::paths::cpurule_lib, why.c_str());
	else if (mode == ZKSYSCPU_SYS)
		error(cmd, "cannot start the CPU monitor");
	else
		error(cmd, "cannot start the CPU monitor for PID %d", pid);
	return EXIT_FAIL;
}

/* --count N at the cursor: true when it was there; a bad value sets
 * `*bad` to the exit code. */
bool take_count(args &a, long *count, int *bad, const char *cmd)
{
	std::string val;
	if (!take_option(a, "--count", val, bad, cmd))
		return false;
	if (!parse_int(val, 1, 1000000, count))
		*bad = usage_error(cmd, "--count must be an integer from 1 to 1000000 (got '%s')", val.c_str());
	return true;
}

bool parse_window(const std::string &s, int *w)
{
	static const char *const aliases[] = {"sec5", "min1", "min5", "min15"};
	for (int k = 0; k < ZKSYSCPU_CNTTIME; k++)
		if (s == window_keys[k] || s == aliases[k]) {
			*w = k;
			return true;
		}
	return false;
}

/* ---- 5. zksys top ------------------------------------------------------------ */

void top_help()
{
	std::fputs("Usage: zksys top [PID] [--window 5s|1m|5m|15m] [--count N] [--json|--prom]\n"
		   "CPU use of a process and of each of its threads, redrawn after every\n"
		   "5-second sampling cycle, busiest thread first. Without PID zksys runs a\n"
		   "demo workload of its own: threads named busy-100, busy-50 and busy-10\n"
		   "using about that share of a processor, an idle one, and a short-lived\n"
		   "one that comes and goes.\n"
		   "\n"
		   "  --window W  the longest window to keep (default 15m): 5s, 1m, 5m, 15m\n"
		   "  --count N   stop after N cycles (1 to 1000000; default: until stopped)\n"
		   "  --json      one JSON object per cycle, values in percent or null\n"
		   "  --prom      the first cycle once as Prometheus metrics (zksys export)\n"
		   "\n"
		   "Figures are percent of one processor (a process can exceed 100); the\n"
		   "system cores' figure is their mean busy share. " "\xe2\x80\x94"
		   " marks a window that\n"
		   "has no value yet. CPU time used before zksys started is not counted.\n"
		   "When standard output is not a terminal the tables follow each other as\n"
		   "plain text.\n",
		   stdout);
}

} // namespace

int cmd_top(args &a)
{
	const char *cmd = "top";
	if (wants_help(a)) {
		top_help();
		return EXIT_OK;
	}
	int pid = 0, window = ZKSYSCPU_MIN15;
	long count = 0;
	bool json = false, prom = false;
	int bad = 0;
	while (!a.done()) {
		std::string val;
		if (a.peek() == "--prom") {
			prom = true;
			a.i++;
		} else if (take_option(a, "--window", val, &bad, cmd)) {
			if (!parse_window(val, &window))
				return usage_error(cmd, "--window must be 5s, 1m, 5m or 15m (got '%s')",
						   val.c_str());
		} else if (take_count(a, &count, &bad, cmd)) {
			if (bad)
				return bad;
		} else if (bad) {
			return bad;
		} else if (a.peek() == "--json") {
			json = true;
			a.i++;
		} else if (a.peek()[0] == '-' && a.peek().size() > 1 &&
			   !(pid == 0 && std::isdigit(static_cast<unsigned char>(a.peek()[1])))) {
			return usage_error(cmd, "unknown option '%s'", a.peek().c_str());
		} else if (pid == 0) {
			long p;
			if (a.peek()[0] == '-' && parse_int(a.peek(), LONG_MIN, -1, &p))
				return usage_error(cmd, "PID must be positive (got '%s')", a.peek().c_str());
			if (!parse_int(a.peek(), 1, INT_MAX, &p))
				return usage_error(cmd, "PID must be a process id from 1 to %d (got '%s')",
						   INT_MAX, a.peek().c_str());
			long max = pid_max();
			if (max > 0 && p > max)
				return above_pid_max(cmd, p);
			pid = static_cast<int>(p);
			a.i++;
		} else {
			return usage_error(cmd, "unexpected argument '%s'", a.peek().c_str());
		}
	}

	/* Both are for scripts, which would get the other format than the
	 * one they asked for: refuse rather than pick one. */
	if (json && prom)
		return usage_error(cmd, "--json and --prom cannot be used together");

	view vw;
	vw.demo = pid == 0;
	vw.pid = vw.demo ? getpid() : pid;
	vw.window = window;
	vw.json = json;
	vw.tty = !json && isatty(STDOUT_FILENO);
	setlocale(LC_CTYPE, "");
	vw.blocks = vw.tty && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

	if (!vw.demo && !process_exists(vw.pid)) {
		error(cmd, "no such process: %d", vw.pid);
		return EXIT_FAIL;
	}
	if (vw.demo && !start_demo()) {
		error(cmd, "cannot start the demo workload: %s", std::strerror(errno));
		return EXIT_FAIL;
	}
	/* The demo threads start before the monitor: its priming cycle sets
	 * their baselines, so the first table already shows their loads. */
	std::vector<int> before;
	list_tasks(getpid(), before);
	int rc = start_monitor(cmd, vw.pid, window, ZKSYSCPU_TASK);
	if (rc != EXIT_OK)
		return rc;
	if (prom)
		return top_prom(cmd);
	cycle_clock clk;
	clk.find_sampler(before);

	bool ok = clk.wait_first([&] { return zksys_proc_cpu_rate(vw.pid, 0, 0) >= 0 || !process_alive(vw.pid); },
				 [&](int left) {
					 if (!vw.tty)
						 return;
					 std::printf("\033[H\033[2Jzksys top - pid %d - waiting for the first "
						     "sample: %d s\n",
						     vw.pid, left);
					 std::fflush(stdout);
				 });
	if (!ok) {
		error(cmd, "the CPU monitor took no sample within 20 s");
		return EXIT_FAIL;
	}
	snapshot s;
	for (int cycle = 1;; cycle++) {
		s.cycle = cycle;
		if (!take_snapshot(vw.pid, window, s)) {
			error(cmd, "process %d has ended", vw.pid);
			return EXIT_FAIL;
		}
		if (json)
			draw_json(vw, s);
		else
			draw_text(vw, s);
		if (count && cycle >= count)
			return EXIT_OK;
		clk.wait_next();
	}
}

bool start_demo_workload()
{
	return start_demo();
}

int start_task_monitor(const char *cmd, int pid)
{
	return start_monitor(cmd, pid, ZKSYSCPU_MIN15, ZKSYSCPU_TASK);
}

/* ---- 6. zksys sys -------------------------------------------------------------- */

namespace {

/* The system windows after `cycle` samples: the 5 s value; a longer window
 * shows a mean once it holds two samples or more (one sample would only
 * repeat the 5 s value), and says so while it is not yet full. */
void draw_sys(const int *v, int cycle, bool json)
{
	int shown[3];
	for (int w = 0; w < 3; w++)
		shown[w] = w > 0 && cycle < 2 ? -1 : v[w];
	if (json) {
		std::printf("{\"cycle\":%d,\"sampled_s\":%d,%s\n", cycle, cycle * 5,
			    values_json(shown, 3).substr(1).c_str());
		std::fflush(stdout);
		return;
	}
	if (cycle > 1)
		std::printf("\n");
	std::printf("system cores, busy share: cycle %d, %d s sampled\n", cycle, cycle * 5);
	for (int w = 0; w < 3; w++) {
		std::string line = "  " + pad(window_labels[w], 6, false) + " " + pad(permille_text(shown[w]), 6, true);
		line += shown[w] < 0 ? "  " : " %";
		if (w > 0 && cycle < 2)
			line += "   (1 of " + std::to_string(window_samples[w]) + " samples: no mean yet)";
		else if (w > 0 && cycle < window_samples[w])
			line += "  (mean of " + std::to_string(cycle) + " of " + std::to_string(window_samples[w]) +
				" samples so far)";
		std::printf("%s\n", line.c_str());
	}
	std::fflush(stdout);
}

} // namespace

int cmd_sys(args &a)
{
	const char *cmd = "sys";
	if (wants_help(a)) {
		std::fputs("Usage: zksys sys [--count N] [--json]\n"
			   "The busy share of the system cores (the cores the device keeps for its\n"
			   "control plane) after each 5-second sampling cycle: the latest 5 s, and\n"
			   "the mean over 1 and 5 minutes once a window holds two samples (until\n"
			   "it is full, of the samples taken so far; the line says how many).\n"
			   "\n"
			   "  --count N  show N cycles, one after each (1 to 1000000; default 1)\n"
			   "  --json     one JSON object per cycle, values in percent or null\n",
			   stdout);
		return EXIT_OK;
	}
	bool json = false;
	long count = 1;
	int bad = 0;
	while (!a.done()) {
		if (take_count(a, &count, &bad, cmd)) {
			if (bad)
				return bad;
		} else if (bad) {
			return bad;
		} else if (a.peek() == "--json") {
			json = true;
			a.i++;
		} else {
			return usage_error(cmd, "unexpected argument '%s'", a.peek().c_str());
		}
	}
	std::vector<int> before;
	list_tasks(getpid(), before);
	int rc = start_monitor(cmd, 0, ZKSYSCPU_MIN5, ZKSYSCPU_SYS);
	if (rc != EXIT_OK)
		return rc;
	bool tty = isatty(STDERR_FILENO);
	cycle_clock clk;
	clk.find_sampler(before);
	bool ok = clk.wait_first([] { return zksys_sys_cpu_rate(0) >= 0; },
				 [&](int left) {
					 if (tty)
						 std::fprintf(stderr, "\rwaiting for the first sample: %d s ", left);
				 });
	if (tty)
		std::fputs("\r\033[K", stderr);
	if (!ok) {
		error(cmd, "the CPU monitor took no sample within 20 s");
		return EXIT_FAIL;
	}
	for (int cycle = 1;; cycle++) {
		int v[3];
		for (int w = 0; w < 3; w++)
			v[w] = zksys_sys_cpu_rate(w);
		draw_sys(v, cycle, json);
		if (cycle >= count)
			return EXIT_OK;
		clk.wait_next();
	}
}

} // namespace zksys
