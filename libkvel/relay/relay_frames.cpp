#include "libkvel/relay/relay_frames.h"

#include "libkvel/core/byte_order.h"

#include <algorithm>

namespace libkvel::relay {
namespace {

constexpr size_t kOpenMinimum = 32 + 4;
constexpr size_t kIncomingWithId = kOpenMinimum + 8;
constexpr size_t kAcceptWithId = 4 + 8;

void put32(Bytes& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    byte_order::store32_be(out.data() + at, v);
}

void put64(Bytes& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    byte_order::store64_be(out.data() + at, v);
}

uint64_t load64_be(const uint8_t* p) {
    return uint64_t{byte_order::load32_be(p)} << 32 | byte_order::load32_be(p + 4);
}

void put_peer(Bytes& out, const PeerId& id) { out.insert(out.end(), id.bytes.begin(), id.bytes.end()); }

PeerId peer_at(const uint8_t* p) {
    PeerId id;
    std::copy_n(p, id.bytes.size(), id.bytes.begin());
    return id;
}

Bytes peer_frame(Kind kind, const PeerId& id) {
    Bytes out = write_frame(kind, 0, 32);
    put_peer(out, id);
    return out;
}

}  // namespace

std::string_view refuse_reason_text(uint8_t reason) {
    switch (static_cast<RefuseReason>(reason)) {
        case RefuseReason::NoTarget: return "the relay does not hold the target";
        case RefuseReason::NotOffered: return "relaying is not offered";
        case RefuseReason::AtLimit: return "the relay is at its limit";
        case RefuseReason::TargetRefused: return "the target refused";
        case RefuseReason::EndRelayed: return "one end is itself relayed";
        default: return "unspecified";
    }
}

Bytes write_frame(Kind kind, uint32_t circuit, size_t payload_size) {
    Bytes out;
    out.reserve(kHeaderSize + payload_size);
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(kind));
    put32(out, circuit);
    return out;
}

Bytes write_open(uint32_t circuit, const PeerId& target, uint32_t window, bool forward_datagrams) {
    Bytes out = write_frame(Kind::Open, circuit, kOpenMinimum + 1);
    put_peer(out, target);
    put32(out, window);
    out.push_back(forward_datagrams ? 1 : 0);
    return out;
}

Bytes write_incoming(uint32_t circuit, const PeerId& requester, uint32_t window, uint64_t datagram_id) {
    const uint64_t id = usable_datagram_id(datagram_id);
    Bytes out = write_frame(Kind::Incoming, circuit, id != 0 ? kIncomingWithId : kOpenMinimum);
    put_peer(out, requester);
    put32(out, window);
    if (id != 0) put64(out, id);
    return out;
}

Bytes write_accept(uint32_t circuit, uint32_t window, uint64_t datagram_id) {
    const uint64_t id = usable_datagram_id(datagram_id);
    Bytes out = write_frame(Kind::Accept, circuit, id != 0 ? kAcceptWithId : 4);
    put32(out, window);
    if (id != 0) put64(out, id);
    return out;
}

Bytes write_refuse(uint32_t circuit, RefuseReason reason) {
    Bytes out = write_frame(Kind::Refuse, circuit, 1);
    out.push_back(static_cast<uint8_t>(reason));
    return out;
}

Bytes write_window(uint32_t circuit, uint32_t amount) {
    Bytes out = write_frame(Kind::Window, circuit, 4);
    put32(out, amount);
    return out;
}

Bytes write_close(uint32_t circuit, bool clean) {
    Bytes out = write_frame(Kind::Close, circuit, 1);
    out.push_back(clean ? 0 : 1);
    return out;
}

Bytes write_way_query(const PeerId& target) { return peer_frame(Kind::WayQuery, target); }
Bytes write_way_answer(const PeerId& target) { return peer_frame(Kind::WayAnswer, target); }
Bytes write_offer() { return write_frame(Kind::Offer, 0, 0); }

std::optional<Frame> read_frame(ByteView frame) {
    // One unsigned comparison also refuses a frame shorter than the header.
    if (frame.size() < kHeaderSize || frame.size() - kHeaderSize > kMaxPayload) return std::nullopt;
    if (frame[0] != kVersion || frame[1] < static_cast<uint8_t>(Kind::Open) ||
        frame[1] > static_cast<uint8_t>(Kind::Offer)) {
        return std::nullopt;
    }
    return Frame{static_cast<Kind>(frame[1]), byte_order::load32_be(frame.data() + 2), frame.subspan(kHeaderSize)};
}

std::optional<OpenPayload> read_open(ByteView payload) {
    if (payload.size() < kOpenMinimum) return std::nullopt;
    OpenPayload open;
    open.peer = peer_at(payload.data());
    open.window = byte_order::load32_be(payload.data() + 32);
    open.forward_datagrams = payload.size() > kOpenMinimum && (payload[kOpenMinimum] & 1) != 0;
    return open;
}

std::optional<OpenPayload> read_incoming(ByteView payload) {
    if (payload.size() < kOpenMinimum) return std::nullopt;
    OpenPayload incoming;
    incoming.peer = peer_at(payload.data());
    incoming.window = byte_order::load32_be(payload.data() + 32);
    if (payload.size() >= kIncomingWithId) {
        incoming.datagram_id = usable_datagram_id(load64_be(payload.data() + kOpenMinimum));
    }
    return incoming;
}

std::optional<AcceptPayload> read_accept(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    AcceptPayload accept;
    accept.window = byte_order::load32_be(payload.data());
    if (payload.size() >= kAcceptWithId) accept.datagram_id = usable_datagram_id(load64_be(payload.data() + 4));
    return accept;
}

uint8_t read_refuse(ByteView payload) {
    return payload.empty() ? static_cast<uint8_t>(RefuseReason::Unspecified) : payload[0];
}

std::optional<uint32_t> read_window(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    return byte_order::load32_be(payload.data());
}

bool read_close_clean(ByteView payload) { return !payload.empty() && payload[0] == 0; }

std::optional<PeerId> read_peer(ByteView payload) {
    if (payload.size() < 32) return std::nullopt;
    return peer_at(payload.data());
}

}  // namespace libkvel::relay
