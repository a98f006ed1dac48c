// SPDX-License-Identifier: MIT
/*
 * sysmon_reply_fuzz.cpp - a daemon reply as received, through the client's
 * reply check and the integer read.
 *
 * The input is what one receive of get_net_str() would hold (at most its
 * 516 bytes), handed to sys_check_reply() as a buffer: no socket is made.
 * The properties of an accepted and of a refused reply, then
 * sys_parse_reply() on the text handed over.
 */
#include <algorithm>
#include <climits>
#include <cstring>

#include "fuzz_common.h"
#include "sys_proc_lib.h"
#include "zk_sys_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* One receive takes at most the buffer. */
	int n = static_cast<int>(std::min<size_t>(size, sysmon_buf_len));
	unsigned char in[sysmon_buf_len] = {};
	if (n > 0)
		std::memcpy(in, data, static_cast<size_t>(n));

	char str[512];
	std::memset(str, 'x', sizeof str);
	int r = sys_check_reply(in, n, str);

	sysmon_msg_header_t hdr = {0, 0};
	if (n >= sysmon_hdr_len)
		std::memcpy(&hdr, data, sizeof hdr);
	bool accept = n >= sysmon_hdr_len && hdr.type == 2 && hdr.length >= sysmon_hdr_len &&
		      hdr.length <= n && hdr.length - sysmon_hdr_len <= sysmon_text_max;
	if (accept) {
		size_t text_len = hdr.length - sysmon_hdr_len;
		FUZZ_CHECK(r == 0);
		FUZZ_CHECK(std::memcmp(str, data + sysmon_hdr_len, text_len) == 0);
		FUZZ_CHECK(str[text_len] == '\0');
	} else {
		FUZZ_CHECK(r == (n < sysmon_hdr_len ? -1 : -2));
		FUZZ_CHECK(str[0] == 'x');
		return 0;
	}

	/* The integer read, on the text as the client hands it over: a
	 * figure only for a text that begins with one. */
	int value = INT_MIN;
	if (sys_parse_reply(str, &value) == 0) {
		const char *p = str;
		while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
			p++;
		if (*p == '+' || *p == '-')
			p++;
		FUZZ_CHECK(*p >= '0' && *p <= '9');
	} else {
		FUZZ_CHECK(value == INT_MIN);
	}
	return 0;
}
