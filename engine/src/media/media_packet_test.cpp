#include "engine/src/media/media_packet.h"

#include "engine/src/media/media_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::ByteView;
using libkvel::test_support::from_hex;
using libkvel::test_support::to_hex;
using testing::hex_of;
using testing::view_of;


// The media header's fields as text, so that a mismatch shows which one.
std::string header_text(const EncodedFrame& h) {
    std::ostringstream out;
    out << "stream " << h.stream_id << " frame " << static_cast<uint64_t>(h.frame_number) << " time " << h.timestamp
        << (h.key_frame ? " key" : "") << " layer " << int{h.layer} << "/" << int{h.layer_class} << " refs";
    for (uint8_t i = 0; i < h.reference_count; ++i) out << " " << static_cast<uint64_t>(h.references[i]);
    return out.str();
}

EncodedFrame header(uint32_t stream, int64_t frame, int64_t time, bool key = false) {
    EncodedFrame h;
    h.stream_id = stream;
    h.frame_number = frame;
    h.timestamp = time;
    h.key_frame = key;
    return h;
}

EncodedFrame with_references(EncodedFrame h, std::initializer_list<int64_t> references) {
    for (int64_t r : references) h.references[h.reference_count++] = r;
    return h;
}

EncodedFrame layered(EncodedFrame h, uint8_t layer, uint8_t layer_class) {
    h.layer = layer;
    h.layer_class = layer_class;
    return h;
}

Buffer payload_of(std::string_view hex, uint64_t headroom) {
    const Bytes bytes = from_hex(hex);
    Buffer b = Buffer::allocate(bytes.size(), headroom);
    b.append(bytes);
    return b;
}

// The largest header: every varint at its longest, a layer byte, 8 deltas of
// ten bytes each.
EncodedFrame largest_header() {
    EncodedFrame h = layered(header(UINT32_MAX, -1, INT64_MAX, true), 7, 3);
    for (int64_t i = 0; i < 8; ++i) h.references[h.reference_count++] = INT64_MAX - i;
    return h;
}

