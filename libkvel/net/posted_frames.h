#pragma once

// Frames that other threads handed a reactor for its connections, gathered
// between two of its passes so that many sends cost the loop one task: each
// payload is copied once, into a buffer the batch reuses, and the frames keep
// the order in which they were added. Not thread-safe: the reactor fills a
// batch under its task lock and runs it on its loop thread.

#include "libkvel/core/bytes.h"
#include "libkvel/net/transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace libkvel {

class PostedFrames {
public:
    // A shared count of bytes posted and not yet handed to the connection;
    // the batch keeps it alive until it ran.
    using PendingCount = std::shared_ptr<std::atomic<uint64_t>>;

    // Payloads from this size up are copied by the caller into `own` before
    // the task lock is taken, so a large one neither holds the lock for its
    // copy nor makes the shared buffer grow (and copy itself) for it.
    static constexpr size_t kOwnCopyFrom = 16384;
    // A batch that grew past this is not kept for reuse.
    static constexpr size_t kKeptCapacity = 1048576;

    // One frame for connection `id`. `payload` is copied unless `own` holds
    // it already (then `payload` is ignored). `pending` may be null.
    void add(uint64_t id, FrameWord word, ByteView payload, Bytes own, uint64_t deadline, uint64_t message_id,
             uint8_t priority, const PendingCount& pending);

    // One run of consecutive frames for the same connection and count: the
    // loop takes its bytes off the count once, then hands the frames over in
    // order.
    struct Frame {
        FrameWord word;
        ByteView payload;
        uint64_t deadline;
        uint64_t message_id;
        uint8_t priority;
    };
    template <typename OnRun, typename OnFrame>
    void for_each(OnRun&& on_run, OnFrame&& on_frame) const;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Empties the batch for reuse; false when it grew too large to keep.
    bool reset();

private:
    struct Entry {
        uint64_t id;
        FrameWord word;
        uint8_t priority;
        uint32_t pending;  // index into pending_, kNoCount for none
        uint64_t deadline;
        uint64_t message_id;
        size_t offset;  // into bytes_, or into own_ when owned
        size_t length;
        bool owned;
    };
    static constexpr uint32_t kNoCount = UINT32_MAX;

    ByteView payload_of(const Entry& entry) const;

    std::vector<Entry> entries_;
    Bytes bytes_;
    std::vector<Bytes> own_;
    std::vector<PendingCount> pending_;
};

template <typename OnRun, typename OnFrame>
void PostedFrames::for_each(OnRun&& on_run, OnFrame&& on_frame) const {
    size_t i = 0;
    while (i < entries_.size()) {
        const Entry& first = entries_[i];
        size_t end = i;
        uint64_t bytes = 0;
        while (end < entries_.size() && entries_[end].id == first.id && entries_[end].pending == first.pending) {
            bytes += entries_[end].length;
            ++end;
        }
        std::atomic<uint64_t>* pending = first.pending == kNoCount ? nullptr : pending_[first.pending].get();
        if (on_run(first.id, pending, bytes)) {
            for (; i < end; ++i) {
                const Entry& e = entries_[i];
                on_frame(Frame{e.word, payload_of(e), e.deadline, e.message_id, e.priority});
            }
        }
        i = end;
    }
}

}  // namespace libkvel
