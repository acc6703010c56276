#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace libkvel {

// A first-in first-out ring of a power-of-two capacity (0 until first use).
// A full ring grows to 16 entries while small, else doubles, keeping the
// order of its entries; it never shrinks. One owner, one thread.
template <typename T>
class RingQueue {
public:
    RingQueue() = default;
    RingQueue(RingQueue&&) noexcept = default;
    RingQueue& operator=(RingQueue&&) noexcept = default;
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return capacity_; }

    // i < size(); entry 0 is the front.
    T& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }

    void push_back(T value) {
        if (count_ == capacity_) grow();
        (*this)[count_] = std::move(value);
        ++count_;
    }

    // The ring must not be empty.
    void pop_front() {
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
        if (count_ == 0) head_ = 0;
    }

private:
    void grow() {
        const size_t capacity = capacity_ < 9 ? 16 : capacity_ * 2;
        auto slots = std::make_unique<T[]>(capacity);
        for (size_t i = 0; i < count_; ++i) slots[i] = std::move((*this)[i]);
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<T[]> slots_;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace libkvel
