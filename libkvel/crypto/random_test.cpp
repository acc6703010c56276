#include "libkvel/crypto/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace libkvel {
namespace {

// Two draws of 64 bytes agreeing, or a draw with a byte value missing from
// a long run, would mean the bytes are not coming from the generator.
TEST(RandomBytes, FillsTheWholeBuffer) {
    std::vector<uint8_t> a(64, 0), b(64, 0);
    random_bytes(a.data(), a.size());
    random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);

    // Past getrandom's 256-byte atomic size the call may come back short.
    std::vector<uint8_t> big(1 << 20, 0);
    random_bytes(big.data(), big.size());
    size_t counts[256] = {};
    for (uint8_t byte : big) ++counts[byte];
    for (size_t value = 0; value < 256; ++value) {
        EXPECT_GT(counts[value], 3000u) << value;  // about 4096 expected
    }
    // The tail too, not just the start.
    size_t zeros_at_end = 0;
    for (size_t i = big.size() - 256; i < big.size(); ++i) zeros_at_end += big[i] == 0;
    EXPECT_LT(zeros_at_end, 16u);
}

TEST(RandomBytes, ZeroLengthDoesNothing) {
    uint8_t byte = 0x5a;
    random_bytes(&byte, 0);
    EXPECT_EQ(byte, 0x5a);
}

}  // namespace
}  // namespace libkvel
