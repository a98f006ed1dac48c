// SPDX-License-Identifier: MIT
/*
 * export.cpp - zksys export and zksys top --prom: the monitor's windows as
 * Prometheus metrics, written by the library's own exporter.
 *
 *   1. Waiting for the exporter's file.
 *   2. zksys top --prom: the text of one cycle, printed.
 *   3. zksys export: the file kept current until a signal.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api.h"
#include "cli.h"

namespace zksys {

namespace {

/* ---- 1. the exporter's file ---------------------------------------------- */

/* The path of the metrics file in @dir once the exporter has written it
 * (its name holds the process's name, which only the library spells), or
 * "" after @seconds. */
std::string wait_for_file(const std::string &dir, int seconds)
{
	// The directory is polled every 50 ms, 20 times per second of the limit, so 20 seconds makes
	// 400 tries. A directory that cannot be opened counts as "not yet" and is tried again.
	for (int i = 0; i < seconds * 20; i++) {
		if (DIR *d = opendir(dir.c_str())) {
			std::string found;
			while (struct dirent *e = readdir(d)) {
				// Names with a leading dot are passed over. The length test keeps the suffix
				// comparison inside the name and demands something before ".prom": "a.prom" (6
				// bytes) matches, ".prom" does not.
				size_t n = std::strlen(e->d_name);
				if (e->d_name[0] != '.' && n > 5 && std::strcmp(e->d_name + n - 5, ".prom") == 0)
					found = dir + "/" + e->d_name;
			}
			closedir(d);
			if (!found.empty())
				return found;
		}
		struct timespec ts = {0, 50 * 1000000L};
		nanosleep(&ts, nullptr);
	}
	return "";
}

bool copy_to_stdout(const std::string &path)
{
	std::FILE *fp = std::fopen(path.c_str(), "re");
	if (!fp)
		return false;
	char buf[65536];
	size_t n;
	// After the first short write this stays false: nothing more is written, though the file is
	// still read to its end.
	bool ok = true;
	while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
		ok = ok && std::fwrite(buf, 1, n, stdout) == n;
	std::fclose(fp);
	// The flush comes first in the condition so that it happens even after a failed write, and so
	// that an error still held back by stdout's buffer reaches the result.
	return std::fflush(stdout) == 0 && ok;
}

void export_help()
{
	std::fputs("Usage: zksys export --textfile DIR [--top N] [--groups L] [PID]\n"
		   "Runs the CPU monitor on a process (default: the demo workload of zksys top)\n"
		   "and keeps the Prometheus text file DIR/zksys_<name>_<pid>_<pidns>.prom\n"
		   "current, for node_exporter's textfile collector\n"
		   "(--collector.textfile.directory=DIR).\n"
		   "The file is rewritten after every 5-second cycle; on SIGINT or SIGTERM, or\n"
		   "when the process ends, zksys removes it and exits. A process whose file\n"
		   "another writer keeps (it exports itself) is refused.\n"
		   "\n"
		   "  --textfile DIR  the collector's directory\n"
		   "  --top N         also write the N busiest threads by thread id (0 to 65535;\n"
		   "                  default 0: threads only grouped by name)\n"
		   "  --groups L      at most L thread names as groups of their own (1 to 32767;\n"
		   "                  default 64); the other names are summed as \"other\"\n"
		   "\n"
		   "Figures are ratios of one processor (the system cores: their mean busy\n"
		   "share). docs/fleet.md lists the series.\n",
		   stdout);
}

} // namespace

/* ---- 2. zksys top --prom --------------------------------------------------- */

int top_prom(const char *cmd)
{
	// An empty TMPDIR counts as unset; otherwise the template would start at the root directory.
	const char *tmp = std::getenv("TMPDIR");
	std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zksys-prom-XXXXXX";
	// mkdtemp replaces the six X's inside the string itself, so from here on `dir` holds the real
	// name. The directory is new, so a metrics file found in it can only come from this run.
	if (!mkdtemp(dir.data())) {
		error(cmd, "cannot make a directory for the metrics: %s", std::strerror(errno));
		return EXIT_FAIL;
	}
	int rc = EXIT_OK;
	if (zksys_proc_cpu_rate_export(dir.c_str(), 0) != 0) {
		error(cmd, "cannot turn on the metrics file");
		rc = EXIT_FAIL;
	} else {
		std::string file = wait_for_file(dir, 20);
		if (file.empty()) {
			error(cmd, "the CPU monitor wrote no metrics within 20 s");
			rc = EXIT_FAIL;
		} else if (!copy_to_stdout(file)) {
			error(cmd, "cannot print the metrics: %s", std::strerror(errno));
			rc = EXIT_FAIL;
		}
	}
	// This runs on failure too, and must come before rmdir, which removes only an empty directory.
	zksys_proc_cpu_rate_export(nullptr, 0); /* removes the file */
	rmdir(dir.c_str());
	return rc;
}

