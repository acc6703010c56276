#include "libkvel/udp/varint.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace libkvel::udp {
namespace {

// The examples that follow the sample decoder of RFC 9000, appendix A.1.
TEST(VarintTest, DecodesTheRfc9000Examples) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t value;
    };
    const Case cases[] = {
        {"eight bytes", {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
        {"four bytes", {0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
        {"two bytes", {0x7b, 0xbd}, 15293},
        {"one byte", {0x25}, 37},
        {"37 in two bytes", {0x40, 0x25}, 37},
        {"5 in two bytes", {0x40, 0x05}, 5},
    };
    for (const Case& c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(read_varint(c.bytes.data(), c.bytes.size(), value), c.bytes.size()) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(VarintTest, WritesTheShortestForm) {
    struct Case {
        const char* name;
        uint64_t value;
        size_t size;
    };
    const Case cases[] = {
        {"zero", 0, 1},
        {"largest one-byte", 63, 1},
        {"smallest two-byte", 64, 2},
        {"largest two-byte", 16383, 2},
        {"smallest four-byte", 16384, 4},
        {"largest four-byte", (uint64_t{1} << 30) - 1, 4},
        {"smallest eight-byte", uint64_t{1} << 30, 8},
        {"largest value", kVarintMax, 8},
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(varint_size(c.value), c.size) << c.name;
        EXPECT_EQ(write_varint(out, c.value), out + c.size) << c.name;
        uint64_t back = 0;
        EXPECT_EQ(read_varint(out, c.size, back), c.size) << c.name;
        EXPECT_EQ(back, c.value) << c.name;
    }
    const std::vector<uint8_t> eight = {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c};
    uint8_t out[8];
    write_varint(out, 151288809941952652ull);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), eight);
}

TEST(VarintTest, FailsWhenTheInputEndsInsideTheNumber) {
    const uint8_t eight[] = {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c};
    for (size_t length = 0; length < sizeof(eight); ++length) {
        uint64_t value = 99;
        EXPECT_EQ(read_varint(eight, length, value), 0u) << length;
        EXPECT_EQ(value, 99u) << length;
    }
}

TEST(VarintTest, RoundTripsRandomValues) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t value = (rng() & kVarintMax) >> (rng() % 62);
        uint8_t out[8];
        const uint8_t* end = write_varint(out, value);
        uint64_t back = 0;
        ASSERT_EQ(read_varint(out, static_cast<size_t>(end - out), back), varint_size(value));
        ASSERT_EQ(back, value);
    }
}

}  // namespace
}  // namespace libkvel::udp
