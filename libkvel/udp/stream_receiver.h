#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "libkvel/core/byte_buffer.h"
#include "libkvel/core/bytes.h"
#include "libkvel/udp/receive_budget.h"

// The receiving side of one reliable stream of a UDP connection: stream
// frames arriving in any order are rebuilt into an in-order buffer, from
// which the connection takes complete messages (each a varint length, then
// that many bytes). Reactor thread only.
//
// Memory: each out-of-order segment is charged to the connection's
// ReceiveBudget at its length + ReceiveBudget::kPieceOverhead, and given back
// when the in-order end reaches it; holes cost nothing, so a byte far ahead
// costs the budget that byte and no more. Data at the in-order end costs
// nothing and is never refused, so the retransmission that unblocks a
// stream gets in however full the budget is; the in-order buffer is bounded
// by the receive window the connection advertises instead.
namespace libkvel::udp {

class StreamReceiver {
public:
    StreamReceiver() = default;
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // Takes stream bytes [offset, offset + length). Duplicates are ignored
    // (true). False when the budget refused part of out-of-order data: what
    // was stored before the refusal stays, and the peer is expected to send
    // the frame again. offset + length must not exceed 2^62 - 1.
    bool on_data(uint64_t offset, const uint8_t* bytes, size_t length, ReceiveBudget& budget);

    // Discard mode: data is counted, not stored. Returns by how much the
    // highest offset grew.
    uint64_t skip(uint64_t offset, uint64_t length, ReceiveBudget& budget);

    // Reads the length prefixes of the messages that became contiguous;
    // false when one announces more than limit bytes.
    bool check_framing(uint64_t limit);

    // Takes count bytes (at most what is buffered) from the front of the
    // in-order buffer after the connection delivered them.
    void consume(size_t count);

    // Gives every charge back and drops all buffered data. With
    // reset_framing (the application stopped reading) the framing cursor
    // moves to the in-order end and leaves any message.
    void clear(ReceiveBudget& budget, bool reset_framing);

    // Idle shrink of the in-order buffer.
    void trim() { buffer_.trim(); }

    uint64_t next_expected() const { return next_expected_; }
    uint64_t highest() const { return highest_; }
    uint64_t framing_cursor() const { return cursor_; }
    bool in_message() const { return in_message_; }
    uint64_t message_end() const { return message_end_; }
    // Stream offset of the first byte of the in-order buffer.
    uint64_t buffer_offset() const { return next_expected_ - buffer_.size(); }
    const ByteBuffer& buffer() const { return buffer_; }
    bool has_out_of_order() const { return !segments_.empty(); }
    size_t segment_count() const { return segments_.size(); }
    // What this stream has charged to its budget.
    uint64_t charged() const;

private:
    void append_in_order(const uint8_t* bytes, size_t length);
    void drain_segments(ReceiveBudget& budget);

    uint64_t next_expected_ = 0;
    uint64_t highest_ = 0;
    // Bytes held in segments_.
    uint64_t stored_ = 0;
    uint64_t cursor_ = 0;
    uint64_t message_end_ = 0;
    bool in_message_ = false;
    std::map<uint64_t, Bytes> segments_;
    ByteBuffer buffer_;
};

}  // namespace libkvel::udp
