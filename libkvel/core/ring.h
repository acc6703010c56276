#pragma once

#include <cstddef>
#include <memory>
#include <utility>

// A first-in first-out ring of records: a power-of-two capacity, 16 on first
// use and doubled when full, never shrunk unless released; records join at
// the back and leave from the front. One owner, one thread.
namespace libkvel {

template <typename T>
class Ring {
public:
    Ring() = default;
    Ring(Ring&& other) noexcept { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        Ring moved(std::move(other));
        swap(moved);
        return *this;
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return capacity_; }

    // Position i from the front; i < size().
    T& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    void push_back(T value) {
        if (count_ == capacity_) {
            grow();
        }
        (*this)[count_] = std::move(value);
        ++count_;
    }

    // The ring must not be empty.
    void pop_front() {
        front() = T();
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
    }

    // Empties the ring and gives its storage back.
    void release() {
        slots_.reset();
        capacity_ = 0;
        head_ = 0;
        count_ = 0;
    }

private:
    void grow() {
        const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        auto slots = std::make_unique<T[]>(capacity);
        for (size_t i = 0; i < count_; ++i) {
            slots[i] = std::move((*this)[i]);
        }
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

    std::unique_ptr<T[]> slots_;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace libkvel
