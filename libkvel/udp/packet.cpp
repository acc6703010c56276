#include "libkvel/udp/packet.h"

#include <algorithm>
#include <cstring>

#include "libkvel/security/security.h"
#include "libkvel/core/byte_order.h"
#include "libkvel/udp/varint.h"

namespace libkvel::udp {

using byte_order::load_be;
using byte_order::store_be;

namespace {

constexpr size_t kMaxResetLength = 37;

uint8_t* write_long_prefix(uint8_t* out, LongPacketType type, uint64_t destination_id, uint64_t source_id) {
    out[0] = static_cast<uint8_t>(0xC0 | (static_cast<uint8_t>(type) << 4));
    store_be(out + 1, kProtocolVersion, 4);
    store_be(out + 5, destination_id, 8);
    store_be(out + 13, source_id, 8);
    return out + kLongHeaderSize;
}

uint8_t* write_bytes(uint8_t* out, ByteView bytes) {
    if (!bytes.empty()) {
        std::memcpy(out, bytes.data(), bytes.size());
    }
    return out + bytes.size();
}

// A cursor over the body of a long header; every take checks the bounds.
struct BodyReader {
    const uint8_t* at;
    const uint8_t* end;

    size_t left() const { return static_cast<size_t>(end - at); }

    bool varint(uint64_t& value) {
        const size_t used = read_varint(at, left(), value);
        at += used;
        return used != 0;
    }

