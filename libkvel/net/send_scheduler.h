#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/output_buffer.h"
#include "libkvel/core/ring.h"
#include "libkvel/net/transport.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace libkvel {

class Session;

// A record that pop_into framed but left for its caller to seal (with
// Session::seal under number, over data[0..length), room for the overhead
// behind): the bytes stay where they are until the caller writes them out.
struct UnsealedRecord {
    uint8_t* data;
    size_t length;
    uint64_t number;
};

// The order in which a stream's queued frames go out: eight classes served
// strictly by number (identify first, then the hole-punch, media and
// rendezvous types, then live frames by priority, then everything else, and
// type 4 last), one frame at a time in turn among the queues of a class, and
// live frames dropped unsent once their deadline passed. Frames wait unsealed;
// pop_into seals the next one into an OutputBuffer. Small frames share queue
// buffers, each large frame gets one with room for the seal so it is sealed in
// place and handed to the output without a copy. One owner, one thread.
class SendScheduler {
public:
    static constexpr size_t kClasses = 8;
    // Frames of at most this many bytes (4-byte header included) share buffers.
    static constexpr size_t kSmallFrameLimit = 1024;

    SendScheduler() = default;
    SendScheduler(const SendScheduler&) = delete;
    SendScheduler& operator=(const SendScheduler&) = delete;

    // Copies the frame. `deadline` in steady-clock ns, 0 for none; `priority`
    // matters only for live frames (0 most urgent, 3 and above share a class).
    void enqueue(FrameWord word, ByteView data, uint64_t deadline, uint64_t message_id, uint8_t priority);
    // Seals the next frame into `output` under `record_number` and returns
    // true; false when nothing is left. Live frames found due at `now` (signed
    // comparison) are dropped first, using no record number.
    // With `unsealed`, the record is framed into `output` unsealed and listed
    // there instead, so that a batch can be sealed together.
    bool pop_into(const Session& session, uint64_t record_number, OutputBuffer& output, uint64_t now,
                  std::vector<UnsealedRecord>* unsealed = nullptr);
    // The Session's overhead, for buffers reserved from now on.
    void set_overhead(size_t overhead) { overhead_ = overhead; }
    // Moves the undelivered reports out, oldest first.
    std::vector<SendReport> take_reports();

    uint64_t queued_frames() const { return queued_frames_; }
    uint64_t queued_bytes() const { return queued_bytes_; }
    uint64_t capacity_held() const { return capacity_held_; }
    uint64_t live_outstanding() const { return live_outstanding_; }
    uint64_t live_queued() const { return live_queued_; }
    uint64_t live_expired() const { return live_expired_; }

    // The class a frame lands in: 0..7.
    static uint8_t class_of(uint8_t type, bool live, uint8_t priority);

private:
    static constexpr int32_t kNone = -1;

    struct DeadlineEntry {
        uint64_t deadline = 0;
        uint64_t message_id = 0;
    };

    struct StreamQueue {
        uint8_t type = 0;
        bool live = false;
        uint8_t priority = 0;
        uint8_t klass = 0;
        std::vector<SendBuffer> buffers;
        size_t head = 0;
        size_t read_offset = 0;
        bool appendable = false;
        Ring<DeadlineEntry> deadlines;
        bool active = false;
        int32_t next = kNone;
        bool empty() const { return head >= buffers.size(); }
    };

    int32_t find_queue(uint8_t type, bool live, uint8_t priority);
    void activate(int32_t index);
    uint8_t* place_small(StreamQueue& queue, size_t occupies);
    uint32_t front_length(const StreamQueue& queue) const;
    void seal_front(StreamQueue& queue, const Session& session, uint64_t record_number, OutputBuffer& output,
                    std::vector<UnsealedRecord>* unsealed);
    void drop_front(StreamQueue& queue);
    void take_deadline(StreamQueue& queue, bool sent);
    void release_head(StreamQueue& queue);
    void advance_head(StreamQueue& queue);

    std::vector<StreamQueue> queues_;
    int32_t last_queue_ = kNone;
    std::array<int32_t, kClasses> class_heads_{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    std::array<int32_t, kClasses> class_tails_{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    size_t overhead_ = 0;
    uint64_t queued_frames_ = 0;
    uint64_t queued_bytes_ = 0;
    uint64_t capacity_held_ = 0;
    uint64_t live_outstanding_ = 0;
    uint64_t live_queued_ = 0;
    uint64_t live_expired_ = 0;
    std::vector<SendReport> reports_;
};

// Frees the calling thread's cache of emptied small-frame buffers; a reactor
// calls it when its loop thread ends.
void release_spare_buffers();
// For tests: how many buffers the calling thread's cache holds.
size_t spare_buffer_count();

}  // namespace libkvel
