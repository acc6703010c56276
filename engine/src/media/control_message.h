#pragma once

// The control messages of the media channel: one variant alternative per
// kind, the writer and the strict reader. Media packets (kind 1) and relayed
// frames (kind 14) share the channel but are read in media_packet.h.

#include "engine/src/core/buffer.h"
#include "engine/src/core/result.h"
#include "engine/src/media/path_figures.h"
#include "engine/src/media/session_records.h"
#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvenbridge {

// The limits that only the reader of control messages applies.
inline constexpr uint64_t kMaxPlayoutDelay = 10'000'000;  // microseconds
inline constexpr size_t kMaxForwardPeers = 64;

struct StreamGone {
    uint32_t stream_id = 0;
    bool operator==(const StreamGone&) const = default;
};

struct Subscribe {
    uint32_t stream_id = 0;
    bool operator==(const Subscribe&) const = default;
};

struct Unsubscribe {
    uint32_t stream_id = 0;
    bool operator==(const Unsubscribe&) const = default;
};

struct KeyFrameRequest {
    uint32_t stream_id = 0;
    bool operator==(const KeyFrameRequest&) const = default;
};

struct Ping {
    uint64_t clock = 0;  // the sender's session clock, microseconds
    bool operator==(const Ping&) const = default;
};

struct Pong {
    uint64_t echo = 0;   // the ping's clock
    uint64_t clock = 0;  // the answering node's media clock
    bool operator==(const Pong&) const = default;
};

// A viewer's playout delay for the receiver's streams; none: it stops reporting.
struct DelayReport {
    std::optional<uint64_t> delay;
    bool operator==(const DelayReport&) const = default;
};

// The delay a publisher asks its reporting viewers to hold; none: no such delay.
struct CommonDelay {
    std::optional<uint64_t> delay;
    bool operator==(const CommonDelay&) const = default;
};

// Replaces the forwarder's list of peers for the stream; empty ends forwarding.
struct ForwardRequest {
    uint32_t stream_id = 0;
    uint32_t max_bitrate = 0;  // 0: the stream has no rate controller
    std::vector<libkvel::PeerId> peers;
    bool operator==(const ForwardRequest&) const = default;
};

// A forwarder's figures of its path to one subscriber of a stream. The
// figures' interval does not travel and reads as 0.
struct ForwardingReport {
    uint32_t stream_id = 0;
    libkvel::PeerId subscriber;
    PathFigures figures;
    bool send_failed = false;
    bool operator==(const ForwardingReport&) const = default;
};

// The sender's measured upload capacity while it finds itself limited.
struct UploadLimit {
    std::optional<uint64_t> bits_per_second;
    bool operator==(const UploadLimit&) const = default;
};

struct ForwardRefused {
    uint32_t stream_id = 0;
    libkvel::PeerId subscriber;
    bool operator==(const ForwardRefused&) const = default;
};

struct ServerHello {
    bool operator==(const ServerHello&) const = default;
};

// An SFrame base key of the sender with its key id.
struct StreamKey {
    uint64_t key_id = 0;
    std::array<uint8_t, 32> base_key{};
    bool operator==(const StreamKey&) const = default;
};

// A chat message straight from its author, who is the sending peer.
struct Chat {
    int64_t time = 0;
    std::string text;
    std::vector<ChatAttachment> attachments;
    bool operator==(const Chat&) const = default;
};

struct MemberHello {
    bool operator==(const MemberHello&) const = default;
};

struct AskFile {
    FileId file_id{};
    bool operator==(const AskFile&) const = default;
};

struct NoSuchFile {
    FileId file_id{};
    bool operator==(const NoSuchFile&) const = default;
};

// Alternative i travels as kind i + 2 up to i = 11 and as kind i + 3 after,
// so that kind 14 stays the relayed frame's. ChatMessage is a chat passed on
// by a member other than its author.
using ControlMessage =
    std::variant<StreamDescription, StreamGone, Subscribe, Unsubscribe, KeyFrameRequest, Presence, Ping, Pong,
                 DelayReport, CommonDelay, ForwardRequest, ForwardingReport, UploadLimit, ForwardRefused,
                 ServerHello, StreamKey, Chat, MemberHello, ChatMessage, AskFile, NoSuchFile>;

// The kind byte of a message (2 to 13, 15 to 23).
uint8_t control_kind(const ControlMessage& message);

// Exactly the message's bytes, in one Buffer of that size from the default
// pool (no headroom). Never fails; it does not apply the reader's limits, so
// the sender keeps within them.
Buffer encode_control(const ControlMessage& message);

// One whole message as received. Fails with "truncated", "malformed",
// "unsupported version", "unknown kind" (also for kinds 1 and 14) or
// "unsupported" (a stream offer of a media kind this version does not know).
// Bytes after the last field are ignored. Reads nothing outside the view and
// allocates at most in proportion to its length.
Result<ControlMessage> decode_control(libkvel::ByteView message);

}  // namespace tolvenbridge
