#include "engine/src/media/receive_buffer.h"

#include <algorithm>
#include <utility>

namespace tolvenbridge {

ReceiveBuffer::ReceiveBuffer(const ReceiveSettings& settings) : settings_(settings) {
    pending_.reserve(capacity());
    ready_.reserve(capacity() + 1);
}

void ReceiveBuffer::retune(const ReceiveSettings& settings) {
    settings_ = settings;
    pending_.reserve(capacity());
    ready_.reserve(capacity() + 1);
}

bool ReceiveBuffer::is_seen(uint64_t n) const {
    return n <= last_ && last_ - n < kWindow && seen_.test(n % kWindow);
}

bool ReceiveBuffer::references_seen(const EncodedFrame& frame) const {
    const uint8_t count = std::min(frame.reference_count, kMaxReferences);
    for (uint8_t i = 0; i < count; ++i) {
        if (!is_seen(static_cast<uint64_t>(frame.references[i]))) return false;
    }
    return true;
}

void ReceiveBuffer::clear_range(uint64_t first, uint64_t last_inclusive) {
    if (first > last_inclusive) return;
    if (last_inclusive - first >= kWindow - 1) {
        seen_.reset();
        return;
    }
    for (uint64_t n = first;; ++n) {
        seen_.reset(n % kWindow);
        if (n == last_inclusive) break;
    }
}

void ReceiveBuffer::give_up_before(uint64_t n) {
    if (n <= last_ + 1) return;
    counters_.lost += n - 1 - last_;
    clear_range(last_ + 1, n - 1);
    last_ = n - 1;
}

void ReceiveBuffer::reset(int64_t now) {
    started_ = false;
    broken_ = false;
    last_ = 0;
    seen_.reset();
    pending_.clear();
    ready_.clear();
    read_ = 0;
    last_request_ = now;
}

void ReceiveBuffer::note_key_request(int64_t now) {
    last_request_ = now;
    if (started_) {
        broken_ = true;
        seen_.reset();
    }
}

void ReceiveBuffer::insert_audio(EncodedFrame&& frame) {
    const uint64_t n = static_cast<uint64_t>(frame.frame_number);
    if (started_ && n <= last_) {
        if (last_ - n >= kWindow || is_seen(n)) {
            ++counters_.dropped;
            return;
        }
    } else if (started_) {
        if (n - last_ >= kWindow) {
            seen_.reset();
        } else {
            clear_range(last_ + 1, n - 1);
        }
        last_ = n;
    } else {
        seen_.reset();
        started_ = true;
        last_ = n;
    }
    seen_.set(n % kWindow);
    ++counters_.delivered;
    ready_.push_back(std::move(frame));
}

void ReceiveBuffer::insert(EncodedFrame frame, int64_t now) {
    ++counters_.received;
    if (!settings_.video) {
        insert_audio(std::move(frame));
        return;
    }
    const uint64_t n = static_cast<uint64_t>(frame.frame_number);
    for (;;) {
        if (pending_.size() < capacity()) {
            if (started_ && n <= last_) {
                ++counters_.dropped;
                return;
            }
            auto at = std::lower_bound(pending_.begin(), pending_.end(), n,
                                       [](const Pending& p, uint64_t v) { return p.number() < v; });
            if (at != pending_.end() && at->number() == n) {
                ++counters_.dropped;
                return;
            }
            pending_.insert(at, Pending{std::move(frame), now});
            release(now);
            return;
        }
        // Full: make room by giving up the oldest gap, or, before anything
        // could be decoded, by letting the oldest frame go.
        const uint64_t lowest = pending_.front().number();
        if (started_) {
            give_up_before(lowest);
        } else {
            pending_.erase(pending_.begin());
            ++counters_.discarded;
        }
        release(now);
    }
}

void ReceiveBuffer::expire(int64_t now) { release(now); }

bool ReceiveBuffer::far_ahead(uint64_t n) const {
    std::optional<uint64_t> newest;
    if (started_) newest = last_;
    if (!pending_.empty()) newest = std::max(newest.value_or(0), pending_.back().number());
    return newest && n > *newest && n - *newest > kWindow;
}

uint64_t ReceiveBuffer::held_bytes() const {
    uint64_t n = 0;
    for (const Pending& p : pending_) n += p.frame.payload.size();
    return n;
}

void ReceiveBuffer::deliver_front(size_t index) {
    EncodedFrame frame = std::move(pending_[index].frame);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    const uint64_t n = static_cast<uint64_t>(frame.frame_number);
    started_ = true;
    if (frame.key_frame) broken_ = false;
    last_ = n;
    seen_.set(n % kWindow);
    ++counters_.delivered;
    ready_.push_back(std::move(frame));
}

void ReceiveBuffer::release(int64_t now) {
    while (!pending_.empty()) {
        std::optional<size_t> key;
        for (size_t i = pending_.size(); i-- > 0;) {
            const EncodedFrame& f = pending_[i].frame;
            if (!f.key_frame) continue;
            if (f.reference_count > 0 && !started_) continue;
            if (references_seen(f)) {
                key = i;
                break;
            }
        }
        if (key) {
            // Everything below a decodable key frame is passed over.
            for (size_t i = 0; i < *key; ++i) {
                ++counters_.skipped;
                if (started_) {
                    const uint64_t p = pending_[i].number();
                    give_up_before(p);
                    last_ = p;
                    seen_.reset(p % kWindow);
                }
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*key));
            if (started_) {
                give_up_before(pending_.front().number());
            } else {
                seen_.reset();
            }
            deliver_front(0);
            continue;
        }
        if (!started_) return;
        Pending& f = pending_.front();
        const uint64_t n = f.number();
        if (n != last_ + 1) {
            if (now - f.arrival < settings_.hold) return;
            give_up_before(n);
            continue;
        }
        if (references_seen(f.frame)) {
            deliver_front(0);
            continue;
        }
        pending_.erase(pending_.begin());
        ++counters_.discarded;
        last_ = n;
        seen_.reset(n % kWindow);
        broken_ = true;
    }
}

std::optional<EncodedFrame> ReceiveBuffer::next_ready() {
    if (read_ >= ready_.size()) {
        ready_.clear();
        read_ = 0;
        return std::nullopt;
    }
    return ready_[read_++];
}

bool ReceiveBuffer::want_key_frame(int64_t now) {
    if (!settings_.video) return false;
    if (started_ && !broken_) return false;
    if (last_request_ && now - *last_request_ < static_cast<int64_t>(settings_.request_interval)) return false;
    last_request_ = now;
    ++counters_.key_requests;
    return true;
}

}  // namespace tolvenbridge
