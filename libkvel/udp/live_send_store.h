#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/udp/congestion_controller.h"
#include "libkvel/udp/deadline_queue.h"
#include "libkvel/udp/range_set.h"
#include "libkvel/udp/reed_solomon.h"
#include "libkvel/core/ring.h"

// The sending side of live messages: frames worth delivering only before a
// deadline. The store orders them by class and deadline, hands out pieces
// and repair symbols, retransmits lost pieces while the deadline allows,
// and reports how each tagged message ended. One per connection, used only
// on its reactor thread. All times are steady-clock nanoseconds.
namespace libkvel::udp {

// How a tagged live message ended.
struct LiveCompletion {
    uint8_t frame_type = 0;  // the first byte of the message
    uint64_t tag = 0;
    bool delivered = false;
};

// What to send next: a piece of a message, or one of its repair symbols.
struct PieceDescriptor {
    uint64_t id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t message_size = 0;
    bool is_retransmission = false;
    bool needs_repair_decision = false;
    bool is_repair = false;
    uint32_t repair_number = 0;
    uint32_t symbol_size = 0;  // 0 without repair
    uint64_t deadline = 0;
};

// The repair of one message: all its symbols, encoded at once, and what the
// peer is known to have of each block.
struct RepairState {
    enum : uint8_t { Untouched = 0, Lost = 1, Acknowledged = 2 };

    RepairGeometry geometry;
    uint32_t r = 0;  // repair symbols per block
    Bytes symbols;   // r * blocks * symbol_size, symbol k at k * symbol_size
    uint32_t sent = 0;  // sent in number order
    std::vector<uint8_t> states;  // source symbols, then repair symbols
    std::vector<uint16_t> block_acknowledged;
    std::vector<uint16_t> block_lost;
    uint32_t completed_blocks = 0;
    RangeSet parked;  // lost bytes held back because repair may cover them

    uint32_t repair_total() const { return r * geometry.blocks; }
};

struct LiveMessage {
    uint64_t deadline = 0;
    Bytes bytes;  // the 4-byte node frame header, then the payload
    uint64_t tag = 0;
    uint8_t cls = 0;
    uint32_t sent_cursor = 0;
    uint64_t retransmit_bytes = 0;
    RangeSet retransmit;
    RangeSet acknowledged;
    std::unique_ptr<RepairState> repair;
    bool live = false;
    bool queued = false;
    bool repair_decided = false;

    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
    bool has_bytes_to_send() const { return sent_cursor < size() || retransmit_bytes > 0; }
};

class LiveSendStore {
public:
    static constexpr size_t kMaxMessages = 1024;
    static constexpr int kClasses = 4;

    LiveSendStore() = default;
    LiveSendStore(const LiveSendStore&) = delete;
    LiveSendStore& operator=(const LiveSendStore&) = delete;

    // Queues one frame (header word: type | flags << 8 | channel << 16) with
    // an absolute deadline; tag 0 asks for no completion notice; classes
    // above 3 count as 3. Holding 1024 messages already drops the oldest.
    // Returns the message id.
    uint64_t enqueue(uint32_t frame_word, ByteView payload, uint64_t deadline, uint64_t tag, uint8_t cls);

    // The next piece or repair symbol to send, or none. The caller may cut a
    // piece shorter; a repair symbol goes whole or not at all.
    std::optional<PieceDescriptor> next_piece();
    // The caller's repair decision for a message that asked for one
    // (r is capped at 48; 0 sends no repair).
    void decide_repair(uint64_t id, const RepairGeometry& geometry, uint32_t r);
    // The caller sent `sent` bytes of what next_piece described (a repair
    // symbol: all of it). Not for probe descriptors.
    void on_piece_sent(const PieceDescriptor& piece, uint32_t sent);
    // The message's bytes from offset on, or its repair symbol; empty for a
    // message that is gone. Valid until the store is next changed.
    ByteView message_bytes(uint64_t id, uint32_t offset) const;
    ByteView repair_bytes(uint64_t id, uint32_t number) const;

