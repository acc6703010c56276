#include "libkvel/crypto/blake2s.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;

std::string blake2s_hex(const uint8_t* data, size_t length) {
    Blake2s context;
    context.init();
    context.update(data, length);
    uint8_t out[32];
    context.finish(out);
    return hex(out, 32);
}

// libsodium has no BLAKE2s; OpenSSL's is the reference.
std::string openssl_hex(const uint8_t* data, size_t length) {
    uint8_t out[32];
    unsigned int out_length = 0;
    static const uint8_t kNothing = 0;
    EVP_Digest(length ? data : &kNothing, length, out, &out_length, EVP_blake2s256(), nullptr);
    return hex(out, 32);
}

TEST(Blake2s, Rfc7693Example) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(blake2s_hex(abc, 3),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// A block is compressed as non-final only once more input follows it, so
// 64 bytes are one final compression and 65 bytes two.
TEST(Blake2s, BlockEdgesMatchOpenssl) {
    test::TestRandom random(9);
    for (size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 192}) {
        SCOPED_TRACE(length);
        auto message = random.bytes(length);
        EXPECT_EQ(blake2s_hex(message.data(), length), openssl_hex(message.data(), length));
    }
}

TEST(Blake2s, ChunksGiveTheOneCallDigest) {
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
    } cases[] = {
        {"empty chunks", {0, 64, 0, 1, 0}},
        {"exact blocks", {64, 64, 64}},
        {"full buffer then one byte", {64, 1}},
        {"one byte then a block", {1, 64}},
        {"straddling", {30, 70, 129, 1}},
        {"long direct run", {200}},
    };
    test::TestRandom random(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        for (size_t p : c.chunks) total += p;
        auto message = random.bytes(total);
        EXPECT_EQ(test::digest_in_chunks<Blake2s>(message, c.chunks),
                  openssl_hex(message.data(), total));
    }
}

TEST(Blake2s, MatchesOpensslOnRandomInputsAndSplits) {
    test::TestRandom random(11);
    for (int i = 0; i < 3000; ++i) {
        auto message = random.bytes(random.below(301));
        auto chunks = test::random_chunks(random, message.size());
        ASSERT_EQ(test::digest_in_chunks<Blake2s>(message, chunks),
                  openssl_hex(message.data(), message.size()))
            << "chunks " << chunks[0] << "," << chunks[1] << "," << chunks[2];
    }
}

}  // namespace
}  // namespace libkvel
