#include "libkvel/nat/punch_message.h"

#include "libkvel/net/address_entry.h"

#include <algorithm>

namespace libkvel {

std::optional<PunchFrame> decode_punch_frame(ByteView body) {
    if (body.size() < kPunchFrameHeader + 1 || body.size() > kPunchFrameHeader + kPunchMessageMax) return std::nullopt;
    if (body[0] != kPunchVersion || body[1] > 1) return std::nullopt;
    PunchFrame frame;
    frame.kind = static_cast<PunchFrameKind>(body[1]);
    std::copy_n(body.begin() + 2, 32, frame.peer.bytes.begin());
    frame.message = body.subspan(kPunchFrameHeader);
    return frame;
}

Bytes encode_punch_frame(PunchFrameKind kind, const PeerId& peer, ByteView message) {
    if (message.empty() || message.size() > kPunchMessageMax) return {};
    Bytes out = {kPunchVersion, static_cast<uint8_t>(kind)};
    out.insert(out.end(), peer.bytes.begin(), peer.bytes.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::optional<EndpointList> decode_endpoint_list(ByteView message) {
    if (message.size() < 3 || message[0] != static_cast<uint8_t>(PunchMessageKind::Endpoints)) return std::nullopt;
    if (message[1] > 1 || message[2] > kPunchMaxEndpoints) return std::nullopt;
    EndpointList list;
    list.role = static_cast<PunchRole>(message[1]);
    size_t pos = 3;
    for (size_t i = 0; i < message[2]; ++i) {
        std::optional<Address> endpoint = read_address_entry(message, pos);
        if (!endpoint) return std::nullopt;
        if (endpoint->port != 0 && !endpoint->ip.is_unspecified()) list.endpoints.push_back(*endpoint);
    }
    return list;
}

Bytes encode_endpoint_list(PunchRole role, const std::vector<Address>& endpoints) {
    Bytes out = {static_cast<uint8_t>(PunchMessageKind::Endpoints), static_cast<uint8_t>(role), 0};
    uint8_t n = 0;
    for (const Address& e : endpoints) {
        if (n == kPunchMaxEndpoints) break;
        if (write_address_entry(out, e)) ++n;
    }
    out[2] = n;
    return out;
}

Bytes encode_go() { return {static_cast<uint8_t>(PunchMessageKind::Go)}; }

}  // namespace libkvel
