#include "libkvel/crypto/peer_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <unordered_set>

#include "libkvel/crypto/sha256.h"
#include "libkvel/crypto/test_util.h"

namespace libkvel {
namespace {

PeerId counting_id() {
    PeerId id;
    for (size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<uint8_t>(i);
    return id;
}

TEST(PeerId, FromPublicKeyIsItsSha256) {
    test::TestRandom random(24);
    auto key = random.bytes(32);
    uint8_t digest[32];
    sha256(digest, key.data(), key.size());
    PeerId id = PeerId::from_public_key(key);
    EXPECT_EQ(test::hex(id.bytes.data(), 32), test::hex(digest, 32));
}

TEST(PeerId, HexForms) {
    PeerId id = counting_id();
    std::string text = id.to_hex();
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "000102");
    EXPECT_EQ(text.substr(62), "1f");
    EXPECT_EQ(id.short_hex(), "00010203");
    ASSERT_TRUE(PeerId::from_hex(text).has_value());
    EXPECT_EQ(*PeerId::from_hex(text), id);
}

TEST(PeerId, FromHexAcceptsEitherCase) {
    test::TestRandom random(25);
    PeerId id = *PeerId::from_bytes(random.bytes(32));
    std::string lower = id.to_hex();
    std::string upper = lower;
    std::string mixed = lower;
    for (size_t i = 0; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
        if (i % 2) mixed[i] = upper[i];
    }
    ASSERT_NE(upper, lower);  // the random id has letter digits
    EXPECT_EQ(PeerId::from_hex(upper), id);
    EXPECT_EQ(PeerId::from_hex(mixed), id);
}

TEST(PeerId, FromHexRefuses) {
    std::string good = counting_id().to_hex();
    std::string with_g = good, with_space = good, with_high = good;
    with_g[10] = 'g';
    with_space[63] = ' ';
    with_high[0] = static_cast<char>(0xc3);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"63 digits", good.substr(1)},
        {"65 digits", good + "0"},
        {"a g", with_g},
        {"a space", with_space},
        {"a byte over 0x7f", with_high},
        {"0x prefix", "0x" + good.substr(2)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PeerId::from_hex(c.text).has_value());
    }
}

TEST(PeerId, FromBytesNeedsExactly32) {
    std::vector<uint8_t> bytes(33, 1);
    EXPECT_FALSE(PeerId::from_bytes(ByteView(bytes.data(), 31)).has_value());
    EXPECT_FALSE(PeerId::from_bytes(ByteView(bytes.data(), 33)).has_value());
    ASSERT_TRUE(PeerId::from_bytes(ByteView(bytes.data(), 32)).has_value());
    EXPECT_EQ(PeerId::from_bytes(ByteView(bytes.data(), 32))->bytes[31], 1);
}

TEST(PeerId, IsZero) {
    PeerId id;
    EXPECT_TRUE(id.is_zero());
    id.bytes[31] = 1;
    EXPECT_FALSE(id.is_zero());
}

TEST(PeerId, EqualityIsBytewise) {
    PeerId a = counting_id(), b = counting_id();
    EXPECT_EQ(a, b);
    b.bytes[17] ^= 1;
    EXPECT_NE(a, b);
}

TEST(PeerId, HashIsFirstEightBytesLittleEndian) {
    PeerId id;
    id.bytes[0] = 1;
    id.bytes[20] = 0xff;  // beyond the hashed bytes
    EXPECT_EQ(std::hash<PeerId>{}(id), 1u);
    EXPECT_EQ(std::hash<PeerId>{}(counting_id()), 0x0706050403020100u);

    std::unordered_set<PeerId> set = {id, counting_id()};
    EXPECT_EQ(set.count(id), 1u);
    EXPECT_EQ(set.count(PeerId{}), 0u);
}

}  // namespace
}  // namespace libkvel
