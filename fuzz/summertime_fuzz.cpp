// SPDX-License-Identifier: MIT
/*
 * summertime_fuzz.cpp - any content of "/etc/summertime" through the
 * daylight-saving parser that zksys_get_summerinfo() wraps.
 *
 * The input is the file's content, handed to parse_summerinfo() as a
 * buffer: nothing on disk is read or written. The properties: a read keeps
 * to the rule fields, never leaves a word unterminated, and changes nothing
 * when it fails.
 */
#include <cerrno>
#include <cstring>

#include "fuzz_common.h"
#include "zk_sys_clock.h"

namespace {

bool terminated(const char *field, size_t size)
{
	return std::memchr(field, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A record with every byte set, so that a stray write shows. */
	clock_zone_t zone, before;
	std::memset(&zone, 0x5a, sizeof zone);
	std::memcpy(zone.name, "CET", 4);
	std::memcpy(zone.dst_name, "OLD", 4);
	std::memcpy(zone.s_num_week, "2", 2);
	std::memcpy(zone.s_time, "1:00", 5);
	std::memcpy(zone.e_num_week, "3", 2);
	std::memcpy(zone.e_time, "4:00", 5);
	before = zone;

	int r = zk::clock::parse_summerinfo(reinterpret_cast<const char *>(data), size, &zone);
	FUZZ_CHECK(r == 0 || r == -ENODATA || r == -EOVERFLOW);
	if (r != 0) {
		FUZZ_CHECK(std::memcmp(&zone, &before, sizeof zone) == 0);
		return 0;
	}
	/* The standard zone and the switch are not the reader's. */
	FUZZ_CHECK(std::memcmp(zone.name, before.name, sizeof zone.name) == 0);
	FUZZ_CHECK(zone.sign == before.sign && zone.hour == before.hour &&
		   zone.minute == before.minute && zone.dst == before.dst);
	FUZZ_CHECK(std::memcmp(zone.reserved, before.reserved, sizeof zone.reserved) == 0);
	FUZZ_CHECK(terminated(zone.dst_name, sizeof zone.dst_name));
	FUZZ_CHECK(terminated(zone.s_num_week, sizeof zone.s_num_week));
	FUZZ_CHECK(terminated(zone.s_time, sizeof zone.s_time));
	FUZZ_CHECK(terminated(zone.e_num_week, sizeof zone.e_num_week));
	FUZZ_CHECK(terminated(zone.e_time, sizeof zone.e_time));
	return 0;
}
