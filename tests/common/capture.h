/* SPDX-License-Identifier: MIT */
/*
 * capture.h - what a piece of test code prints to standard output (traces
 * go there with printf while their marker file is readable).
 */
#ifndef ZK_TEST_CAPTURE_H
#define ZK_TEST_CAPTURE_H

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace zktest {

/* Runs @fn with standard output captured; returns what it printed. */
template <typename Fn> std::string captured(Fn &&fn)
{
	std::fflush(stdout);
	testing::internal::CaptureStdout();
	fn();
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

} // namespace zktest

#endif /* ZK_TEST_CAPTURE_H */
