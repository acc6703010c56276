#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/core/ring.h"

// Live messages waiting for their turn, by deadline and then id. Sorted on
// insertion (new messages mostly come last); heads leave only from the front
// and entries of finished messages are skipped lazily by the owner.
namespace libkvel::udp {

class DeadlineQueue {
public:
    struct Entry {
        uint64_t deadline = 0;
        uint64_t id = 0;
        bool operator<(const Entry& o) const { return deadline != o.deadline ? deadline < o.deadline : id < o.id; }
    };

    void insert(uint64_t deadline, uint64_t id) {
        entries_.push_back({deadline, id});
        for (size_t i = entries_.size() - 1; i > 0 && entries_[i] < entries_[i - 1]; --i) {
            const Entry moved = entries_[i];
            entries_[i] = entries_[i - 1];
            entries_[i - 1] = moved;
        }
    }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // Position i from the head; i < size().
    const Entry& operator[](size_t i) const { return entries_[i]; }
    const Entry& front() const { return entries_.front(); }
    void pop_front() { entries_.pop_front(); }
    void release() { entries_.release(); }
    size_t capacity() const { return entries_.capacity(); }

private:
    Ring<Entry> entries_;
};

}  // namespace libkvel::udp
