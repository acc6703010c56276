#include "libkvel/crypto/hmac.h"

#include <openssl/hmac.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "libkvel/crypto/sha256.h"
#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

using test::hex;
using test::unhex;

std::string mac_hex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message) {
    uint8_t out[32];
    hmac_sha256(key.data(), key.size(), message.data(), message.size(), out);
    return hex(out, 32);
}

// RFC 4231, test cases 1 to 7 (case 5's MAC is printed truncated to 128 bits).
TEST(HmacSha256, Rfc4231) {
    struct Case {
        const char* name;
        const char* key;
        const char* data;
        const char* mac;
    } cases[] = {
        {"1 short key",
         "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
         "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2 key shorter than output",
         "4a656665",
         "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3 key and data over 64",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
         "dddddddddddddddddddd",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4 combined over 64",
         "0102030405060708090a0b0c0d0e0f10111213141516171819",
         "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"
         "cdcdcdcdcdcdcdcdcdcd",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5 truncated",
         "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
         "546573742057697468205472756e636174696f6e",
         "a3b6167473100ee06e0c796c2955552b"},
        {"6 key over block size",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaa",
         "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d20"
         "48617368204b6579204669727374",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 key and data over block size",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaa",
         "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b"
         "2d73697a65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a652064"
         "6174612e20546865206b6579206e6565647320746f20626520686173686564206265666f72652062"
         "65696e6720757365642062792074686520484d414320616c676f726974686d2e",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mac = mac_hex(unhex(c.key), unhex(c.data));
        EXPECT_EQ(mac.substr(0, std::string(c.mac).size()), c.mac);
    }
}

TEST(HmacSha256, Wycheproof) {
    auto file = test::load_testdata_json("wycheproof/hmac_sha256_test.json");
    int checked = 0;
    for (const auto& group : file["testGroups"]) {
        size_t tag_bytes = group["tagSize"].get<size_t>() / 8;
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            std::string mac = mac_hex(unhex(t["key"].get<std::string>()),
                                      unhex(t["msg"].get<std::string>()));
            bool match = mac.substr(0, 2 * tag_bytes) == t["tag"].get<std::string>();
            EXPECT_EQ(match, t["result"] == "valid");
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// A key over 64 bytes stands for its SHA-256; exactly 64 is used as it is.
TEST(HmacSha256, LongKeyIsHashedFirst) {
    test::TestRandom random(3);
    auto key = random.bytes(100);
    auto message = random.bytes(40);
    std::vector<uint8_t> hashed(32);
    sha256(hashed.data(), key.data(), key.size());
    EXPECT_EQ(mac_hex(key, message), mac_hex(hashed, message));

    auto key64 = random.bytes(64);
    std::vector<uint8_t> hashed64(32);
    sha256(hashed64.data(), key64.data(), key64.size());
    EXPECT_NE(mac_hex(key64, message), mac_hex(hashed64, message));
}

TEST(HmacSha256, ConcatEqualsJoinedMessage) {
    test::TestRandom random(4);
    for (int i = 0; i < 500; ++i) {
        auto key = random.bytes(random.below(100));
        auto message = random.bytes(random.below(200));
        size_t split = random.below(message.size() + 1);
        uint8_t out[32];
        hmac_sha256_concat(key.data(), key.size(), message.data(), split, message.data() + split,
                           message.size() - split, out);
        ASSERT_EQ(hex(out, 32), mac_hex(key, message));
    }
}

// Key lengths 0-300 cross the hash-the-key boundary; libsodium and OpenSSL
// are independent references.
TEST(HmacSha256, MatchesLibsodiumAndOpenssl) {
    test::TestRandom random(5);
    for (int i = 0; i < 3000; ++i) {
        auto key = random.bytes(random.below(301));
        auto message = random.bytes(random.below(301));
        std::string ours = mac_hex(key, message);

        crypto_auth_hmacsha256_state state;
        uint8_t sodium_out[32];
        crypto_auth_hmacsha256_init(&state, test::nonnull(key), key.size());
        crypto_auth_hmacsha256_update(&state, test::nonnull(message), message.size());
        crypto_auth_hmacsha256_final(&state, sodium_out);
        ASSERT_EQ(ours, hex(sodium_out, 32)) << "key " << key.size() << " msg " << message.size();

        uint8_t openssl_out[32];
        unsigned int openssl_length = 0;
        HMAC(EVP_sha256(), test::nonnull(key), static_cast<int>(key.size()), test::nonnull(message),
             message.size(), openssl_out, &openssl_length);
        ASSERT_EQ(ours, hex(openssl_out, 32));
    }
}

}  // namespace
}  // namespace libkvel
