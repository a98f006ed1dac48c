// The sysmon message header is sent in host byte order: most significant
// byte first on the big-endian device, least significant first on x86_64.
// The same binary, built natively and with the cross toolchain, shows both.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zk_sys_msg.h"

namespace {

constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The four header bytes a peer on this host sees for {type, length}.
std::array<uint8_t, 4> wire(uint16_t type, uint16_t length)
{
	auto b = [](uint16_t v, int i) {
		return static_cast<uint8_t>(big_endian ? v >> (8 * (1 - i)) : v >> (8 * i));
	};
	return {b(type, 0), b(type, 1), b(length, 0), b(length, 1)};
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
		std::array<uint8_t, 4> be, le;
	} const cases[] = {
		{2, 7, {0x00, 0x02, 0x00, 0x07}, {0x02, 0x00, 0x07, 0x00}},
		{1, 515, {0x00, 0x01, 0x02, 0x03}, {0x01, 0x00, 0x03, 0x02}},
		{0x1234, 0xfffe, {0x12, 0x34, 0xff, 0xfe}, {0x34, 0x12, 0xfe, 0xff}},
	};
	for (const auto &c : cases) {
		sysmon_msg_header_t h{c.type, c.length};
		std::array<uint8_t, 4> raw;
		std::memcpy(raw.data(), &h, sizeof h);
		EXPECT_EQ(raw, big_endian ? c.be : c.le) << c.type << "/" << c.length;
		EXPECT_EQ(raw, wire(c.type, c.length));
	}
}

// One request and one reply through a local stream socket, as with the
// daemon: the bytes that leave are the host's, and the host's bytes that
// arrive read back as the same numbers.
TEST(ByteOrder, HeaderCrossesALocalSocketUnchanged)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);

	// Request "abc": type 1, length 7, no NUL.
	char msg[7];
	sysmon_msg_header_t req{1, 7};
	std::memcpy(msg, &req, sizeof req);
	std::memcpy(msg + 4, "abc", 3);
	ASSERT_EQ(send(sv[0], msg, sizeof msg, MSG_NOSIGNAL), 7);

	uint8_t got[16];
	ASSERT_EQ(recv(sv[1], got, sizeof got, 0), 7);
	auto want = wire(1, 7);
	EXPECT_EQ(0, std::memcmp(got, want.data(), 4));
	EXPECT_EQ(0, std::memcmp(got + 4, "abc", 3));
	EXPECT_EQ(got[big_endian ? 3 : 2], 7) << "length's low byte";

	// Reply "42", written byte by byte as the daemon on this host would.
	auto hdr = wire(2, 6);
	uint8_t reply[6] = {hdr[0], hdr[1], hdr[2], hdr[3], '4', '2'};
	ASSERT_EQ(send(sv[1], reply, sizeof reply, MSG_NOSIGNAL), 6);

	char in[516];
	ASSERT_EQ(recv(sv[0], in, sizeof in, 0), 6);
	sysmon_msg_header_t rep;
	std::memcpy(&rep, in, sizeof rep);
	EXPECT_EQ(rep.type, 2);
	EXPECT_EQ(rep.length, 6);

	close(sv[0]);
	close(sv[1]);
}

} // namespace