    // From the frame records of acknowledged and lost packets; ids of
    // finished messages are ignored.
    void on_piece_acked(uint64_t id, uint32_t offset, uint32_t length);
    void on_piece_lost(uint64_t id, uint32_t offset, uint32_t length);
    void on_repair_acked(uint64_t id, uint32_t number);
    void on_repair_lost(uint64_t id, uint32_t number);

    // Drops what can no longer arrive in time and parks retransmissions that
    // repair can replace. half_srtt is 0 before the first sample; without a
    // pacing rate nothing is judged hopeless.
    void tick(uint64_t now, uint64_t half_srtt, PacingRate rate);
    // Time until the next tick has something to do at a deadline, or none.
    std::optional<uint64_t> time_to_next_deadline(uint64_t now, uint64_t half_srtt);

    // Whether a probe may send this piece or symbol again, as a
    // retransmission or repair descriptor; none when it is no longer worth it.
    std::optional<PieceDescriptor> probe_piece(uint64_t id, uint32_t offset, uint32_t length, uint64_t time) const;
    std::optional<PieceDescriptor> probe_repair(uint64_t id, uint32_t number, uint64_t time) const;

    // When the connection closes: everything goes, without notices.
    void clear();
    // The idle shrink: with no live message left, the ring and the queues
    // give their storage back.
    void trim();
    // Entries the ring and the queues have room for (what trim frees).
    size_t held_capacity() const;

    uint64_t unsent_bytes() const { return unsent_bytes_; }
    uint64_t unsent_repair_bytes() const { return unsent_repair_bytes_; }
    uint64_t retransmit_bytes() const { return retransmit_bytes_; }
    uint64_t live_messages() const { return live_messages_; }
    uint64_t messages_queued_total() const { return messages_queued_total_; }
    uint64_t bytes_queued_total() const { return bytes_queued_total_; }
    uint64_t messages_dropped() const { return messages_dropped_; }
    uint64_t messages_dropped_unsent() const { return messages_dropped_unsent_; }
    uint64_t repair_bytes_sent() const { return repair_bytes_sent_; }
    bool has_pending() const { return unsent_bytes_ + unsent_repair_bytes_ + retransmit_bytes_ > 0; }

    // The connection takes (or discards) the notices.
    std::vector<LiveCompletion>& completions() { return completions_; }

private:
    LiveMessage* find(uint64_t id);
    const LiveMessage* find(uint64_t id) const;
    void cleanup();
    void remove(LiveMessage& m, bool dropped);
    void schedule(uint64_t id, LiveMessage& m);
    // Adds [from, to) to the message's retransmissions; true when any byte is new there.
    bool add_retransmit(LiveMessage& m, uint64_t from, uint64_t to);
    void take_retransmit(LiveMessage& m, uint64_t from, uint64_t to);
    void set_symbol_state(uint64_t id, LiveMessage& m, uint32_t position, uint8_t state);
    void release_parked(uint64_t id, LiveMessage& m, uint32_t block);
    void abandon_repair(uint64_t id, LiveMessage& m);
    // Finishes the message as delivered when the peer has (or can rebuild) all of it.
    void complete_if_done(LiveMessage& m);
    int earliest_class() const;
    void drop_hopeless(uint64_t now, uint64_t half_srtt, PacingRate rate);

    Ring<LiveMessage> entries_;
    uint64_t base_id_ = 0;
    std::array<DeadlineQueue, kClasses> classes_;
    DeadlineQueue repair_queue_;
    uint64_t unsent_bytes_ = 0;
    uint64_t unsent_repair_bytes_ = 0;
    uint64_t retransmit_bytes_ = 0;
    uint64_t live_messages_ = 0;
    uint64_t messages_queued_total_ = 0;
    uint64_t bytes_queued_total_ = 0;
    uint64_t messages_dropped_ = 0;
    uint64_t messages_dropped_unsent_ = 0;
    uint64_t repair_bytes_sent_ = 0;
    std::vector<LiveCompletion> completions_;
    std::vector<uint64_t> scratch_;
};

}  // namespace libkvel::udp
