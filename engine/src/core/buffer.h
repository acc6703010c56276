#pragma once

#include "libkvel/core/bytes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvenbridge {

// Blocks of bytes kept in free lists by size class, so that the steady stream
// of a call's frames allocates almost nothing. Each power-of-two range of sizes
// is split into four classes: 256, then 320, 384, 448, 512, 640, ...; requests
// above the largest pooled size get blocks of their exact size that are freed
// on release. Safe from any thread.
class BufferPool {
public:
    // One allocation: this header, then `capacity` bytes.
    struct Block {
        std::atomic<int32_t> refs{1};
        int32_t size_class = -1;  // -1: never pooled
        uint64_t capacity = 0;
        BufferPool* pool = nullptr;
        Block* next = nullptr;  // free-list link; null while in use

        uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    };

    struct Stats {
        uint64_t blocks_allocated = 0;  // made new
        uint64_t blocks_reused = 0;     // taken from a free list
        uint64_t blocks_in_use = 0;
        uint64_t blocks_pooled = 0;     // on the free lists
        uint64_t bytes_pooled = 0;      // their capacity in all
    };

    // The free lists together hold at most pooled_bytes_limit bytes of capacity.
    BufferPool(uint64_t pooled_bytes_limit, uint64_t largest_pooled_size);
    // Frees the pooled blocks. Every block acquired from the pool must have
    // been released first.
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // The process-wide pool (64 MiB pooled at most, classes up to 16 MiB).
    // Never destroyed, so blocks may return to it up to process exit.
    static BufferPool& default_pool();

    // The smallest class whose capacity is at least n (0 for n up to 256).
    static int32_t size_class(uint64_t n);
    static uint64_t class_capacity(int32_t size_class);

    // A block with one reference and room for at least n bytes. Never null;
    // std::bad_alloc propagates, and is thrown for an n no block can hold.
    Block* acquire(uint64_t n);
    // Drops one reference; the last returns the block to its own pool (or
    // frees it). Null is ignored.
    static void release(Block* block);

    Stats stats() const;

private:
    void put_back(Block* block);

    const uint64_t pooled_bytes_limit_;
    const uint64_t largest_pooled_size_;
    const uint64_t class_count_;
    mutable std::mutex mutex_;
    std::vector<Block*> free_lists_;  // newest first
    Stats stats_;
};

// A reference-counted view into a pooled block, with free room (headroom) in
// front of its data for headers. Copies share the block; a copy costs one
// atomic increment. One Buffer value is not shared between threads, but copies
// that share a block may live on different threads.
//
// extend, append, prepend and slice test no bounds: whoever writes sizes the
// buffer at allocation.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    // An empty buffer (size 0) with room for capacity bytes after headroom
    // bytes of headroom; no block at all when both are 0. std::bad_alloc when
    // the two together pass 2^64.
    static Buffer allocate(uint64_t capacity, uint64_t headroom = 0);
    static Buffer allocate_from(uint64_t capacity, uint64_t headroom, BufferPool& pool);
    // A copy of the bytes without headroom; an empty view gives no block.
    static Buffer copy_of(libkvel::ByteView bytes);

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    uint64_t headroom() const;

    // Grows the size by n; returns the first new byte, for the caller to fill.
    uint8_t* extend(uint64_t n);
    void append(libkvel::ByteView bytes);
    // Moves the start back by n into the headroom; returns the new start.
    uint8_t* prepend(uint64_t n);
    void set_size(uint64_t n) { size_ = n; }
    // Shares the block: length bytes from offset.
    Buffer slice(uint64_t offset, uint64_t length) const;
    // Moves the contents out and leaves this buffer empty.
    Buffer take();

private:
    Buffer(BufferPool::Block* block, uint8_t* data, uint64_t size) : block_(block), data_(data), size_(size) {}

    BufferPool::Block* block_ = nullptr;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace tolvenbridge
