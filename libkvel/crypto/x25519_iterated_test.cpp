#include "libkvel/crypto/x25519.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

// RFC 7748's iterated test after 1,000,000 rounds (minutes; labelled slow).
TEST(X25519, Rfc7748IteratedMillionTimes) {
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 0; i < 1000000; ++i) {
        x25519(next, k, u);
        std::memcpy(u, k, 32);
        std::memcpy(k, next, 32);
    }
    EXPECT_EQ(test::hex(k, 32),
              "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

}  // namespace
}  // namespace libkvel
