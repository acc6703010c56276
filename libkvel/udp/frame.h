#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/core/bytes.h"

// The frames inside a sealed short-header payload: the reader that walks a
// payload frame by frame and rejects malformed ones without reading past its
// end, and the writers and size functions of the sending path. Writers do
// not check room: their callers size the frame first.
namespace libkvel::udp {

enum class FrameType : uint8_t {
    Padding = 0x00,
    Ping = 0x01,
    Ack = 0x02,
    Stream = 0x08,  // also 0x0A, 0x0C and 0x0E on the wire
    Window = 0x10,
    Blocked = 0x14,
    PathChallenge = 0x1A,
    PathResponse = 0x1B,
    Close = 0x1C,
    Message = 0x20,  // also MessagePiece (0x21) on the wire
    MessagePiece = 0x21,
    Repair = 0x22,
    ResetToken = 0x30,
};

// Bits of the Stream frame type.
inline constexpr uint8_t kStreamHasOffset = 0x04;
inline constexpr uint8_t kStreamHasLength = 0x02;

inline constexpr size_t kMaxAckRanges = 256;
// A live message is at most 4 MiB plus the node's 4-byte frame header.
inline constexpr uint64_t kMinLiveMessageSize = 4;
inline constexpr uint64_t kMaxLiveMessageSize = 4194308;
inline constexpr size_t kPathDataSize = 8;
inline constexpr size_t kFrameResetTokenSize = 16;

struct AckFields {
    uint64_t largest = 0;
    uint64_t delay = 0;  // units of 8 microseconds
    uint64_t range_count = 0;  // (gap, length) pairs after the first range
    uint64_t first_range = 0;
    ByteView ranges;  // the pairs, already checked by the reader
};

struct StreamFields {
    uint64_t stream_id = 0;
    uint64_t offset = 0;
    ByteView data;
};

// Message and MessagePiece: a whole Message has offset 0 and a total size
// equal to its length.
struct MessageFields {
    uint64_t message_id = 0;
    uint64_t deadline_ms = 0;
    uint64_t total_size = 0;
    uint64_t offset = 0;
    ByteView data;
};

struct RepairFields {
    uint64_t message_id = 0;
    uint64_t deadline_ms = 0;
    uint64_t total_size = 0;
    uint64_t symbol_length = 0;
    uint64_t symbol_index = 0;
    ByteView symbol;
};

// One frame. Views point into the decrypted payload and are valid until its
// buffer is reused. Only the group of the frame's type is meaningful.
struct ParsedFrame {
    FrameType type = FrameType::Padding;
    AckFields ack;
    StreamFields stream;
    MessageFields message;
    RepairFields repair;
    uint64_t value = 0;  // Window and Blocked: the limit; Close: the code
    uint64_t path_data = 0;  // PathChallenge, PathResponse: 8 bytes big-endian
    uint8_t path_flags = 0;  // PathChallenge
    ByteView token;  // ResetToken: 16 bytes
};

// Walks one decrypted payload. Not thread-safe; copies nothing.
class FrameReader {
public:
    FrameReader(const uint8_t* data, size_t length) : at_(data), end_(data + length) {}
    explicit FrameReader(ByteView payload) : FrameReader(payload.data(), payload.size()) {}

    // True when a frame was read. False at the end of the payload (error()
    // clear) or on a malformed frame (error() set); frames read before a
    // malformed one stay valid, but the packet as a whole is then unusable.
    bool next(ParsedFrame& out);
    bool error() const { return error_; }

    // Field readers; each fails, taking nothing, when the payload ends inside
    // the field. read_u64 takes 8 big-endian bytes.
    bool read_u64(uint64_t& value);
    bool read_varint(uint64_t& value);

private:
    bool fail();
    bool read_view(uint64_t count, ByteView& out);
    bool read_ack(ParsedFrame& out);
    bool read_stream(uint8_t type, StreamFields& stream);
    bool read_message(bool piece, ParsedFrame& out);
    bool read_repair(ParsedFrame& out);

    const uint8_t* at_;
    const uint8_t* end_;
    bool error_ = false;
};

// The acknowledged ranges of an Ack frame as (smallest, largest) pairs from
// the highest down. Safe on unchecked range bytes too: it stops, with
// error() set, at a truncated field or a range that would go below zero.
class AckRangeReader {
public:
    explicit AckRangeReader(const AckFields& ack);
    AckRangeReader(ByteView ranges, uint64_t range_count, uint64_t largest, uint64_t first_range);

    bool next(uint64_t& smallest, uint64_t& largest);
    bool error() const { return error_; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    uint64_t remaining_;
    uint64_t largest_;
    uint64_t first_range_;
    uint64_t smallest_ = 0;
    bool started_ = false;
    bool error_ = false;
};

// Ack over n >= 1 ranges [lows[i], highs[i]], highest first and disjoint
// with at least one missing number between neighbours.
uint8_t* write_ack_frame(uint8_t* out, const uint64_t* lows, const uint64_t* highs, size_t n, uint64_t ack_delay);
size_t ack_frame_size(const uint64_t* lows, const uint64_t* highs, size_t n, uint64_t ack_delay);

// The data follows the header; without the length it runs to the end of the
// payload, so only the last frame of a packet may leave it out.
uint8_t* write_stream_frame_header(uint8_t* out, uint64_t stream_id, uint64_t offset, uint64_t length,
                                   bool with_length);
size_t stream_frame_header_size(uint64_t stream_id, uint64_t offset, uint64_t length, bool with_length);

// A Message when the piece is the whole message, else a MessagePiece.
uint8_t* write_message_frame_header(uint8_t* out, uint64_t message_id, uint64_t ms_to_deadline,
                                    uint64_t total_size, uint64_t offset, uint64_t length);
size_t message_frame_header_size(uint64_t message_id, uint64_t ms_to_deadline, uint64_t total_size,
                                 uint64_t offset, uint64_t length);

uint8_t* write_repair_frame_header(uint8_t* out, uint64_t message_id, uint64_t ms_to_deadline,
                                   uint64_t total_size, uint64_t symbol_length, uint64_t symbol_index);
size_t repair_frame_header_size(uint64_t message_id, uint64_t ms_to_deadline, uint64_t total_size,
                                uint64_t symbol_length, uint64_t symbol_index);

inline constexpr size_t kPathChallengeFrameSize = 1 + kPathDataSize + 1;
inline constexpr size_t kPathResponseFrameSize = 1 + kPathDataSize;
inline constexpr size_t kResetTokenFrameSize = 1 + kFrameResetTokenSize;

uint8_t* write_path_challenge(uint8_t* out, uint64_t data, uint8_t flags);
uint8_t* write_path_response(uint8_t* out, uint64_t data);
uint8_t* write_reset_token_frame(uint8_t* out, const uint8_t token[kFrameResetTokenSize]);
// Window, Blocked and Close: the one-byte type and one integer.
uint8_t* write_varint_frame(uint8_t* out, FrameType type, uint64_t value);
size_t varint_frame_size(uint64_t value);
uint8_t* write_ping(uint8_t* out);

}  // namespace libkvel::udp
