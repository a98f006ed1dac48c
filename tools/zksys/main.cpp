// SPDX-License-Identifier: MIT
/*
 * main.cpp - the zksys command: what libzk-sys sees, for a person at a
 * terminal or a script.
 *
 *   1. Messages and argument helpers shared by the subcommands.
 *   2. Formatting and the /proc display names.
 *   3. The top-level help and the dispatch to a subcommand.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "cli.h"
#include "zk_paths.h"
#include "zk_sys_version.h"

namespace zksys {

/* ---- 1. messages and arguments ------------------------------------------- */

namespace {

void vsay(const char *cmd, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void vsay(const char *cmd, const char *fmt, va_list ap)
{
	std::fflush(stdout);
	std::fprintf(stderr, "zksys %s: ", cmd);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
}

} // namespace

void error(const char *cmd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsay(cmd, fmt, ap);
	va_end(ap);
}

int usage_error(const char *cmd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsay(cmd, fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "Try 'zksys %s --help'.\n", cmd);
	return EXIT_USAGE;
}

bool wants_help(const args &a)
{
	for (const std::string &s : a.v) {
		if (s == "--")
			break;
		if (s == "-h" || s == "--help")
			return true;
	}
	return false;
}

bool take_option(args &a, const char *name, std::string &val, int *bad, const char *cmd)
{
	if (a.done())
		return false;
	const std::string &s = a.peek();
	size_t n = std::strlen(name);
	if (s == name) {
		if (a.i + 1 >= a.v.size()) {
			*bad = usage_error(cmd, "option %s needs a value", name);
			return false;
		}
		a.i++;
		val = a.next();
		return true;
	}
	if (s.size() > n && s.compare(0, n, name) == 0 && s[n] == '=') {
		val = s.substr(n + 1);
		a.i++;
		return true;
	}
	return false;
}

bool parse_int(const std::string &s, long min, long max, long *out)
{
	const char *p = s.c_str();
	if (*p == '\0' || std::strchr(" \t\n\v\f\r", *p))
		return false;
	char *end;
	errno = 0;
	long v = std::strtol(p, &end, 10);
	if (errno || *end || v < min || v > max)
		return false;
	*out = v;
	return true;
}

/* ---- 2. formatting and display names ------------------------------------- */

const char *const no_value = "—";

std::string permille_text(int v)
{
	if (v < 0)
		return no_value;
	char buf[32];
	std::snprintf(buf, sizeof buf, "%d.%d", v / 10, v % 10);
	return buf;
}

std::string permille_json(int v)
{
	return v < 0 ? "null" : permille_text(v);
}

namespace {

constexpr char replacement[] = "\xef\xbf\xbd"; /* U+FFFD */

/* The UTF-8 sequence at p[0 .. n): its length in `*len` and true when it
 * is well-formed; otherwise false, and `*len` is the length of its maximal
 * ill-formed prefix, which one U+FFFD replaces (as Unicode recommends, and
 * as common decoders do). Overlong forms, surrogates and code points above
 * U+10FFFF are ill-formed. */
bool utf8_sequence(const unsigned char *p, size_t n, size_t *len)
{
	unsigned char c = p[0];
	size_t want;
	unsigned char lo = 0x80, hi = 0xbf; /* range of the second byte */
	if (c < 0x80) {
		*len = 1;
		return true;
	}
	if (c >= 0xc2 && c <= 0xdf) {
		want = 2;
	} else if (c >= 0xe0 && c <= 0xef) {
		want = 3;
		if (c == 0xe0)
			lo = 0xa0;
		else if (c == 0xed)
			hi = 0x9f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		want = 4;
		if (c == 0xf0)
			lo = 0x90;
		else if (c == 0xf4)
			hi = 0x8f;
	} else {
		*len = 1;
		return false;
	}
	size_t k = 1;
	for (; k < want && k < n; k++) {
		unsigned char b = p[k];
		if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
			break;
	}
	*len = k;
	return k == want;
}

/* Calls `emit(bytes, len, ok)` for each sequence of `s` in turn. */
template <class Emit> void each_sequence(const std::string &s, Emit emit)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	size_t n = s.size();
	while (n > 0) {
		size_t len;
		bool ok = utf8_sequence(p, n, &len);
		emit(p, len, ok);
		p += len;
		n -= len;
	}
}

} // namespace

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	each_sequence(s, [&](const unsigned char *p, size_t len, bool ok) {
		if (!ok) {
			out += replacement;
			return;
		}
		unsigned char c = p[0];
		if (len > 1) {
			out.append(reinterpret_cast<const char *>(p), len);
		} else if (c == '"') {
			out += "\\\"";
		} else if (c == '\\') {
			out += "\\\\";
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c < 0x20 || c == 0x7f) {
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	});
	return out + "\"";
}

