// SPDX-License-Identifier: MIT
// The clock where it may not be set: the sandbox's user namespace holds no
// right to set it, so the real settimeofday() fails with EPERM.
#include "clock_test_util.h"

#include <sys/time.h>

namespace {

TEST(SetTimeDenied, ErrorIsHandedOnWithoutNotification)
{
	struct timeval tv;
	::gettimeofday(&tv, nullptr);
	EXPECT_EQ(zksys_settimeofday(nullptr), -13);
	EXPECT_EQ(zksys_settimeofday(&tv), -EPERM);
	EXPECT_FALSE(zktest::exists(zk::paths::notify_dir));
}

} // namespace
