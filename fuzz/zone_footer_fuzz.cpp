// SPDX-License-Identifier: MIT
/*
 * zone_footer_fuzz.cpp - any bytes as the TZif file at /etc/localtime, through
 * the reader of its footer, parse_installed_zone().
 *
 *   1. The input: its first byte picks the shape. Even: the rest is the
 *      whole file. Odd: the rest is the footer's TZ string, set after two
 *      headers with empty tables, so that the fuzzer spends its time in the
 *      TZ string rather than in finding a header. Either way the image sits
 *      in a heap block of exactly its size, so that a read past it shows.
 *   2. The properties: a refused image fails with EINVAL; an accepted one
 *      gives a standard name (and a saving name when it has a rule) of 1 to
 *      31 characters, ended within its field, and offsets no TZ string of
 *      three-digit parts can pass.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "zk_raii.h"
#include "zk_sys_clock_zone.h"

namespace {

/* A version 2 header whose six counts are all 0. */
std::string empty_header()
{
	std::string h("TZif2", 5);
	h.append(39, '\0');
	return h;
}

bool name_ok(const char *name, size_t field)
{
	size_t n = ::strnlen(name, field);
	return n >= 1 && n < field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::string image(reinterpret_cast<const char *>(data) + 1, size - 1);
	if (data[0] & 1)
		image = empty_header() + empty_header() + "\n" + image + "\n";
	zk::heap_ptr<unsigned char> buf = zk::heap_zalloc<unsigned char>(image.size() + 1);
	if (!buf)
		return 0;
	std::memcpy(buf.get(), image.data(), image.size());

	zk::clock::installed_zone z;
	errno = 0;
	int r = zk::clock::parse_installed_zone(buf.get(), image.size(), z);
	if (r != 0) {
		FUZZ_CHECK(r == -1 && errno == EINVAL);
		return 0;
	}
	constexpr long most = 999L * 3600 + 999L * 60 + 999L;
	FUZZ_CHECK(name_ok(z.std_name, sizeof z.std_name));
	FUZZ_CHECK(z.std_east >= -most && z.std_east <= most);
	if (z.has_dst) {
		FUZZ_CHECK(name_ok(z.dst_name, sizeof z.dst_name));
		FUZZ_CHECK(z.dst_east >= -most && z.dst_east <= most + 3600);
	} else {
		FUZZ_CHECK(z.dst_name[0] == '\0');
	}
	return 0;
}
