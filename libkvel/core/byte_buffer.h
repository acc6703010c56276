#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "libkvel/core/bytes.h"

namespace libkvel {

// A growable byte queue: written at the back, consumed from the front. It
// remembers how full it gets between the moments it runs empty and gives
// memory back once that running average falls well below its capacity, so a
// burst does not pin a large allocation for the life of a connection.
// One owner, one thread; movable, not copyable. Allocation failure throws
// std::bad_alloc; nothing else fails.
class ByteBuffer {
public:
    // 0 allocates nothing; otherwise the capacity is rounded up to 256.
    explicit ByteBuffer(size_t initial_capacity = 0);
    ~ByteBuffer() = default;

    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Writable space of at least n bytes behind the content (all the room up
    // to the capacity). Valid until the next prepare, consume, trim or
    // reallocate; write into it, then commit what was written.
    std::pair<uint8_t*, size_t> prepare(size_t n);
    // n must not exceed the room that prepare returned.
    void commit(size_t n);
    // n must not exceed size().
    void consume(size_t n);
    // The idle shrink; the owner calls it periodically.
    void trim();
    // Moves the content to the front of a fresh allocation of exactly size
    // bytes; size must hold the content.
    void reallocate(size_t size);

    const uint8_t* data() const { return storage_.get() + read_; }
    size_t size() const { return write_ - read_; }
    bool empty() const { return write_ == read_; }
    ByteView view() const { return {data(), size()}; }

    size_t capacity() const { return capacity_; }
    size_t peak() const { return peak_; }
    size_t average() const { return average_; }

private:
    void update_average();

    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t peak_ = 0;
    size_t average_ = 0;
    bool written_ = false;
};

}  // namespace libkvel
