/*
 * Bytes move through three offsets kept in the order acknowledged, sent, written: append raises
 * the write offset, on_sent the send offset, and on_acked the acknowledged one, which hands
 * finished chunks back to the pool. A loss moves no offset; it puts the range into a set that
 * next_to_send serves before new bytes. A caller takes a slice from next_to_send, reads its bytes
 * with copy_out or contiguous_at, then reports what went out through on_sent. Public methods that
 * can change the pending bytes hold a PendingChange, so the shared total follows on early returns
 * too.
 */
#include "libkvel/udp/stream_send_queue.h"

#include <algorithm>
#include <cstring>

#include "libkvel/udp/chunk_pool.h"

namespace libkvel::udp {

StreamSendQueue::~StreamSendQueue() {
    // Takes this queue's share out of the shared total, which would otherwise go on counting bytes
    // that are gone.
    if (pending_total_ != nullptr) *pending_total_ -= pending_bytes();
    release_all_chunks();
    chunks_.release();
}

void StreamSendQueue::append(const uint8_t* bytes, size_t count) {
    const PendingChange change(*this);
    ChunkPool& pool = ChunkPool::local();
    while (count != 0) {
        const uint64_t within = write_ % kChunkSize;
        // The queue can be empty in the middle of a chunk, once everything was acknowledged or
        // reset. With the write offset at 40000 the new front is chunk 2, and writing starts 7232
        // bytes into it.
        if (chunks_.empty()) {
            first_chunk_ = write_ / kChunkSize;
        }
        if (chunks_.empty() || within == 0) {
            chunks_.push_back(pool.take());
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kChunkSize - within, count));
        std::memcpy(chunks_[static_cast<size_t>(write_ / kChunkSize - first_chunk_)] + within, bytes, take);
        write_ += take;
        bytes += take;
        count -= take;
    }
}

void StreamSendQueue::mark_message_end() {
    // An empty message adds no mark, which keeps the marks strictly ascending for the bisection.
    if (write_ > last_acked_message_end_ && (marks_.empty() || write_ > marks_.back())) {
        marks_.push_back(write_);
        update_passed_end();
    }
}

std::optional<StreamSendQueue::Slice> StreamSendQueue::next_to_send(uint64_t limit) const {
    if (!retransmit_.empty()) {
        const RangeSet::Range& lost = retransmit_.first();
        return Slice{lost.from, lost.to - lost.from, true};
    }
    if (sent_ == write_ || limit == 0) {
        return std::nullopt;
    }
    return Slice{sent_, std::min(limit, write_ - sent_), false};
}

void StreamSendQueue::on_sent(const Slice& slice, uint64_t bytes) {
    const PendingChange change(*this);
    if (slice.retransmission) {
        // Part of the slice may have been acknowledged since it was handed out, so only what is
        // still queued comes off the count, measured before the removal.
        const uint64_t covered = retransmit_.covered(slice.offset, slice.offset + bytes);
        retransmit_.remove(slice.offset, slice.offset + bytes);
        retransmit_bytes_ -= covered;
        return;
    }
    // The slice's own offset is not read: new bytes count from the send offset, so they must be
    // reported in the order sent.
    sent_ = std::min(sent_ + bytes, write_);
    update_passed_end();
}

void StreamSendQueue::copy_out(uint64_t offset, size_t count, uint8_t* destination) const {
    while (count != 0) {
        size_t take = count;
        const uint8_t* source = contiguous_at(offset, take);
        std::memcpy(destination, source, take);
        offset += take;
        destination += take;
        count -= take;
    }
}

const uint8_t* StreamSendQueue::contiguous_at(uint64_t offset, size_t& count) const {
    const uint64_t within = offset % kChunkSize;
    count = static_cast<size_t>(std::min<uint64_t>(kChunkSize - within, count));
    return chunks_[static_cast<size_t>(offset / kChunkSize - first_chunk_)] + within;
}

