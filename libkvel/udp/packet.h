#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/aead.h"

namespace libkvel {
class Session;
}

// The packet layer of the UDP transport (protocol version 6): long headers
// for the packets sent before a connection has keys, short headers for the
// sealed ones, packet-number shortening and expansion, where header
// protection takes its sample and what it masks, and stateless resets.
// Every function here is pure byte work on caller-owned buffers: no
// allocation, no state, callable from any thread.
namespace libkvel::udp {

inline constexpr uint32_t kProtocolVersion = 6;
// No datagram of the transport is longer.
inline constexpr size_t kDatagramSize = 1220;
inline constexpr size_t kLongHeaderSize = 21;
inline constexpr size_t kTokenSize = 8;
// 1220 less the header, one byte of token length, a full token and a
// two-byte payload length.
inline constexpr size_t kMaxHandshakePayload = 1188;
inline constexpr size_t kRetrySize = kLongHeaderSize + kTokenSize;
inline constexpr size_t kAuthTagSize = 16;
inline constexpr size_t kResetTokenSize = 16;
// The header-protection sample starts 4 bytes after the first packet-number
// byte whatever the number's length, so every short packet must reach 29.
inline constexpr size_t kSampleOffset = 13;
inline constexpr size_t kSampleSize = 16;
inline constexpr size_t kMinShortPacket = kSampleOffset + kSampleSize;
inline constexpr size_t kHeaderMaskSize = 5;
inline constexpr uint64_t kMaxPacketNumber = (uint64_t{1} << 62) - 1;

enum class LongPacketType : uint8_t {
    Initial = 0,
    Retry = 1,
    Handshake = 2,
    Close = 3,
};

// A parsed long-header packet. The views point into the datagram and live
// as long as it does; fields that the type does not carry stay empty/zero.
struct LongHeader {
    LongPacketType type = LongPacketType::Initial;
    uint64_t destination_id = 0;
    uint64_t source_id = 0;
    ByteView token;         // Initial, Retry
    uint8_t message_index = 0;  // Handshake
    ByteView payload;       // Initial, Handshake
    uint64_t close_code = 0;    // Close
};

// Writers of the long-header packets. The buffer holds kDatagramSize bytes;
// token (at most kTokenSize) and payload (at most kMaxHandshakePayload) are
// the caller's to keep within bounds. Each returns the length written.
size_t write_long_initial(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, ByteView token,
                          ByteView payload);
size_t write_long_retry(uint8_t* buffer, uint64_t destination_id, uint64_t source_id,
                        const uint8_t token[kTokenSize]);
size_t write_long_handshake(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, uint8_t message_index,
                            ByteView payload);
// code must not exceed 2^62 - 1.
size_t write_long_close(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, uint64_t code);

// True when the datagram is a well-formed long-header packet; out is then
// filled. Never reads outside [bytes, bytes + length).
bool read_long_header(const uint8_t* bytes, size_t length, LongHeader& out);

// The receiver's connection id of any packet of ours, for routing: needs
// bit 0x40 in the first byte; read at offset 5 for a long header, 1 for a
// short one. None when the datagram is too short to hold it.
std::optional<uint64_t> peek_destination_id(const uint8_t* bytes, size_t length);

// Bytes of packet number to send: 2, 3 or 4, enough for twice the distance
// from the largest acknowledged number (or from -1 when nothing is).
size_t packet_number_length(uint64_t packet_number, uint64_t largest_acknowledged, bool any_acknowledged);

// The full packet number nearest to expected (largest received + 1, or 0)
// whose low 8 x length bits are truncated.
uint64_t decode_packet_number(uint64_t truncated, size_t length, uint64_t expected);

// Short header: flags (0x40 | length - 1), the receiver's id and the low
// bytes of the packet number, unprotected. Returns the header length,
// 9 + packet_number_length (which is 2, 3 or 4).
size_t write_short_header(uint8_t* out, uint64_t destination_id, uint64_t packet_number,
                          size_t packet_number_length);

// Zero bytes (Padding frames) to append behind frames_length bytes of frames
// so that header, frames and the session's overhead (the authentication tag)
// reach kMinShortPacket, where the header-protection sample ends.
size_t short_packet_padding(size_t header_length, size_t frames_length, size_t overhead = kAuthTagSize);

// Applies the sender's mask (computed over the sample at kSampleOffset of
// the sealed packet) to the low 5 flag bits and the packet-number bytes.
void protect_short_header(uint8_t* packet, const uint8_t mask[kHeaderMaskSize]);

struct ShortHeader {
    uint8_t flags = 0;  // unmasked
    uint64_t destination_id = 0;
    uint64_t packet_number = 0;  // expanded
    size_t packet_number_length = 0;
    size_t header_length = 0;  // the additional data that open() needs
};

// Reads a protected short header with the receiver's mask over the sample,
// without changing the datagram. None for datagrams under kMinShortPacket
// bytes or without bit 0x40; expected as for decode_packet_number.
std::optional<ShortHeader> read_short_header(const uint8_t* packet, size_t length,
                                             const uint8_t mask[kHeaderMaskSize], uint64_t expected);

// Writes the unmasked flags and packet-number bytes back, before opening.
void unprotect_short_header(uint8_t* packet, const ShortHeader& header);

// The frame bytes of a packet that stay where they are queued until it is
// sealed (offsets from the first frame byte; the sealing XOR copies them
// in). A packet whose stream data needs more pieces copies the rest.
// Only the first `count` pieces are ever read, so the rest are left as they
// are: zeroing them cost every packet two 200-byte stores.
inline constexpr size_t kMaxPacketGathers = 8;
struct PacketGathers {
    std::array<AeadGather, kMaxPacketGathers> pieces;
    size_t count = 0;
};

// The sender's whole protection of a short packet, in place: the header
// (write_short_header) and frames_length bytes of frames are at packet.
// Pads, seals the frames under the packet number with the unprotected header
// as additional data, then masks the header with the sending direction's
// mask. The buffer has room for the padding and session.overhead() bytes.
// Returns the datagram length (at least kMinShortPacket).
// With gathers, their pieces are read from their sources (see PacketGathers).
size_t seal_short_packet(const Session& session, uint8_t* packet, size_t header_length, size_t frames_length,
                         uint64_t packet_number, const PacketGathers* gathers = nullptr);

// A short packet whose sealing waits, so that a batch of them can be sealed
// together and off the building thread: everything seal_short_packet needs.
// The gathers' sources must stay unchanged until it is sealed.
struct UnsealedPacket {
    const Session* session = nullptr;
    uint8_t* packet = nullptr;
    size_t header_length = 0;
    size_t plaintext_length = 0;  // frames and padding
    uint64_t packet_number = 0;
    PacketGathers gathers;
};

// seal_short_packet's padding now and its sealing and masking later: fills
// `out` for seal_short_packets and returns the datagram length the packet
// will have.
size_t prepare_short_packet(const Session& session, uint8_t* packet, size_t header_length, size_t frames_length,
                            uint64_t packet_number, UnsealedPacket& out, const PacketGathers* gathers = nullptr);

// Seals and masks prepared packets as seal_short_packet would have, each run
// of one session's packets in one Session::seal_packets batch. The sessions
// must live until it returns; the packets may lie anywhere.
void seal_short_packets(const UnsealedPacket* packets, size_t count);

// read_short_header with the session's receiving-direction mask.
std::optional<ShortHeader> read_short_header(const Session& session, const uint8_t* packet, size_t length,
                                             uint64_t expected);

// After the caller's duplicate check: writes the unmasked header back and
// opens the rest in place. The plaintext length (the frames then start at
// packet + header.header_length), or none when the session does not open it;
// the bytes after the header are then unchanged. The reserved flag bits are
// the caller's to check once it opened.
std::optional<size_t> open_short_packet(const Session& session, uint8_t* packet, size_t length,
                                        const ShortHeader& header);

// A short packet read and opened before its connection looks at it, so
// that a read batch can be opened on the crypto workers: the header as read
// against the connection's expected number, and the plaintext length when
// the header named the connection and the session opened it.
struct OpenedShortPacket {
    std::optional<ShortHeader> header;
    std::optional<size_t> plain;
};

// read_short_header then, when the header carries local_id, open_short_packet.
// A packet number the connection would refuse is opened too; the connection
// refuses it afterwards as it would have before opening.
OpenedShortPacket open_short_packet_ahead(const Session& session, uint8_t* packet, size_t length, uint64_t expected,
                                          uint64_t local_id);

// One datagram of a read batch to read and open ahead.
struct ShortPacketToOpen {
    const Session* session = nullptr;  // null: left alone
    uint8_t* packet = nullptr;
    size_t length = 0;
    uint64_t expected = 0;
    uint64_t local_id = 0;
    OpenedShortPacket opened;  // the result
};

// open_short_packet_ahead for each packet with a session, the header masks
// of up to sixteen packets of one session in one Session::header_masks call
// and the packets for its connection in one Session::open_packets call.
// Packets under kMinShortPacket bytes or without bit 0x40 get no header.
// The packets must not overlap; any thread.
void open_short_packets_ahead(ShortPacketToOpen* packets, size_t count);

// Bits 2-4 of the unmasked flags are reserved; checked after a packet opened.
inline bool reserved_bits_clear(uint8_t flags) {
    return (flags & 0x1C) == 0;
}

// Length of the stateless reset that a short-header datagram of
// received_length bytes provokes: 0 (none) below 30, else at most 37 and
// always shorter than what provoked it.
size_t stateless_reset_length(size_t received_length);

// Writes a reset of stateless_reset_length(received_length) bytes (which
// must not be 0): random bytes made to look like a short packet addressed
// to the peer of received_destination_id, ending in that id's reset token.
// fill_random writes the given number of random bytes. Returns the length.
size_t write_stateless_reset(uint8_t* out, size_t received_length, uint64_t received_destination_id,
                             const uint8_t token[kResetTokenSize],
                             const std::function<void(uint8_t*, size_t)>& fill_random);

// A short-header datagram long enough to be a packet that ends in token.
bool ends_in_reset_token(const uint8_t* bytes, size_t length, const uint8_t token[kResetTokenSize]);

}  // namespace libkvel::udp