TEST(MediaPacketTest, WritesTheByteExamples) {
    struct Row {
        const char* name;
        EncodedFrame header;
        bool sealed;
        const char* hex;
    } rows[] = {
        {"key frame 0 of stream 5", header(5, 0, 0, true), false, "0101050000"},
        {"frame 10, references 9 and 7, layer 2/1, sealed",
         layered(with_references(header(5, 10, 1000), {9, 7}), 2, 1), true, "012a050ae8070a0103"},
        {"layer class alone sets the layer byte", layered(header(1, 1, 1), 0, 2), false, "010201010110"},
        {"frame number 2^63, reference 2^63 - 1", with_references(header(1, INT64_MIN, 0), {INT64_MAX}), false,
         "0110018080808080808080800100" "01"},
        {"largest header", largest_header(), true,
         "018b" "ffffffff0f" "ffffffffffffffffff01" "ffffffffffffffff7f" "1f"
         "80808080808080808001" "81808080808080808001" "82808080808080808001" "83808080808080808001"
         "84808080808080808001" "85808080808080808001" "86808080808080808001" "87808080808080808001"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(MediaPacket::header_valid(row.header));
        EXPECT_EQ(MediaPacket::header_size(row.header), std::string_view(row.hex).size() / 2);
        const Result<Buffer> packet = MediaPacket::write(row.header, payload_of("c0ffee", kMediaHeadroom), row.sealed);
        ASSERT_TRUE(packet.ok());
        EXPECT_EQ(hex_of(packet.value()), std::string(row.hex) + "c0ffee");

        const Result<MediaPacket> read = MediaPacket::read(view_of(packet.value()));
        ASSERT_TRUE(read.ok()) << error_name(read.error());
        EXPECT_EQ(header_text(read.value().header), header_text(row.header));
        EXPECT_EQ(read.value().sealed, row.sealed);
        EXPECT_EQ(read.value().payload_offset, MediaPacket::header_size(row.header));
    }
    EXPECT_EQ(MediaPacket::header_size(largest_header()), kMaxMediaHeaderSize);
}

TEST(MediaPacketTest, PutsTheHeaderIntoTheHeadroom) {
    Buffer payload = payload_of("0102030405", kMediaHeadroom);
    const uint8_t* start = payload.data();
    const EncodedFrame h = header(7, 300, 40'000, true);
    const Result<Buffer> packet = MediaPacket::write(h, std::move(payload), false);
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet.value().data() + MediaPacket::header_size(h), start);  // the payload did not move
    EXPECT_EQ(packet.value().headroom(), kMediaHeadroom - MediaPacket::header_size(h));
}

TEST(MediaPacketTest, CopiesAPayloadWithoutRoomOnce) {
    const EncodedFrame h = header(7, 300, 40'000, true);
    struct Row {
        const char* name;
        Buffer payload;
        const char* payload_hex;
    } rows[] = {
        {"no headroom", Buffer::copy_of(from_hex("0102")), "0102"},
        {"headroom one byte short", payload_of("0102", MediaPacket::header_size(h) - 1), "0102"},
        {"no block at all", Buffer(), ""},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<Buffer> packet = MediaPacket::write(h, std::move(row.payload), false);
        ASSERT_TRUE(packet.ok());
        EXPECT_EQ(hex_of(packet.value()), "010107ac02c0b802" + std::string(row.payload_hex));
        EXPECT_EQ(packet.value().headroom(), kMediaHeadroom - MediaPacket::header_size(h));
    }
}

TEST(MediaPacketTest, RefusesToWriteAnInvalidHeader) {
    struct Row {
        const char* name;
        EncodedFrame header;
    } rows[] = {
        {"reference equal to the frame number", with_references(header(1, 10, 0), {10})},
        {"reference after the frame number", with_references(header(1, 10, 0), {9, 11})},
        {"reference 2^64 - 1 read unsigned", with_references(header(1, 10, 0), {-1})},
        {"any reference of frame 0", with_references(header(1, 0, 0), {0})},
        {"negative timestamp", header(1, 1, -1)},
        {"layer 8", layered(header(1, 1, 0), 8, 0)},
        {"layer class 4", layered(header(1, 1, 0), 0, 4)},
        {"nine references", [] {
             EncodedFrame h = header(1, 100, 0);
             h.reference_count = 9;
             for (int64_t i = 0; i < 8; ++i) h.references[static_cast<size_t>(i)] = i;
             return h;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(MediaPacket::header_valid(row.header));
        const Result<Buffer> packet = MediaPacket::write(row.header, payload_of("01", kMediaHeadroom), false);
        ASSERT_FALSE(packet.ok());
        EXPECT_EQ(packet.error(), ErrorCode::InvalidArgument);
    }
}

TEST(MediaPacketTest, ReadsWhatThePacketSays) {
    struct Row {
        const char* name;
        std::string hex;
        std::optional<std::string> header;  // as header_text gives it
        uint64_t payload_offset = 0;
        ErrorCode error = ErrorCode::Internal;
    } rows[] = {
        {"key frame with a payload", "0101050000" "aabb", "stream 5 frame 0 time 0 key layer 0/0 refs", 5},
        {"no payload", "0100050000", "stream 5 frame 0 time 0 layer 0/0 refs", 5},
        {"delta equal to the frame number", "0110050a00" "0a", "stream 5 frame 10 time 0 layer 0/0 refs 0", 6},
        {"frame number 2^64 - 1", "0110" "05" "ffffffffffffffffff01" "00" "01",
         "stream 5 frame 18446744073709551615 time 0 layer 0/0 refs 18446744073709551614", 15},
        {"extension of 5 bytes", "0104050000" "05aabbccddee" "1234", "stream 5 frame 0 time 0 layer 0/0 refs", 11},
        {"empty extension", "0104050000" "00", "stream 5 frame 0 time 0 layer 0/0 refs", 6},
        {"layer byte 31", "0102050000" "1f", "stream 5 frame 0 time 0 layer 7/3 refs", 6},
        {"empty", "", {}, 0, ErrorCode::Truncated},
        {"kind byte alone", "01", {}, 0, ErrorCode::Truncated},
        {"first byte 0x21", "21", {}, 0, ErrorCode::UnsupportedVersion},
        {"first byte 0x02", "02", {}, 0, ErrorCode::UnknownKind},
        {"a relayed frame", "0e01", {}, 0, ErrorCode::UnknownKind},
        {"stream id cut short", "010185", {}, 0, ErrorCode::Truncated},
        {"stream id 2^32", "01018080808010" "0000", {}, 0, ErrorCode::Malformed},
        {"non-minimal frame number", "01010580000000", {}, 0, ErrorCode::Malformed},
        {"timestamp 2^63", "01010500" "80808080808080808001", {}, 0, ErrorCode::Malformed},
        {"layer byte 0", "0102050000" "00", {}, 0, ErrorCode::Malformed},
        {"layer byte 32", "0102050000" "20", {}, 0, ErrorCode::Malformed},
        {"layer byte missing", "0102050000", {}, 0, ErrorCode::Truncated},
        {"flags 0x90", "0190050a00" "010101010101010101", {}, 0, ErrorCode::Malformed},
        {"flags 0x90 before a cut stream id", "0190", {}, 0, ErrorCode::Truncated},
        {"delta 0", "0110050a00" "00", {}, 0, ErrorCode::Malformed},
        {"delta past the frame number", "0110050a00" "0b", {}, 0, ErrorCode::Malformed},
        {"deltas cut short", "0120050a00" "01", {}, 0, ErrorCode::Truncated},
        {"extension past the end", "0104050000" "05aabb", {}, 0, ErrorCode::Truncated},
        {"extension length cut short", "0104050000" "80", {}, 0, ErrorCode::Truncated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An exact-size copy, so that the sanitizers see a read past the end.
        const Bytes bytes = from_hex(row.hex);
        const Result<MediaPacket> read = MediaPacket::read(bytes);
        if (row.header) {
            ASSERT_TRUE(read.ok()) << error_name(read.error());
            EXPECT_EQ(header_text(read.value().header), *row.header);
            EXPECT_EQ(read.value().payload_offset, row.payload_offset);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), row.error) << error_name(read.error());
        }
    }
}

libkvel::PeerId publisher() {
    libkvel::PeerId id;
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    return id;
}

TEST(RelayedFrameTest, WrapsThePacketBehindThePublisher) {
    const Result<Buffer> packet = MediaPacket::write(header(5, 0, 0, true), payload_of("c0ffee", kMediaHeadroom), true);
    ASSERT_TRUE(packet.ok());
    const Buffer relayed = write_relayed_frame(publisher(), view_of(packet.value()));
    EXPECT_EQ(hex_of(relayed), "0e" + publisher().to_hex() + hex_of(packet.value()));
    EXPECT_EQ(relayed.headroom(), 0u);

    const Result<RelayedFrame> read = read_relayed_frame(view_of(relayed));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().publisher, publisher());
    EXPECT_EQ(to_hex(read.value().packet), hex_of(packet.value()));
}

TEST(RelayedFrameTest, RefusesWhatIsNoRelayedFrame) {
    const std::string id = publisher().to_hex();
    struct Row {
        const char* name;
        std::string hex;
        ErrorCode error;
    } rows[] = {
        {"empty", "", ErrorCode::Truncated},
        {"first byte 0x21", "21" + id + "01", ErrorCode::UnsupportedVersion},
        {"a media packet", "0101050000", ErrorCode::UnknownKind},
        {"kind 24", "18" + id + "01", ErrorCode::UnknownKind},
        {"kind and part of the publisher", "0e" + id.substr(0, 62), ErrorCode::Truncated},
        {"kind and publisher only (33 bytes)", "0e" + id, ErrorCode::Truncated},
        {"inner first byte 0x21", "0e" + id + "21", ErrorCode::UnsupportedVersion},
        {"inner relayed frame", "0e" + id + "0e", ErrorCode::UnknownKind},
        {"inner control message", "0e" + id + "0305", ErrorCode::UnknownKind},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = from_hex(row.hex);
        const Result<RelayedFrame> read = read_relayed_frame(bytes);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), row.error) << error_name(read.error());
    }

    // 34 bytes: an inner packet of its kind byte alone, which the packet
    // reader then finds truncated.
    const Bytes shortest = from_hex("0e" + id + "01");
    const Result<RelayedFrame> read = read_relayed_frame(shortest);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(to_hex(read.value().packet), "01");
    EXPECT_EQ(MediaPacket::read(read.value().packet).error(), ErrorCode::Truncated);
}

}  // namespace
}  // namespace tolvenbridge