std::string display_text(const std::string &s)
{
	std::string out;
	each_sequence(s, [&](const unsigned char *p, size_t len, bool ok) {
		bool c0 = len == 1 && (p[0] < 0x20 || p[0] == 0x7f);
		bool c1 = len == 2 && p[0] == 0xc2 && p[1] < 0xa0; /* U+0080 ... U+009F */
		if (!ok)
			out += replacement;
		else if (c0 || c1)
			out += '?';
		else
			out.append(reinterpret_cast<const char *>(p), len);
	});
	return out;
}

size_t text_width(const std::string &s)
{
	size_t w = 0;
	for (unsigned char c : s)
		if ((c & 0xc0) != 0x80) /* count lead bytes, not continuations */
			w++;
	return w;
}

std::string pad(const std::string &s, size_t width, bool right)
{
	size_t w = text_width(s);
	if (w >= width)
		return s;
	std::string fill(width - w, ' ');
	return right ? fill + s : s + fill;
}

std::string task_name(int pid, int tid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/task/%d/comm", pid, tid);
	std::FILE *fp = std::fopen(path, "re");
	if (!fp)
		return "";
	char buf[64];
	size_t n = std::fread(buf, 1, sizeof buf, fp);
	std::fclose(fp);
	/* The name itself may hold a line end: drop only the kernel's. */
	if (n > 0 && buf[n - 1] == '\n')
		n--;
	return std::string(buf, n);
}

bool list_tasks(int pid, std::vector<int> &tids)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/task", pid);
	DIR *d = opendir(path);
	if (!d)
		return false;
	tids.clear();
	while (struct dirent *e = readdir(d)) {
		long tid;
		if (parse_int(e->d_name, 1, INT_MAX, &tid))
			tids.push_back(static_cast<int>(tid));
	}
	closedir(d);
	return true;
}

bool process_alive(int pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
	std::FILE *fp = std::fopen(path, "re");
	if (!fp)
		return false;
	char buf[512];
	size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
	std::fclose(fp);
	buf[n] = '\0';
	/* The state letter follows the name, which may itself hold ")". */
	const char *p = std::strrchr(buf, ')');
	if (!p || p[1] != ' ')
		return n > 0;
	return p[2] != 'Z' && p[2] != 'X';
}

bool process_exists(int pid)
{
	char path[64];
	std::snprintf(path, sizeof path, zk::paths::proc_pid_dir_fmt, pid);
	struct stat st;
	return stat(path, &st) == 0;
}

long pid_max()
{
	std::FILE *fp = std::fopen(zk::paths::proc_pid_max, "re");
	if (!fp)
		return -1;
	long v = -1;
	if (std::fscanf(fp, "%ld", &v) != 1)
		v = -1;
	std::fclose(fp);
	return v;
}

std::string cpurule_problem()
{
	dlerror();
	void *h = dlopen(zk::paths::cpurule_lib, RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		const char *e = dlerror();
		return e ? e : "cannot be loaded";
	}
	std::string why;
	if (!dlsym(h, zk::paths::cpurule_sym))
		why = std::string("it has no function ") + zk::paths::cpurule_sym;
	dlclose(h);
	return why;
}

} // namespace zksys

/* ---- 3. help and dispatch ------------------------------------------------ */

