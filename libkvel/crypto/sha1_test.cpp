#include "libkvel/crypto/sha1.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

std::string openssl_hex(const uint8_t* data, size_t length) {
    uint8_t out[20];
    static const uint8_t kNothing = 0;
    SHA1(length ? data : &kNothing, length, out);
    return test::hex(out, 20);
}

std::string openssl_hex(const std::string& text) {
    return openssl_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The example messages of FIPS 180-4, checked against OpenSSL.
TEST(Sha1, StandardExampleMessages) {
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"empty", ""},
        {"one block", "abc"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"million a", std::string(1000000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha1_hex(c.message), openssl_hex(c.message));
    }
}

// Every result is 40 digits with its leading zeros; the byte-vector form
// agrees with the text form.
TEST(Sha1, MatchesOpensslOnRandomInputs) {
    test::TestRandom random(12);
    int leading_zero = 0;
    for (int i = 0; i < 2000; ++i) {
        auto bytes = random.bytes(random.below(301));
        std::string ours = sha1_hex(bytes);
        ASSERT_EQ(ours.size(), 40u);
        ASSERT_EQ(ours, openssl_hex(bytes.data(), bytes.size()));
        ASSERT_EQ(ours, sha1_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                  bytes.size())));
        if (ours[0] == '0') ++leading_zero;
    }
    EXPECT_GT(leading_zero, 0);  // the case was exercised
}

}  // namespace
}  // namespace libkvel
