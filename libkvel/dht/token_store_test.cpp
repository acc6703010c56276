#include "libkvel/dht/token_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace libkvel::dht {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }
NodeId hash(char fill) { return NodeId::from_string(std::string(20, fill)); }

TEST(TokenStore, ATokenLivesUntilTheSecondRotationAfterIt) {
    TokenStore tokens;
    const std::string token = tokens.make(ip("198.51.100.7"), hash('h'), 0);
    ASSERT_EQ(token.size(), 40u);
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(tokens.make(ip("198.51.100.7"), hash('h'), 299 * kSecond), token);
    EXPECT_TRUE(tokens.check(ip("198.51.100.7"), hash('h'), token, 299 * kSecond));
    EXPECT_TRUE(tokens.check(ip("198.51.100.7"), hash('h'), token, 400 * kSecond));  // rotated: now the previous
    EXPECT_NE(tokens.make(ip("198.51.100.7"), hash('h'), 400 * kSecond), token);
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), token, 700 * kSecond));
}

TEST(TokenStore, ATokenChecksOnlyForItsAddressAndHash) {
    TokenStore tokens;
    const std::string token = tokens.make(ip("198.51.100.7"), hash('h'), 0);
    EXPECT_FALSE(tokens.check(ip("198.51.100.8"), hash('h'), token, 0));
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('g'), token, 0));
    EXPECT_FALSE(tokens.check(ip("::ffff:198.51.100.7"), hash('h'), token, 0));
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    ASSERT_NE(upper, token);
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), upper, 0));
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), token.substr(0, 39), 0));
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), token + "0", 0));
    EXPECT_TRUE(tokens.check(ip("198.51.100.7"), hash('h'), token, 0));

    const std::string v6 = tokens.make(ip("2001:db8::7"), hash('h'), 0);
    EXPECT_TRUE(tokens.check(ip("2001:db8::7"), hash('h'), v6, 0));
    EXPECT_FALSE(tokens.check(ip("2001:db8::8"), hash('h'), v6, 0));
}

TEST(TokenStore, AnEmptyTokenNeverChecksAndDoesNotRotate) {
    TokenStore tokens;
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), "", 0));
    const std::string token = tokens.make(ip("198.51.100.7"), hash('h'), 0);
    EXPECT_FALSE(tokens.check(ip("198.51.100.7"), hash('h'), "", 300 * kSecond));
    // Had the empty check rotated at 300 s, 650 s would be the second
    // rotation and drop the token; it is the first.
    EXPECT_TRUE(tokens.check(ip("198.51.100.7"), hash('h'), token, 650 * kSecond));
}

TEST(TokenStore, SecretsDifferBetweenStores) {
    TokenStore a;
    TokenStore b;
    EXPECT_NE(a.make(ip("198.51.100.7"), hash('h'), 0), b.make(ip("198.51.100.7"), hash('h'), 0));
}

}  // namespace
}  // namespace libkvel::dht
