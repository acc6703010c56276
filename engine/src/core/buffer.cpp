#include "engine/src/core/buffer.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace tolvenbridge {

namespace {

BufferPool::Block* new_block(uint64_t capacity, int32_t size_class, BufferPool* pool) {
    // A size near 2^64 would wrap to a small block with the header written
    // past its end.
    if (capacity > SIZE_MAX - sizeof(BufferPool::Block)) throw std::bad_alloc();
    void* memory = ::operator new(sizeof(BufferPool::Block) + capacity);
    auto* block = new (memory) BufferPool::Block();
    block->size_class = size_class;
    block->capacity = capacity;
    block->pool = pool;
    return block;
}

void delete_block(BufferPool::Block* block) {
    block->~Block();
    ::operator delete(block);
}

}  // namespace

BufferPool::BufferPool(uint64_t pooled_bytes_limit, uint64_t largest_pooled_size)
    : pooled_bytes_limit_(pooled_bytes_limit),
      largest_pooled_size_(largest_pooled_size),
      class_count_(static_cast<uint64_t>(size_class(largest_pooled_size)) + 1),
      free_lists_(class_count_, nullptr) {}

BufferPool::~BufferPool() {
    for (Block* head : free_lists_) {
        while (head != nullptr) {
            Block* next = head->next;
            delete_block(head);
            head = next;
        }
    }
}

BufferPool& BufferPool::default_pool() {
    static BufferPool* pool = new BufferPool(0x4000000, 0x1000000);
    return *pool;
}

int32_t BufferPool::size_class(uint64_t n) {
    if (n <= 256) return 0;
    const int k = std::bit_width(n - 1) - 1;  // 2^k < n <= 2^(k+1)
    const uint64_t base = uint64_t{1} << k;
    const uint64_t step = uint64_t{1} << (k - 2);
    return 4 * (k - 8) + static_cast<int32_t>((n - base + step - 1) / step);
}

uint64_t BufferPool::class_capacity(int32_t size_class) {
    if (size_class <= 0) return 256;
    const int g = (size_class - 1) / 4;
    const int j = (size_class - 1) % 4;
    return (uint64_t{256} << g) + static_cast<uint64_t>(j + 1) * (uint64_t{64} << g);
}

BufferPool::Block* BufferPool::acquire(uint64_t n) {
    if (n > largest_pooled_size_) {
        Block* block = new_block(n, -1, this);
        std::lock_guard lock(mutex_);
        ++stats_.blocks_allocated;
        ++stats_.blocks_in_use;
        return block;
    }
    const int32_t c = size_class(n);
    {
        std::lock_guard lock(mutex_);
        if (Block* block = free_lists_[static_cast<size_t>(c)]) {
            free_lists_[static_cast<size_t>(c)] = block->next;
            block->next = nullptr;
            --stats_.blocks_pooled;
            stats_.bytes_pooled -= block->capacity;
            ++stats_.blocks_reused;
            ++stats_.blocks_in_use;
            block->refs.store(1, std::memory_order_relaxed);
            return block;
        }
    }
    // Allocated outside the lock so that other threads are not held up.
    Block* block = new_block(class_capacity(c), c, this);
    std::lock_guard lock(mutex_);
    ++stats_.blocks_allocated;
    ++stats_.blocks_in_use;
    return block;
}

void BufferPool::release(Block* block) {
    if (block == nullptr) return;
    // acq_rel: the last owner must see every write of the others before the
    // block is reused or freed.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->pool->put_back(block);
}

void BufferPool::put_back(Block* block) {
    {
        std::lock_guard lock(mutex_);
        --stats_.blocks_in_use;
        if (block->size_class >= 0 && block->capacity + stats_.bytes_pooled <= pooled_bytes_limit_) {
            Block*& head = free_lists_[static_cast<size_t>(block->size_class)];
            block->next = head;
            head = block;
            ++stats_.blocks_pooled;
            stats_.bytes_pooled += block->capacity;
            return;
        }
    }
    delete_block(block);
}

BufferPool::Stats BufferPool::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

Buffer::Buffer(const Buffer& other) : block_(other.block_), data_(other.data_), size_(other.size_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Buffer::Buffer(Buffer&& other) noexcept : block_(other.block_), data_(other.data_), size_(other.size_) {
    other.block_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
}

Buffer& Buffer::operator=(const Buffer& other) {
    // Reference the new block before letting go of the old: safe when both
    // are the same.
    if (other.block_ != nullptr) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    BufferPool::release(block_);
    block_ = other.block_;
    data_ = other.data_;
    size_ = other.size_;
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    BufferPool::release(block_);
    block_ = other.block_;
    data_ = other.data_;
    size_ = other.size_;
    other.block_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

Buffer::~Buffer() { BufferPool::release(block_); }

Buffer Buffer::allocate(uint64_t capacity, uint64_t headroom) {
    return allocate_from(capacity, headroom, BufferPool::default_pool());
}

Buffer Buffer::allocate_from(uint64_t capacity, uint64_t headroom, BufferPool& pool) {
    uint64_t total = 0;
    if (__builtin_add_overflow(capacity, headroom, &total)) throw std::bad_alloc();
    if (total == 0) return Buffer();
    BufferPool::Block* block = pool.acquire(total);
    return Buffer(block, block->bytes() + headroom, 0);
}

Buffer Buffer::copy_of(libkvel::ByteView bytes) {
    Buffer buffer = allocate(bytes.size(), 0);
    buffer.append(bytes);
    return buffer;
}

uint64_t Buffer::headroom() const {
    return block_ == nullptr ? 0 : static_cast<uint64_t>(data_ - block_->bytes());
}

uint8_t* Buffer::extend(uint64_t n) {
    uint8_t* end = data_ + size_;
    size_ += n;
    return end;
}

void Buffer::append(libkvel::ByteView bytes) {
    if (bytes.empty()) return;
    std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

uint8_t* Buffer::prepend(uint64_t n) {
    data_ -= n;
    size_ += n;
    return data_;
}

Buffer Buffer::slice(uint64_t offset, uint64_t length) const {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
    return Buffer(block_, data_ + offset, length);
}

Buffer Buffer::take() { return std::move(*this); }

}  // namespace tolvenbridge
