// SPDX-License-Identifier: MIT
// The room check of the tests that make thousands of tasks: each limit, at
// its edge, and the message that names it.
#include <gtest/gtest.h>

#include "task_room.h"

namespace {

using zktest::kReservedPids;
using zktest::kTaskMargin;
using zktest::task_limits;
using zktest::task_room_short;

TEST(TaskRoom, EachLimitIsCheckedAtItsEdgeAndNamed)
{
	const long need = 10000;
	struct {
		const char *what;
		task_limits l;
		const char *names; /* "" when there is room */
	} cases[] = {
		{"pid_max just enough", {32768, 190000, 32768 - kReservedPids - need - kTaskMargin, -1, -1}, ""},
		{"pid_max one short",
		 {32768, 190000, 32768 - kReservedPids - need - kTaskMargin + 1, -1, -1},
		 "pid_max 32768 (300 of them reserved): needs 10000 tasks and 2000 spare, 20469 in use"},
		{"threads-max short", {4194304, 20000, 8001, -1, -1}, "threads-max 20000: needs 10000"},
		{"RLIMIT_NPROC short", {4194304, 190000, 100, 12000, 1}, "RLIMIT_NPROC 12000: needs 10000"},
		{"RLIMIT_NPROC not held", {4194304, 190000, 100, -1, 50000}, ""},
		{"unreadable limits", {}, ""},
	};
	for (const auto &c : cases) {
		std::string why = task_room_short(need, c.l);
		if (*c.names == '\0')
			EXPECT_EQ(why, "") << c.what;
		else
			EXPECT_NE(why.find(c.names), std::string::npos) << c.what << ": " << why;
	}
}

TEST(TaskRoom, ThisMachineIsRead)
{
	task_limits l = zktest::read_task_limits();
	EXPECT_GT(l.pid_max, kReservedPids);
	EXPECT_GT(l.threads_max, 0);
	EXPECT_GT(l.in_use, 0);
	EXPECT_EQ(zktest::wait_for_task_room(1, std::chrono::seconds(0)), "");
}

} // namespace
