#include "libkvel/crypto/hkdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "libkvel/crypto/hmac.h"
#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

std::vector<uint8_t> hkdf(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& ikm,
                          const std::vector<uint8_t>& info, size_t length) {
    uint8_t prk[32];
    hkdf_extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
    std::vector<uint8_t> okm(length);
    EXPECT_TRUE(hkdf_expand(prk, info.data(), info.size(), okm.data(), okm.size()));
    return okm;
}

std::vector<uint8_t> openssl_hkdf(std::vector<uint8_t> salt, std::vector<uint8_t> ikm,
                                  std::vector<uint8_t> info, size_t length) {
    std::vector<uint8_t> okm(length);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // Empty parameters still need a valid pointer.
    salt.reserve(1);
    ikm.reserve(1);
    info.reserve(1);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_octet_string("key", ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string("salt", salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_KDF_derive(ctx, okm.data(), okm.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return okm;
}

std::vector<uint8_t> openssl_hmac(const std::vector<uint8_t>& key,
                                  const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out(32);
    unsigned int length = 0;
    HMAC(EVP_sha256(), test::nonnull(key), static_cast<int>(key.size()), test::nonnull(message),
         message.size(),
         out.data(), &length);
    return out;
}

TEST(Hkdf, Rfc5869) {
    struct Case {
        const char* name;
        const char* ikm;
        const char* salt;
        const char* info;
        const char* prk;
        const char* okm;
    } cases[] = {
        {"A.1 basic",
         "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
         "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b88718"
         "5865"},
        {"A.2 long inputs and outputs",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
         "28292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384858687"
         "88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
         "d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac78272"
         "71cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f"
         "1d87"},
        {"A.3 empty salt and info",
         "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
         "",
         "",
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
         "96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ikm = unhex(c.ikm), salt = unhex(c.salt), info = unhex(c.info);
        uint8_t prk[32];
        hkdf_extract(salt.empty() ? nullptr : salt.data(), salt.size(), ikm.data(), ikm.size(),
                     prk);
        EXPECT_EQ(hex(prk, 32), c.prk);
        std::vector<uint8_t> okm(std::strlen(c.okm) / 2);
        ASSERT_TRUE(hkdf_expand(prk, info.data(), info.size(), okm.data(), okm.size()));
        EXPECT_EQ(hex(okm), c.okm);
    }
}

TEST(Hkdf, Wycheproof) {
    auto file = test::load_testdata_json("wycheproof/hkdf_sha256_test.json");
    int checked = 0;
    for (const auto& group : file["testGroups"]) {
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            size_t size = t["size"].get<size_t>();
            // Sizes past 255 blocks are refused.
            if (t["result"] == "invalid") {
                uint8_t prk[32];
                const auto ikm = unhex(t["ikm"].get<std::string>());
                hkdf_extract(nullptr, 0, ikm.data(), ikm.size(), prk);
                std::vector<uint8_t> okm(size, 0xa5);
                EXPECT_FALSE(hkdf_expand(prk, nullptr, 0, okm.data(), size));
                EXPECT_EQ(okm, std::vector<uint8_t>(size, 0xa5));
                continue;
            }
            auto okm = hkdf(unhex(t["salt"].get<std::string>()), unhex(t["ikm"].get<std::string>()),
                            unhex(t["info"].get<std::string>()), size);
            EXPECT_EQ(hex(okm), t["okm"].get<std::string>());
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// QUIC's header-protection key of RFC 9001's ChaCha20 example: HKDF-Expand
// with the TLS 1.3 label "tls13 quic hp" and no context.
TEST(Hkdf, ExpandGivesRfc9001HeaderProtectionKey) {
    auto secret = unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
    std::string label = "tls13 quic hp";
    std::vector<uint8_t> info = {0, 32, static_cast<uint8_t>(label.size())};
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    uint8_t hp[32];
    ASSERT_TRUE(hkdf_expand(secret.data(), info.data(), info.size(), hp, sizeof hp));
    EXPECT_EQ(hex(hp, 32), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
}

TEST(Hkdf, NullEmptyAndZeroSaltAgree) {
    auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    uint8_t zeros[32] = {};
    uint8_t with_null[32], with_empty[32], with_zeros[32];
    hkdf_extract(nullptr, 0, ikm.data(), ikm.size(), with_null);
    hkdf_extract(zeros, 0, ikm.data(), ikm.size(), with_empty);
    hkdf_extract(zeros, 32, ikm.data(), ikm.size(), with_zeros);
    EXPECT_EQ(hex(with_null, 32), hex(with_zeros, 32));
    EXPECT_EQ(hex(with_empty, 32), hex(with_zeros, 32));
}

TEST(Hkdf, ExpandLengths) {
    test::TestRandom random(6);
    auto prk = random.bytes(32);
    auto info = random.bytes(23);
    uint8_t full[64];
    ASSERT_TRUE(hkdf_expand(prk.data(), info.data(), info.size(), full, sizeof full));

    uint8_t twelve[12];
    ASSERT_TRUE(hkdf_expand(prk.data(), info.data(), info.size(), twelve, sizeof twelve));
    EXPECT_EQ(hex(twelve, 12), hex(full, 12));

    uint8_t untouched[4] = {0xa5, 0xa5, 0xa5, 0xa5};
    EXPECT_TRUE(hkdf_expand(prk.data(), info.data(), info.size(), untouched, 0));
    EXPECT_EQ(hex(untouched, 4), "a5a5a5a5");

    uint8_t thirty_three[34];
    thirty_three[33] = 0x5a;
    ASSERT_TRUE(hkdf_expand(prk.data(), info.data(), info.size(), thirty_three, 33));
    EXPECT_EQ(hex(thirty_three, 33), hex(full, 33));  // byte 32 is T(2)'s first
    EXPECT_EQ(thirty_three[33], 0x5a);
}

// Past 255 blocks the one-byte counter would wrap and repeat T(1)'s key
// stream: refused in every build, with nothing written.
TEST(Hkdf, ExpandPastTheLimitIsRefused) {
    std::vector<uint8_t> prk(32, 1);
    std::vector<uint8_t> out(kHkdfMaxOutput + 64, 0xa5);
    ASSERT_TRUE(hkdf_expand(prk.data(), nullptr, 0, out.data(), kHkdfMaxOutput));  // the limit itself
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + kHkdfMaxOutput, out.end()), std::vector<uint8_t>(64, 0xa5));
    for (const size_t length : {kHkdfMaxOutput + 1, kHkdfMaxOutput + 32, kHkdfMaxOutput + 64}) {
        SCOPED_TRACE(length);
        std::fill(out.begin(), out.end(), 0xa5);
        EXPECT_FALSE(hkdf_expand(prk.data(), nullptr, 0, out.data(), length));
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xa5));
    }
}

TEST(Hkdf, MatchesOpensslOnRandomInputs) {
    test::TestRandom random(7);
    for (int i = 0; i < 2000; ++i) {
        auto salt = random.bytes(random.below(301));
        auto ikm = random.bytes(random.below(301));
        auto info = random.bytes(random.below(301));
        size_t length = 1 + random.below(300);
        ASSERT_EQ(hex(hkdf(salt, ikm, info, length)), hex(openssl_hkdf(salt, ikm, info, length)))
            << "salt " << salt.size() << " ikm " << ikm.size() << " info " << info.size()
            << " length " << length;
    }
}

// The Noise framework's definition, computed with OpenSSL's HMAC.
TEST(NoiseHkdf, MatchesTheFrameworkDefinition) {
    test::TestRandom random(8);
    for (size_t ikm_length : {0, 1, 32, 64, 65, 200}) {
        SCOPED_TRACE(ikm_length);
        auto ck = random.bytes(32);
        auto ikm = random.bytes(ikm_length);
        auto temp = openssl_hmac(ck, ikm);
        auto expected1 = openssl_hmac(temp, {0x01});
        std::vector<uint8_t> second(expected1);
        second.push_back(0x02);
        auto expected2 = openssl_hmac(temp, second);

        uint8_t out1[32], out2[32];
        noise_hkdf(ck.data(), ikm.empty() ? nullptr : ikm.data(), ikm.size(), out1, out2);
        EXPECT_EQ(hex(out1, 32), hex(expected1));
        EXPECT_EQ(hex(out2, 32), hex(expected2));

        // MixKey writes the new chaining key over the old one.
        std::vector<uint8_t> in_place(ck);
        uint8_t out2_in_place[32];
        noise_hkdf(in_place.data(), ikm.data(), ikm.size(), in_place.data(), out2_in_place);
        EXPECT_EQ(hex(in_place), hex(expected1));
        EXPECT_EQ(hex(out2_in_place, 32), hex(expected2));
    }
}

}  // namespace
}  // namespace libkvel
