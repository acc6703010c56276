#pragma once

#include "libkvel/core/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace libkvel {

// An owned, uninitialised byte block with a used size inside a fixed
// capacity: the unit in which the send path queues and writes bytes.
class SendBuffer {
public:
    SendBuffer() = default;
    explicit SendBuffer(size_t capacity)
        : storage_(capacity == 0 ? nullptr : std::make_unique_for_overwrite<uint8_t[]>(capacity)),
          capacity_(capacity) {}
    SendBuffer(SendBuffer&& other) noexcept
        : storage_(std::move(other.storage_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = 0;
        other.capacity_ = 0;
    }
    SendBuffer& operator=(SendBuffer&& other) noexcept {
        if (this != &other) {
            storage_ = std::move(other.storage_);
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.size_ = 0;
            other.capacity_ = 0;
        }
        return *this;
    }
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;

    uint8_t* data() { return storage_.get(); }
    const uint8_t* data() const { return storage_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    size_t room() const { return capacity_ - size_; }
    // n <= capacity(); the bytes keep whatever they held.
    void resize(size_t n) { size_ = n; }

private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A thread's few emptied buffers kept for reuse, the first `count` in use.
template <size_t N>
struct SendBufferCache {
    std::array<SendBuffer, N> buffers;
    size_t count = 0;
};

// Buffers of a large record (above 4 KiB, up to 256 KiB) come from and go
// back to a small cache of the calling thread, so that a bulk stream reuses
// the few it has in flight instead of the allocator trimming and faulting
// its pages in again for every record. At most kLargeBufferCacheSize are
// kept; a loop thread frees them (release_large_buffers) when it ends.
inline constexpr size_t kLargeBufferCacheSize = 8;
// A buffer of at least `capacity` (no more than a quarter above it when cached).
SendBuffer take_large_buffer(size_t capacity);
// Keeps the buffer for reuse when it is of a cached size and there is room; else frees it.
void recycle_large_buffer(SendBuffer&& buffer);
void release_large_buffers();
// For tests: how many buffers the calling thread's cache holds.
size_t large_buffer_count();

// The sealed records of one stream waiting for the link, as a list of chunks
// that one gathered write can take. Small records share chunks; a large
// record comes in as a chunk of its own without a copy. One emptied chunk of
// up to 4 KiB is kept for reuse. One owner, one thread.
class OutputBuffer {
public:
    // n > 0. Appends n bytes (pending grows by n) and returns them to be
    // written; the pointer stays valid until those bytes are consumed.
    uint8_t* reserve(size_t n);
    // Takes the buffer's used bytes as a chunk of their own; an empty buffer is dropped.
    void append(SendBuffer buffer);
    // Moves every unwritten byte of `other` behind this buffer's, chunks and
    // all, without a copy; `other` is left empty.
    void splice(OutputBuffer& other);
    // Describes the unwritten bytes from the front: at most `max_pieces`
    // pieces, stopping once their sum reaches `max_bytes` (that piece
    // included). Returns the number of pieces filled in.
    size_t gather(ByteView* pieces, size_t max_pieces, size_t max_bytes) const;
    // Drops the first n unwritten bytes (n <= pending()) after a write.
    void consume(size_t n);

    // The least capacity of a chunk that reserve adds (1 KiB unless set).
    void set_chunk_size(size_t bytes) { chunk_size_ = bytes; }

    uint64_t pending() const { return pending_; }
    uint64_t capacity_held() const { return capacity_held_; }
    uint64_t spare_capacity() const { return spare_.capacity(); }
    // For tests: the chunk list's current and reserved lengths.
    size_t chunk_count() const { return chunks_.size() - head_; }
    size_t chunk_list_capacity() const { return chunks_.capacity(); }

private:
    struct Chunk {
        SendBuffer buffer;
        size_t consumed = 0;
    };

    static constexpr size_t kSpareLimit = 4096;
    static constexpr size_t kChunkListKeep = 64;

    std::vector<Chunk> chunks_;
    size_t head_ = 0;
    size_t chunk_size_ = 1024;
    uint64_t pending_ = 0;
    uint64_t capacity_held_ = 0;
    SendBuffer spare_;
};

}  // namespace libkvel
