#include "libkvel/core/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace libkvel {
namespace {

// A field keeps the value's low bytes, most significant first, and reads back
// to them; the bytes past its width are never touched.
TEST(ByteOrderTest, FieldsOfEveryWidth) {
    struct Row {
        size_t width;
        std::vector<uint8_t> bytes;
        uint64_t read_back;
    } rows[] = {
        {0, {}, 0},
        {1, {0x08}, 0x08},
        {2, {0x07, 0x08}, 0x0708},
        {3, {0x06, 0x07, 0x08}, 0x060708},
        {8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102030405060708},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.width);
        std::array<uint8_t, 9> out;
        out.fill(0xEE);
        byte_order::store_be(out.data(), 0x0102030405060708, row.width);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + row.width), row.bytes);
        EXPECT_EQ(out[row.width], 0xEE);
        EXPECT_EQ(byte_order::load_be(out.data(), row.width), row.read_back);
    }
}

TEST(ByteOrderTest, WordsInEachOrder) {
    uint8_t out[8];
    byte_order::store32_be(out, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(byte_order::load32_be(out), 0x01020304u);
    EXPECT_EQ(byte_order::load32_le(out), 0x04030201u);
    byte_order::store32_le(out, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    byte_order::store64_be(out, 0x0102030405060708);
    EXPECT_EQ(byte_order::load_be(out, 8), 0x0102030405060708u);
    EXPECT_EQ(byte_order::load64_le(out), 0x0807060504030201u);
    byte_order::store64_le(out, 0x0102030405060708);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace libkvel
