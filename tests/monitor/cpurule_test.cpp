// SPDX-License-Identifier: MIT
// Start-up against the test variants of libcpurule.so: one that fails, none
// at all, one that names processors beyond the configured count, and one
// whose system set comes from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fd_count.h"
#include "sys_proc_task_cpu.h"
#include "zk_paths.h"

namespace {

#if defined(CPURULE_EXPECT_FAIL)
// Both the failing library and a missing one give -1 with nothing left; only
// a library that answered with a failure is traced.
#if CPURULE_EXPECT_FAIL == 1
#define SUITE CpuruleFailing
#else
#define SUITE CpuruleMissing
#endif
TEST(SUITE, StartFailsAndLeavesNothing)
{
	int fd = ::open(zk::paths::marker_cpu_lib, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	::close(fd);
	const int threads = zktest::threads();
	for (int mode : {ZKSYSCPU_TASK, ZKSYSCPU_SYS}) {
		testing::internal::CaptureStdout();
		EXPECT_EQ(zksys_proc_cpu_rate_init(getpid(), 0, mode), -1);
		std::fflush(stdout);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(out.find("Get cores partition failed.") != std::string::npos,
			  CPURULE_EXPECT_FAIL == 1)
			<< out;
		EXPECT_EQ(zktest::threads(), threads);
		EXPECT_EQ(global.cpu_percent, nullptr);
		EXPECT_EQ(global.topps, nullptr);
		EXPECT_EQ(zksys_sys_cpu_rate(0), -1);
		EXPECT_EQ(scan_proc(1), -1);
	}
}
#endif

#if defined(CPURULE_EXPECT_BEYOND)
TEST(CpuruleBeyond, ProcessorsBeyondTheConfiguredCountAreNotCounted)
{
	ASSERT_EQ(monitor_start(getpid(), 0, ZKSYSCPU_PROC, 0), 0);
	ASSERT_LT(global.cpu_core_num, static_cast<uint32_t>(CPU_SETSIZE));
	EXPECT_TRUE(CPU_ISSET(global.cpu_core_num, &global.syscore));
	int below = 0;
	for (uint32_t i = 0; i < global.cpu_core_num; i++)
		below += CPU_ISSET(i, &global.syscore) ? 1 : 0;
	EXPECT_EQ(global.syscore_num, below);
	EXPECT_EQ(global.unknown_num, static_cast<int>(global.cpu_core_num) - below -
					       global.datacore_num - global.specialcore_num);
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	int v = zksys_sys_cpu_rate(0);
	EXPECT_GE(v, 0);
	EXPECT_LE(v, 1000);
}
#endif

#if defined(CPURULE_EXPECT_CHOSEN)
TEST(CpuruleChosen, SystemSetFromTheEnvironment)
{
	// The stand-in reads its sets at each call.
	setenv("ZK_CPURULE_SYS", "0", 1);
	setenv("ZK_CPURULE_DATA", "1-2", 1);
	ASSERT_EQ(monitor_start(getpid(), 0, ZKSYSCPU_PROC, 0), 0);
	EXPECT_EQ(global.syscore_num, 1); // ZK_CPURULE_SYS=0
	EXPECT_EQ(global.datacore_num, global.cpu_core_num >= 3 ? 2 : static_cast<int>(global.cpu_core_num) - 1);
	EXPECT_EQ(global.specialcore_num, 0);
	EXPECT_EQ(global.unknown_num,
		  static_cast<int>(global.cpu_core_num) - 1 - global.datacore_num);
	// The system value now follows processor 0 alone.
	ASSERT_EQ(scan_proc(0), 0);
	ASSERT_EQ(scan_proc(1), 0);
	int v = zksys_sys_cpu_rate(0);
	EXPECT_GE(v, 0);
	EXPECT_LE(v, 1000);
}
#endif

} // namespace