/* ---- 3. zksys export -------------------------------------------------------- */

int cmd_export(args &a)
{
	const char *cmd = "export";
	if (wants_help(a)) {
		export_help();
		return EXIT_OK;
	}
	std::string dir;
	// Zero groups can only mean that --groups was not given, since the option itself accepts 1 and
	// up. It is passed on as 0, which leaves the choice to the library.
	long top = 0, groups = 0;
	int pid = 0, bad = 0;
	// take_option moves past what it accepts, while the PID branch has to advance `a.i` itself or
	// the loop would never end.
	while (!a.done()) {
		std::string val;
		if (take_option(a, "--textfile", val, &bad, cmd)) {
			if (val.empty())
				return usage_error(cmd, "--textfile needs a directory");
			dir = val;
		} else if (take_option(a, "--top", val, &bad, cmd)) {
			if (!parse_int(val, 0, ZKSYSCPU_EXPORT_TOP_MASK, &top))
				return usage_error(cmd, "--top must be an integer from 0 to %d (got '%s')",
						   ZKSYSCPU_EXPORT_TOP_MASK, val.c_str());
		} else if (take_option(a, "--groups", val, &bad, cmd)) {
			if (!parse_int(val, 1, ZKSYSCPU_EXPORT_GROUPS_MAX, &groups))
				return usage_error(cmd, "--groups must be an integer from 1 to %d (got '%s')",
						   ZKSYSCPU_EXPORT_GROUPS_MAX, val.c_str());
		} else if (bad) {
			// A missing value makes take_option return false with its message already printed, so
			// this must be tested before the unknown-option branch, which would print a second
			// one.
			return bad;
		} else if (a.peek()[0] == '-' && a.peek().size() > 1) {
			return usage_error(cmd, "unknown option '%s'", a.peek().c_str());
		} else if (pid == 0) {
			// Zero can stand for "no PID yet" because the parser accepts nothing below 1. A second
			// number therefore falls through to the unexpected-argument error.
			long p;
			if (!parse_int(a.peek(), 1, INT_MAX, &p))
				return usage_error(cmd, "PID must be a process id from 1 to %d (got '%s')",
						   INT_MAX, a.peek().c_str());
			pid = static_cast<int>(p);
			a.i++;
		} else {
			return usage_error(cmd, "unexpected argument '%s'", a.peek().c_str());
		}
	}
	if (dir.empty())
		return usage_error(cmd, "--textfile DIR is required");
	struct stat st;
	if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		error(cmd, "%s is not a directory", dir.c_str());
		return EXIT_FAIL;
	}

	/* The signals that end zksys are taken by sigtimedwait below, so no
	 * thread may take them first: they are blocked before any starts. */
	sigset_t stop;
	sigemptyset(&stop);
	sigaddset(&stop, SIGINT);
	sigaddset(&stop, SIGTERM);
	// Threads inherit the mask of the thread that creates them, so the demo and monitor threads
	// start with both signals blocked. A signal sent during the setup stays pending until the loop
	// below takes it.
	pthread_sigmask(SIG_BLOCK, &stop, nullptr);

	bool demo = pid == 0;
	if (demo && !start_demo_workload()) {
		error(cmd, "cannot start the demo workload: %s", std::strerror(errno));
		return EXIT_FAIL;
	}
	// The demo threads run inside zksys, so the process to watch is this one.
	if (demo)
		pid = getpid();
	int rc = start_task_monitor(cmd, pid);
	if (rc != EXIT_OK)
		return rc;
	// Both settings travel in one int. The range checks during parsing keep each within the limit
	// the library's header gives for it.
	int flags = static_cast<int>(ZKSYSCPU_EXPORT_TOP(top) | ZKSYSCPU_EXPORT_GROUPS(groups));
	rc = zksys_proc_cpu_rate_export(dir.c_str(), flags);
	if (rc == -2) {
		error(cmd, "process %d is already exported into %s by another writer", pid, dir.c_str());
		return EXIT_FAIL;
	}
	if (rc != 0) {
		error(cmd, "cannot turn on the metrics file in %s", dir.c_str());
		return EXIT_FAIL;
	}

	for (;;) {
		struct timespec second = {1, 0};
		// The wait lasts at most one second, so the end of the process is noticed soon after it
		// happens. A timeout returns -1, matches neither signal and falls through to that check.
		int sig = sigtimedwait(&stop, nullptr, &second);
		if (sig == SIGINT || sig == SIGTERM) {
			zksys_proc_cpu_rate_export(nullptr, 0);
			return EXIT_OK;
		}
		// A zombie counts as ended here, because process_alive reads the state letter and not just
		// the presence of the /proc entry. The demo is exempt: it lives exactly as long as zksys.
		if (!demo && !process_alive(pid)) {
			zksys_proc_cpu_rate_export(nullptr, 0);
			error(cmd, "process %d has ended", pid);
			return EXIT_FAIL;
		}
	}
}

} // namespace zksys
