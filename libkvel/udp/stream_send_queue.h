#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "libkvel/udp/range_set.h"
#include "libkvel/core/ring.h"

// The sending side of one reliable stream of a UDP connection: the bytes
// queued in pooled 16 KiB chunks, what has been sent, acknowledged and must
// be sent again, and where queued messages end. Offsets are stream offsets.
// Reactor thread only: the chunks come from and go back to that thread's pool.
namespace libkvel::udp {

class StreamSendQueue {
public:
    struct Slice {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool retransmission = false;
    };

    StreamSendQueue() = default;
    ~StreamSendQueue();
    StreamSendQueue(const StreamSendQueue&) = delete;
    StreamSendQueue& operator=(const StreamSendQueue&) = delete;

    // Queues count bytes at the write offset.
    void append(const uint8_t* bytes, size_t count);
    // Call after the last byte of each message.
    void mark_message_end();

    // The next range to send: the first range declared lost, whole (the
    // caller cuts it to its room; it is not charged to the send credit),
    // else up to limit new bytes. None when nothing is due or limit is 0 and
    // nothing was lost.
    std::optional<Slice> next_to_send(uint64_t limit) const;
    // bytes of the slice (from its start, at most its length) went out.
    void on_sent(const Slice& slice, uint64_t bytes);
    // Copies queued bytes [offset, offset + count), which must lie between
    // the acknowledged offset and the write offset.
    void copy_out(uint64_t offset, size_t count, uint8_t* destination) const;
    // The queued bytes from offset on, contiguous up to count or the end of
    // their chunk (count is cut to that); the same range as copy_out's.
    // Valid until the chunk goes: once the range is acknowledged, or reset.
    const uint8_t* contiguous_at(uint64_t offset, size_t& count) const;

    // From the frame records of sent stream frames. Parts already
    // acknowledged are ignored; lost parts above the send offset too.
    void on_acked(uint64_t offset, uint64_t length);
    void on_lost(uint64_t offset, uint64_t length);

    // The part of a range that a probe may send again, clipped to what is not
    // acknowledged: false when nothing of it is left unacknowledged.
    bool trim_to_unacked(uint64_t& offset, uint64_t& length) const;

    // Drops everything queued: the chunks go back to the pool and every
    // offset moves to the write offset.
    void reset();

    uint64_t acked_offset() const { return acked_; }
    uint64_t send_offset() const { return sent_; }
    uint64_t write_offset() const { return write_; }
    uint64_t retransmit_bytes() const { return retransmit_bytes_; }
    uint64_t last_acked_message_end() const { return last_acked_message_end_; }
    // Lost bytes plus new bytes not yet sent.
    uint64_t pending_bytes() const { return retransmit_bytes_ + (write_ - sent_); }
    // A total the queue keeps in step with its pending bytes from now on
    // (they are added at once); it must outlive the queue.
    void count_pending_in(uint64_t& total) {
        total += pending_bytes();
        pending_total_ = &total;
    }
    // Bytes sent past the last message end that the send offset passed.
    uint64_t unfinished_bytes() const { return sent_ - passed_end_; }
    size_t chunk_count() const { return chunks_.size(); }
    size_t chunk_capacity() const { return chunks_.capacity(); }
    size_t mark_capacity() const { return marks_.capacity(); }

private:
    // Around each change of the pending bytes: moves the total by as much.
    class PendingChange {
    public:
        explicit PendingChange(StreamSendQueue& queue) : queue_(queue), before_(queue.pending_bytes()) {}
        ~PendingChange() {
            // Unsigned: a fall wraps the total down by as much.
            if (queue_.pending_total_ != nullptr) *queue_.pending_total_ += queue_.pending_bytes() - before_;
        }
        PendingChange(const PendingChange&) = delete;
        PendingChange& operator=(const PendingChange&) = delete;

    private:
        StreamSendQueue& queue_;
        const uint64_t before_;
    };

    void add_retransmit(uint64_t from, uint64_t to);
    // Finds passed_end_ again after the send offset or the marks moved.
    void update_passed_end();
    void release_chunks_below_acked();
    void release_all_chunks();

    Ring<uint8_t*> chunks_;
    uint64_t first_chunk_ = 0;  // chunk number of chunks_.front()
    uint64_t acked_ = 0;
    uint64_t sent_ = 0;
    uint64_t write_ = 0;
    RangeSet acked_ranges_;
    RangeSet retransmit_;
    uint64_t retransmit_bytes_ = 0;
    Ring<uint64_t> marks_;
    uint64_t last_acked_message_end_ = 0;
    // The last message end at or below the send offset: asked several times
    // a packet, so found once each time the send offset moves.
    uint64_t passed_end_ = 0;
    uint64_t* pending_total_ = nullptr;
};

}  // namespace libkvel::udp
