// SPDX-License-Identifier: MIT
// The sysmon message header is sent in host byte order: most significant
// byte first on the big-endian device, least significant first on x86_64.
// The same test, built natively and with the cross toolchain, shows both;
// the client's transport tests check the bytes it really sends the same way.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zk_sys_msg.h"

namespace {

constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

using bytes4 = std::array<uint8_t, 4>;

// The four bytes of a header as they sit in memory and go on the wire.
bytes4 raw(const sysmon_msg_header_t &h)
{
	bytes4 b;
	std::memcpy(b.data(), &h, sizeof h);
	return b;
}

TEST(ByteOrder, TargetIsTheOneBuiltFor)
{
	// A cross build for the device that produced a little-endian binary
	// would make every other test here prove nothing.
#if defined(__powerpc64__) || defined(__mips64)
	EXPECT_TRUE(big_endian);
#elif defined(__x86_64__)
	EXPECT_FALSE(big_endian);
#endif
	static_assert(sizeof(sysmon_msg_header_t) == 4, "header is two 16-bit fields");
	static_assert(offsetof(sysmon_msg_header_t, length) == 2, "length follows type");
}

TEST(ByteOrder, HeaderBytesFollowTheHost)
{
	// {type, length, bytes on a big-endian host, bytes on a little-endian host}
	struct {
		uint16_t type, length;
		bytes4 be, le;
	} const cases[] = {
		{2, 7, {0x00, 0x02, 0x00, 0x07}, {0x02, 0x00, 0x07, 0x00}},
		{1, 515, {0x00, 0x01, 0x02, 0x03}, {0x01, 0x00, 0x03, 0x02}},
		{0x1234, 0xfffe, {0x12, 0x34, 0xff, 0xfe}, {0x34, 0x12, 0xfe, 0xff}},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(raw({c.type, c.length}), big_endian ? c.be : c.le)
			<< c.type << "/" << c.length;
	}
}

} // namespace
