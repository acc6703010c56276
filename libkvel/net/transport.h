#pragma once

// The faces of one link as its reactor drives it: the transport that turns
// frames into bytes on a path and back, the byte stream under a stream
// transport, the events a transport raises, and the two small wire formats
// both transports share (the frame header and the stream record prefix).

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/address.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/net/path_stats.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/transport_kind.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace libkvel {

// A frame to send is named by one word: bits 0-7 type, 8-15 flags, 16-31 channel.
using FrameWord = uint32_t;

constexpr FrameWord make_frame_word(uint8_t type, uint8_t flags, uint16_t channel) {
    return FrameWord{type} | (FrameWord{flags} << 8) | (FrameWord{channel} << 16);
}

inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kRecordPrefixSize = 4;
// The largest stream record body; the length prefix never counts itself.
inline constexpr uint32_t kMaxRecordLength = 0x4000000;

// A received frame as handed to a sink.
struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t channel = 0;  // host order
    ByteView payload;      // the bytes behind the header; valid only during the call
    // A live message's local deadline in steady-clock ns; 0 when it has none
    // (stream data, TCP, stream relay links). Handlers of forwarded media drop
    // frames past it, so it travels with the frame instead of the arrival time.
    uint64_t deadline = 0;
};

// A transport's word about one live frame that carried a non-zero message id.
struct SendReport {
    uint8_t frame_type = 0;
    uint64_t message_id = 0;
    bool sent = false;  // false: dropped because its deadline passed
};

// Writes type, flags and the channel (big-endian) into out[0..3].
void write_frame_header(uint8_t* out, FrameWord word);
// None for fewer than 4 bytes; otherwise the fields and a view of the rest
// (possibly empty). The deadline stays 0: the caller knows it, not the bytes.
std::optional<Frame> read_frame_header(ByteView bytes);

// Writes `length` big-endian into out[0..3].
void write_record_length(uint8_t* out, uint32_t length);

enum class RecordStatus : int32_t {
    NeedMore = 0,  // `needed` bytes must be buffered in all (0: the prefix is not complete)
    Complete = 1,  // `occupies` bytes hold one record whose body is `body`
    TooLarge = 2,  // the prefix names more than kMaxRecordLength: a protocol error
};

struct RecordHeader {
    RecordStatus status = RecordStatus::NeedMore;
    uint64_t occupies = 0;
    ByteView body;
    uint64_t needed = 0;
};

// Looks at the front of a stream's buffered bytes. A too-large length is
// reported from the prefix alone, before any of the body has arrived.
RecordHeader read_record_header(const uint8_t* data, size_t count);

class TransportSink;

// One connection's transport. Owned by the connection and called only on the
// thread of the reactor that owns it; it takes no lock and never throws. Once
// an operation returned false the owner calls only close_reason, close and the
// destructor.
class Transport {
public:
    virtual ~Transport() = default;

    virtual TransportKind kind() const = 0;
    // The socket the reactor registers with its poller, INVALID_SOCKET when
    // the transport has none of its own (UDP connections, relay links). The
    // reactor makes it non-blocking, registers it and closes it when the
    // connection is finished; the transport never closes it.
    virtual SOCKET socket() const = 0;
    virtual std::optional<Address> remote_address() const = 0;
    // False until a session exists.
    virtual bool encrypted() const = 0;
    // Called once, by the connection's constructor; the sink outlives the transport.
    virtual void bind(uint64_t connection_id, TransportSink* sink) = 0;
    // Begins the handshake if it has not begun.
    virtual bool start() = 0;
    virtual bool on_readable() = 0;
    // A transport still connecting completes the connect, then writes what is queued.
    virtual bool on_writable() = 0;
    // The poller reported an error or a hang-up on the socket.
    virtual bool on_error() = 0;
    // Meaningful once an operation returned false.
    virtual CloseReason close_reason() const = 0;
    virtual uint64_t max_payload() const = 0;
    // Queues one frame; `data` is copied before the call returns. `deadline`
    // in steady-clock ns, 0 for none; a live frame with a non-zero
    // `message_id` is reported through TransportSink::on_send_report.
    virtual bool send(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id,
                      uint8_t priority) = 0;
    // Writes as far as the path takes and delivers pending send reports.
    virtual bool flush() = 0;
    // Bytes held for sending: what the connection holds against its limits.
    virtual uint64_t buffered_bytes() const = 0;
    virtual PathStats path_stats() = 0;
    // The node's per-peer rate in bits per second.
    virtual void set_peer_rate(uint64_t bits_per_second) = 0;
    // Trims idle buffers; the reactor calls it every 10 s.
    virtual void sweep() = 0;
    // The reactor's periodic look at a peer that may have stopped halfway: false
    // (close_reason says why) when a record in progress has not moved on for
    // too long. A transport that holds nothing for a peer keeps the default.
    virtual bool check_progress(int64_t /*now_ns*/) { return true; }
    virtual void close(CloseReason reason) = 0;
};

// What a transport reports to its owner, always from inside one of the
// owner's calls into the transport.
class TransportSink {
public:
    virtual ~TransportSink() = default;

    virtual void on_handshake_started() = 0;
    virtual void on_established(const PeerId& remote) = 0;
    // False stops the delivery; the transport then returns false from the
    // operation that delivered the frame.
    virtual bool on_frame(const Frame& frame) = 0;
    // The transport moved to another network path (UDP only).
    virtual void on_path_event() = 0;
    virtual void on_send_report(const SendReport& report) = 0;
};

enum class LinkStatus : int32_t {
    Ok = 0,          // bytes moved (at least one)
    WouldBlock = 1,  // nothing can move now; wait for the next readiness event
    Closed = 2,      // read only: the peer ended the stream in order
    Failed = 3,      // Link::close_reason tells why
};

struct LinkResult {
    uint64_t bytes = 0;
    LinkStatus status = LinkStatus::Ok;
};

// A reliable byte stream under a stream transport: a TCP socket or a relay
// circuit. Owned by one stream transport, called on its reactor's thread.
class Link {
public:
    virtual ~Link() = default;

    virtual TransportKind kind() const = 0;
    virtual LinkResult read(MutableByteView into) = 0;
    virtual LinkResult write(const ByteView* pieces, size_t count) = 0;
    // A TCP link: the non-blocking connect succeeded (no pending error).
    virtual bool is_open() const = 0;
    // Asks to be watched for writing as well as reading (true) or reading only.
    virtual void set_want_write(bool want) = 0;
    // Asks to be watched for reading (true, as a link starts) or not: a
    // stream holding all it may of a peer's bytes stops reading for a while.
    // A link without a socket is read only when its transport is called.
    virtual void set_want_read(bool want) = 0;
    virtual std::optional<Address> remote_address() const = 0;
    virtual SOCKET socket() const = 0;
    virtual void bind(uint64_t connection_id, TransportSink* sink) = 0;
    virtual CloseReason close_reason() const = 0;
    virtual PathStats path_stats() const = 0;
    virtual void close(CloseReason reason) = 0;
};

}  // namespace libkvel