    bool bytes(uint64_t count, ByteView& out) {
        if (count > left()) {
            return false;
        }
        out = ByteView(at, static_cast<size_t>(count));
        at += count;
        return true;
    }
};

bool read_initial(BodyReader body, LongHeader& out) {
    if (body.left() == 0) {
        return false;
    }
    uint64_t token_length = 0;
    if (!body.varint(token_length) || token_length > kTokenSize || !body.bytes(token_length, out.token)) {
        return false;
    }
    uint64_t payload_length = 0;
    if (body.left() == 0 || !body.varint(payload_length) || payload_length > kMaxHandshakePayload ||
        !body.bytes(payload_length, out.payload)) {
        return false;
    }
    return std::all_of(body.at, body.end, [](uint8_t b) { return b == 0; });
}

bool read_handshake(BodyReader body, LongHeader& out) {
    if (body.left() == 0) {
        return false;
    }
    out.message_index = *body.at++;
    uint64_t payload_length = 0;
    if (!body.varint(payload_length) || payload_length > kMaxHandshakePayload || payload_length != body.left()) {
        return false;
    }
    return body.bytes(payload_length, out.payload);
}

}  // namespace

size_t write_long_initial(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, ByteView token,
                          ByteView payload) {
    uint8_t* at = write_long_prefix(buffer, LongPacketType::Initial, destination_id, source_id);
    at = write_varint(at, token.size());
    at = write_bytes(at, token);
    at = write_varint(at, payload.size());
    at = write_bytes(at, payload);
    std::memset(at, 0, kDatagramSize - static_cast<size_t>(at - buffer));
    return kDatagramSize;
}

size_t write_long_retry(uint8_t* buffer, uint64_t destination_id, uint64_t source_id,
                        const uint8_t token[kTokenSize]) {
    uint8_t* at = write_long_prefix(buffer, LongPacketType::Retry, destination_id, source_id);
    std::memcpy(at, token, kTokenSize);
    return kRetrySize;
}

size_t write_long_handshake(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, uint8_t message_index,
                            ByteView payload) {
    uint8_t* at = write_long_prefix(buffer, LongPacketType::Handshake, destination_id, source_id);
    *at++ = message_index;
    at = write_varint(at, payload.size());
    at = write_bytes(at, payload);
    return static_cast<size_t>(at - buffer);
}

size_t write_long_close(uint8_t* buffer, uint64_t destination_id, uint64_t source_id, uint64_t code) {
    uint8_t* at = write_long_prefix(buffer, LongPacketType::Close, destination_id, source_id);
    at = write_varint(at, code);
    return static_cast<size_t>(at - buffer);
}

bool read_long_header(const uint8_t* bytes, size_t length, LongHeader& out) {
    if (length < kLongHeaderSize) {
        return false;
    }
    const uint8_t first = bytes[0];
    if ((first & 0xC0) != 0xC0 || (first & 0x0F) != 0 || load_be(bytes + 1, 4) != kProtocolVersion) {
        return false;
    }
    LongHeader header;
    header.type = static_cast<LongPacketType>((first >> 4) & 0x03);
    header.destination_id = load_be(bytes + 5, 8);
    header.source_id = load_be(bytes + 13, 8);
    BodyReader body{bytes + kLongHeaderSize, bytes + length};
    bool ok = false;
    switch (header.type) {
        case LongPacketType::Initial:
            ok = read_initial(body, header);
            break;
        case LongPacketType::Retry:
            ok = length == kRetrySize && body.bytes(kTokenSize, header.token);
            break;
        case LongPacketType::Handshake:
            ok = read_handshake(body, header);
            break;
        case LongPacketType::Close:
            ok = body.varint(header.close_code) && body.left() == 0;
            break;
    }
    if (ok) {
        out = header;
    }
    return ok;
}

std::optional<uint64_t> peek_destination_id(const uint8_t* bytes, size_t length) {
    if (length == 0 || (bytes[0] & 0x40) == 0) {
        return std::nullopt;
    }
    const size_t offset = (bytes[0] & 0x80) != 0 ? 5 : 1;
    if (length < offset + 8) {
        return std::nullopt;
    }
    return load_be(bytes + offset, 8);
}

size_t packet_number_length(uint64_t packet_number, uint64_t largest_acknowledged, bool any_acknowledged) {
    const uint64_t distance = any_acknowledged ? packet_number - largest_acknowledged : packet_number + 1;
    // Compared as distance < 2^15 rather than 2 x distance < 2^16 so that a
    // far distance cannot overflow into a short encoding.
    if (distance < (uint64_t{1} << 15)) {
        return 2;
    }
    if (distance < (uint64_t{1} << 23)) {
        return 3;
    }
    return 4;
}

uint64_t decode_packet_number(uint64_t truncated, size_t length, uint64_t expected) {
    const uint64_t window = uint64_t{1} << (8 * length);
    const uint64_t half = window / 2;
    const uint64_t candidate = (expected & ~(window - 1)) | truncated;
    if (candidate + half <= expected && candidate < (uint64_t{1} << 62) - window) {
        return candidate + window;
    }
    if (candidate > expected + half && candidate >= window) {
        return candidate - window;
    }
    return candidate;
}

size_t write_short_header(uint8_t* out, uint64_t destination_id, uint64_t packet_number,
                          size_t packet_number_length) {
    out[0] = static_cast<uint8_t>(0x40 | (packet_number_length - 1));
    store_be(out + 1, destination_id, 8);
    store_be(out + 9, packet_number, packet_number_length);
    return 9 + packet_number_length;
}

size_t short_packet_padding(size_t header_length, size_t frames_length, size_t overhead) {
    const size_t total = header_length + frames_length + overhead;
    return total < kMinShortPacket ? kMinShortPacket - total : 0;
}

void protect_short_header(uint8_t* packet, const uint8_t mask[kHeaderMaskSize]) {
    const size_t pn_length = static_cast<size_t>(packet[0] & 0x03) + 1;
    packet[0] ^= mask[0] & 0x1F;
    for (size_t i = 0; i < pn_length; ++i) {
        packet[9 + i] ^= mask[1 + i];
    }
}

std::optional<ShortHeader> read_short_header(const uint8_t* packet, size_t length,
                                             const uint8_t mask[kHeaderMaskSize], uint64_t expected) {
    if (length < kMinShortPacket || (packet[0] & 0x40) == 0) {
        return std::nullopt;
    }
    ShortHeader header;
    header.flags = static_cast<uint8_t>(packet[0] ^ (mask[0] & 0x1F));
    header.packet_number_length = static_cast<size_t>(header.flags & 0x03) + 1;
    header.header_length = 9 + header.packet_number_length;
    header.destination_id = load_be(packet + 1, 8);
    uint64_t truncated = 0;
    for (size_t i = 0; i < header.packet_number_length; ++i) {
        truncated = (truncated << 8) | static_cast<uint8_t>(packet[9 + i] ^ mask[1 + i]);
    }
    header.packet_number = decode_packet_number(truncated, header.packet_number_length, expected);
    return header;
}

void unprotect_short_header(uint8_t* packet, const ShortHeader& header) {
    packet[0] = header.flags;
    store_be(packet + 9, header.packet_number, header.packet_number_length);
}

size_t seal_short_packet(const Session& session, uint8_t* packet, size_t header_length, size_t frames_length,
                         uint64_t packet_number, const PacketGathers* gathers) {
    UnsealedPacket unsealed;
    const size_t length =
        prepare_short_packet(session, packet, header_length, frames_length, packet_number, unsealed, gathers);
    seal_short_packets(&unsealed, 1);
    return length;
}

size_t prepare_short_packet(const Session& session, uint8_t* packet, size_t header_length, size_t frames_length,
                            uint64_t packet_number, UnsealedPacket& out, const PacketGathers* gathers) {
    const size_t padding = short_packet_padding(header_length, frames_length, session.overhead());
    std::memset(packet + header_length + frames_length, 0, padding);
    out.session = &session;
    out.packet = packet;
    out.header_length = header_length;
    out.plaintext_length = frames_length + padding;
    out.packet_number = packet_number;
    out.gathers.count = gathers != nullptr ? gathers->count : 0;
    if (gathers != nullptr) std::copy_n(gathers->pieces.begin(), gathers->count, out.gathers.pieces.begin());
    return header_length + out.plaintext_length + session.overhead();
}

void seal_short_packets(const UnsealedPacket* packets, size_t count) {
    constexpr size_t kChunk = 16;
    PacketSeal seals[kChunk];
    uint8_t masks[kChunk][kHeaderMaskSize];
    size_t i = 0;
    while (i < count) {
        const Session& session = *packets[i].session;
        size_t n = 0;
        for (; n < kChunk && i + n < count && packets[i + n].session == &session; ++n) {
            const UnsealedPacket& p = packets[i + n];
            seals[n] = {p.packet_number, ByteView(p.packet, p.header_length), p.packet + p.header_length,
                        p.plaintext_length, p.packet + kSampleOffset, masks[n], p.gathers.pieces.data(),
                        p.gathers.count};
        }
        session.seal_packets(seals, n);
        for (size_t k = 0; k < n; ++k) protect_short_header(packets[i + k].packet, masks[k]);
        i += n;
    }
}

std::optional<ShortHeader> read_short_header(const Session& session, const uint8_t* packet, size_t length,
                                             uint64_t expected) {
    if (length < kMinShortPacket || (packet[0] & 0x40) == 0) {
        return std::nullopt;
    }
    uint8_t mask[kHeaderMaskSize];
    session.header_mask(false, packet + kSampleOffset, mask);
    return read_short_header(packet, length, mask, expected);
}

namespace {

// Unprotects the header and names what the AEAD opens: the header is its AD.
PacketOpen to_open(uint8_t* packet, size_t length, const ShortHeader& header) {
    unprotect_short_header(packet, header);
    return {header.packet_number, ByteView(packet, header.header_length), packet + header.header_length,
            length - header.header_length, std::nullopt};
}

}  // namespace

std::optional<size_t> open_short_packet(const Session& session, uint8_t* packet, size_t length,
                                        const ShortHeader& header) {
    const PacketOpen p = to_open(packet, length, header);
    return session.open(p.number, p.header, p.data, p.length);
}

OpenedShortPacket open_short_packet_ahead(const Session& session, uint8_t* packet, size_t length, uint64_t expected,
                                          uint64_t local_id) {
    OpenedShortPacket opened;
    opened.header = read_short_header(session, packet, length, expected);
    if (opened.header && opened.header->destination_id == local_id) {
        opened.plain = open_short_packet(session, packet, length, *opened.header);
    }
    return opened;
}

void open_short_packets_ahead(ShortPacketToOpen* packets, size_t count) {
    constexpr size_t kPass = 16;
    const uint8_t* samples[kPass];
    uint8_t masks[kPass][kHeaderMaskSize];
    ShortPacketToOpen* members[kPass];
    size_t i = 0;
    while (i < count) {
        const Session* session = nullptr;
        size_t n = 0;
        for (; i < count && n < kPass; ++i) {
            ShortPacketToOpen& p = packets[i];
            p.opened = {};
            if (p.session == nullptr || p.length < kMinShortPacket || (p.packet[0] & 0x40) == 0) continue;
            if (session != nullptr && p.session != session) break;
            session = p.session;
            samples[n] = p.packet + kSampleOffset;
            members[n++] = &p;
        }
        if (n == 0) continue;
        session->header_masks(false, samples, masks, n);
        // The packets for this connection open as one batch too, as
        // open_short_packet would open each.
        PacketOpen opens[kPass];
        ShortPacketToOpen* opening[kPass];
        size_t m = 0;
        for (size_t k = 0; k < n; ++k) {
            ShortPacketToOpen& p = *members[k];
            p.opened.header = read_short_header(p.packet, p.length, masks[k], p.expected);
            if (!p.opened.header || p.opened.header->destination_id != p.local_id) continue;
            opens[m] = to_open(p.packet, p.length, *p.opened.header);
            opening[m++] = &p;
        }
        session->open_packets(opens, m);
        for (size_t k = 0; k < m; ++k) opening[k]->opened.plain = opens[k].plain;
    }
}

size_t stateless_reset_length(size_t received_length) {
    if (received_length < kMinShortPacket + 1) {
        return 0;
    }
    return std::min(received_length - 1, kMaxResetLength);
}

size_t write_stateless_reset(uint8_t* out, size_t received_length, uint64_t received_destination_id,
                             const uint8_t token[kResetTokenSize],
                             const std::function<void(uint8_t*, size_t)>& fill_random) {
    const size_t length = stateless_reset_length(received_length);
    fill_random(out, length);
    out[0] = static_cast<uint8_t>(0x40 | (out[0] & 0x3F));
    store_be(out + 1, received_destination_id ^ 1, 8);
    std::memcpy(out + length - kResetTokenSize, token, kResetTokenSize);
    return length;
}

bool ends_in_reset_token(const uint8_t* bytes, size_t length, const uint8_t token[kResetTokenSize]) {
    if (length < kMinShortPacket || (bytes[0] & 0xC0) != 0x40) {
        return false;
    }
    // Compared without an early exit: the token is the peer's secret proof.
    uint8_t difference = 0;
    const uint8_t* tail = bytes + length - kResetTokenSize;
    for (size_t i = 0; i < kResetTokenSize; ++i) {
        difference |= static_cast<uint8_t>(tail[i] ^ token[i]);
    }
    return difference == 0;
}

}  // namespace libkvel::udp
