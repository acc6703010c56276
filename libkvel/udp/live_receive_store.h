#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libkvel/core/byte_buffer.h"
#include "libkvel/core/bytes.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/range_set.h"
#include "libkvel/udp/receive_budget.h"
#include "libkvel/udp/reed_solomon.h"
#include "libkvel/core/ring.h"

// The receiving side of live messages: reassembles pieces, rebuilds lost
// ones from repair symbols, hands finished messages to the connection and
// forgets messages whose time has passed. Its memory is bounded and shared
// with the connection's stream receivers through the receive budget. One
// per connection, used only on its reactor thread. Times are steady-clock ns.
namespace libkvel::udp {

enum class LiveAnswer : int {
    Accepted = 0,    // taken, or ignored as old or duplicate
    NoMemory = 1,    // refused; the rest of the packet's data frames are ignored
    Disagrees = 2,   // contradicts what was received of the message: a protocol violation
};

// Repair symbols of one message as they arrive, and which source symbols
// the message already has.
struct RepairCollector {
    struct Held {
        uint32_t number = 0;
        Bytes bytes;
    };

    RepairGeometry geometry;
    std::vector<uint8_t> have;    // per source symbol
    std::vector<uint16_t> count;  // per block: source symbols had + repair symbols held
    std::vector<Held> held;
};

struct PartialMessage {
    uint64_t id = 0;
    uint64_t local_deadline = 0;
    uint64_t keep_until = 0;
    Bytes bytes;  // the whole message, zero where nothing arrived yet
    RangeSet received;
    uint64_t charged = 0;
    std::unique_ptr<RepairCollector> collector;
};

// A reassembled message and the local time after which it is worthless.
struct CompletedLiveMessage {
    Bytes bytes;
    uint64_t local_deadline = 0;
};

class LiveReceiveStore {
public:
    static constexpr uint64_t kWindow = 1024;
    // Partial messages and their repair symbols never hold more than this.
    static constexpr uint64_t kMaxBuffered = 8 * 1024 * 1024 + 8;
    static constexpr uint64_t kMaxLifetimeMs = 30000;

    // A piece (Message or MessagePiece frame, as the frame reader checked
    // it) or a repair symbol. probe_interval sets how long after its deadline
    // a partial message is kept; half_srtt is 0 before the first sample.
    LiveAnswer on_piece(const MessageFields& piece, uint64_t now, uint64_t probe_interval, ReceiveBudget& budget,
                        uint64_t half_srtt);
    LiveAnswer on_repair(const RepairFields& symbol, uint64_t now, uint64_t probe_interval, ReceiveBudget& budget,
                         uint64_t half_srtt);

    // Discards partial messages whose keep-until time has come.
    void expire(uint64_t now, ReceiveBudget& budget);
    std::optional<uint64_t> next_expiry() const;
    // Returns every charge; the connection is discarding what it received.
    void clear(ReceiveBudget& budget);

    // Messages that arrived in one piece, each as a varint of its size, its
    // 8-byte local deadline in host order, then its bytes. The connection
    // consumes what it hands on.
    ByteBuffer& inline_messages() { return inline_; }
    // Reassembled messages, oldest first; the connection pops what it hands on.
    Ring<CompletedLiveMessage>& completed() { return completed_; }
    bool has_messages() const { return !inline_.empty() || !completed_.empty(); }

    uint64_t buffered() const { return buffered_; }
    size_t partial_count() const { return partials_.size(); }
    uint64_t window_base() const { return base_; }

private:
    bool accept_id(uint64_t id, ReceiveBudget& budget);
    void advance_window(uint64_t new_base, ReceiveBudget& budget);
    bool is_done(uint64_t id) const;
    void mark_done(uint64_t id);
    PartialMessage* find(uint64_t id);
    PartialMessage* create_partial(uint64_t id, uint64_t size, uint64_t lifetime_ms, uint64_t now,
                                   uint64_t probe_interval, uint64_t half_srtt, ReceiveBudget& budget);
    bool charge(PartialMessage& p, uint64_t cost, ReceiveBudget& budget);
    void refund(PartialMessage& p, uint64_t cost, ReceiveBudget& budget);
    void make_collector(PartialMessage& p, const RepairGeometry& g);
    // Marks the source symbols of [from, to) that are now wholly received;
    // decodes a block once it holds enough symbols.
    void note_received(PartialMessage& p, uint64_t from, uint64_t to, ReceiveBudget& budget);
    void count_symbol(PartialMessage& p, uint32_t block, ReceiveBudget& budget);
    void decode_block(PartialMessage& p, uint32_t block, ReceiveBudget& budget);
    // Delivers the message when every byte is there; true when it did.
    bool complete_if_covered(PartialMessage& p, ReceiveBudget& budget);
    void remove_partial(PartialMessage& p, ReceiveBudget& budget);

    uint64_t base_ = 0;
    std::unique_ptr<uint64_t[]> done_;
    std::vector<PartialMessage> partials_;
    // Index + 1 of the partial message of each id in the window (0: none);
    // ids in the window differ modulo its size.
    std::unique_ptr<uint16_t[]> slots_;
    uint64_t buffered_ = 0;
    ByteBuffer inline_;
    Ring<CompletedLiveMessage> completed_;
};

}  // namespace libkvel::udp
