#pragma once

// Media packets (kind 1: one frame's media header, then its payload) and
// relayed frames (kind 14: a publisher's packet passed on untouched by a
// forwarding node, behind the publisher's id).

#include "engine/src/core/buffer.h"
#include "engine/src/core/result.h"
#include "engine/src/media/session_records.h"
#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

#include <cstdint>

namespace tolvenbridge {

inline constexpr uint8_t kMediaPacketKind = 1;
inline constexpr uint8_t kRelayedFrameKind = 14;
// The longest media header this system writes: kind, flags, stream id (5),
// frame number (10), timestamp (9), layer byte, eight deltas of 10.
inline constexpr uint64_t kMaxMediaHeaderSize = 107;
// A relayed frame's kind byte and publisher id.
inline constexpr uint64_t kRelayedFrameOverhead = 33;

// The parsed form of a media packet. The functions that take "a frame's media
// header" read an EncodedFrame's fields other than its payload.
struct MediaPacket {
    EncodedFrame header;  // without payload
    bool sealed = false;
    uint64_t payload_offset = 0;  // bytes before the payload

    // Timestamp not negative, layer at most 7, class at most 3, at most 8
    // references and each below the frame number (as unsigned numbers).
    static bool header_valid(const EncodedFrame& header);
    // The length of the header's fields; the header must be valid.
    static uint64_t header_size(const EncodedFrame& header);
    // Writes header_size(header) bytes at out; the header must be valid.
    static void write_header(const EncodedFrame& header, bool sealed, uint8_t* out);
    // The header in front of the payload in the payload's own block when it
    // has the headroom (otherwise one copy with kMediaHeadroom). A header
    // that is not valid gives "invalid argument" and releases the payload.
    static Result<Buffer> write(const EncodedFrame& header, Buffer payload, bool sealed);
    // Fails with "truncated", "malformed", "unsupported version" or "unknown
    // kind"; the payload is message[payload_offset..], possibly empty.
    static Result<MediaPacket> read(libkvel::ByteView message);
};

// A relayed frame as read: publisher and inner packet, the packet a view into
// the message (valid as long as the message's bytes are).
struct RelayedFrame {
    libkvel::PeerId publisher;
    libkvel::ByteView packet;
};

// A new Buffer (no headroom) holding kind 14, the publisher and the packet.
Buffer write_relayed_frame(const libkvel::PeerId& publisher, libkvel::ByteView packet);

// Checks the frame's own bytes and the inner packet's kind byte; the caller
// reads the inner packet with MediaPacket::read.
Result<RelayedFrame> read_relayed_frame(libkvel::ByteView message);

}  // namespace tolvenbridge
