#include "libkvel/dht/bep42.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libkvel/dht/crc32c.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace libkvel::dht {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(Crc32c, PublishedCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32c(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xE3069283u);
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
}

#if defined(__x86_64__)
// SSE 4.2's crc32 instruction computes the same CRC: an independent reference.
__attribute__((target("sse4.2"))) uint32_t hardware_crc32c(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) crc = _mm_crc32_u8(crc, data[i]);
    return ~crc;
}

TEST(Crc32c, AgreesWithTheProcessorsInstruction) {
    if (!__builtin_cpu_supports("sse4.2")) GTEST_SKIP() << "this processor has no SSE 4.2 crc32 instruction";
    std::mt19937 generator(7);
    for (size_t length = 0; length < 300; ++length) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
        ASSERT_EQ(crc32c(bytes.data(), length), hardware_crc32c(bytes.data(), length)) << length;
    }
}
#endif

TEST(Bep42, PrefixesLeaveTheLowBitsClearAndNeedAFamily) {
    EXPECT_FALSE(bep42_prefix(IpAddress{}, 0).has_value());
    for (const char* text : {"124.31.75.21", "21.75.31.124", "2001:db8::1"}) {
        for (uint8_t r = 0; r < 8; ++r) {
            const auto prefix = bep42_prefix(ip(text), r);
            ASSERT_TRUE(prefix.has_value());
            EXPECT_EQ((*prefix)[2] & 7, 0) << text;
            EXPECT_EQ(bep42_prefix(ip(text), static_cast<uint8_t>(r + 8)), prefix) << "r counts modulo 8";
        }
    }
    // Only the masked bits count: 0x03, 0x0F, 0x3F, 0xFF for IPv4.
    EXPECT_EQ(bep42_prefix(ip("124.31.75.21"), 1), bep42_prefix(ip("0.15.11.21"), 1));
    EXPECT_NE(bep42_prefix(ip("124.31.75.21"), 1), bep42_prefix(ip("124.31.75.22"), 1));
    // Beyond the first 8 bytes an IPv6 address plays no part.
    EXPECT_EQ(bep42_prefix(ip("2001:db8:1:2::1"), 3), bep42_prefix(ip("2001:db8:1:2:ffff::9"), 3));
}

TEST(Bep42, MadeIdsFitTheirAddressAndNoOther) {
    std::mt19937 generator(42);
    std::mt19937 addresses(99);
    int misfits = 0;
    for (int i = 0; i < 2000; ++i) {
        IpAddress address;
        address.family = i % 2 == 0 ? IpFamily::IPv4 : IpFamily::IPv6;
        const size_t length = address.is_v4() ? 4 : 16;
        for (size_t b = 0; b < length; ++b) address.bytes[b] = static_cast<uint8_t>(addresses());
        address.bytes[0] = static_cast<uint8_t>(address.is_v4() ? 20 + address.bytes[0] % 80 : 0x20);
        ASSERT_TRUE(address.is_public()) << address.to_string();
        const std::optional<NodeId> id = make_bep42_node_id(address, generator);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(bep42_id_valid(*id, address)) << address.to_string() << " " << id->to_hex();
        // Another r in the last byte, or a flipped prefix bit, no longer fits.
        NodeId other_r = *id;
        other_r.bytes[19] ^= 1;
        NodeId flipped = *id;
        flipped.bytes[1] ^= 0x10;
        EXPECT_FALSE(bep42_id_valid(flipped, address));
        // The random low bits of byte 2 and the middle bytes play no part.
        NodeId free_bits = *id;
        free_bits.bytes[2] ^= 7;
        free_bits.bytes[10] ^= 0xff;
        EXPECT_TRUE(bep42_id_valid(free_bits, address));
        if (bep42_id_valid(other_r, address)) ++misfits;
    }
    // Two r values share a 21-bit prefix only by a 1 in 2^21 chance.
    EXPECT_EQ(misfits, 0);
    EXPECT_FALSE(make_bep42_node_id(IpAddress{}, generator).has_value());
}

TEST(Bep42, AnyIdFitsAnAddressOffTheInternet) {
    NodeId id;
    id.bytes.fill(0xAB);
    for (const char* text : {"10.0.0.1", "192.168.1.1", "127.0.0.1", "fe80::1", "100.64.0.1", "::1"})
        EXPECT_TRUE(bep42_id_valid(id, ip(text))) << text;
    EXPECT_TRUE(bep42_id_valid(id, IpAddress{}));
    EXPECT_FALSE(bep42_id_valid(id, ip("124.31.75.21")));
    EXPECT_FALSE(bep42_id_valid(id, Address::from_host_port("124.31.75.21", 6881)));
}

}  // namespace
}  // namespace libkvel::dht
