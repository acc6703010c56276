#include "libkvel/relay/relay_frames.h"

#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel::relay {
namespace {

using test_support::from_hex;
using test_support::to_hex;

PeerId id_of(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

std::string repeat(const std::string& hex, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex;
    return out;
}

const std::string kIdHex = repeat("ab", 32);

TEST(RelayFramesTest, WritersLayOutTheBytes) {
    struct Row {
        const char* name;
        Bytes written;
        std::string hex;
    } rows[] = {
        {"open", write_open(0x01020304, id_of(0xab), 65536, false), "0101" "01020304" + kIdHex + "00010000" "00"},
        {"open_datagrams", write_open(7, id_of(0xab), 1, true), "0101" "00000007" + kIdHex + "00000001" "01"},
        {"incoming", write_incoming(9, id_of(0xab), 2, 0), "0102" "00000009" + kIdHex + "00000002"},
        {"incoming_datagram_id", write_incoming(9, id_of(0xab), 2, 0x0102030405060708),
         "0102" "00000009" + kIdHex + "00000002" "0102030405060708"},
        {"incoming_odd_id_left_out", write_incoming(9, id_of(0xab), 2, 3), "0102" "00000009" + kIdHex + "00000002"},
        {"accept", write_accept(0xffffffff, 4096, 0), "0103" "ffffffff" "00001000"},
        {"accept_datagram_id", write_accept(1, 4096, 0x20), "0103" "00000001" "00001000" "0000000000000020"},
        {"refuse", write_refuse(5, RefuseReason::AtLimit), "0104" "00000005" "02"},
        {"window", write_window(5, 0x8000), "0106" "00000005" "00008000"},
        {"close_clean", write_close(5, true), "0107" "00000005" "00"},
        {"close_reset", write_close(5, false), "0107" "00000005" "01"},
        {"way_query", write_way_query(id_of(0xab)), "0108" "00000000" + kIdHex},
        {"way_answer", write_way_answer(id_of(0xab)), "0109" "00000000" + kIdHex},
        {"offer", write_offer(), "010a" "00000000"},
        {"data_header", write_frame(Kind::Data, 0x11223344, 100), "0105" "11223344"},
    };
    for (const Row& row : rows) EXPECT_EQ(to_hex(row.written), row.hex) << row.name;
    EXPECT_GE(write_frame(Kind::Data, 1, 16384).capacity(), kHeaderSize + 16384);
}

TEST(RelayFramesTest, RefuseReasonTexts) {
    struct Row {
        uint8_t reason;
        const char* text;
    } rows[] = {
        {0, "the relay does not hold the target"}, {1, "relaying is not offered"},
        {2, "the relay is at its limit"},          {3, "the target refused"},
        {4, "one end is itself relayed"},          {5, "unspecified"},
        {255, "unspecified"},
    };
    for (const Row& row : rows) EXPECT_EQ(refuse_reason_text(row.reason), row.text) << int{row.reason};
    EXPECT_EQ(refuse_reason_text(read_refuse({})), "unspecified");
}

TEST(RelayFramesTest, FrameChecks) {
    auto frame = [](uint8_t version, uint8_t kind, size_t payload) {
        Bytes out{version, kind, 0xde, 0xad, 0xbe, 0xef};
        out.resize(kHeaderSize + payload, 0x5a);
        return out;
    };
    struct Row {
        const char* name;
        Bytes bytes;
        bool accepted;
    } rows[] = {
        {"empty", {}, false},
        {"five_bytes", Bytes{1, 10, 0, 0, 0}, false},
        {"bare_offer", frame(1, 10, 0), true},
        {"first_kind", frame(1, 1, 0), true},
        {"kind_0", frame(1, 0, 0), false},
        {"kind_11", frame(1, 11, 0), false},
        {"version_0", frame(0, 10, 0), false},
        {"version_2", frame(2, 10, 0), false},
        {"largest_data", frame(1, 5, kMaxPayload), true},
        {"data_one_over", frame(1, 5, kMaxPayload + 1), false},
    };
    for (const Row& row : rows) EXPECT_EQ(read_frame(row.bytes).has_value(), row.accepted) << row.name;

    const Bytes largest = frame(1, 5, kMaxPayload);
    const std::optional<Frame> read = read_frame(largest);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, Kind::Data);
    EXPECT_EQ(read->circuit, 0xdeadbeefu);
    EXPECT_EQ(read->payload.data(), largest.data() + kHeaderSize);
    EXPECT_EQ(read->payload.size(), kMaxPayload);
}

TEST(RelayFramesTest, OpenAndIncomingPayloads) {
    struct Row {
        const char* name;
        bool incoming;
        std::string hex;
        std::optional<OpenPayload> read;
    } rows[] = {
        {"open_35_bytes", false, kIdHex + "000100", std::nullopt},
        {"open_exactly_36_has_no_flag", false, kIdHex + "00000100", OpenPayload{id_of(0xab), 256, false, 0}},
        {"open_flag", false, kIdHex + "00000100" "01", OpenPayload{id_of(0xab), 256, true, 0}},
        {"open_other_bits", false, kIdHex + "00000100" "fe", OpenPayload{id_of(0xab), 256, false, 0}},
        {"incoming_35_bytes", true, kIdHex + "000100", std::nullopt},
        {"incoming_36", true, kIdHex + "00000100", OpenPayload{id_of(0xab), 256, false, 0}},
        {"incoming_43_no_id", true, kIdHex + "00000100" "00000000000010", OpenPayload{id_of(0xab), 256, false, 0}},
        {"incoming_id", true, kIdHex + "00000100" "0000000000000010", OpenPayload{id_of(0xab), 256, false, 16}},
        {"incoming_odd_id", true, kIdHex + "00000100" "0000000000000011", OpenPayload{id_of(0xab), 256, false, 0}},
    };
    for (const Row& row : rows) {
        const Bytes payload = from_hex(row.hex);
        const auto read = row.incoming ? read_incoming(payload) : read_open(payload);
        ASSERT_EQ(read.has_value(), row.read.has_value()) << row.name;
        if (!read) continue;
        EXPECT_EQ(read->peer, row.read->peer) << row.name;
        EXPECT_EQ(read->window, row.read->window) << row.name;
        EXPECT_EQ(read->forward_datagrams, row.read->forward_datagrams) << row.name;
        EXPECT_EQ(read->datagram_id, row.read->datagram_id) << row.name;
    }
}

TEST(RelayFramesTest, SmallPayloads) {
    struct Row {
        const char* name;
        std::string hex;
        std::optional<uint32_t> window;
        uint64_t datagram_id;
    } accepts[] = {
        {"accept_3_bytes", "000100", std::nullopt, 0},
        {"accept_4_bytes", "00010000", 65536, 0},
        {"accept_11_bytes", "00010000" "00000000000010", 65536, 0},
        {"accept_id", "00010000" "0000000000000010", 65536, 16},
        {"accept_odd_id", "00010000" "0000000000000011", 65536, 0},
        {"accept_zero_id", "00010000" "0000000000000000", 65536, 0},
    };
    for (const Row& row : accepts) {
        const auto read = read_accept(from_hex(row.hex));
        ASSERT_EQ(read.has_value(), row.window.has_value()) << row.name;
        if (!read) continue;
        EXPECT_EQ(read->window, *row.window) << row.name;
        EXPECT_EQ(read->datagram_id, row.datagram_id) << row.name;
    }

    EXPECT_FALSE(read_window(from_hex("000001")));
    EXPECT_EQ(read_window(from_hex("ffffffff")), 0xffffffffu);
    EXPECT_EQ(read_window(from_hex("00000010ff")), 16u);

    EXPECT_EQ(read_refuse({}), 255);
    EXPECT_EQ(read_refuse(from_hex("03")), 3);

    EXPECT_FALSE(read_close_clean({})) << "an empty close is a reset";
    EXPECT_TRUE(read_close_clean(from_hex("00")));
    EXPECT_FALSE(read_close_clean(from_hex("01")));
    EXPECT_FALSE(read_close_clean(from_hex("7f")));

    EXPECT_FALSE(read_peer(Bytes(31, 0xab)));
    EXPECT_EQ(read_peer(Bytes(32, 0xab)), id_of(0xab));
    EXPECT_EQ(read_peer(Bytes(40, 0xab)), id_of(0xab));
}

TEST(RelayFramesTest, WrittenFramesReadBack) {
    const Bytes open = write_open(42, id_of(3), 1 << 20, true);
    EXPECT_EQ(open.size(), 43u);
    auto frame = read_frame(open);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::Open);
    EXPECT_EQ(frame->circuit, 42u);
    const auto o = read_open(frame->payload);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->peer, id_of(3));
    EXPECT_EQ(o->window, 1u << 20);
    EXPECT_TRUE(o->forward_datagrams);

    const Bytes incoming = write_incoming(43, id_of(4), 77, 0xfffffffffffffffe);
    EXPECT_EQ(incoming.size(), 50u);
    frame = read_frame(incoming);
    ASSERT_TRUE(frame);
    const auto i = read_incoming(frame->payload);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->peer, id_of(4));
    EXPECT_EQ(i->datagram_id, 0xfffffffffffffffeu);

    const Bytes accept = write_accept(44, 9, 0x10);
    EXPECT_EQ(accept.size(), 18u);
    frame = read_frame(accept);
    ASSERT_TRUE(frame);
    const auto a = read_accept(frame->payload);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->window, 9u);
    EXPECT_EQ(a->datagram_id, 0x10u);
}

// A cut frame must not be taken for the whole one: below the kind's minimum
// it is refused; above it, only the optional tail is lost.
TEST(RelayFramesTest, CutPayloadsAreRefusedBelowTheirMinimum) {
    const Bytes incoming = from_hex(kIdHex + "00000100" "0000000000000010");
    for (size_t n = 0; n < incoming.size(); ++n) {
        const Bytes cut(incoming.begin(), incoming.begin() + static_cast<ptrdiff_t>(n));
        const auto read = read_incoming(cut);
        EXPECT_EQ(read.has_value(), n >= 36) << n;
        if (read) {
            EXPECT_EQ(read->datagram_id, 0u) << n;
        }
        EXPECT_EQ(read_open(cut).has_value(), n >= 36) << n;
        EXPECT_EQ(read_peer(cut).has_value(), n >= 32) << n;
        EXPECT_EQ(read_accept(cut).has_value(), n >= 4) << n;
        EXPECT_EQ(read_window(cut).has_value(), n >= 4) << n;
    }
}

}  // namespace
}  // namespace libkvel::relay
