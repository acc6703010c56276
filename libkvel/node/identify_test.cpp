// The identify payload: what the writer puts out, and which payloads a
// reader takes or refuses, byte by byte.

#include "libkvel/node/identify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libkvel {
namespace {

Bytes entry_v4(uint8_t last, uint16_t port) { return {4, 192, 0, 2, last, uint8_t(port >> 8), uint8_t(port)}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(IdentifyMessageTest, EncodeWritesEveryFieldAndSkipsUnusableEntries) {
    IdentifyMessage message;
    message.listen_port = 0x1E14;
    message.addresses = {Address::from_host_port("192.0.2.7", 7700), Address{},
                         Address::from_host_port("192.0.2.8", 0), Address::from_host_port("2001:db8::1", 0x0102)};
    message.observed = Address::from_host_port("198.51.100.4", 0);
    message.transports = 3;
    const Bytes expected = concat({{1, 0x1E, 0x14, 2},
                                   entry_v4(7, 7700),
                                   {16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2},
                                   {4, 198, 51, 100, 4, 0, 0},
                                   {3}});
    EXPECT_EQ(IdentifyMessage::encode(message), expected);

    const std::optional<IdentifyMessage> back = IdentifyMessage::decode(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->listen_port, 0x1E14);
    EXPECT_EQ(back->addresses, (std::vector<Address>{message.addresses[0], message.addresses[3]}));
    EXPECT_EQ(back->observed, message.observed);
    EXPECT_EQ(back->transports, 3);
}

TEST(IdentifyMessageTest, EncodeWritesAtMostThirtyTwoEntriesAndNoObservedWithoutFamily) {
    IdentifyMessage message;
    for (int i = 0; i < 40; ++i) message.addresses.push_back(Address::from_host_port("192.0.2.1", uint16_t(1000 + i)));
    message.observed = Address{};
    const Bytes out = IdentifyMessage::encode(message);
    ASSERT_EQ(out.size(), 4 + 32 * 7 + 1 + 1u);
    EXPECT_EQ(out[3], 32);
    EXPECT_EQ(out[out.size() - 2], 0) << "no observed address";
    const std::optional<IdentifyMessage> back = IdentifyMessage::decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addresses.size(), 32u);
    EXPECT_EQ(back->addresses.back().port, 1031);
    EXPECT_FALSE(back->observed);
}

TEST(IdentifyMessageTest, DecodeTakesOrRefusesPayloads) {
    Bytes thirty_three{1, 0, 0, 33};
    for (int i = 0; i < 33; ++i) thirty_three = concat({thirty_three, entry_v4(1, 80)});
    thirty_three = concat({thirty_three, {0, 0}});
    const struct {
        const char* name;
        Bytes payload;
        bool ok;
        size_t entries;
        uint8_t transports;
        bool observed;
    } cases[] = {
        {"bare minimum", {1, 0, 0, 0, 0}, true, 0, 0, false},
        {"no observed-length byte", {1, 0x1E, 0x14, 0}, false, 0, 0, false},
        {"empty", {}, false, 0, 0, false},
        {"version 2", {2, 0, 0, 0, 0}, false, 0, 0, false},
        {"three bytes", {1, 0, 0}, false, 0, 0, false},
        {"33 entries", thirty_three, false, 0, 0, false},
        {"entry length 6", concat({{1, 0, 0, 1, 6, 1, 2, 3, 4, 5, 6, 0, 80}, {0, 0}}), false, 0, 0, false},
        {"entry cut inside its address", {1, 0, 0, 1, 4, 192, 0}, false, 0, 0, false},
        {"entry cut inside its port", {1, 0, 0, 1, 4, 192, 0, 2, 1, 0}, false, 0, 0, false},
        {"entry with port 0 kept", concat({{1, 0, 0, 1}, entry_v4(1, 0), {0, 2}}), true, 1, 2, false},
        {"observed length 5", {1, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0}, false, 0, 0, false},
        {"observed cut in its port", {1, 0, 0, 0, 4, 127, 0, 0, 1, 0}, false, 0, 0, false},
        {"observed then no transports", {1, 0, 0, 0, 4, 127, 0, 0, 1, 0, 9}, true, 0, 0, true},
        {"trailing bytes ignored", {1, 0, 0, 0, 0, 1, 0xFF, 0xFF}, true, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<IdentifyMessage> message = IdentifyMessage::decode(c.payload);
        ASSERT_EQ(message.has_value(), c.ok);
        if (!message) continue;
        EXPECT_EQ(message->addresses.size(), c.entries);
        EXPECT_EQ(message->transports, c.transports);
        EXPECT_EQ(message->observed.has_value(), c.observed);
    }
}

TEST(IdentifyMessageTest, UsableAddressesHaveAFamilyAndANonZeroByte) {
    EXPECT_TRUE(usable_identify_ip(Address::from_host_port("192.0.2.1", 1).ip));
    EXPECT_TRUE(usable_identify_ip(Address::from_host_port("::1", 1).ip));
    EXPECT_FALSE(usable_identify_ip(Address::from_host_port("0.0.0.0", 1).ip));
    EXPECT_FALSE(usable_identify_ip(Address::from_host_port("::", 1).ip));
    EXPECT_FALSE(usable_identify_ip(IpAddress{}));
}

}  // namespace
}  // namespace libkvel
