#include "libkvel/crypto/sha256.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;

using Sha256Function = void (*)(uint8_t*, const uint8_t*, size_t);

// sha256 itself (with the SHA extensions where the CPU has them) and the
// portable compression it falls back to.
struct Implementation {
    const char* name;
    Sha256Function function;
} const kImplementations[] = {
    {"sha256", sha256},
    {"portable", detail::sha256_portable},
};

std::string digest_hex(const std::string& message, Sha256Function function = sha256) {
    uint8_t out[32];
    function(out, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    return hex(out, 32);
}

std::string openssl_hex(const uint8_t* data, size_t length) {
    uint8_t out[32];
    static const uint8_t kNothing = 0;
    SHA256(length ? data : &kNothing, length, out);
    return hex(out, 32);
}

std::string sodium_hex(const uint8_t* data, size_t length) {
    uint8_t out[32];
    static const uint8_t kNothing = 0;
    crypto_hash_sha256(out, length ? data : &kNothing, length);
    return hex(out, 32);
}

// The example messages of FIPS 180-4 (one block, two blocks, one million
// 'a'). The digests are checked against OpenSSL and libsodium, which must
// also agree with each other.
TEST(Sha256, StandardExampleMessages) {
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"one block", "abc"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"million a", std::string(1000000, 'a')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = reinterpret_cast<const uint8_t*>(c.message.data());
        std::string expected = openssl_hex(data, c.message.size());
        ASSERT_EQ(expected, sodium_hex(data, c.message.size()));
        for (const auto& impl : kImplementations)
            EXPECT_EQ(digest_hex(c.message, impl.function), expected) << impl.name;
    }
}

TEST(Sha256, MillionAInUnevenChunks) {
    std::string million(1000000, 'a');
    auto data = reinterpret_cast<const uint8_t*>(million.data());
    Sha256 context;
    context.init();
    size_t offset = 0;
    for (size_t chunk = 1; offset < million.size(); chunk = chunk * 3 % 997 + 1) {
        size_t take = std::min(chunk, million.size() - offset);
        context.update(data + offset, take);
        offset += take;
    }
    uint8_t out[32];
    context.finish(out);
    EXPECT_EQ(hex(out, 32), openssl_hex(data, million.size()));
}

// Buffered and direct-from-input paths meet at block edges: empty chunks,
// chunks of exactly 64 bytes, and padding that needs a second block
// (56..63 bytes buffered at finish).
TEST(Sha256, ChunksGiveTheOneCallDigest) {
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
    } cases[] = {
        {"empty chunks around a block", {0, 64, 0, 0}},
        {"exact blocks", {64, 64, 64}},
        {"55 then finish (one padding block)", {55}},
        {"56 then finish (two padding blocks)", {56}},
        {"63 then 1", {63, 1}},
        {"1 then 64 then 63", {1, 64, 63}},
        {"straddling", {30, 70, 129, 1}},
    };
    test::TestRandom random(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        for (size_t p : c.chunks) total += p;
        auto message = random.bytes(total);
        uint8_t whole[32];
        sha256(whole, message.data(), message.size());
        EXPECT_EQ(test::digest_in_chunks<Sha256>(message, c.chunks), hex(whole, 32));
        EXPECT_EQ(hex(whole, 32), openssl_hex(message.data(), message.size()));
    }
}

TEST(Sha256, NullWithZeroLength) {
    uint8_t out[32];
    sha256(out, nullptr, 0);
    EXPECT_EQ(hex(out, 32), sodium_hex(nullptr, 0));
}

TEST(Sha256, MatchesLibsodiumAndOpensslOnRandomInputsAndSplits) {
    test::TestRandom random(2);
    for (int i = 0; i < 3000; ++i) {
        auto message = random.bytes(random.below(301));
        auto chunks = test::random_chunks(random, message.size());
        std::string ours = test::digest_in_chunks<Sha256>(message, chunks);
        ASSERT_EQ(ours, sodium_hex(message.data(), message.size()))
            << "chunks " << chunks[0] << "," << chunks[1] << "," << chunks[2];
        ASSERT_EQ(ours, openssl_hex(message.data(), message.size()));
        uint8_t portable[32];
        detail::sha256_portable(portable, message.data(), message.size());
        ASSERT_EQ(hex(portable, 32), ours);
    }
}

}  // namespace
}  // namespace libkvel
