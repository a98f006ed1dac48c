/* SPDX-License-Identifier: MIT */
/*
 * cli.h - what every zksys subcommand shares: exit codes, messages, strict
 * number parsing and the little /proc reading the display needs.
 *
 *   1. Exit codes and messages.
 *   2. Argument parsing helpers.
 *   3. Number and name formatting.
 *   4. The subcommands (one source file each).
 */
#ifndef ZKSYS_CLI_H
#define ZKSYS_CLI_H

#include <cstdarg>
#include <string>
#include <vector>

namespace zksys {

/* ---- 1. exit codes and messages ---------------------------------------- */

enum exit_code {
	EXIT_OK = 0,	/* success */
	EXIT_FAIL = 1,	/* the library (or the daemon behind it) reported a failure */
	EXIT_USAGE = 2, /* bad usage: the command line was refused before any call */
	EXIT_NOTICE = 3, /* the zone changed, but no sysmon daemon took the change notice */
};

/* "zksys <cmd>: <message>" on standard error. `cmd` names the subcommand
 * ("tz set"), so a script that runs several sees which one spoke. */
void error(const char *cmd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* error(), then a hint to the subcommand's --help; returns EXIT_USAGE. */
int usage_error(const char *cmd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- 2. argument parsing ------------------------------------------------- */

/* A subcommand's arguments after its own name. */
struct args {
	std::vector<std::string> v;
	size_t i = 0;

	bool done() const { return i >= v.size(); }
	const std::string &peek() const { return v[i]; }
	std::string next() { return v[i++]; }
};

/* True when any argument is -h or --help (before a "--"). */
bool wants_help(const args &a);

/* Option `name` ("--count") at the cursor, either "--count N" or
 * "--count=N": true and the value in `val` (cursor moved past it). A missing
 * value is a usage error: `*bad` is set to the exit code to return. */
bool take_option(args &a, const char *name, std::string &val, int *bad, const char *cmd);

/* Strict decimal integer in [min, max]: no blanks, no trailing text, an
 * optional sign. */
bool parse_int(const std::string &s, long min, long max, long *out);

/* ---- 3. formatting ------------------------------------------------------- */

/* The text shown where a window has no value yet. */
extern const char *const no_value;

/* Per-mille as a percentage with one decimal ("99.8"); negative values are
 * shown as no_value. */
std::string permille_text(int v);

/* JSON: the per-mille value as a percentage number, or null. */
std::string permille_json(int v);

/* A JSON string literal for the bytes `s` (a thread name may hold any byte
 * but NUL): quotes, backslashes and control characters escaped, each
 * ill-formed UTF-8 sequence replaced by U+FFFD, so the result is always
 * valid JSON. */
std::string json_string(const std::string &s);

/* `s` made safe to print on a terminal: control characters (C0, DEL, C1)
 * become '?', ill-formed UTF-8 becomes U+FFFD. */
std::string display_text(const std::string &s);

/* Columns taken on a terminal by the UTF-8 text `s` (one per code point). */
size_t text_width(const std::string &s);

/* `s` padded with blanks to `width` columns, on the left when `right`. */
std::string pad(const std::string &s, size_t width, bool right);

/* The name of task `tid` of process `pid` from /proc: its comm, every byte
 * of it but the line end the kernel adds; "" when the task has gone. */
std::string task_name(int pid, int tid);

/* The thread ids of process `pid`, in /proc order; false when the process
 * is gone (its task directory cannot be listed). */
bool list_tasks(int pid, std::vector<int> &tids);

/* False once process `pid` has ended: gone from /proc, or a zombie that
 * its parent has not yet reaped (its /proc entry stays until then). */
bool process_alive(int pid);

/* True while /proc lists process `pid` (a zombie too). */
bool process_exists(int pid);

/* The kernel's largest process id (/proc/sys/kernel/pid_max), or -1. */
long pid_max();

/* Why the core-partition library cannot be used by the monitor (the dynamic
 * loader's words), or "" when it loads and has its function. */
std::string cpurule_problem();

/* After a failed exchange on sysmon connection `conn` (0 or 1): when a
 * daemon does listen there but the library refused it for its account, true
 * and the sentence that says so in `why` ("the sysmon daemon on ... was
 * refused: ..."); false when nothing listens. */
bool daemon_refused(int conn, std::string &why);

/* ---- 4. subcommands ------------------------------------------------------ */

int cmd_top(args &a);
int cmd_sys(args &a);
int cmd_sysmon(args &a);
int cmd_tz(args &a);
int cmd_clock(args &a);
int cmd_help(args &a);
int cmd_export(args &a);

/* Shared by zksys top and zksys export (top.cpp, export.cpp). */
bool start_demo_workload();
/* Starts the monitor in task mode with every window for `pid`; EXIT_OK, or
 * the exit code after a message. */
int start_task_monitor(const char *cmd, int pid);
/* zksys top --prom: the monitor runs; print its metrics text once. */
int top_prom(const char *cmd);

} // namespace zksys

#endif /* ZKSYS_CLI_H */
