// SPDX-License-Identifier: MIT
/*
 * replay_test.cpp - every seed of a fuzz target, and every input a fuzzer
 * ever found, through the target's own entry function, in the plain build.
 *
 * The target source is compiled into this binary; its properties abort on
 * a broken input, which fails the test with the target's message. The
 * folders come from CMake: the seed corpus, and this folder's inputs of
 * the same target (kept for every finding once it is fixed).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

std::vector<std::string> files_in(const std::string &dir)
{
	std::vector<std::string> out;
	DIR *d = ::opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent *e = ::readdir(d)) {
		if (e->d_name[0] != '.')
			out.push_back(dir + "/" + e->d_name);
	}
	::closedir(d);
	std::sort(out.begin(), out.end());
	return out;
}

void replay(const std::string &path)
{
	SCOPED_TRACE(path);
	std::ifstream in(path, std::ios::binary);
	ASSERT_TRUE(in.good());
	std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
				  std::istreambuf_iterator<char>());
	/* libFuzzer hands over a block of exactly the input's size. */
	std::vector<uint8_t> copy(data);
	EXPECT_EQ(0, LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size()));
}

} // namespace

/* Named after the target, so that a failure says which one. */
TEST(FuzzReplay, ZKSYS_FUZZ_TARGET)
{
	if (LLVMFuzzerInitialize) {
		int argc = 0;
		char **argv = nullptr;
		LLVMFuzzerInitialize(&argc, &argv);
	}
	std::vector<std::string> inputs = files_in(ZKSYS_FUZZ_SEEDS);
	ASSERT_FALSE(inputs.empty()) << "no seeds in " << ZKSYS_FUZZ_SEEDS;
	for (const std::string &f : files_in(ZKSYS_FUZZ_FINDINGS))
		inputs.push_back(f);
	for (const std::string &f : inputs)
		replay(f);
}
