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

#include "cli.h"

namespace zksys {

/* ---- 1. messages and arguments ------------------------------------------- */

namespace {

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

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20 || c == 0x7f) {
				char buf[8];
				std::snprintf(buf, sizeof buf, "\\u%04x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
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
	char buf[64] = "";
	if (!std::fgets(buf, sizeof buf, fp))
		buf[0] = '\0';
	std::fclose(fp);
	buf[std::strcspn(buf, "\n")] = '\0';
	return buf;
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

} // namespace zksys

/* ---- 3. help and dispatch ------------------------------------------------ */

namespace {

void usage(std::FILE *to)
{
	std::fputs("Usage: zksys COMMAND [ARG]...\n"
		   "Show and set what libzk-sys sees on this device.\n"
		   "\n"
		   "Commands:\n"
		   "  top [PID]          CPU use of a process and each of its threads, every\n"
		   "                     5 s (default: a demo workload zksys runs itself)\n"
		   "  sys                CPU use of the system cores\n"
		   "  sysmon cpu         CPU use as the sysmon daemon reports it\n"
		   "  sysmon get NAME    a sysmon setting (sampletime, statwindowtime,\n"
		   "                     warnresendtime)\n"
		   "  sysmon set NAME V  change a sysmon setting\n"
		   "  tz                 the time zone in force and its daylight-saving rule\n"
		   "  tz set NAME HOURS [MINUTES]   set the time zone\n"
		   "  tz dst ...         set or clear the daylight-saving rule\n"
		   "  tz remove          remove the time zone (UTC from then on)\n"
		   "  clock set TIME     set the system clock (ISO 8601)\n"
		   "  export --textfile DIR [PID]   keep a Prometheus metrics file current\n"
		   "\n"
		   "'zksys COMMAND --help' tells more about each command.\n"
		   "Exit status: 0 success, 1 a failure the library reported, 2 bad usage.\n",
		   to);
}

} // namespace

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
	if (cmd == "-h" || cmd == "--help" || cmd == "help") {
		usage(stdout);
		return zksys::EXIT_OK;
	}
	if (cmd == "top")
		return zksys::cmd_top(a);
	if (cmd == "sys")
		return zksys::cmd_sys(a);
	if (cmd == "sysmon")
		return zksys::cmd_sysmon(a);
	if (cmd == "tz")
		return zksys::cmd_tz(a);
	if (cmd == "clock")
		return zksys::cmd_clock(a);
	if (cmd == "export")
		return zksys::cmd_export(a);
	std::fprintf(stderr, "zksys: unknown command '%s'\n", cmd.c_str());
	std::fputs("Try 'zksys --help'.\n", stderr);
	return zksys::EXIT_USAGE;
}
