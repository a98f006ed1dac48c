// SPDX-License-Identifier: MIT
// The trace facility: on only while the marker file is readable, checked at
// every trace, with the "[file,function,line][PID=pid]" prefix. Runs in the
// sandbox, so the marker files live in the sandbox's private /etc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk_paths.h"
#include "zk_trace.h"

namespace {

constexpr char kMarker[] = "/etc/.zksys_cpu_lib_dbg";

void set_marker(bool on, mode_t mode = 0644)
{
	if (on) {
		int fd = ::open(kMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
		ASSERT_GE(fd, 0) << std::strerror(errno);
		::fchmod(fd, mode);
		::close(fd);
	} else {
		::unlink(kMarker);
	}
}

std::string traced(void (*fn)())
{
	testing::internal::CaptureStdout();
	fn();
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

void trace_one() { ZK_TRACE(kMarker, "sys_proc_task_cpu", "value=%d\n", 42); }
void trace_two()
{
	errno = ENOENT;
	ZK_TRACE2(kMarker, "sys_proc_task_cpu", " Error: %s.\n", std::strerror(errno));
}
void trace_short() { ZK_TRACE2S(kMarker, "sys_proc_task_cpu", " x\n"); }

TEST(Trace, MarkerIsTheSwitchAndIsCheckedEachTime)
{
	set_marker(false);
	EXPECT_EQ(traced(trace_one), "");
	set_marker(true);
	std::string out = traced(trace_one);
	EXPECT_NE(out.find("[sys_proc_task_cpu,trace_one,"), std::string::npos) << out;
	EXPECT_NE(out.find("][PID=" + std::to_string(getpid()) + "]value=42\n"), std::string::npos) << out;
	set_marker(false);
	EXPECT_EQ(traced(trace_one), "");
}

TEST(Trace, UnreadableMarkerIsOff)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads any file; a mode-0 marker stays readable";
	set_marker(true, 0);
	EXPECT_EQ(traced(trace_one), "");
	set_marker(false);
}

TEST(Trace, DoublePrefixKeepsTheCallersErrno)
{
	set_marker(true);
	std::string out = traced(trace_two);
	std::string pid = std::to_string(getpid());
	// The prefix twice, then strerror of the errno set before the trace,
	// not whatever access() on the marker left behind.
	auto first = out.find("[sys_proc_task_cpu,trace_two,");
	auto second = out.find("[sys_proc_task_cpu,trace_two,", first + 1);
	EXPECT_EQ(first, 0u) << out;
	EXPECT_NE(second, std::string::npos) << out;
	EXPECT_NE(out.find("][PID=" + pid + "] Error: No such file or directory.\n"),
		  std::string::npos) << out;
	set_marker(false);
}

TEST(Trace, ShortSecondPrefixHasFileAndLineOnly)
{
	set_marker(true);
	std::string out = traced(trace_short);
	std::string pid = std::to_string(getpid());
	// "[file,func,line][PID=p][file,line][PID=p] x"
	auto mid = out.find("][PID=" + pid + "][sys_proc_task_cpu,");
	ASSERT_NE(mid, std::string::npos) << out;
	std::string rest = out.substr(mid + 7 + pid.size() + 19);
	EXPECT_EQ(rest.find(','), std::string::npos) << rest;
	EXPECT_NE(out.find("][PID=" + pid + "] x\n"), std::string::npos) << out;
	set_marker(false);
}

} // namespace