void StreamSendQueue::on_acked(uint64_t offset, uint64_t length) {
    const PendingChange change(*this);
    const uint64_t from = std::max(offset, acked_);
    // Only what was sent can be acknowledged; the clip keeps the offsets in order.
    const uint64_t to = std::min(offset + length, sent_);
    if (from >= to) {
        return;
    }
    if (retransmit_bytes_ != 0) {
        const uint64_t covered = retransmit_.covered(from, to);
        if (covered != 0) {
            retransmit_.remove(from, to);
            retransmit_bytes_ -= covered;
        }
    }
    if (from == acked_ && acked_ranges_.empty()) {
        // In order, nothing acknowledged ahead: the usual case needs no range.
        acked_ = to;
    } else {
        acked_ranges_.add(from, to);
        // A copy, because the removal below changes the set it came from.
        const RangeSet::Range first = acked_ranges_.first();
        if (first.from != acked_) {
            return;
        }
        acked_ = first.to;
        acked_ranges_.remove(first.from, first.to);
    }
    // With everything acknowledged even a partly filled last chunk can go, which the other branch
    // would keep.
    if (acked_ == write_) {
        release_all_chunks();
        chunks_.release();
    } else {
        release_chunks_below_acked();
    }
    while (!marks_.empty() && marks_.front() <= acked_) {
        last_acked_message_end_ = marks_.front();
        marks_.pop_front();
    }
    if (marks_.empty()) {
        marks_.release();
    }
}

void StreamSendQueue::on_lost(uint64_t offset, uint64_t length) {
    const PendingChange change(*this);
    const uint64_t from = std::max(offset, acked_);
    const uint64_t to = std::min(offset + length, sent_);
    if (from >= to) {
        return;
    }
    acked_ranges_.for_each_gap(from, to, [this](uint64_t a, uint64_t b) { add_retransmit(a, b); });
}

void StreamSendQueue::add_retransmit(uint64_t from, uint64_t to) {
    if (from >= to) {
        return;
    }
    // Bytes already queued are subtracted before the range is added, so a loss reported twice
    // counts once.
    retransmit_bytes_ += (to - from) - retransmit_.covered(from, to);
    retransmit_.add(from, to);
}

bool StreamSendQueue::trim_to_unacked(uint64_t& offset, uint64_t& length) const {
    const uint64_t from = std::max(offset, acked_);
    const uint64_t end = offset + length;
    // Only the front is clipped: a range acknowledged in part further up stays whole. The
    // arguments change only when the result is true.
    if (from >= end || acked_ranges_.contains(from, end)) {
        return false;
    }
    offset = from;
    length = end - from;
    return true;
}

void StreamSendQueue::reset() {
    const PendingChange change(*this);
    release_all_chunks();
    while (!marks_.empty()) {
        marks_.pop_front();
    }
    acked_ranges_.clear();
    retransmit_.clear();
    retransmit_bytes_ = 0;
    acked_ = write_;
    sent_ = write_;
    last_acked_message_end_ = write_;
    passed_end_ = write_;
}

void StreamSendQueue::update_passed_end() {
    // The marks are ascending: bisect for the last one at or below the send
    // offset. Marks that acknowledgements take off the front are at or below
    // the acknowledged offset, so the end found here stays the same then.
    size_t low = 0;
    size_t high = marks_.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (marks_[mid] <= sent_) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // With marks at 100 and 200 and 150 bytes sent, low ends at 1 and the end is 100.
    passed_end_ = low == 0 ? last_acked_message_end_ : marks_[low - 1];
}

void StreamSendQueue::release_chunks_below_acked() {
    ChunkPool& pool = ChunkPool::local();
    // A chunk goes once its last byte is acknowledged: at offset 16484 chunk 0 goes and chunk 1
    // stays.
    while (!chunks_.empty() && (first_chunk_ + 1) * kChunkSize <= acked_) {
        pool.release(chunks_.front());
        chunks_.pop_front();
        ++first_chunk_;
    }
}

void StreamSendQueue::release_all_chunks() {
    ChunkPool& pool = ChunkPool::local();
    while (!chunks_.empty()) {
        pool.release(chunks_.front());
        chunks_.pop_front();
        ++first_chunk_;
    }
}

}  // namespace libkvel::udp
