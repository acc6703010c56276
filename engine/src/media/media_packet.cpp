#include "engine/src/media/media_packet.h"

#include "engine/src/media/media_wire.h"

#include <cstring>

namespace tolvenbridge {

namespace {

constexpr uint8_t kKeyFrame = 1 << 0;
constexpr uint8_t kHasLayer = 1 << 1;
constexpr uint8_t kHasExtension = 1 << 2;
constexpr uint8_t kSealed = 1 << 3;
constexpr uint8_t kVersionBits = 0xe0;
constexpr uint8_t kLayerByteMax = 31;  // layer in bits 0-2, class in bits 3-4

// Frame numbers order as unsigned 64-bit numbers, whatever their sign.
uint64_t number(int64_t frame_number) { return static_cast<uint64_t>(frame_number); }

bool has_layer(const EncodedFrame& h) { return h.layer != 0 || h.layer_class != 0; }

// Run by a WireSizer for header_size and by a WireWriter for write_header.
template <class Out>
void put_header(Out& out, const EncodedFrame& h, bool sealed) {
    out.byte(kMediaPacketKind);
    out.byte(static_cast<uint8_t>(h.reference_count << 4 | (h.key_frame ? kKeyFrame : 0) |
                                  (has_layer(h) ? kHasLayer : 0) | (sealed ? kSealed : 0)));
    out.varint(h.stream_id);
    out.varint(number(h.frame_number));
    out.varint(number(h.timestamp));
    if (has_layer(h)) out.byte(static_cast<uint8_t>(h.layer | h.layer_class << 3));
    for (uint8_t i = 0; i < h.reference_count; ++i) out.varint(number(h.frame_number) - number(h.references[i]));
}

}  // namespace

bool MediaPacket::header_valid(const EncodedFrame& h) {
    if (h.timestamp < 0 || h.layer > 7 || h.layer_class > 3 || h.reference_count > kMaxReferences) return false;
    for (uint8_t i = 0; i < h.reference_count; ++i) {
        if (number(h.references[i]) >= number(h.frame_number)) return false;
    }
    return true;
}

uint64_t MediaPacket::header_size(const EncodedFrame& h) {
    WireSizer sizer;
    put_header(sizer, h, false);
    return sizer.size();
}

void MediaPacket::write_header(const EncodedFrame& h, bool sealed, uint8_t* out) {
    WireWriter writer(out);
    put_header(writer, h, sealed);
}

Result<Buffer> MediaPacket::write(const EncodedFrame& h, Buffer payload, bool sealed) {
    if (!header_valid(h)) return ErrorCode::InvalidArgument;
    const uint64_t size = header_size(h);
    if (payload.headroom() < size) {
        Buffer copy = Buffer::allocate(payload.size(), kMediaHeadroom);
        copy.append({payload.data(), static_cast<size_t>(payload.size())});
        payload = std::move(copy);
    }
    write_header(h, sealed, payload.prepend(size));
    return payload;
}

Result<MediaPacket> MediaPacket::read(libkvel::ByteView message) {
    if (message.empty()) return ErrorCode::Truncated;
    if (message[0] & kVersionBits) return ErrorCode::UnsupportedVersion;
    if (message[0] != kMediaPacketKind) return ErrorCode::UnknownKind;

    WireReader in(message.subspan(1));
    MediaPacket packet;
    EncodedFrame& h = packet.header;
    const uint8_t flags = in.byte();
    h.key_frame = (flags & kKeyFrame) != 0;
    packet.sealed = (flags & kSealed) != 0;
    h.stream_id = in.u32();
    const uint64_t frame_number = in.varint();
    h.frame_number = static_cast<int64_t>(frame_number);
    h.timestamp = in.i64();
    if (flags & kHasLayer) {
        const uint8_t layer = in.byte();
        if (in.ok() && (layer == 0 || layer > kLayerByteMax)) in.fail(ErrorCode::Malformed);
        h.layer = layer & 7;
        h.layer_class = static_cast<uint8_t>(layer >> 3);
    }
    const uint8_t count = flags >> 4;
    if (count > kMaxReferences) in.fail(ErrorCode::Malformed);
    for (uint8_t i = 0; i < count && in.ok(); ++i) {
        const uint64_t delta = in.varint();
        if (in.ok() && (delta == 0 || delta > frame_number)) in.fail(ErrorCode::Malformed);
        h.references[i] = static_cast<int64_t>(frame_number - delta);
    }
    if (flags & kHasExtension) {
        const uint64_t length = in.varint();
        in.raw(static_cast<size_t>(length));
    }
    if (!in.ok()) return in.error();
    h.reference_count = count;
    packet.payload_offset = 1 + in.position();
    return packet;
}

Buffer write_relayed_frame(const libkvel::PeerId& publisher, libkvel::ByteView packet) {
    Buffer out = Buffer::allocate(kRelayedFrameOverhead + packet.size());
    uint8_t* p = out.extend(kRelayedFrameOverhead + packet.size());
    p[0] = kRelayedFrameKind;
    std::memcpy(p + 1, publisher.bytes.data(), publisher.bytes.size());
    if (!packet.empty()) std::memcpy(p + kRelayedFrameOverhead, packet.data(), packet.size());
    return out;
}

Result<RelayedFrame> read_relayed_frame(libkvel::ByteView message) {
    if (message.empty()) return ErrorCode::Truncated;
    if (message[0] & kVersionBits) return ErrorCode::UnsupportedVersion;
    if (message[0] != kRelayedFrameKind) return ErrorCode::UnknownKind;
    // The publisher and at least the inner packet's kind byte.
    if (message.size() <= kRelayedFrameOverhead) return ErrorCode::Truncated;
    const uint8_t inner = message[kRelayedFrameOverhead];
    if (inner & kVersionBits) return ErrorCode::UnsupportedVersion;
    if (inner != kMediaPacketKind) return ErrorCode::UnknownKind;
    RelayedFrame frame;
    std::memcpy(frame.publisher.bytes.data(), message.data() + 1, frame.publisher.bytes.size());
    frame.packet = message.subspan(kRelayedFrameOverhead);
    return frame;
}

}  // namespace tolvenbridge
