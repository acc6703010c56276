#include "libkvel/crypto/poly1305.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

using UpdateFunction = void (*)(Poly1305State&, const uint8_t*, size_t);

// poly1305_update on each tier this CPU supports (the vector loops for long
// inputs) and the scalar loop it falls back to.
struct Implementation {
    std::string name;
    UpdateFunction update;
    CryptoTier tier;
};

std::vector<Implementation> implementations() {
    std::vector<Implementation> out;
    for (CryptoTier tier : test::supported_tiers())
        out.push_back({std::string("poly1305_update ") + test::tier_name(tier), poly1305_update, tier});
    out.push_back({"scalar", detail::poly1305_update_scalar, crypto_tier_supported()});
    return out;
}

std::string tag_hex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message,
                    UpdateFunction update = poly1305_update) {
    Poly1305State state;
    poly1305_init(state, key.data());
    update(state, message.data(), message.size());
    uint8_t tag[16];
    poly1305_finish(state, tag);
    return hex(tag, 16);
}

std::string openssl_tag_hex(const std::vector<uint8_t>& key,
                            const std::vector<uint8_t>& message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
    if (!message.empty()) EVP_MAC_update(ctx, message.data(), message.size());
    uint8_t tag[16];
    size_t length = 0;
    EVP_MAC_final(ctx, tag, &length, sizeof tag);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return hex(tag, 16);
}

// RFC 8439's example and appendix vectors, including the carry and
// reduction edge cases.
TEST(Poly1305, Rfc8439Vectors) {
    struct Case {
        const char* name;
        const char* key;
        const char* message;
        const char* tag;
    } cases[] = {
        {"2.5.2 cryptographic forum",
         "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         "43727970746f6772617068696320466f72756d2052657365617263682047726f7570",
         "a8061dc1305136c6c22b8baf0c0127a9"},
        {"A.3 #1 zero key",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000"},
        {"A.3 #2 r zero",
         "0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e",
         test::kIetfContributionHex,
         "36e5f6b5c5e06070f0efca96227a863e"},
        {"A.3 #3 s zero",
         "36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000",
         test::kIetfContributionHex,
         "f3477e7cd95417af89a6b8794c310cf0"},
        {"A.3 #4 jabberwocky",
         "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
         "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a44696420"
         "6779726520616e642067696d626c6520696e2074686520776162653a0a416c6c206d696d73792077"
         "6572652074686520626f726f676f7665732c0a416e6420746865206d6f6d65207261746873206f75"
         "7467726162652e",
         "4541669a7eaaee61e708dc7cbcc5eb62"},
        {"A.3 #5 partially reduced result not fully reduced",
         "0200000000000000000000000000000000000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff",
         "03000000000000000000000000000000"},
        {"A.3 #6 s addition overflows 2^128",
         "02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         "02000000000000000000000000000000",
         "03000000000000000000000000000000"},
        {"A.3 #7 all-ones limb with carry",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff1100000000000000"
         "0000000000000000",
         "05000000000000000000000000000000"},
        {"A.3 #8 result exactly 2^130-5",
         "0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe0101010101010101"
         "0101010101010101",
         "00000000000000000000000000000000"},
        {"A.3 #9 result exactly 2^130-6",
         "0200000000000000000000000000000000000000000000000000000000000000",
         "fdffffffffffffffffffffffffffffff",
         "faffffffffffffffffffffffffffffff"},
        {"A.3 #10 131-bit intermediate",
         "0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000"
         "000000000000000001000000000000000000000000000000",
         "14000000000000005500000000000000"},
        {"A.3 #11 131-bit final",
         "0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000"
         "0000000000000000",
         "13000000000000000000000000000000"},
    };
    for (const auto& implementation : implementations()) {
        test::ForcedTier forced(implementation.tier);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << implementation.name << ": " << c.name);
            EXPECT_EQ(tag_hex(unhex(c.key), unhex(c.message), implementation.update), c.tag);
        }
    }
}

TEST(Poly1305, FinishZeroesTheKeyAndAccumulator) {
    test::TestRandom random(16);
    auto key = random.bytes(32);
    Poly1305State state;
    poly1305_init(state, key.data());
    auto message = random.bytes(40);
    poly1305_update(state, message.data(), message.size());
    uint8_t tag[16];
    poly1305_finish(state, tag);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(state.r[0] | state.r[1] | state.h[0] | state.h[1] | state.h[2], 0u);
    EXPECT_EQ(hex(state.s, 16), hex(zeros, 16));
}

// Split points exercise the partial-block buffer against the direct path;
// the longer messages reach the vector loop with every count of leftover
// blocks and an accumulator carried in from a previous chunk.
TEST(Poly1305, MatchesLibsodiumAndOpensslOnRandomInputsAndSplits) {
    test::TestRandom random(17);
    const auto kernels = implementations();
    for (int i = 0; i < 6000; ++i) {
        const auto& implementation = kernels[static_cast<size_t>(i) % kernels.size()];
        test::ForcedTier forced(implementation.tier);
        auto key = random.bytes(32);
        auto message = random.bytes((i / kernels.size()) % 4 >= 2 ? random.below(5000) : random.below(301));
        Poly1305State state;
        poly1305_init(state, key.data());
        size_t offset = 0;
        auto chunks = test::random_chunks(random, message.size());
        for (size_t chunk : chunks) {
            implementation.update(state, message.data() + offset, chunk);
            offset += chunk;
        }
        uint8_t ours[16], theirs[16];
        poly1305_finish(state, ours);
        crypto_onetimeauth_poly1305(theirs, test::nonnull(message), message.size(), key.data());
        ASSERT_EQ(hex(ours, 16), hex(theirs, 16))
            << implementation.name << " chunks " << chunks[0] << "," << chunks[1] << "," << chunks[2];
        ASSERT_EQ(hex(ours, 16), openssl_tag_hex(key, message));
    }
}

// Keys and messages of all-ones bytes push every limb to its maximum, in
// both loops and (from 256 bytes) through the vector one's carries.
TEST(Poly1305, MatchesLibsodiumOnExtremeInputs) {
    for (const auto& implementation : implementations()) {
        test::ForcedTier forced(implementation.tier);
        for (uint8_t fill : {0x00, 0xff, 0xfe, 0x80}) {
            for (size_t length : {0, 15, 16, 17, 64, 255, 256, 257, 320, 1200, 16384}) {
                SCOPED_TRACE(testing::Message()
                             << implementation.name << " " << int(fill) << " " << length);
                std::vector<uint8_t> key(32, fill), message(length, fill);
                uint8_t theirs[16];
                crypto_onetimeauth_poly1305(theirs, test::nonnull(message), length,
                                            key.data());
                EXPECT_EQ(tag_hex(key, message, implementation.update), hex(theirs, 16));
            }
        }
    }
}

}  // namespace
}  // namespace libkvel
