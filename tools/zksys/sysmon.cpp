// SPDX-License-Identifier: MIT
/*
 * sysmon.cpp - zksys sysmon: the sysmon daemon's CPU figures and settings.
 *
 *   1. The windows and settings the daemon knows.
 *   2. sysmon cpu.
 *   3. sysmon get / set.
 *
 * Every figure comes from one request to the daemon. The library gives -1
 * both when no daemon answers and when the daemon answers -1; after such a
 * result zksys asks a harmless question (the sample time) to tell the two
 * apart: no daemon, or a daemon that refused the value or has no figure.
 * When none answers, a look at who listens tells a missing daemon from one
 * the library refused for its account.
 */
#include <climits>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cli.h"
#include "sys_proc_lib.h"
#include "zk_paths.h"
#include "zk_sys_msg.h"

namespace zksys {

namespace {

/* ---- 1. windows and settings --------------------------------------------- */

/* `device` is the request quantity for the device, `vsd` the one for a VSD
 * (the VSD's 5-second figure has a quantity of its own). */
struct window {
	const char *name;  /* as given to --window */
	const char *alias; /* accepted too */
	const char *label; /* as shown */
	int device, vsd;
};

constexpr window windows[] = {
	{"5s", "sec5", "5 s", 3, 7},
	{"1m", "min1", "1 min", 1, 1},
	{"5m", "min5", "5 min", 2, 2},
};

/* The daemon counts all three in seconds. */
struct setting {
	const char *name;
	const char *label;
	int (*get)(void);
	int (*set)(int);
};

constexpr setting settings[] = {
	{"sampletime", "sample time", sys_get_sampletime, sys_set_sampletime},
	{"statwindowtime", "statistics window time", sys_get_statwindowtime, sys_set_statwindowtime},
	{"warnresendtime", "warning resend time", sys_get_warnresendtime, sys_set_warnresendtime},
};

/* After a -1: true when a daemon answers on connection 0 at all. */
bool daemon_answers()
{
	return sys_get_sampletime() >= 0;
}

/* The failure when no daemon answers, or none that the library believes;
 * EXIT_FAIL. */
int no_daemon(const char *cmd)
{
	std::string why;
	if (daemon_refused(0, why)) {
		error(cmd, "%s", why.c_str());
		return EXIT_FAIL;
	}
	char sock[64];
	std::snprintf(sock, sizeof sock, zk::paths::sysmon_sock_fmt, 0);
	error(cmd, "no sysmon daemon answers on %s (is it running?)", sock);
	return EXIT_FAIL;
}

/* One CPU figure in per-mille, -1 when the exchange failed. */
int cpu_figure(const window &w, long vsd)
{
	if (vsd >= 0)
		return sys_get_vsd_proc_cpu_usage(w.vsd, static_cast<int>(vsd));
	/* The device figure only comes back as percent; the daemon sent an
	 * integer in tenths, so rounding recovers it exactly. */
	float tenths = sys_get_proc_cpu_usage(w.device) * 10.0f;
	if (tenths < 0)
		return -1;
	int v = static_cast<int>(tenths);
	return tenths - static_cast<float>(v) >= 0.5f ? v + 1 : v;
}

/* ---- 2. sysmon cpu --------------------------------------------------------- */

int sysmon_cpu(args &a)
{
	const char *cmd = "sysmon cpu";
	if (wants_help(a)) {
		std::fputs("Usage: zksys sysmon cpu [--window 5s|1m|5m] [--vsd N] [--raw|--json]\n"
			   "CPU use as the sysmon daemon measures it: of the device, or of VSD\n"
			   "number N. Without --window, all three windows.\n"
			   "\n"
			   "  --window W   5s (the latest 5 seconds), 1m or 5m (the mean over 1 or\n"
			   "               5 minutes); sec5, min1, min5 are accepted too\n"
			   "  --vsd N      the VSD numbered N (0 ... 2147483647) instead of the device\n"
			   "  --raw        the daemon's integers in tenths of a percent\n"
			   "  --json       one JSON object: \"vsd\" (null for the device) and each\n"
			   "               window's value in percent\n",
			   stdout);
		return EXIT_OK;
	}
	const window *only = nullptr;
	long vsd = -1;
	bool raw = false, json = false;
	int bad = 0;
	while (!a.done()) {
		std::string val;
		if (take_option(a, "--window", val, &bad, cmd)) {
			only = nullptr;
			for (const window &w : windows)
				if (val == w.name || val == w.alias)
					only = &w;
			if (!only)
				return usage_error(cmd, "--window must be 5s, 1m or 5m (got '%s')", val.c_str());
		} else if (take_option(a, "--vsd", val, &bad, cmd)) {
			if (!parse_int(val, 0, INT_MAX, &vsd))
				return usage_error(cmd, "--vsd must be a VSD number from 0 to %d (got '%s')",
						   INT_MAX, val.c_str());
		} else if (bad) {
			return bad;
		} else if (a.peek() == "--raw") {
			raw = true;
			a.i++;
		} else if (a.peek() == "--json") {
			json = true;
			a.i++;
		} else {
			return usage_error(cmd, "unexpected argument '%s'", a.peek().c_str());
		}
	}
	if (json && raw)
		return usage_error(cmd, "--json and --raw cannot be used together");

	/* Ask first, print after: a failure prints no half table. */
	int v[3];
	for (int k = 0; k < 3; k++) {
		if (only && only != &windows[k])
			continue;
		v[k] = cpu_figure(windows[k], vsd);
		if (v[k] < 0) {
			if (!daemon_answers())
				return no_daemon(cmd);
			if (vsd >= 0)
				error(cmd, "the sysmon daemon has no %s CPU figure for VSD %ld (no such VSD, "
					   "or none yet)",
				      windows[k].label, vsd);
			else
				error(cmd, "the sysmon daemon has no %s CPU figure yet", windows[k].label);
			return EXIT_FAIL;
		}
	}
	if (json) {
		std::string out = "{\"vsd\":" + (vsd >= 0 ? std::to_string(vsd) : std::string("null"));
		for (int k = 0; k < 3; k++)
			if (!only || only == &windows[k])
				out += std::string(",\"") + windows[k].name + "\":" + permille_json(v[k]);
		std::printf("%s}\n", out.c_str());
		return EXIT_OK;
	}
	if (!raw && !only) {
		if (vsd >= 0)
			std::printf("CPU use of VSD %ld (sysmon)\n", vsd);
		else
			std::printf("CPU use of the device (sysmon)\n");
	}
	for (int k = 0; k < 3; k++) {
		const window &w = windows[k];
		if (only && only != &w)
			continue;
		if (raw && only)
			std::printf("%d\n", v[k]);
		else if (raw)
			std::printf("%s %d\n", w.name, v[k]);
		else if (only)
			std::printf("%s %s %%\n", w.label, permille_text(v[k]).c_str());
		else
			std::printf("  %s %6s %%\n", pad(w.label, 6, false).c_str(), permille_text(v[k]).c_str());
	}
	return EXIT_OK;
}

/* ---- 3. sysmon get / set --------------------------------------------------- */

const setting *find_setting(const std::string &name)
{
	for (const setting &s : settings)
		if (name == s.name)
			return &s;
	return nullptr;
}

int sysmon_get_set(args &a, bool set)
{
	const char *cmd = set ? "sysmon set" : "sysmon get";
	if (wants_help(a)) {
		if (set)
			std::fputs("Usage: zksys sysmon set sampletime|statwindowtime|warnresendtime VALUE\n"
				   "Change one of the sysmon daemon's settings. VALUE is a number of\n"
				   "seconds from 0 to 2147483647; the daemon decides which values it\n"
				   "accepts, and a refusal is exit status 1.\n",
				   stdout);
		else
			std::fputs("Usage: zksys sysmon get sampletime|statwindowtime|warnresendtime [--raw|--json]\n"
				   "Show one of the sysmon daemon's settings, in seconds.\n"
				   "  --raw    the number alone\n"
				   "  --json   one JSON object: {\"NAME\":SECONDS}\n",
				   stdout);
		return EXIT_OK;
	}
	bool raw = false, json = false;
	std::vector<std::string> pos;
	while (!a.done()) {
		std::string s = a.next();
		if (!set && s == "--raw")
			raw = true;
		else if (!set && s == "--json")
			json = true;
		else if (s.size() > 1 && s[0] == '-' && !(s[1] >= '0' && s[1] <= '9'))
			return usage_error(cmd, "unknown option '%s'", s.c_str());
		else
			pos.push_back(s);
	}
	if (json && raw)
		return usage_error(cmd, "--json and --raw cannot be used together");
	size_t want = set ? 2 : 1;
	if (pos.size() != want)
		return usage_error(cmd, set ? "needs a setting name and a VALUE" : "needs one setting name");
	const setting *st = find_setting(pos[0]);
	if (!st)
		return usage_error(cmd, "setting must be sampletime, statwindowtime or warnresendtime (got '%s')",
				   pos[0].c_str());
	if (!set) {
		int v = st->get();
		if (v < 0) {
			if (!daemon_answers())
				return no_daemon(cmd);
			error(cmd, "the sysmon daemon gave no %s", st->label);
			return EXIT_FAIL;
		}
		if (raw)
			std::printf("%d\n", v);
		else if (json)
			std::printf("{\"%s\":%d}\n", st->name, v);
		else
			std::printf("%s: %d s\n", st->label, v);
		return EXIT_OK;
	}
	long v;
	if (!parse_int(pos[1], 0, INT_MAX, &v))
		return usage_error(cmd, "VALUE must be an integer from 0 to %d (got '%s')", INT_MAX,
				   pos[1].c_str());
	int r = st->set(static_cast<int>(v));
	if (r < 0) {
		if (!daemon_answers())
			return no_daemon(cmd);
		error(cmd, "the sysmon daemon refused %s %ld s", st->label, v);
		return EXIT_FAIL;
	}
	std::printf("%s set to %ld s\n", st->label, v);
	return EXIT_OK;
}

} // namespace

bool daemon_refused(int conn, std::string &why)
{
	/* The library's own rule, so that zksys says "refused" exactly when the
	 * library refused. */
	uid_t peer;
	if (sys_daemon_peer(conn, &peer) < 0 || sys_peer_trusted(peer, ::geteuid(), sys_daemon_uid()))
		return false;
	char sock[64], text[256];
	std::snprintf(sock, sizeof sock, zk::paths::sysmon_sock_fmt, conn);
	std::snprintf(text, sizeof text,
		      "the sysmon daemon on %s was refused: it runs as uid %u, neither the build's "
		      "sysmon account (uid %u) nor this user (uid %u)",
		      sock, static_cast<unsigned>(peer), static_cast<unsigned>(sys_daemon_uid()),
		      static_cast<unsigned>(::geteuid()));
	why = text;
	return true;
}

int cmd_sysmon(args &a)
{
	if (a.done() || a.peek() == "-h" || a.peek() == "--help") {
		std::fputs("Usage: zksys sysmon cpu [--window 5s|1m|5m] [--vsd N] [--raw|--json]\n"
			   "       zksys sysmon get sampletime|statwindowtime|warnresendtime [--raw|--json]\n"
			   "       zksys sysmon set sampletime|statwindowtime|warnresendtime VALUE\n"
			   "Ask the sysmon daemon for CPU use, or show or change its settings\n"
			   "(in seconds). 'zksys sysmon SUBCOMMAND --help' tells more.\n",
			   a.done() ? stderr : stdout);
		return a.done() ? EXIT_USAGE : EXIT_OK;
	}
	std::string sub = a.next();
	if (sub == "cpu")
		return sysmon_cpu(a);
	if (sub == "get")
		return sysmon_get_set(a, false);
	if (sub == "set")
		return sysmon_get_set(a, true);
	return usage_error("sysmon", "unknown subcommand '%s' (cpu, get or set)", sub.c_str());
}

} // namespace zksys
