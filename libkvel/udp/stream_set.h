#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/udp/stream_receiver.h"
#include "libkvel/udp/stream_send_queue.h"

// The reliable streams of one UDP connection, one per node frame type in
// use (the stream id is the type byte), kept in send order: by priority
// class, then id, with a round-robin start per class. Reactor thread only.
namespace libkvel::udp {

// A message on a stream may not announce more than this (its length prefix
// counts the 4-byte frame header).
inline constexpr uint64_t kMaxStreamMessage = 0x4000000;
// Classes 0 and 1 go before live messages, the others after them.
inline constexpr uint8_t kFirstLateClass = 2;
inline constexpr size_t kStreamClasses = 5;

struct UdpStream {
    UdpStream(uint8_t stream_id, uint8_t priority_class) : id(stream_id), cls(priority_class) {}

    uint8_t id;
    uint8_t cls;
    StreamSendQueue send;
    StreamReceiver receive;
};

// Sum and two largest of the streams' unfinished bytes, so that each
// stream can be told the largest among the others.
struct UnfinishedTotals {
    uint64_t sum = 0;
    uint64_t largest = 0;
    uint64_t second = 0;
    size_t largest_index = SIZE_MAX;

    uint64_t largest_other(size_t index) const { return index == largest_index ? second : largest; }
};

class StreamSet {
public:
    StreamSet() = default;
    // The streams count their pending bytes into this set's total.
    StreamSet(const StreamSet&) = delete;
    StreamSet& operator=(const StreamSet&) = delete;

    // The priority class of a frame type's stream.
    static uint8_t class_of(uint8_t type);

    UdpStream* find(uint8_t id);
    // Found or created in its place of the send order.
    UdpStream& get(uint8_t id);

    size_t size() const { return streams_.size(); }
    UdpStream& operator[](size_t i) { return *streams_[i]; }
    const UdpStream& operator[](size_t i) const { return *streams_[i]; }
    // The streams of classes 0 and 1 lead the order; this many of them.
    size_t early_count() const;

    // The round-robin start of a class, as an offset inside its group.
    size_t& rotation(uint8_t cls) { return rotation_[cls < kStreamClasses ? cls : kStreamClasses - 1]; }

    // Queues one reliable message: its length (header included) as a
    // varint, the 4-byte frame header from the word, the payload, the end mark.
    void queue_message(uint32_t frame_word, ByteView payload);

    // Unsent and lost bytes of every stream.
    uint64_t queued_bytes() const { return queued_; }
    bool has_lost() const;
    // Every byte queued on every stream was acknowledged.
    bool all_acknowledged() const;

    // What the send side has sent past message ends; what the receive side
    // holds from its first undelivered message to its in-order end.
    UnfinishedTotals send_unfinished() const;
    UnfinishedTotals receive_unfinished() const;

    // The connection closed: queued sends are dropped.
    void reset_sends();
    // Received data is given back to the budget; reset_framing when the
    // application stopped reading for good.
    void clear_receives(ReceiveBudget& budget, bool reset_framing);
    void trim_receives();

private:
    // Kept by the streams' send queues: asked per send and per pump, where
    // a walk of every stream would cost more than the rest of the check.
    // Declared first, so that it outlives them.
    uint64_t queued_ = 0;
    std::vector<std::unique_ptr<UdpStream>> streams_;
    std::array<size_t, kStreamClasses> rotation_{};
};

// The message at the front of a stream's in-order buffer.
struct BufferedMessage {
    enum Status { Incomplete = 0, Complete = 1, TooLarge = 2 };
    Status status = Incomplete;
    size_t occupies = 0;  // prefix and message bytes
    ByteView message;     // the frame header and payload
};
BufferedMessage front_message(const StreamReceiver& receiver);

}  // namespace libkvel::udp
