#include "libkvel/net/posted_frames.h"

namespace libkvel {

void PostedFrames::add(uint64_t id, FrameWord word, ByteView payload, Bytes own, uint64_t deadline,
                       uint64_t message_id, uint8_t priority, const PendingCount& pending) {
    uint32_t count = kNoCount;
    if (pending) {
        // Senders to one peer share one count, so comparing with the last
        // one keeps this list (and its reference counting) short.
        if (pending_.empty() || pending_.back() != pending) pending_.push_back(pending);
        count = static_cast<uint32_t>(pending_.size() - 1);
    }
    Entry entry{id, word, priority, count, deadline, message_id, 0, 0, false};
    if (!own.empty()) {
        entry.owned = true;
        entry.offset = own_.size();
        entry.length = own.size();
        own_.push_back(std::move(own));
    } else {
        entry.offset = bytes_.size();
        entry.length = payload.size();
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    }
    entries_.push_back(entry);
}

ByteView PostedFrames::payload_of(const Entry& entry) const {
    if (entry.owned) return ByteView(own_[entry.offset]);
    return ByteView(bytes_.data() + entry.offset, entry.length);
}

bool PostedFrames::reset() {
    const bool keep = bytes_.capacity() <= kKeptCapacity && entries_.capacity() * sizeof(Entry) <= kKeptCapacity;
    entries_.clear();
    bytes_.clear();
    own_.clear();
    pending_.clear();
    return keep;
}

}  // namespace libkvel
