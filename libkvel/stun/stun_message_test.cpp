/*
 * Checks the STUN message code without a network, on published sample messages and on hand-made
 * bytes. Most tests are tables: each row names a case, and the loop puts that name in the trace so
 * that a failure shows its row. Decoding is tested for what it refuses outright and for where it
 * ends the attribute list, and encoding against exact hex. The address and error readers are run
 * on messages built in memory, so their length checks are tested apart from decoding.
 */
#include "libkvel/stun/stun_message.h"

#include "libkvel/security/test_support.h"
#include "libkvel/stun/stun_testing.h"

#include <gtest/gtest.h>

#include <set>

namespace libkvel {
namespace {

using test_support::from_hex;
using test_support::to_hex;
using testing::fixed_transaction_id;
using testing::rfc5769_sample;

// Keeps message order and duplicates, so comparing the result also checks the order in which
// attributes were read.
std::vector<uint16_t> types_of(const StunMessage& m) {
    std::vector<uint16_t> out;
    for (const StunAttribute& a : m.attributes) out.push_back(a.type);
    return out;
}

// The marker tells an absent attribute from one with an empty value.
std::string text_of(const StunAttribute* a) { return a == nullptr ? "<none>" : test_support::text_of(a->value); }

// Covers both directions of the exchange and both address families; the attribute types without a
// named constant must still come through decoding, since unknown ones are kept.
TEST(StunMessageTest, Rfc5769SamplesDecode) {
    struct Row {
        const char* name;
        StunClass message_class;
        std::vector<uint16_t> attributes;
        const char* software;
        std::optional<MappedAddress> xor_mapped;
    } rows[] = {
        {"sample_request", StunClass::Request, {0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}, "STUN test client",
         std::nullopt},
        {"sample_ipv4_response", StunClass::SuccessResponse, {0x8022, 0x0020, 0x0008, 0x8028}, "test vector",
         MappedAddress{1, "192.0.2.1", 32853}},
        {"sample_ipv6_response", StunClass::SuccessResponse, {0x8022, 0x0020, 0x0008, 0x8028}, "test vector",
         MappedAddress{2, "2001:db8:1234:5678:11:2233:4455:6677", 32853}},
        {"sample_request_long_term", StunClass::Request, {0x0006, 0x0015, 0x0014, 0x0008}, "<none>", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = rfc5769_sample(row.name);
        const std::optional<StunMessage> m = StunMessage::decode(bytes);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->message_class(), row.message_class);
        EXPECT_EQ(types_of(*m), row.attributes);
        // The id is compared with bytes 8 to 19 of the sample itself, right after type, length and
        // cookie.
        EXPECT_EQ(to_hex(m->transaction_id), to_hex(ByteView(bytes).subspan(8, 12)));
        // Values come without their padding (SOFTWARE "test vector" is 11 bytes).
        EXPECT_EQ(text_of(m->find(kStunSoftware)), row.software);
        // For the two requests both sides are empty: a missing attribute is no address, not a
        // default one.
        EXPECT_EQ(m->xor_mapped_address(), row.xor_mapped);
        EXPECT_FALSE(m->mapped_address().has_value());
    }
    // The long-term sample pads with nul bytes: 18 bytes of USERNAME, 11 of REALM.
    const StunMessage long_term = *StunMessage::decode(rfc5769_sample("sample_request_long_term"));
    // On the wire these values take up 20 and 12 bytes, so a size that included the padding would
    // show here.
    EXPECT_EQ(long_term.find(0x0006)->value.size(), 18u);
    EXPECT_EQ(text_of(long_term.find(0x0014)), "example.org");
}

TEST(StunMessageTest, EncodesByteExactly) {
    // The client's request for a fixed id: 0x0001, length 12, cookie, id,
    // SOFTWARE "libkvel" (7 bytes) and one zero byte of padding.
    const StunTransactionId id = fixed_transaction_id(0xB0);
    EXPECT_EQ(to_hex(make_binding_request(id, "libkvel").encode()),
              "0001000c2112a442b0b1b2b3b4b5b6b7b8b9babb802200076c69626b76656c00");
    EXPECT_EQ(to_hex(make_binding_request(id, "").encode()), "000100002112a442b0b1b2b3b4b5b6b7b8b9babb");

    // RFC 5769's long-term sample pads with zero bytes as the writer does, so
    // reading and writing it again gives every byte back.
    const Bytes sample = rfc5769_sample("sample_request_long_term");
    // This also shows that attributes the library has no constant for survive the round trip in
    // order.
    EXPECT_EQ(to_hex(StunMessage::decode(sample)->encode()), to_hex(sample));
}

TEST(StunMessageTest, RefusesWhatIsNoStunMessage) {
    // 32 bytes: the header, a 4-byte attribute header, and 7 bytes of text padded to 8. Its stated
    // length is 12, so dropping the last byte leaves the message one byte short.
    const Bytes good = make_binding_request(fixed_transaction_id(1), "libkvel").encode();
    // Changes one byte in a copy of the valid message, so that each refusal has a single cause.
    // Setting byte 2 to 0xFF turns the length 0x000c into 0xff0c, which puts the end at 20 + 65292
    // = 65312.
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    struct Row {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"nineteen_bytes", Bytes(good.begin(), good.begin() + 19)},
        {"first_byte_0x40", with(0, 0x40)},
        {"first_byte_0x80", with(0, 0x80)},
        {"other_cookie", with(7, 0x43)},
        {"length_past_the_bytes", Bytes(good.begin(), good.end() - 1)},
        {"length_past_the_bytes_by_far", with(2, 0xFF)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(StunMessage::decode(row.bytes).has_value());
    }
}

TEST(StunMessageTest, ReadsOnlyWithinTheStatedLength) {
    const StunTransactionId id = fixed_transaction_id(7);
    // The %s marks the place of the length field, which each row fills with four hex digits of its
    // own, independent of the body that follows.
    const std::string header = "0101" "%s" "2112a442" + to_hex(id);
    auto message = [&](const char* length, const std::string& body) {
        std::string hex = header;
        hex.replace(hex.find("%s"), 2, length);
        return from_hex(hex + body);
    };
    // Every row is accepted as a message; what differs is where the attribute walk stops. With
    // length 0x000c the first attribute uses 8 of 12 bytes, the next header uses the last 4, and
    // its 8-byte value no longer fits. With 0x000a only 2 bytes are left, too few for a header.
    // With 0x0007 the step of 8 is cut to 7, so the walk ends exactly at the end.
    struct Row {
        const char* name;
        Bytes bytes;
        std::vector<uint16_t> attributes;
    } rows[] = {
        // 8 bytes of attributes in a 40-byte datagram: the last 12 bytes hold
        // a whole attribute that is not part of the message.
        {"trailing_bytes_ignored", message("0008", "80220004" "61626364" "80230008" "0000000000000000"),
         {0x8022}},
        // A value that would run past the datagram ends the list there.
        {"value_past_the_datagram", message("0010", "80220004" "61626364" "80230010" "00000000"), {0x8022}},
        // Past the stated length though not past the datagram: the bytes after
        // the message are no part of any attribute.
        {"value_past_the_length", message("000c", "80220004" "61626364" "80230008" "0000000000000000"),
         {0x8022}},
        // An attribute header that does not fit ends the list quietly.
        {"half_a_header", message("000a", "80220004" "61626364" "8023"), {0x8022}},
        // The padding of the last value may be cut off.
        {"padding_cut_off", message("0007", "80220003" "616263"), {0x8022}},
        {"no_attributes", message("0000", ""), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An exact-size copy, so that the sanitizers see any read past it.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[row.bytes.size()]);
        std::copy(row.bytes.begin(), row.bytes.end(), exact.get());
        const std::optional<StunMessage> m = StunMessage::decode(ByteView(exact.get(), row.bytes.size()));
        ASSERT_TRUE(m.has_value());
        // The bad tail must cost nothing before it: the first attribute is still there in the rows
        // that have one.
        EXPECT_EQ(types_of(*m), row.attributes);
    }
}

// The last two rows set many method bits to show that these do not leak into the class: 0x3fff has
// both class bits set, and 0x3eef is the same value with just 0x0100 and 0x0010 cleared.
TEST(StunMessageTest, MessageClassFromTheTypeBits) {
    struct Row {
        uint16_t type;
        StunClass message_class;
    } rows[] = {
        {0x0001, StunClass::Request},         {0x0011, StunClass::Indication},
        {0x0101, StunClass::SuccessResponse}, {0x0111, StunClass::ErrorResponse},
        {0x3fff, StunClass::ErrorResponse},   {0x3eef, StunClass::Request},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((StunMessage{row.type, {}, {}}).message_class(), row.message_class);
    }
}

TEST(StunMessageTest, MappedAddresses) {
    const StunTransactionId id = fixed_transaction_id(0x40);
    // Each message carries the same id, which matters for IPv6, where the id is part of the XOR
    // key.
    auto with = [&](std::vector<StunAttribute> attributes) { return StunMessage{kStunBindingSuccess, id, attributes}; };
    // Must be built with the id that goes into the message; another one would decode to a
    // different address in its last 12 bytes.
    const StunAttribute xor_v6 =
        testing::xor_mapped_attribute(Address::from_host_port("2001:db8::7", 40000), id);
    struct Row {
        const char* name;
        StunMessage message;
        std::optional<MappedAddress> xor_mapped;
        std::optional<MappedAddress> mapped;
    } rows[] = {
        {"xor_ipv4_of_the_rfc", with({{kStunXorMappedAddress, from_hex("0001a147e112a643")}}),
         MappedAddress{1, "192.0.2.1", 32853}, std::nullopt},
        {"xor_ipv6_uses_the_transaction_id", with({xor_v6}), MappedAddress{2, "2001:db8::7", 40000}, std::nullopt},
        {"xor_value_of_seven_bytes", with({{kStunXorMappedAddress, from_hex("0001a147e112a6")}}), std::nullopt,
         std::nullopt},
        {"xor_ipv6_of_nineteen_bytes", with({{kStunXorMappedAddress, Bytes(xor_v6.value.begin(), xor_v6.value.end() - 1)}}),
         std::nullopt, std::nullopt},
        {"xor_other_family_has_no_text", with({{kStunXorMappedAddress, from_hex("0003a147e112a643")}}),
         MappedAddress{3, "", 32853}, std::nullopt},
        {"the_first_of_two_counts",
         with({{kStunXorMappedAddress, from_hex("0001a147e112a643")}, {kStunXorMappedAddress, from_hex("0001a148e112a644")}}),
         MappedAddress{1, "192.0.2.1", 32853}, std::nullopt},
        {"mapped_ipv4", with({{kStunMappedAddress, from_hex("00011f90c6336407")}}), std::nullopt,
         MappedAddress{1, "198.51.100.7", 8080}},
        {"mapped_ipv6_has_no_text", with({testing::mapped_attribute(Address::from_host_port("2001:db8::7", 8080))}),
         std::nullopt, MappedAddress{2, "", 8080}},
        {"mapped_of_seven_bytes", with({{kStunMappedAddress, from_hex("00011f90c63364")}}), std::nullopt,
         std::nullopt},
        {"both", with({{kStunMappedAddress, from_hex("00011f90c6336407")}, {kStunXorMappedAddress, from_hex("0001a147e112a643")}}),
         MappedAddress{1, "192.0.2.1", 32853}, MappedAddress{1, "198.51.100.7", 8080}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message.xor_mapped_address(), row.xor_mapped);
        EXPECT_EQ(row.message.mapped_address(), row.mapped);
    }
    // IPv6 text is bracketed so that its own colons cannot be confused with the one before the
    // port.
    EXPECT_EQ((MappedAddress{1, "192.0.2.1", 32853}).to_string(), "192.0.2.1:32853");
    EXPECT_EQ((MappedAddress{2, "2001:db8::7", 40000}).to_string(), "[2001:db8::7]:40000");
}

TEST(StunMessageTest, ErrorCodes) {
    // The transaction id stays zero, as reading an error code does not use it.
    auto with = [](const char* value_hex) {
        return StunMessage{kStunBindingError, {}, {{kStunErrorCode, from_hex(value_hex)}}};
    };
    // In 00000401 the third byte is the hundreds digit and the fourth the rest: 4 * 100 + 1 = 401.
    // Four bytes are a complete value with an empty reason, while three are too few for a code.
    struct Row {
        const char* name;
        StunMessage message;
        std::optional<StunError> error;
    } rows[] = {
        {"code_and_reason", with("00000401" "556e617574686f72697a6564"), StunError{401, "Unauthorized"}},
        {"code_alone", with("00000401"), StunError{401, ""}},
        {"three_bytes", with("000004"), std::nullopt},
        {"absent", StunMessage{kStunBindingError, {}, {}}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message.error_code(), row.error);
    }
}

// A set drops duplicates, so its size falls below 1000 if an id repeats. With 96 random bits a
// repeat among 1000 ids is too unlikely to make the test flaky, while a constant or poorly seeded
// source would show.
TEST(StunMessageTest, TransactionIdsAreFresh) {
    std::set<StunTransactionId> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(new_transaction_id());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace libkvel
