// SPDX-License-Identifier: MIT
/*
 * uptime_fuzz.cpp - any content of /proc/uptime (the 63 bytes its one read
 * takes) through the uptime token reader.
 *
 * The text sits in a heap block that ends right after its NUL. Properties:
 * a failed read leaves the value as it was, and a token of digits with a
 * decimal point reads as its digits run together ("4.50" is 450).
 */
#include <algorithm>
#include <cstring>

#include "fuzz_common.h"
#include "sys_proc_task_cpu.h"
#include "zk_raii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t n = std::min<size_t>(size, 63);
	zk::heap_ptr<char> text = zk::heap_zalloc<char>(n + 1);
	if (!text)
		return 0;
	if (n)
		std::memcpy(text.get(), data, n);

	constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5aULL;
	uint64_t up = kUntouched;
	int r = parse_uptime_token(text.get(), &up);
	FUZZ_CHECK(r == 0 || r == -1);
	if (r != 0) {
		FUZZ_CHECK(up == kUntouched);
		return 0;
	}

	/* The kernel's own form: digits, one ".", digits, then a blank. */
	const char *s = text.get();
	size_t int_len = std::strspn(s, "0123456789");
	if (int_len == 0 || int_len > 9 || s[int_len] != '.')
		return 0;
	size_t frac_len = std::strspn(s + int_len + 1, "0123456789");
	if (frac_len == 0 || frac_len > 9)
		return 0;
	char c = s[int_len + 1 + frac_len];
	if (c != ' ' && c != '\n' && c != '\0')
		return 0;
	uint64_t want = 0;
	for (size_t i = 0; i < int_len + 1 + frac_len; i++)
		if (s[i] != '.')
			want = want * 10 + static_cast<uint64_t>(s[i] - '0');
	FUZZ_CHECK(up == want);
	return 0;
}
