#include "libkvel/crypto/x25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

using X25519Function = int (*)(uint8_t*, const uint8_t*, const uint8_t*);

// x25519 itself (the fast field where the CPU has one) and the portable
// field it falls back to.
struct Implementation {
    const char* name;
    X25519Function function;
} const kImplementations[] = {
    {"x25519", x25519},
    {"portable", detail::x25519_portable},
};

std::string x25519_hex(const std::vector<uint8_t>& scalar, const std::vector<uint8_t>& u,
                       X25519Function function = x25519) {
    uint8_t out[32];
    EXPECT_EQ(function(out, scalar.data(), u.data()), 0);
    return hex(out, 32);
}

// RFC 7748 sections 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char* name;
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"6.1 Alice's public key",
         "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"6.1 Bob's public key", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"6.1 shared from Alice",
         "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"6.1 shared from Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& impl : kImplementations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << impl.name << " " << c.name);
            EXPECT_EQ(x25519_hex(unhex(c.scalar), unhex(c.u), impl.function), c.out);
        }
    }
}

// RFC 7748's iterated test: k, u = X25519(k, u), k.
std::string iterate(int rounds) {
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 0; i < rounds; ++i) {
        x25519(next, k, u);
        std::memcpy(u, k, 32);
        std::memcpy(k, next, 32);
    }
    return hex(k, 32);
}

TEST(X25519, Rfc7748IteratedOnce) {
    EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
    EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Every Wycheproof case, twist points, non-canonical and low-order publics
// included: the result is used as computed, zeros and all.
TEST(X25519, Wycheproof) {
    auto file = test::load_testdata_json("wycheproof/x25519_test.json");
    int checked = 0, zero_shared = 0;
    for (const auto& impl : kImplementations) {
        for (const auto& group : file["testGroups"]) {
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(testing::Message() << impl.name << " " << t["tcId"].get<int>());
                std::string shared = t["shared"].get<std::string>();
                EXPECT_EQ(x25519_hex(unhex(t["private"].get<std::string>()),
                                     unhex(t["public"].get<std::string>()), impl.function),
                          shared);
                if (shared == std::string(64, '0')) ++zero_shared;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(zero_shared, 0);
}

TEST(X25519, ClampedBitsAndBit255DoNotMatter) {
    test::TestRandom random(22);
    for (int i = 0; i < 20; ++i) {
        auto scalar = random.bytes(32), u = random.bytes(32);
        std::string expected = x25519_hex(scalar, u);
        auto flipped = scalar;
        flipped[0] ^= 0x07;
        flipped[31] ^= 0xc0;
        EXPECT_EQ(x25519_hex(flipped, u), expected);
        auto high = u;
        high[31] ^= 0x80;
        EXPECT_EQ(x25519_hex(scalar, high), expected);
    }
}

TEST(X25519, CallerScalarIsNotChanged) {
    std::vector<uint8_t> scalar(32, 0xff), u(32, 9);
    x25519_hex(scalar, u);
    EXPECT_EQ(scalar, std::vector<uint8_t>(32, 0xff));
}

TEST(X25519, ZeroPointGivesZeros) {
    std::vector<uint8_t> scalar(32, 0x42), zero(32, 0);
    for (const auto& impl : kImplementations) {
        SCOPED_TRACE(impl.name);
        EXPECT_EQ(x25519_hex(scalar, zero, impl.function), std::string(64, '0'));
    }
}

struct Call {
    X25519Function function;
    const uint8_t* scalar;
    const uint8_t* u;
    uint8_t* out;
};

// The pad keeps whatever the thread runs after x25519 (its exit) in frames
// above the ones x25519 used, so that those still hold what x25519 left.
[[gnu::noinline]] void call_below_pad(const Call& call) {
    volatile uint8_t pad[16384];
    pad[0] = 0;
    pad[sizeof pad - 1] = 0;
    call.function(call.out, call.scalar, call.u);
    pad[1] = 0;  // no tail call: the pad must still be there during the call
}

void* run_call(void* call) {
    call_below_pad(*static_cast<const Call*>(call));
    return nullptr;
}

// Plain reads: under AddressSanitizer the dead frames' bytes may still be
// marked as poisoned.
__attribute__((no_sanitize("address"))) bool holds(const uint8_t* memory, size_t size, const uint8_t* piece,
                                                   size_t length) {
    for (size_t i = 0; i + length <= size; ++i) {
        size_t j = 0;
        while (j < length && memory[i + j] == piece[j]) ++j;
        if (j == length) return true;
    }
    return false;
}

// The clamped copy of the scalar is a copy of a private key: it must not
// outlive the call. Runs x25519 on a thread whose stack the test owns and
// looks there afterwards for the scalar's bytes 1 to 30, which clamping
// leaves as they are (the caller's scalar is not on that stack).
TEST(X25519, LeavesNoCopyOfTheScalarOnTheStack) {
    constexpr size_t kStackSize = 256 * 1024;
    uint8_t scalar[32];
    for (size_t i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(0xa7 + 13 * i);
    for (const auto& impl : kImplementations) {
        SCOPED_TRACE(impl.name);
        void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(stack, MAP_FAILED);
        uint8_t out[32];
        Call call{impl.function, scalar, kX25519BasePoint, out};
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstack(&attributes, stack, kStackSize), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, run_call, &call), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attributes);
        EXPECT_FALSE(holds(static_cast<const uint8_t*>(stack), kStackSize, scalar + 1, 30));
        ::munmap(stack, kStackSize);
    }
}

// OpenSSL's X25519 key agreement (it refuses an all-zero result, which
// random points do not give).
std::string openssl_x25519_hex(const std::vector<uint8_t>& scalar, const uint8_t public_key[32]) {
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    uint8_t out[32];
    size_t length = sizeof out;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, theirs), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out, &length), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(theirs);
    EVP_PKEY_free(mine);
    return hex(out, 32);
}

// Random scalars and points, and shared secrets of random key pairs.
TEST(X25519, MatchesLibsodiumAndOpenssl) {
    test::TestRandom random(23);
    for (int i = 0; i < 2000; ++i) {
        auto scalar = random.bytes(32), u = random.bytes(32);
        // Points near the top of the field exercise the final reduction.
        if (i % 8 == 1) std::fill(u.begin(), u.end() - 1, 0xff);
        uint8_t theirs[32];
        ASSERT_EQ(crypto_scalarmult_curve25519(theirs, scalar.data(), u.data()), 0);
        for (const auto& impl : kImplementations)
            ASSERT_EQ(x25519_hex(scalar, u, impl.function), hex(theirs, 32))
                << impl.name << " case " << i;
    }
    for (int i = 0; i < 200; ++i) {
        auto a = random.bytes(32), b = random.bytes(32);
        uint8_t a_pub[32], b_pub[32], ab[32], ba[32];
        x25519(a_pub, a.data(), kX25519BasePoint);
        x25519(b_pub, b.data(), kX25519BasePoint);
        uint8_t sodium_pub[32];
        crypto_scalarmult_curve25519_base(sodium_pub, a.data());
        ASSERT_EQ(hex(a_pub, 32), hex(sodium_pub, 32));
        x25519(ab, a.data(), b_pub);
        x25519(ba, b.data(), a_pub);
        ASSERT_EQ(hex(ab, 32), hex(ba, 32));
        ASSERT_EQ(hex(ab, 32), openssl_x25519_hex(a, b_pub));
    }
}

}  // namespace
}  // namespace libkvel
