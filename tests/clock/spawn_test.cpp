// SPDX-License-Identifier: MIT
// The library's commands (installer, rm, mkdir) run through one helper that
// must report each command's status truly whatever the host does with
// SIGCHLD, stop a command at its time-out with its whole group, and leave
// the host's signal settings as they were.
#include "clock_test_util.h"

#include <csignal>
#include <sstream>
#include <vector>
#include <sys/wait.h>

#include "fd_count.h"
#include "zk_spawn.h"

using zktest::ended;
using zktest::slurp;

namespace {

constexpr char kPidFile[] = "/tmp/spawn.pids";

/* A host's SIGCHLD handler that reaps every child it can see. */
void reap_all(int)
{
	int saved = errno;
	while (::waitpid(-1, nullptr, WNOHANG) > 0)
		;
	errno = saved;
}

const struct {
	const char *what;
	void (*handler)(int);
	int flags;
} kHosts[] = {
	{"SIGCHLD default", SIG_DFL, 0},
	{"SIGCHLD ignored", SIG_IGN, 0},
	{"SIGCHLD with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
	{"SIGCHLD handler that reaps every child", reap_all, SA_RESTART},
};

std::vector<pid_t> recorded_pids()
{
	std::vector<pid_t> out;
	std::istringstream in(slurp(kPidFile));
	for (pid_t p; in >> p;)
		out.push_back(p);
	return out;
}

TEST(RunCommand, StatusAndTimeOutWhateverTheHostDoesWithSigchld)
{
	const struct {
		const char *cmd;
		int timeout_ms;
		int rc, err; // err: errno when rc is -1
		int pids;    // processes recorded in kPidFile that must have ended
	} cases[] = {
		{"exit 0", 10000, 0, 0, 0},
		{"exit 3", 10000, 3, 0, 0},
		{"exit 255", 10000, 255, 0, 0},
		{"/nonexistent/installer", 10000, 127, 0, 0},
		{"sh -c 'kill -KILL $$'", 10000, 128 + SIGKILL, 0, 0},
		// The carrying shell itself killed ($$ is its pid): no status.
		{"kill -KILL $$", 10000, -1, EIO, 0},
		// The command's children are waited for by the command, so the
		// shell below it sees SIGCHLD at its default, not the host's.
		{"sh -c 'sleep 0.1 & wait $!; exit 4'", 10000, 4, 0, 0},
		// A command and its child past the time-out: the group ends.
		{"echo $$ >/tmp/spawn.pids; sh -c 'echo $$ >>/tmp/spawn.pids; sleep 30' & wait",
		 300, -1, ETIMEDOUT, 2},
		// One that ignores SIGTERM is killed.
		{"sh -c 'trap \"\" TERM; echo $$ >/tmp/spawn.pids; sleep 30; sleep 30'", 300, -1,
		 ETIMEDOUT, 1},
	};
	for (const auto &h : kHosts) {
		SCOPED_TRACE(h.what);
		struct sigaction sa = {}, old = {};
		sa.sa_handler = h.handler;
		sa.sa_flags = h.flags;
		sigemptyset(&sa.sa_mask);
		ASSERT_EQ(::sigaction(SIGCHLD, &sa, &old), 0);
		for (const auto &c : cases) {
			::unlink(kPidFile);
			int fds = zktest::open_fds();
			errno = 0;
			int rc = zk::run_command(c.cmd, c.timeout_ms);
			int err = errno;
			EXPECT_EQ(rc, c.rc) << c.cmd;
			if (c.rc == -1) {
				EXPECT_EQ(err, c.err) << c.cmd << ": " << std::strerror(err);
			}
			EXPECT_EQ(zktest::open_fds(), fds) << c.cmd;
			std::vector<pid_t> pids = recorded_pids();
			EXPECT_EQ(static_cast<int>(pids.size()), c.pids) << c.cmd;
			for (pid_t p : pids)
				EXPECT_TRUE(ended(p)) << c.cmd << ": pid " << p << " still runs";
			// Nothing of ours is left for the host to reap.
			EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.cmd;
		}
		struct sigaction now = {};
		ASSERT_EQ(::sigaction(SIGCHLD, &old, &now), 0);
		EXPECT_EQ(now.sa_handler, h.handler);
		EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, h.flags & SA_NOCLDWAIT);
	}
}

/* The command starts as a fresh process would: nothing blocked, nothing
 * ignored, although the calling thread blocks and the host ignores
 * signals. The caller's own settings stay. */
TEST(RunCommand, CommandStartsWithDefaultSignalsAndLeavesTheCallersAlone)
{
	sigset_t block, before, after;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigaddset(&block, SIGTERM);
	ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
	void (*old_pipe)(int) = std::signal(SIGPIPE, SIG_IGN);
	void (*old_int)(int) = std::signal(SIGINT, SIG_IGN);

	int rc = zk::run_command("grep -E '^Sig(Blk|Ign)' /proc/self/status >/tmp/sigs", 10000);
	EXPECT_EQ(rc, 0);
	// The ordinary signals, 1 ... 31 (bits 0 ... 30): the C library keeps
	// real-time ones above them for itself.
	unsigned long long blk = ~0ULL, ign = ~0ULL;
	ASSERT_EQ(std::sscanf(slurp("/tmp/sigs").c_str(), "SigBlk: %llx SigIgn: %llx", &blk, &ign), 2);
	EXPECT_EQ(blk & 0x7fffffffULL, 0u);
	EXPECT_EQ(ign & 0x7fffffffULL, 0u);

	ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
	EXPECT_TRUE(sigismember(&after, SIGUSR1));
	EXPECT_TRUE(sigismember(&after, SIGTERM));
	EXPECT_EQ(std::signal(SIGPIPE, old_pipe), SIG_IGN);
	EXPECT_EQ(std::signal(SIGINT, old_int), SIG_IGN);
}


/* A command gets standard input, output and error and nothing else of the
 * host, and the system directories as its PATH; the rest of the environment
 * comes along. */
TEST(RunCommand, CommandGetsOnlyStandardDescriptorsAndTheSystemPath)
{
	int leak = ::open("/tmp", O_RDONLY | O_DIRECTORY); // no close-on-exec
	ASSERT_GE(leak, 0);
	ASSERT_EQ(::dup2(leak, 40), 40);
	const char *old_path = std::getenv("PATH");
	std::string saved = old_path ? old_path : "";
	ASSERT_EQ(::setenv("PATH", "/tmp/evil:/usr/bin:/bin", 1), 0);
	ASSERT_EQ(::setenv("ZK_KEEP", "kept", 1), 0);

	// ls lists its own descriptors, the last of them (3) the directory it
	// reads.
	int rc = zk::run_command("printf '%s %s' \"$PATH\" \"$ZK_KEEP\" >/tmp/env; "
				 "exec ls /proc/self/fd >/tmp/fds",
				 10000);
	::setenv("PATH", saved.c_str(), 1);
	::unsetenv("ZK_KEEP");
	::close(40);
	::close(leak);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(slurp("/tmp/fds"), "0\n1\n2\n3\n");
	EXPECT_EQ(slurp("/tmp/env"), "/usr/sbin:/usr/bin:/sbin:/bin kept");
}


/* A command its caller never lets run, because the caller dropped it or
 * died first, does not run: its shell ends at the gate. */
TEST(RunCommand, CommandNotLetRunNeverRuns)
{
	::unlink("/tmp/gate-ran");
	pid_t shell;
	{
		zk::command c;
		ASSERT_EQ(c.start("touch /tmp/gate-ran"), 0);
		shell = c.pid();
	}
	EXPECT_TRUE(ended(shell));

	std::fflush(nullptr);
	pid_t owner = ::fork();
	if (owner == 0) {
		zk::command c;
		if (c.start("touch /tmp/gate-ran") != 0)
			::_exit(1);
		FILE *f = std::fopen("/tmp/gate.pid", "w");
		std::fprintf(f, "%d", static_cast<int>(c.pid()));
		std::fclose(f);
		::_exit(0); // dies with the gate shut
	}
	int st = 0;
	ASSERT_EQ(::waitpid(owner, &st, 0), owner);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	ASSERT_EQ(std::sscanf(slurp("/tmp/gate.pid").c_str(), "%d", &shell), 1);
	EXPECT_TRUE(ended(shell));
	EXPECT_FALSE(zktest::exists("/tmp/gate-ran"));
}

} // namespace