namespace {

/* The commands, in the order the help lists them. `summary` is that
 * command's part of the top-level help, each line indented by two. A new
 * command is one more entry here (and its function in cli.h). */
struct command {
	const char *name;
	int (*run)(zksys::args &);
	const char *summary;
};

constexpr command commands[] = {
	{"top", zksys::cmd_top,
	 "  top [PID]          CPU use of a process and each of its threads, every\n"
	 "                     5 s (default: a demo workload zksys runs itself)\n"
	 "  top [PID] --prom   one cycle of it as Prometheus metrics\n"},
	{"sys", zksys::cmd_sys, "  sys                CPU use of the system cores\n"},
	{"sysmon", zksys::cmd_sysmon,
	 "  sysmon cpu         CPU use as the sysmon daemon reports it\n"
	 "  sysmon get NAME    a sysmon setting (sampletime, statwindowtime,\n"
	 "                     warnresendtime)\n"
	 "  sysmon set NAME V  change a sysmon setting\n"},
	{"tz", zksys::cmd_tz,
	 "  tz                 the time, the time zone in force, where it comes from,\n"
	 "                     and its daylight-saving rule\n"
	 "  tz set NAME HOURS [MINUTES]   set the time zone\n"
	 "  tz dst ...         set or clear the daylight-saving rule\n"
	 "  tz remove          remove the time zone (UTC from then on)\n"},
	{"clock", zksys::cmd_clock,
	 "  clock              the time: local, UTC and Unix seconds\n"
	 "  clock set TIME     set the system clock (ISO 8601)\n"},
	{"export", zksys::cmd_export,
	 "  export --textfile DIR [--top N] [PID]\n"
	 "                     keep a Prometheus metrics file current (with the N\n"
	 "                     busiest threads by id)\n"},
	{"help", zksys::cmd_help, "  help [COMMAND]     this help, or the help of COMMAND\n"},
};

const command *find_command(const std::string &name)
{
	for (const command &c : commands)
		if (name == c.name)
			return &c;
	return nullptr;
}

void usage(std::FILE *to)
{
	std::fputs("Usage: zksys COMMAND [ARG]...\n"
		   "Show and set what libzk-sys sees on this device.\n"
		   "\n"
		   "Commands:\n",
		   to);
	for (const command &c : commands)
		std::fputs(c.summary, to);
	std::fputs("\n"
		   "Most commands take --json for scripts.\n"
		   "'zksys COMMAND --help' or 'zksys help COMMAND' tells more about each;\n"
		   "'zksys --version' the version of zksys and of its libzk-sys.\n"
		   "\n"
		   "Exit status:\n"
		   "  0 success\n"
		   "  1 a failure the library (or the sysmon daemon behind it) reported\n"
		   "  2 bad usage\n"
		   "  3 the zone changed but no sysmon daemon took the change notice\n"
		   "    (tz set, tz dst, tz remove)\n",
		   to);
}

} // namespace

namespace zksys {

int cmd_help(args &a)
{
	if (a.done() || a.peek() == "-h" || a.peek() == "--help") {
		usage(stdout);
		return EXIT_OK;
	}
	std::string name = a.next();
	if (!a.done())
		return usage_error("help", "takes one COMMAND (got '%s' too)", a.peek().c_str());
	const command *c = find_command(name);
	if (!c) {
		/* the list of commands is what helps here, not help's own help */
		error("help", "unknown command '%s'", name.c_str());
		std::fputs("Try 'zksys --help'.\n", stderr);
		return EXIT_USAGE;
	}
	if (c->run == cmd_help) {
		usage(stdout);
		return EXIT_OK;
	}
	args h;
	h.v.emplace_back("--help");
	return c->run(h);
}

} // namespace zksys

int main(int argc, char **argv)
{
	zksys::args a;
	for (int i = 2; i < argc; i++)
		a.v.emplace_back(argv[i]);

	if (argc < 2) {
		usage(stderr);
		return zksys::EXIT_USAGE;
	}
	std::string cmd = argv[1];
	if (cmd == "-h" || cmd == "--help") {
		usage(stdout);
		return zksys::EXIT_OK;
	}
	if (cmd == "-V" || cmd == "--version") {
		/* zksys carries the library's code, so one version names both */
		std::printf("zksys (libzk-sys) %s\n", zksys_version());
		return zksys::EXIT_OK;
	}
	if (const command *c = find_command(cmd))
		return c->run(a);
	std::fprintf(stderr, "zksys: unknown command '%s'\n", cmd.c_str());
	std::fputs("Try 'zksys --help'.\n", stderr);
	return zksys::EXIT_USAGE;
}
