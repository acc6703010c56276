/*
 * Tests the wire format of packets: long headers for the handshake phase, and short headers with
 * truncated packet numbers, header masks, padding and sealing. Small builders produce valid
 * packets, which the tests then cut, extend or alter before handing them to the reader, so a
 * refusal can be traced to one change. Short packets go through a fixed order: write the header,
 * add frames, pad, seal, mask the header, then on the other side take the mask from the sample,
 * read the header and open the rest in place. Random inputs come from generators with fixed seeds,
 * so a failure repeats on the next run.
 */
#include "libkvel/udp/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libkvel/security/noise_transport_session.h"
#include "libkvel/security/plaintext_security.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {
namespace {

// The two ids differ in the lowest bit alone, ...88 and ...89. The stateless reset test depends on
// this: it passes kAcceptor and expects the reset to be addressed to kDialer.
constexpr uint64_t kDialer = 0x1122334455667788;
constexpr uint64_t kAcceptor = kDialer | 1;

// An Initial fills the whole 1220-byte datagram whatever its payload, hence the check of the
// returned size. With an 8-byte token the largest payload used is 1188, since 21 + 1 + 8 + 2 +
// 1188 = 1220 leaves no padding.
Bytes initial(ByteView token, size_t payload_size) {
    Bytes payload(payload_size);
    for (size_t i = 0; i < payload_size; ++i) {
        // The bytes vary with their position, so a payload view that starts at the wrong offset
        // shows up in a comparison.
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Bytes packet(kDatagramSize);
    EXPECT_EQ(write_long_initial(packet.data(), kAcceptor, kDialer, token, payload), kDatagramSize);
    return packet;
}

Bytes handshake(size_t payload_size) {
    Bytes packet(kDatagramSize);
    const Bytes payload(payload_size, 0x5C);
    // A Handshake is not padded, so the buffer starts at full size for the writer and then shrinks
    // to what was written: 21 + 1 + 2 + 96 = 120 bytes for a 96-byte payload.
    packet.resize(write_long_handshake(packet.data(), kAcceptor, kDialer, 1, payload));
    return packet;
}

// The code is a varint, so the packet's size depends on it: code 3 gives 21 + 1 = 22 bytes, while
// code 1000 takes two bytes.
Bytes close_packet(uint64_t code) {
    Bytes packet(kDatagramSize);
    packet.resize(write_long_close(packet.data(), kDialer, kAcceptor, code));
    return packet;
}

Bytes retry() {
    const uint8_t token[kTokenSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes packet(kDatagramSize);
    // The token follows the header without a length field, so a Retry has one valid size, 21 + 8 =
    // 29 bytes.
    packet.resize(write_long_retry(packet.data(), kDialer, kAcceptor, token));
    return packet;
}

// An Initial body written by hand: token length, token bytes, payload
// length, payload bytes, then padding, each possibly malformed.
Bytes initial_body(std::vector<uint8_t> body) {
    // Keeping the 21 header bytes of a valid Initial means that any refusal comes from the
    // handwritten body.
    Bytes packet = initial({}, 0);
    packet.resize(kLongHeaderSize);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The packet is taken by value here and in the two helpers below, so each case alters its own
// copy.
Bytes with(Bytes packet, size_t at, uint8_t value) {
    packet[at] = value;
    return packet;
}

Bytes cut(Bytes packet, size_t length) {
    packet.resize(length);
    return packet;
}

Bytes plus(Bytes packet, uint8_t extra) {
    packet.push_back(extra);
    return packet;
}

TEST(PacketTest, LongHeaderReaderAcceptsAndRejects) {
    const uint8_t token8[kTokenSize] = {9, 9, 9, 9, 9, 9, 9, 9};
    // The packet is complete at 21 + 1 + 2 + 1189 = 1213 bytes and still fits the datagram, so the
    // payload limit is what must refuse it.
    Bytes oversized_handshake(kDatagramSize);
    oversized_handshake.resize(
        write_long_handshake(oversized_handshake.data(), kAcceptor, kDialer, 2, Bytes(kMaxHandshakePayload + 1)));
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
    };
    // The handwritten lengths are varints whose top two bits give their size. 0x44 0xA5 is 0x04A5
    // = 1189, one above the limit; 0x40 0x00 is a zero token length in two bytes, and 0x80 0 0 2
    // is a payload length of 2 in four, so longer encodings than necessary must be accepted.
    // Cutting the 1000-byte Initial at 1024 removes exactly its padding, and offset 1100 lies
    // inside that padding. Offset 4 is the low byte of the version.
    const Case cases[] = {
        {"initial, empty token, 1000-byte payload", initial({}, 1000), true},
        {"initial with an 8-byte token", initial(ByteView(token8, 8), 1188), true},
        {"initial without padding", cut(initial({}, 1000), 1024), true},
        {"initial whose padding holds a 0x01", with(initial({}, 1000), 1100, 0x01), false},
        {"initial with padding past 1220 bytes", plus(initial({}, 10), 0), true},
        {"initial with an empty body", initial_body({}), false},
        {"initial token length 9", initial_body({9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}), false},
        {"initial token longer than the datagram", initial_body({4, 1, 2}), false},
        {"initial with nothing after the token", initial_body({2, 1, 2}), false},
        {"initial with a truncated payload length", initial_body({0, 0x44}), false},
        {"initial payload length 1189", initial_body({0, 0x44, 0xA5}), false},
        {"initial payload longer than the datagram", initial_body({0, 5, 1, 2, 3, 4}), false},
        {"initial payload in a long varint", initial_body({0x40, 0x00, 0x80, 0, 0, 2, 7, 7, 0, 0}), true},
        {"first byte 0xC8", with(initial({}, 10), 0, 0xC8), false},
        {"first byte without bit 6", with(initial({}, 10), 0, 0x80), false},
        {"version 5", with(initial({}, 10), 4, 5), false},
        {"shorter than 21 bytes", cut(initial({}, 10), 20), false},
        {"retry of 29 bytes", retry(), true},
        {"retry of 30 bytes", plus(retry(), 0), false},
        {"retry of 28 bytes", cut(retry(), 28), false},
        {"handshake", handshake(96), true},
        {"handshake with an empty payload", handshake(0), true},
        {"handshake with a trailing byte", plus(handshake(96), 0), false},
        {"handshake missing a payload byte", cut(handshake(96), handshake(96).size() - 1), false},
        {"handshake without a message index", cut(handshake(96), kLongHeaderSize), false},
        {"handshake with a truncated payload length", cut(handshake(96), kLongHeaderSize + 2), false},
        {"handshake payload of 1189 bytes", oversized_handshake, false},
        {"close", close_packet(3), true},
        {"close with a two-byte code", close_packet(1000), true},
        {"close without a code", cut(close_packet(3), kLongHeaderSize), false},
        {"close with a truncated code", cut(close_packet(1000), kLongHeaderSize + 1), false},
        {"close with a trailing byte", plus(close_packet(3), 0), false},
    };
    for (const Case& c : cases) {
        LongHeader header;
        EXPECT_EQ(read_long_header(c.packet.data(), c.packet.size(), header), c.ok) << c.name;
    }
}

TEST(PacketTest, InitialCarriesItsPayloadAndPadsTo1220) {
    const Bytes packet = initial({}, 1000);
    EXPECT_EQ(packet[0], 0xC0);
    // The version is stored big-endian in bytes 1 to 4, which is why the case above changes byte 4
    // to get version 5.
    EXPECT_EQ(Bytes(packet.begin() + 1, packet.begin() + 5), (Bytes{0, 0, 0, 6}));
    // Padding starts at 1024: the header, one byte of token length, two bytes of payload length
    // and the payload.
    for (size_t i = 21 + 1 + 2 + 1000; i < kDatagramSize; ++i) {
        ASSERT_EQ(packet[i], 0) << i;
    }
    LongHeader header;
    ASSERT_TRUE(read_long_header(packet.data(), packet.size(), header));
    EXPECT_EQ(header.type, LongPacketType::Initial);
    EXPECT_EQ(header.destination_id, kAcceptor);
    EXPECT_EQ(header.source_id, kDialer);
    EXPECT_TRUE(header.token.empty());
    ASSERT_EQ(header.payload.size(), 1000u);
    // The payload is a view into the packet rather than a copy, so the packet's bytes must outlive
    // the parsed header.
    EXPECT_EQ(header.payload.data(), packet.data() + 24);
    EXPECT_EQ(header.payload[999], static_cast<uint8_t>(999 * 7 + 1));
}

TEST(PacketTest, LongHeaderFieldsOfEachType) {
    // One header object serves all the reads below, so each read has to set the fields of its own
    // type over what the previous packet left there.
    LongHeader header;
    const Bytes token_initial = initial(as_bytes("12345678"), 1188);
    ASSERT_TRUE(read_long_header(token_initial.data(), token_initial.size(), header));
    EXPECT_EQ(as_text(header.token), "12345678");
    EXPECT_EQ(header.payload.size(), 1188u);

    const Bytes r = retry();
    ASSERT_EQ(r.size(), kRetrySize);
    ASSERT_TRUE(read_long_header(r.data(), r.size(), header));
    EXPECT_EQ(header.type, LongPacketType::Retry);
    EXPECT_EQ(header.destination_id, kDialer);
    EXPECT_EQ(header.source_id, kAcceptor);
    EXPECT_EQ(Bytes(header.token.begin(), header.token.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    const Bytes h = handshake(96);
    EXPECT_EQ(h.size(), 21u + 1 + 2 + 96);
    ASSERT_TRUE(read_long_header(h.data(), h.size(), header));
    EXPECT_EQ(h[0], 0xE0);
    EXPECT_EQ(header.type, LongPacketType::Handshake);
    EXPECT_EQ(header.message_index, 1);
    EXPECT_EQ(header.payload.size(), 96u);

    const Bytes c = close_packet(3);
    EXPECT_EQ(c.size(), 22u);
    ASSERT_TRUE(read_long_header(c.data(), c.size(), header));
    EXPECT_EQ(c[0], 0xF0);
    EXPECT_EQ(header.type, LongPacketType::Close);
    EXPECT_EQ(header.close_code, 3u);
}

// The id ends at byte 13 in the long form (flags, version, id) and at byte 9 in the short form
// (flags, id). Each form is tried at exactly that length and one byte below it.
TEST(PacketTest, PeekDestinationId) {
    const Bytes long_packet = initial({}, 10);
    uint8_t short_packet[kMinShortPacket] = {};
    write_short_header(short_packet, 0xA1A2A3A4A5A6A7A8, 5, 2);
    struct Case {
        const char* name;
        const uint8_t* bytes;
        size_t length;
        std::optional<uint64_t> id;
    };
    // Both arrays are long enough for their form's id, so the clear bit 6 is the sole reason to
    // return nothing.
    const uint8_t no_bit6[9] = {0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t long_no_bit6[13] = {0x80};
    const Case cases[] = {
        {"empty", short_packet, 0, std::nullopt},
        {"long header", long_packet.data(), long_packet.size(), kAcceptor},
        {"long header, just the id", long_packet.data(), 13, kAcceptor},
        {"long header one byte short", long_packet.data(), 12, std::nullopt},
        {"short header", short_packet, sizeof(short_packet), 0xA1A2A3A4A5A6A7A8},
        {"short header, just the id", short_packet, 9, 0xA1A2A3A4A5A6A7A8},
        {"short header one byte short", short_packet, 8, std::nullopt},
        {"bit 6 clear", no_bit6, sizeof(no_bit6), std::nullopt},
        {"long form with bit 6 clear", long_no_bit6, sizeof(long_no_bit6), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peek_destination_id(c.bytes, c.length), c.id) << c.name;
    }
}

TEST(PacketTest, PacketNumberLength) {
    struct Case {
        const char* name;
        uint64_t packet_number;
        uint64_t largest_acknowledged;
        bool any;
        size_t length;
    };
    // The length follows the distance from the largest acknowledged number, or the number plus one
    // when nothing is acknowledged. The distance must stay below half the range of the bytes sent:
    // 32767 fits two bytes and 32768 needs three; 2^23 - 1 fits three and 2^23 needs four. Thus
    // 32766 with nothing acknowledged has distance 32767 and takes two bytes, while 32767 takes
    // three. Four is the maximum, even for 2^40.
    const Case cases[] = {
        {"0, nothing acknowledged", 0, 0, false, 2},
        {"40000, nothing acknowledged", 40000, 0, false, 3},
        {"RFC 9000 A.2, 16 bits", 0xac5c02, 0xabe8b3, true, 2},
        {"RFC 9000 A.2, 24 bits", 0xace8fe, 0xabe8b3, true, 3},
        {"distance 32767", 132767, 100000, true, 2},
        {"distance 32768", 132768, 100000, true, 3},
        {"distance 2^23 - 1", (1u << 23) - 1 + 5, 5, true, 3},
        {"distance 2^23", (1u << 23) + 5, 5, true, 4},
        {"far with nothing acknowledged", uint64_t{1} << 40, 0, false, 4},
        {"32766 with nothing acknowledged", 32766, 0, false, 2},
        {"32767 with nothing acknowledged", 32767, 0, false, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packet_number_length(c.packet_number, c.largest_acknowledged, c.any), c.length) << c.name;
    }
}

TEST(PacketTest, DecodePacketNumber) {
    struct Case {
        const char* name;
        uint64_t truncated;
        size_t length;
        uint64_t expected;
        uint64_t full;
    };
    // The result is the number with the given low bytes that lies nearest the expected one. For
    // 0x0002 and expected 0x1FFFF, 0x10002 is 65533 below but 0x20002 only 3 above, so the latter
    // wins. At both ends of the number space the nearest candidate may not exist: near zero 0xFFFF
    // cannot move down a window, and at the top the result stays one window below 2^62 instead of
    // leaving the range.
    const Case cases[] = {
        {"just above the expected", 0x0001, 2, 0x10000, 0x10001},
        {"just below the expected", 0xFFFF, 2, 0x10000, 0xFFFF},
        {"RFC 9000 A.3", 0x9b32, 2, 0xa82f30ea + 1, 0xa82f9b32},
        {"RFC 9001 A.5, 24 bits", 0x00bff4, 3, 654360564, 654360564},
        {"near zero it cannot go below", 0xFFFF, 2, 0, 0xFFFF},
        {"next window", 0x0002, 2, 0x1FFFF, 0x20002},
        {"four bytes", 0x00000001, 4, 0x1FFFFFFFF, 0x200000001},
        {"the top of the space does not wrap", 0x0000, 2, kMaxPacketNumber, kMaxPacketNumber + 1 - 0x10000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_packet_number(c.truncated, c.length, c.expected), c.full) << c.name;
    }
}

// The sender picks the length from what the peer acknowledged; any receiver
// that has seen at least that much decodes the number back.
TEST(PacketTest, PacketNumbersSurviveRandomDistances) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200000; ++i) {
        const bool any = rng() % 8 != 0;
        // The shift is between 34 and 63, so distances run from 1 to 2^30 with small ones well
        // represented. That stays under 2^31, the most that four bytes can resolve.
        const uint64_t distance = 1 + (rng() >> (34 + rng() % 30));
        const uint64_t base = any ? (rng() >> (2 + rng() % 60)) : 0;
        const uint64_t acknowledged = base;
        // With nothing acknowledged the distance counts from before packet 0, so a distance of 1
        // is packet number 0.
        const uint64_t number = any ? acknowledged + distance : distance - 1;
        const size_t length = packet_number_length(number, acknowledged, any);
        const uint64_t floor = any ? acknowledged + 1 : 0;
        // The receiver expects something between the number after the acknowledged one and this
        // packet itself. The divisor equals the distance in both cases, so it is at least 1.
        const uint64_t expected = floor + rng() % (number - floor + 1);
        // The 64-bit constant matters: a four-byte length shifts by 32, which a 32-bit operand
        // does not allow.
        const uint64_t truncated = number & ((uint64_t{1} << (8 * length)) - 1);
        ASSERT_EQ(decode_packet_number(truncated, length, expected), number)
            << "number " << number << " acknowledged " << acknowledged << " expected " << expected;
    }
}

// A stand-in for the session's header mask: any function of the sample works
// for the layout, so the test derives five bytes from all sixteen.
void fake_mask(const uint8_t* sample, uint8_t mask[kHeaderMaskSize]) {
    // Multiplying by 31 is reversible modulo 256, so changing any single sample byte changes all
    // five mask bytes. A sample taken at the wrong offset therefore hardly goes unnoticed.
    for (size_t i = 0; i < kHeaderMaskSize; ++i) {
        uint8_t m = static_cast<uint8_t>(0x5A + i);
        for (size_t j = 0; j < kSampleSize; ++j) {
            m = static_cast<uint8_t>(m * 31 + sample[j] + j * i);
        }
        mask[i] = m;
    }
}

TEST(PacketTest, ShortHeaderProtectionRoundTrips) {
    std::mt19937 rng(5);
    for (size_t pn_length = 2; pn_length <= 4; ++pn_length) {
        // Counts from 0 to 39 cover packets that need padding as well as those that do not.
        for (size_t frames = 0; frames < 40; ++frames) {
            const uint64_t number = 0x12345678 + frames;
            uint8_t packet[kDatagramSize];
            const size_t header = write_short_header(packet, 0xCAFEF00DCAFEF00D, number, pn_length);
            ASSERT_EQ(header, 9 + pn_length);
            size_t length = header;
            for (size_t i = 0; i < frames; ++i) {
                packet[length++] = static_cast<uint8_t>(rng());
            }
            const size_t padding = short_packet_padding(header, frames);
            std::memset(packet + length, 0, padding);
            length += padding;
            for (size_t i = 0; i < kAuthTagSize; ++i) {  // stands for the sealed tail
                packet[length++] = static_cast<uint8_t>(rng());
            }
            ASSERT_GE(length, kMinShortPacket);
            ASSERT_TRUE(frames + padding + 16 + header == length);

            // This copy is taken before masking, as the reference both for what the mask must
            // leave alone and for the restored packet at the end.
            const Bytes plain(packet, packet + length);
            uint8_t mask[kHeaderMaskSize];
            fake_mask(packet + kSampleOffset, mask);
            protect_short_header(packet, mask);
            // The mask may change the low five flag bits and the packet number. The top three
            // bits, the destination id and everything behind the header must stay as written.
            EXPECT_EQ(packet[0] & 0xE0, plain[0] & 0xE0);
            EXPECT_EQ(0, std::memcmp(packet + 1, plain.data() + 1, 8));
            EXPECT_EQ(0, std::memcmp(packet + header, plain.data() + header, length - header));

            uint8_t receiver_mask[kHeaderMaskSize];
            // The receiver does not know the packet number's length yet, so the sample has a fixed
            // offset. Protection leaves those bytes untouched, and both sides derive the same
            // mask.
            fake_mask(packet + kSampleOffset, receiver_mask);
            const auto parsed = read_short_header(packet, length, receiver_mask, number - 3);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->packet_number, number);
            EXPECT_EQ(parsed->packet_number_length, pn_length);
            EXPECT_EQ(parsed->header_length, header);
            EXPECT_EQ(parsed->destination_id, 0xCAFEF00DCAFEF00Du);
            EXPECT_EQ(parsed->flags, plain[0]);
            // Restoring the header needs just the parsed values, not the mask. It has to precede
            // opening, because the tag covers the header in its unmasked form.
            unprotect_short_header(packet, *parsed);
            EXPECT_EQ(Bytes(packet, packet + length), plain);
        }
    }
}

// RFC 9001 A.5 masks flags 0x42 and packet-number bytes 00 bf f4 with
// aefefe7d03 into 4c and fe 41 89; our header only puts the 8-byte id between.
TEST(PacketTest, MaskCoversTheLowFlagBitsAndThePacketNumber) {
    uint8_t packet[kMinShortPacket] = {};
    write_short_header(packet, 0, 654360564, 3);
    // 0x40 is the fixed bit and the low two bits hold the packet number's length less one, here 2.
    ASSERT_EQ(packet[0], 0x42);
    const uint8_t mask[kHeaderMaskSize] = {0xae, 0xfe, 0xfe, 0x7d, 0x03};
    protect_short_header(packet, mask);
    // Only the low five bits of the first mask byte apply: 0xae & 0x1f = 0x0e, and 0x42 ^ 0x0e =
    // 0x4c. The next three mask bytes cover the packet number: 00 bf f4 ^ fe fe 7d = fe 41 89.
    EXPECT_EQ(packet[0], 0x4c);
    EXPECT_EQ(Bytes(packet + 9, packet + 12), (Bytes{0xfe, 0x41, 0x89}));
    const auto parsed = read_short_header(packet, sizeof(packet), mask, 654360500);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->packet_number, 654360564u);
}

TEST(PacketTest, ShortHeaderReaderNeedsTheWholeSample) {
    uint8_t packet[kMinShortPacket] = {};
    write_short_header(packet, 7, 1, 2);
    // A zero mask leaves the header as written, so length and the fixed bit alone decide the
    // result.
    const uint8_t mask[kHeaderMaskSize] = {};
    EXPECT_FALSE(read_short_header(packet, 28, mask, 0).has_value());
    EXPECT_TRUE(read_short_header(packet, 29, mask, 0).has_value());
    packet[0] = 0x01;
    EXPECT_FALSE(read_short_header(packet, 29, mask, 0).has_value());
}

TEST(PacketTest, PaddingAndReservedBits) {
    // Padding brings header, frames and tag up to 29 bytes: 11 + 1 + 16 = 28 needs one more. The
    // third argument replaces the tag size, so with no tag the same packet needs 17.
    EXPECT_EQ(short_packet_padding(11, 1), 1u);
    EXPECT_EQ(short_packet_padding(11, 0), 2u);
    EXPECT_EQ(short_packet_padding(12, 1), 0u);
    EXPECT_EQ(short_packet_padding(13, 0), 0u);
    EXPECT_EQ(short_packet_padding(11, 500), 0u);
    EXPECT_EQ(short_packet_padding(11, 1, 0), 17u);
    EXPECT_TRUE(reserved_bits_clear(0x43));
    EXPECT_TRUE(reserved_bits_clear(0x60));  // bit 5 is ignored on receipt
    for (uint8_t bit : {0x04, 0x08, 0x10}) {
        EXPECT_FALSE(reserved_bits_clear(static_cast<uint8_t>(0x40 | bit))) << int(bit);
    }
}

// The two ends of one link: each one's send key is the other's receive key.
struct SessionPair {
    std::unique_ptr<NoiseSessionAdapter> dialer;
    std::unique_ptr<NoiseSessionAdapter> acceptor;

    // Another seed gives both directions other keys, so packets of one pair do not open in a pair
    // built with a different seed.
    explicit SessionPair(uint8_t seed = 0) {
        uint8_t a[32];
        uint8_t b[32];
        for (int i = 0; i < 32; ++i) {
            a[i] = static_cast<uint8_t>(i * 3 + 1 + seed);
            b[i] = static_cast<uint8_t>(200 - i + seed);
        }
        CipherState a_send;
        CipherState a_receive;
        a_send.initialize_key(a);
        a_receive.initialize_key(b);
        // The acceptor's states are copies of the dialer's with the directions swapped. The two
        // directions use different keys, which is why a sender cannot open its own packets.
        CipherState b_send = a_receive;
        CipherState b_receive = a_send;
        dialer = std::make_unique<NoiseSessionAdapter>(a_send, a_receive, PeerId{});
        acceptor = std::make_unique<NoiseSessionAdapter>(b_send, b_receive, PeerId{});
    }
};

// Seals frames as the sending path does and opens them as the receiving
// path does; returns the frames read back, or none.
std::optional<Bytes> seal_and_open(const Session& sender, const Session& receiver, const Bytes& frames,
                                   uint64_t number, size_t pn_length, uint64_t expected, size_t* datagram = nullptr,
                                   size_t tamper_at = SIZE_MAX) {
    uint8_t packet[kDatagramSize];
    const size_t header = write_short_header(packet, 0x0123456789ABCDEF, number, pn_length);
    // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
    if (!frames.empty()) {
        std::memcpy(packet + header, frames.data(), frames.size());
    }
    const size_t length = seal_short_packet(sender, packet, header, frames.size(), number);
    if (datagram != nullptr) {
        *datagram = length;
    }
    // The default SIZE_MAX is never below the length, so nothing is altered unless a caller names
    // an offset.
    if (tamper_at < length) {
        packet[tamper_at] ^= 0x01;
    }
    const auto parsed = read_short_header(receiver, packet, length, expected);
    if (!parsed) {
        return std::nullopt;
    }
    const auto plain = open_short_packet(receiver, packet, length, *parsed);
    // The reserved bits are judged after the packet has opened, because the tag then vouches for
    // the flags. Comparing the number also catches one expanded into the wrong window.
    if (!plain || !reserved_bits_clear(parsed->flags) || parsed->packet_number != number) {
        return std::nullopt;
    }
    return Bytes(packet + parsed->header_length, packet + parsed->header_length + *plain);
}

TEST(PacketTest, SealedShortPacketsOpenAtThePeer) {
    const SessionPair link;
    std::mt19937 rng(9);
    for (size_t pn_length = 2; pn_length <= 4; ++pn_length) {
        for (size_t size : {0u, 1u, 2u, 3u, 10u, 200u, 1173u}) {
            Bytes frames(size);
            for (uint8_t& b : frames) {
                // Setting the low bit keeps every frame byte nonzero, so it cannot be mistaken for
                // the zero padding checked below.
                b = static_cast<uint8_t>(rng() | 1);
            }
            const uint64_t number = 70000 + size;
            size_t datagram = 0;
            const auto opened = seal_and_open(*link.dialer, *link.acceptor, frames, number, pn_length, number - 5,
                                              &datagram);
            ASSERT_TRUE(opened.has_value()) << pn_length << " " << size;
            EXPECT_GE(datagram, kMinShortPacket);
            // An empty frame area with a two-byte number gives 9 + 2 + 16 = 27 bytes, which
            // padding raises to 29.
            EXPECT_EQ(datagram, std::max(kMinShortPacket, 9 + pn_length + size + kAuthTagSize));
            ASSERT_GE(opened->size(), size);
            EXPECT_EQ(Bytes(opened->begin(), opened->begin() + static_cast<std::ptrdiff_t>(size)), frames);
            // What was added is Padding: zero bytes.
            EXPECT_TRUE(std::all_of(opened->begin() + static_cast<std::ptrdiff_t>(size), opened->end(),
                                    [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST(PacketTest, ProtectedPacketsFailToOpenWhenAltered) {
    const SessionPair link;
    const Bytes frames(40, 0x01);
    struct Case {
        const char* name;
        const Session* receiver;
        uint64_t expected;
        size_t tamper_at;
        bool opens;
    };
    // The header takes bytes 0 to 10, the frames 11 to 50 and the tag 51 to 66, which places each
    // altered offset. In the window case the low two bytes of 1000 with 41000 expected expand to
    // 66536, since 1000 is 40000 away and 66536 only 25536. The packet is then opened under the
    // wrong number and fails.
    const Case cases[] = {
        {"untouched", link.acceptor.get(), 1000, SIZE_MAX, true},
        {"a ciphertext byte", link.acceptor.get(), 1000, 20, false},
        {"the last tag byte", link.acceptor.get(), 1000, 9 + 2 + 40 + 15, false},
        {"a destination id byte", link.acceptor.get(), 1000, 3, false},
        {"a packet-number byte", link.acceptor.get(), 1000, 10, false},
        {"expanded into the wrong window", link.acceptor.get(), 1000 + 40000, SIZE_MAX, false},
        {"opened by the sender itself", link.dialer.get(), 1000, SIZE_MAX, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seal_and_open(*link.dialer, *c.receiver, frames, 1000, 2, c.expected, nullptr, c.tamper_at)
                      .has_value(),
                  c.opens)
            << c.name;
    }
}

// A read batch opened ahead: each packet ends as open_short_packet_ahead
// leaves it alone, whatever its neighbours, across more than one pass of
// masks (sixteen) and with two links' packets interleaved, so that a mask
// taken from the wrong sample or the wrong session shows; a packet that
// fails to open amid a batch fails alone.
TEST(PacketTest, ABatchOpensAheadAsEachPacketAlone) {
    const SessionPair first;
    const SessionPair second(77);
    // The kind selects how a row's packet is built or altered below; the two flags of Row say
    // whether a header is expected and whether the packet opens.
    enum Kind { Good, OtherLink, NoSession, Short, NoFixedBit, WrongId, Tampered };
    struct Row {
        const char* name;
        Kind kind;
        bool header;
        bool opens;
    };
    std::vector<Row> rows;
    // Seventeen is one more than a pass of sixteen masks, so this run alone crosses into a second
    // pass.
    for (int i = 0; i < 17; ++i) rows.push_back({"first link", Good, true, true});
    const Row edges[] = {
        {"second link", OtherLink, true, true},
        {"first link between", Good, true, true},
        {"second link again", OtherLink, true, true},
        {"no session (not for a connection)", NoSession, false, false},
        {"shorter than the sample's end", Short, false, false},
        {"without bit 0x40", NoFixedBit, false, false},
        {"another connection's id", WrongId, true, false},
        {"a changed tag byte", Tampered, true, false},
        {"first link after the edges", Good, true, true},
    };
    rows.insert(rows.end(), std::begin(edges), std::end(edges));
    // A run of one link long enough to open as one batch, a bad tag amid it.
    for (int i = 0; i < 9; ++i)
        rows.push_back(i == 4 ? Row{"a changed tag byte amid a run", Tampered, true, false}
                              : Row{"a run of the first link", Good, true, true});
    constexpr uint64_t kLocal = 0x0123456789ABCDEF;
    // These vectors get their final size here and do not grow afterwards, because the packets hold
    // raw pointers into the batch's buffers.
    std::vector<std::array<uint8_t, kDatagramSize>> batch(rows.size()), alone(rows.size());
    std::vector<ShortPacketToOpen> packets(rows.size());
    std::vector<size_t> frames_length(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const SessionPair& link = r.kind == OtherLink ? second : first;
        const uint64_t number = 5000 + i;
        uint8_t* packet = batch[i].data();
        // A wrong id is sealed into the packet rather than patched in later, so the header still
        // parses and the id is what stops it from opening.
        const size_t header = write_short_header(packet, r.kind == WrongId ? kLocal + 2 : kLocal, number, 2);
        // Sizes go from 30 to 955 bytes and repeat after 26 rows, so neighbouring packets differ
        // in length.
        frames_length[i] = 30 + 37 * (i % 26);
        for (size_t k = 0; k < frames_length[i]; ++k) packet[header + k] = static_cast<uint8_t>((i + k) | 1);
        size_t length = seal_short_packet(*link.dialer, packet, header, frames_length[i], number);
        // The packet is sealed in full and then reported as 28 bytes, one short of what the header
        // sample needs.
        if (r.kind == Short) length = kMinShortPacket - 1;
        if (r.kind == NoFixedBit) packet[0] &= 0xBF;
        if (r.kind == Tampered) packet[length - 1] ^= 0x20;
        // The copy must come after the alterations and before the batch runs, since opening
        // rewrites the packet in place.
        alone[i] = batch[i];
        packets[i].session = r.kind == NoSession ? nullptr : link.acceptor.get();
        packets[i].packet = packet;
        packets[i].length = length;
        packets[i].expected = 5000;
        packets[i].local_id = kLocal;
        packets[i].opened.plain = 999;  // stale: the batch must overwrite it
    }
    open_short_packets_ahead(packets.data(), packets.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(std::to_string(i) + ": " + r.name);
        const ShortPacketToOpen& p = packets[i];
        OpenedShortPacket reference;
        // A row without a session keeps the default reference, with neither header nor plain
        // length, which is what the batch must report as well.
        if (p.session != nullptr)
            reference = open_short_packet_ahead(*p.session, alone[i].data(), p.length, p.expected, p.local_id);
        ASSERT_EQ(p.opened.header.has_value(), r.header);
        ASSERT_EQ(p.opened.plain.has_value(), r.opens);
        EXPECT_EQ(reference.header.has_value(), r.header);
        EXPECT_EQ(reference.plain, p.opened.plain);
        if (r.header) {
            EXPECT_EQ(p.opened.header->packet_number, 5000 + i);
            EXPECT_EQ(p.opened.header->header_length, reference.header->header_length);
        }
        if (r.opens) {
            EXPECT_GE(*p.opened.plain, frames_length[i]);
        }
        // The whole buffers are compared for failed packets too, so the batch must leave the same
        // bytes behind as a single open in every outcome.
        EXPECT_TRUE(batch[i] == alone[i]) << "the bytes differ from opening the packet alone";
    }
}

// With no tag behind the frames, padding alone must make room for the sample.
TEST(PacketTest, PlaintextSessionPacketsStillHoldTheSample) {
    const PlaintextSession session{PeerId{}};
    size_t datagram = 0;
    const auto opened = seal_and_open(session, session, Bytes{0x01}, 3, 2, 0, &datagram);
    ASSERT_TRUE(opened.has_value());
    // The header and one frame byte make 12 bytes, so 17 bytes of padding are added. Opening
    // returns them with the frame: 29 - 11 = 18 bytes.
    EXPECT_EQ(datagram, kMinShortPacket);
    EXPECT_EQ(opened->size(), kMinShortPacket - 11);
    EXPECT_EQ((*opened)[0], 0x01);
}

// A session that counts requests for a header mask, to show whether a packet was refused before
// the session was consulted. Its zero mask leaves headers readable, and the counter is mutable
// because header_mask is const.
class CountingSession final : public Session {
public:
    size_t overhead() const override { return 16; }
    void seal(uint64_t, ByteView, uint8_t*, size_t) const override {}
    std::optional<size_t> open(uint64_t, ByteView, uint8_t*, size_t) const override { return std::nullopt; }
    void header_mask(bool, const uint8_t[16], uint8_t mask[5]) const override {
        ++masks;
        std::memset(mask, 0, 5);
    }
    PeerId peer_id() const override { return {}; }
    bool encrypted() const override { return true; }
    mutable int masks = 0;
};

TEST(PacketTest, ShortDatagramsAreDroppedBeforeAnyKeyIsUsed) {
    CountingSession session;
    uint8_t packet[kMinShortPacket] = {};
    write_short_header(packet, 7, 1, 2);
    EXPECT_FALSE(read_short_header(session, packet, kMinShortPacket - 1, 0).has_value());
    // 0x01 clears the fixed bit while keeping the two-byte number length. The datagram now has its
    // full length, so this bit is the reason for the refusal.
    packet[0] = 0x01;
    EXPECT_FALSE(read_short_header(session, packet, kMinShortPacket, 0).has_value());
    EXPECT_EQ(session.masks, 0);
    // With the fixed bit back the same datagram is read, at the cost of exactly one mask.
    packet[0] = 0x41;
    EXPECT_TRUE(read_short_header(session, packet, kMinShortPacket, 0).has_value());
    EXPECT_EQ(session.masks, 1);
}

TEST(PacketTest, StatelessResetLength) {
    struct Case {
        const char* name;
        size_t received;
        size_t reset;
    };
    // A reset is at most 37 bytes and always shorter than the packet that provoked it, so two ends
    // answering each other's resets must come to a stop. Below 29 bytes it would no longer pass
    // for a short packet, so 30 received bytes give 29 and 29 give none.
    const Case cases[] = {
        {"provoked by 100 bytes", 100, 37},
        {"provoked by 38 bytes", 38, 37},
        {"provoked by 37 bytes", 37, 36},
        {"provoked by 30 bytes", 30, 29},
        {"29 bytes provoke none", 29, 0},
        {"nor do fewer", 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stateless_reset_length(c.received), c.reset) << c.name;
    }
}

TEST(PacketTest, StatelessResetLooksLikeAPacketToThePeer) {
    uint8_t token[kResetTokenSize];
    for (size_t i = 0; i < kResetTokenSize; ++i) {
        token[i] = static_cast<uint8_t>(0xF0 + i);
    }
    std::mt19937 rng(1);
    for (size_t received : {30u, 33u, 100u, 1220u}) {
        uint8_t out[64];
        const size_t length = write_stateless_reset(out, received, kAcceptor, token, [&](uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                // The forced high bit makes the first random byte look like a long header, so the
                // check of out[0] below passes only if the writer sets the top two bits itself.
                p[i] = static_cast<uint8_t>(rng() | 0x80);
            }
        });
        ASSERT_EQ(length, stateless_reset_length(received));
        EXPECT_EQ(out[0] & 0xC0, 0x40);
        // The writer was given kAcceptor, yet the reset carries the id with the lowest bit
        // flipped, the one the peer receives on.
        EXPECT_EQ(peek_destination_id(out, length), kDialer);
        EXPECT_TRUE(ends_in_reset_token(out, length, token));
        uint8_t other[kResetTokenSize];
        std::memcpy(other, token, sizeof(other));
        other[15] ^= 1;
        EXPECT_FALSE(ends_in_reset_token(out, length, other));
    }
    uint8_t shorter[28] = {0x40};
    // The token occupies bytes 12 to 27, the very end of the datagram, so it would match; the
    // length of 28 alone must refuse it.
    std::memcpy(shorter + 12, token, kResetTokenSize);
    EXPECT_FALSE(ends_in_reset_token(shorter, sizeof(shorter), token));
}

}  // namespace
}  // namespace libkvel::udp
