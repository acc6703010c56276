#pragma once

// The byte layout of relay frames (node frame type 10): a six-byte header
// (version, kind, big-endian circuit id) and a per-kind payload. Writers for
// every kind and the readers that a hostile peer meets. Readers check sizes
// only; whether an id or a peer makes sense is the relay service's call.
// All functions are pure and may be called from any thread.

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/node/frame_dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace libkvel::relay {

inline constexpr uint8_t kFrameType = frame_type_byte(NodeFrameType::Relay);
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 6;
inline constexpr size_t kMaxPayload = 16384;

enum class Kind : uint8_t {
    Open = 1,
    Incoming = 2,
    Accept = 3,
    Refuse = 4,
    Data = 5,
    Window = 6,
    Close = 7,
    WayQuery = 8,
    WayAnswer = 9,
    Offer = 10,
};

// Refusal reasons; any other byte (and an empty refusal) is unspecified.
enum class RefuseReason : uint8_t {
    NoTarget = 0,
    NotOffered = 1,
    AtLimit = 2,
    TargetRefused = 3,
    EndRelayed = 4,
    Unspecified = 255,
};

// The text a requester logs for a refusal byte.
std::string_view refuse_reason_text(uint8_t reason);

// --- writers ---------------------------------------------------------------

// The header with room reserved for `payload_size` bytes, which the caller
// appends (data frames gather their pieces straight into it).
Bytes write_frame(Kind kind, uint32_t circuit, size_t payload_size);

Bytes write_open(uint32_t circuit, const PeerId& target, uint32_t window, bool forward_datagrams);
// `datagram_id` is written only when it is a usable id (even, non-zero).
Bytes write_incoming(uint32_t circuit, const PeerId& requester, uint32_t window, uint64_t datagram_id);
Bytes write_accept(uint32_t circuit, uint32_t window, uint64_t datagram_id);
Bytes write_refuse(uint32_t circuit, RefuseReason reason);
Bytes write_window(uint32_t circuit, uint32_t amount);
// `clean` writes 0, otherwise 1 (reset).
Bytes write_close(uint32_t circuit, bool clean);
Bytes write_way_query(const PeerId& target);
Bytes write_way_answer(const PeerId& target);
Bytes write_offer();

// --- readers ---------------------------------------------------------------

struct Frame {
    Kind kind = Kind::Offer;
    uint32_t circuit = 0;
    ByteView payload;  // the whole rest of the frame
};

// The checks before any kind's handler: a whole header, a payload within
// kMaxPayload, version 1 and a known kind.
std::optional<Frame> read_frame(ByteView frame);

// An even, non-zero datagram id, or 0 for none.
inline uint64_t usable_datagram_id(uint64_t id) { return id != 0 && id % 2 == 0 ? id : 0; }

struct OpenPayload {
    PeerId peer;  // the target for an open, the requester for an incoming
    uint32_t window = 0;
    bool forward_datagrams = false;  // open only
    uint64_t datagram_id = 0;        // incoming only; 0 for none
};

// Open and incoming: refused below 36 bytes, which the caller answers with a
// refusal. The flags byte is read only past 36 bytes, the datagram id only
// from 44.
std::optional<OpenPayload> read_open(ByteView payload);
std::optional<OpenPayload> read_incoming(ByteView payload);

struct AcceptPayload {
    uint32_t window = 0;
    uint64_t datagram_id = 0;  // 0 for none
};

// Refused below 4 bytes; the datagram id is read only from 12.
std::optional<AcceptPayload> read_accept(ByteView payload);
// The reason byte; 255 for an empty payload.
uint8_t read_refuse(ByteView payload);
// Refused below 4 bytes.
std::optional<uint32_t> read_window(ByteView payload);
// True for a clean close (first byte 0); an empty payload is a reset.
bool read_close_clean(ByteView payload);
// Way query and way answer: refused below 32 bytes.
std::optional<PeerId> read_peer(ByteView payload);

}  // namespace libkvel::relay
