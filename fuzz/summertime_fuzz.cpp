// SPDX-License-Identifier: MIT
/*
 * summertime_fuzz.cpp - any content of "/etc/summertime" through the
 * daylight-saving reader.
 *
 *   1. The file: fopen() is interposed, so the reader's open of the rule
 *      file gets a memory stream over the input; every other open goes to
 *      the C library. Nothing on disk is read or written.
 *   2. The target: zksys_get_summerinfo() into a record, with the
 *      properties that a read keeps to the rule fields, never leaves a
 *      word unterminated, and changes nothing when it fails.
 */
#include <cerrno>
#include <cstring>
#include <dlfcn.h>

#include "fuzz_common.h"
#include "zk_paths.h"
#include "zk_sys_time.h"

namespace {

/* ---- 1. the file --------------------------------------------------------- */

const uint8_t *g_content;
size_t g_content_len;
unsigned g_served; /* opens of the rule file answered from memory */

using fopen_fn = FILE *(*)(const char *, const char *);

fopen_fn libc_fopen()
{
	static fopen_fn real = reinterpret_cast<fopen_fn>(::dlsym(RTLD_NEXT, "fopen"));
	return real;
}

bool terminated(const char *field, size_t size)
{
	return std::memchr(field, '\0', size) != nullptr;
}

} // namespace

extern "C" FILE *fopen(const char *__restrict path, const char *__restrict mode)
{
	if (path && std::strcmp(path, zk::paths::summertime) == 0) {
		g_served++;
		/* A memory stream of zero bytes is not allowed everywhere;
		 * an empty file reads the same as /dev/null. */
		if (g_content_len == 0)
			return libc_fopen()("/dev/null", "r");
		return ::fmemopen(const_cast<uint8_t *>(g_content), g_content_len, "r");
	}
	fopen_fn real = libc_fopen();
	if (!real) {
		errno = ENOSYS;
		return nullptr;
	}
	return real(path, mode);
}

/* ---- 2. the target ------------------------------------------------------- */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	g_content = data;
	g_content_len = size;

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

	unsigned served = g_served;
	int r = zksys_get_summerinfo(&zone);
	/* The reader must have opened the rule file through us, never the
	 * machine's own. */
	FUZZ_CHECK(g_served == served + 1);
	FUZZ_CHECK(r <= 0);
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
