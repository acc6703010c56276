#include "libkvel/udp/stream_receiver.h"

#include <algorithm>
#include <cstring>

#include "libkvel/udp/varint.h"

namespace libkvel::udp {

void StreamReceiver::append_in_order(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    auto [space, room] = buffer_.prepare(length);
    std::memcpy(space, bytes, length);
    buffer_.commit(length);
    next_expected_ += length;
}

void StreamReceiver::drain_segments(ReceiveBudget& budget) {
    while (!segments_.empty() && segments_.begin()->first <= next_expected_) {
        auto first = segments_.begin();
        const uint64_t end = first->first + first->second.size();
        if (end > next_expected_) {
            const size_t skip = static_cast<size_t>(next_expected_ - first->first);
            append_in_order(first->second.data() + skip, first->second.size() - skip);
        }
        budget.release(first->second.size() + ReceiveBudget::kPieceOverhead);
        stored_ -= first->second.size();
        segments_.erase(first);
    }
}

bool StreamReceiver::on_data(uint64_t offset, const uint8_t* bytes, size_t length, ReceiveBudget& budget) {
    const uint64_t end = offset + length;
    if (next_expected_ >= end) {
        return true;
    }
    highest_ = std::max(highest_, end);

    if (offset <= next_expected_) {
        // What the stream waits for is never refused: refusing it could only
        // hold back the stored data behind it.
        append_in_order(bytes + (next_expected_ - offset), static_cast<size_t>(end - next_expected_));
        drain_segments(budget);
        return true;
    }

    uint64_t b = offset;
    auto next = segments_.upper_bound(offset);
    if (next != segments_.begin()) {
        auto before = std::prev(next);
        const uint64_t before_end = before->first + before->second.size();
        if (before_end > b) {
            b = std::min(end, before_end);
        }
    }
    while (b < end) {
        const uint64_t c = (next != segments_.end() && next->first < end) ? next->first : end;
        if (c > b) {
            if (!budget.charge((c - b) + ReceiveBudget::kPieceOverhead)) {
                return false;
            }
            const uint8_t* from = bytes + (b - offset);
            segments_.emplace_hint(next, b, Bytes(from, from + (c - b)));
            stored_ += c - b;
        }
        if (c == end) {
            break;
        }
        b = std::min(end, next->first + next->second.size());
        ++next;
    }
    return true;
}

uint64_t StreamReceiver::skip(uint64_t offset, uint64_t length, ReceiveBudget& budget) {
    const uint64_t before = highest_;
    highest_ = std::max(highest_, offset + length);
    const uint64_t target = std::max(next_expected_, highest_);
    if (target > next_expected_) {
        // Whatever was stored below the new end is never needed.
        budget.release(charged());
        segments_.clear();
        stored_ = 0;
        next_expected_ = target;
    }
    if (target > cursor_) {
        cursor_ = target;
        in_message_ = false;
    }
    return highest_ - before;
}

bool StreamReceiver::check_framing(uint64_t limit) {
    const uint64_t front = buffer_offset();
    while (true) {
        if (!in_message_) {
            if (cursor_ >= next_expected_ || cursor_ < front) {
                return true;
            }
            uint64_t length = 0;
            const size_t used = read_varint(buffer_.data() + (cursor_ - front),
                                            static_cast<size_t>(next_expected_ - cursor_), length);
            if (used == 0) {
                return true;
            }
            if (length > limit) {
                return false;
            }
            in_message_ = true;
            message_end_ = cursor_ + used + length;
        }
        if (next_expected_ < message_end_) {
            return true;
        }
        cursor_ = message_end_;
        in_message_ = false;
    }
}

void StreamReceiver::consume(size_t count) {
    buffer_.consume(std::min(count, buffer_.size()));
}

void StreamReceiver::clear(ReceiveBudget& budget, bool reset_framing) {
    budget.release(charged());
    segments_.clear();
    stored_ = 0;
    buffer_ = ByteBuffer();
    if (reset_framing) {
        cursor_ = next_expected_;
        in_message_ = false;
    }
}

uint64_t StreamReceiver::charged() const { return stored_ + ReceiveBudget::kPieceOverhead * segments_.size(); }

}  // namespace libkvel::udp
