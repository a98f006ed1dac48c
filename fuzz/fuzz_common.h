/* SPDX-License-Identifier: MIT */
/*
 * fuzz_common.h - what every fuzz target of libzk-sys shares.
 *
 * Each target is one LLVMFuzzerTestOneInput() over the library's own code
 * (the static core and the internals of the subsystems' private headers).
 * The same sources also build as plain unit tests that replay the seed
 * corpora (tests/fuzz_regress), so they compile with g++ as well as clang.
 *
 * FUZZ_CHECK() states a property that must hold for every input; a broken
 * one aborts, which the fuzzer reports as a finding like any crash.
 */
#ifndef ZKSYS_FUZZ_COMMON_H
#define ZKSYS_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
/* Optional, as for libFuzzer: targets that need one-time set-up define it. */
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

#define FUZZ_CHECK(cond)                                                       \
	do {                                                                   \
		if (!(cond)) {                                                 \
			std::fprintf(stderr, "%s:%d: property broken: %s\n",  \
				     __FILE__, __LINE__, #cond);               \
			std::abort();                                          \
		}                                                              \
	} while (0)

#endif /* ZKSYS_FUZZ_COMMON_H */
