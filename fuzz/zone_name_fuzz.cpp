// SPDX-License-Identifier: MIT
/*
 * zone_name_fuzz.cpp - any 32 bytes as a zone name through get_name().
 *
 * The name field is 32 bytes and need not be terminated; it sits in a heap
 * block of exactly that size so that a look past it shows. Properties: a
 * name is taken exactly when it is 3 ... 31 letters ended by a NUL within
 * the field, and then copied whole with its NUL.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "fuzz_common.h"
#include "zk_raii.h"
#include "zk_sys_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t field = sizeof(zksys_zone_t::name);
	zk::heap_ptr<char> buf = zk::heap_zalloc<char>(field);
	zk::heap_ptr<char> name = zk::heap_zalloc<char>(field);
	if (!buf || !name)
		return 0;
	if (size)
		std::memcpy(buf.get(), data, std::min(size, field));

	int r = zk::clock::get_name(name.get(), buf.get());

	size_t len = ::strnlen(buf.get(), field);
	bool letters = len >= 3 && len <= 31;
	for (size_t i = 0; letters && i < len; i++)
		letters = std::isalpha(static_cast<unsigned char>(buf.get()[i])) != 0;
	FUZZ_CHECK(r == (letters ? 0 : -1));
	if (r == 0)
		FUZZ_CHECK(std::memcmp(name.get(), buf.get(), len + 1) == 0);
	return 0;
}
