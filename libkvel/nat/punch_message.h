#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace libkvel {

// Hole-punch frames (type 9) travel between two peers through an introducer:
// [version 1][kind][32-byte peer id][message, 1 to 155 bytes]. The message
// is opaque to the introducer; its first byte says what it is.

inline constexpr uint8_t kPunchVersion = 1;
inline constexpr size_t kPunchFrameHeader = 34;
inline constexpr size_t kPunchMessageMax = 155;  // an endpoint list of 8 IPv6 endpoints
inline constexpr size_t kPunchMaxEndpoints = 8;

enum class PunchFrameKind : uint8_t {
    ToIntroducer = 0,    // `peer` is whom the message is for
    FromIntroducer = 1,  // `peer` is whom the message comes from
};

struct PunchFrame {
    PunchFrameKind kind = PunchFrameKind::ToIntroducer;
    PeerId peer;
    ByteView message;  // points into the decoded body
};

// Nothing for a body shorter than 35 or longer than 189 bytes, or of another
// version or kind. The message view lives as long as the body.
std::optional<PunchFrame> decode_punch_frame(ByteView body);
// The caller keeps the message within 1..155 bytes; one outside is not sent
// (empty result), as the far side would drop it.
Bytes encode_punch_frame(PunchFrameKind kind, const PeerId& peer, ByteView message);

enum class PunchMessageKind : uint8_t {
    Endpoints = 0,
    Go = 1,
};

enum class PunchRole : uint8_t {
    Offer = 0,   // sent by the initiator
    Answer = 1,  // sent by the responder
};

struct EndpointList {
    PunchRole role = PunchRole::Offer;
    std::vector<Address> endpoints;  // entries with port 0 or an all-zero address left out
};

// `message` starts at its kind byte. The whole list is refused for another
// kind, a role other than 0 or 1, more than 8 entries, an entry length other
// than 4 or 16 or an incomplete entry; bytes after the last entry are ignored.
std::optional<EndpointList> decode_endpoint_list(ByteView message);
// Writes the first 8 endpoints of a set family; the rest are left out.
Bytes encode_endpoint_list(PunchRole role, const std::vector<Address>& endpoints);
Bytes encode_go();

}  // namespace libkvel
