#include "libkvel/nat/punch_message.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

PeerId id_of(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

Bytes body_of(uint8_t version, uint8_t kind, size_t message_size) {
    Bytes body = {version, kind};
    body.insert(body.end(), 32, 0x5A);
    body.insert(body.end(), message_size, 1);
    return body;
}

Address at(const char* host, uint16_t port) { return Address::from_host_port(host, port); }

Bytes v4_entry(uint8_t last, uint16_t port) {
    return {4, 192, 0, 2, last, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

Bytes list_of(uint8_t role, uint8_t n, const std::vector<Bytes>& entries) {
    Bytes out = {0, role, n};
    for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST(PunchMessageTest, FrameBodyBounds) {
    struct Row {
        const char* name;
        Bytes body;
        bool accepted;
    } rows[] = {
        {"34_bytes", body_of(1, 0, 0), false},
        {"35_bytes", body_of(1, 0, 1), true},
        {"189_bytes", body_of(1, 1, 155), true},
        {"190_bytes", body_of(1, 1, 156), false},
        {"version_2", body_of(2, 0, 1), false},
        {"version_0", body_of(0, 0, 1), false},
        {"kind_2", body_of(1, 2, 1), false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<PunchFrame> frame = decode_punch_frame(row.body);
        ASSERT_EQ(frame.has_value(), row.accepted);
        if (!frame) continue;
        EXPECT_EQ(frame->peer, id_of(0x5A));
        EXPECT_EQ(frame->message.size(), row.body.size() - 34);
    }
}

TEST(PunchMessageTest, FrameRoundTripAndUnsendableMessages) {
    const Bytes go = encode_go();
    EXPECT_EQ(go, Bytes{1});
    const Bytes body = encode_punch_frame(PunchFrameKind::FromIntroducer, id_of(7), go);
    ASSERT_EQ(body.size(), 35u);
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(body[1], 1);
    const std::optional<PunchFrame> frame = decode_punch_frame(body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, PunchFrameKind::FromIntroducer);
    EXPECT_EQ(frame->peer, id_of(7));
    EXPECT_EQ(Bytes(frame->message.begin(), frame->message.end()), go);

    EXPECT_TRUE(encode_punch_frame(PunchFrameKind::ToIntroducer, id_of(7), Bytes{}).empty());
    EXPECT_TRUE(encode_punch_frame(PunchFrameKind::ToIntroducer, id_of(7), Bytes(156, 0)).empty());
    EXPECT_EQ(encode_punch_frame(PunchFrameKind::ToIntroducer, id_of(7), Bytes(155, 0)).size(), 189u);
}

TEST(PunchMessageTest, EndpointListReading) {
    const Bytes good = v4_entry(1, 7700);
    struct Row {
        const char* name;
        Bytes message;
        bool accepted;
        size_t endpoints;
    } rows[] = {
        {"two_entries", list_of(1, 2, {good, v4_entry(2, 7701)}), true, 2},
        {"empty_list", list_of(0, 0, {}), true, 0},
        {"port_0_skipped", list_of(0, 2, {v4_entry(3, 0), good}), true, 1},
        {"zero_address_skipped", list_of(0, 2, {Bytes{4, 0, 0, 0, 0, 0, 9}, good}), true, 1},
        {"trailing_bytes_ignored", [&] { Bytes m = list_of(0, 1, {good}); m.push_back(0xEE); return m; }(), true, 1},
        {"eight_entries", list_of(0, 8, std::vector<Bytes>(8, good)), true, 8},
        {"nine_entries", list_of(0, 9, std::vector<Bytes>(9, good)), false, 0},
        {"length_5_entry", list_of(0, 2, {good, Bytes{5, 1, 2, 3, 4, 5, 0, 1}}), false, 0},
        {"entry_cut_short", list_of(0, 2, {good, Bytes{4, 192, 0, 2}}), false, 0},
        {"fewer_entries_than_n", list_of(0, 3, {good, good}), false, 0},
        {"role_2", list_of(2, 1, {good}), false, 0},
        {"go_is_no_list", Bytes{1}, false, 0},
        {"no_count", Bytes{0, 0}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<EndpointList> list = decode_endpoint_list(row.message);
        ASSERT_EQ(list.has_value(), row.accepted);
        if (list) {
            EXPECT_EQ(list->endpoints.size(), row.endpoints);
        }
    }
}

TEST(PunchMessageTest, EndpointListWritesAtMostEightOfASetFamily) {
    std::vector<Address> endpoints = {at("192.0.2.1", 1), Address{}, at("2001:db8::1", 2)};
    Bytes m = encode_endpoint_list(PunchRole::Answer, endpoints);
    EXPECT_EQ(m, (Bytes{0, 1, 2, 4, 192, 0, 2, 1, 0, 1, 16, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 1, 0, 2}));
    std::optional<EndpointList> list = decode_endpoint_list(m);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role, PunchRole::Answer);
    EXPECT_EQ(list->endpoints, (std::vector<Address>{endpoints[0], endpoints[2]}));

    // Ten IPv6 endpoints: the longest list there is, and it fits a frame.
    std::vector<Address> many;
    for (uint16_t port = 1; port <= 10; ++port) many.push_back(at("2001:db8::9", port));
    m = encode_endpoint_list(PunchRole::Offer, many);
    EXPECT_EQ(m.size(), kPunchMessageMax);
    list = decode_endpoint_list(m);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->endpoints, std::vector<Address>(many.begin(), many.begin() + 8));
    EXPECT_FALSE(encode_punch_frame(PunchFrameKind::ToIntroducer, PeerId{}, m).empty());
}

}  // namespace
}  // namespace libkvel
