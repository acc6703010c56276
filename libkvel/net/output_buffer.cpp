#include "libkvel/net/output_buffer.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr size_t kLargeFloor = 4096;
constexpr size_t kLargeCeiling = 262144;

using LargeCache = SendBufferCache<kLargeBufferCacheSize>;

thread_local LargeCache t_large;

}  // namespace

SendBuffer take_large_buffer(size_t capacity) {
    LargeCache& cache = t_large;
    for (size_t i = cache.count; i-- > 0;) {
        const size_t have = cache.buffers[i].capacity();
        if (have < capacity || have - capacity > capacity / 4) continue;
        SendBuffer taken = std::move(cache.buffers[i]);
        cache.buffers[i] = std::move(cache.buffers[cache.count - 1]);
        --cache.count;
        taken.resize(0);
        return taken;
    }
    return SendBuffer(capacity);
}

void recycle_large_buffer(SendBuffer&& buffer) {
    LargeCache& cache = t_large;
    const size_t capacity = buffer.capacity();
    if (capacity > kLargeFloor && capacity <= kLargeCeiling && cache.count < kLargeBufferCacheSize) {
        cache.buffers[cache.count++] = std::move(buffer);
    }
    buffer = SendBuffer();
}

void release_large_buffers() {
    LargeCache& cache = t_large;
    for (size_t i = 0; i < cache.count; ++i) cache.buffers[i] = SendBuffer();
    cache.count = 0;
}

size_t large_buffer_count() { return t_large.count; }

uint8_t* OutputBuffer::reserve(size_t n) {
    if (head_ < chunks_.size()) {
        SendBuffer& last = chunks_.back().buffer;
        if (last.room() >= n) {
            const size_t at = last.size();
            last.resize(at + n);
            pending_ += n;
            return last.data() + at;
        }
    }
    // A moved-from spare is empty again.
    SendBuffer buffer = spare_.capacity() >= n ? std::move(spare_) : take_large_buffer(std::max(n, chunk_size_));
    buffer.resize(n);
    pending_ += n;
    capacity_held_ += buffer.capacity();
    chunks_.push_back(Chunk{std::move(buffer), 0});
    return chunks_.back().buffer.data();
}

void OutputBuffer::append(SendBuffer buffer) {
    if (buffer.size() == 0) return;
    pending_ += buffer.size();
    capacity_held_ += buffer.capacity();
    chunks_.push_back(Chunk{std::move(buffer), 0});
}

void OutputBuffer::splice(OutputBuffer& other) {
    for (size_t i = other.head_; i < other.chunks_.size(); ++i) chunks_.push_back(std::move(other.chunks_[i]));
    pending_ += other.pending_;
    capacity_held_ += other.capacity_held_;
    other.chunks_.clear();
    other.head_ = 0;
    other.pending_ = 0;
    other.capacity_held_ = 0;
}

size_t OutputBuffer::gather(ByteView* pieces, size_t max_pieces, size_t max_bytes) const {
    size_t count = 0;
    size_t sum = 0;
    for (size_t i = head_; i < chunks_.size() && count < max_pieces && sum < max_bytes; ++i) {
        const Chunk& chunk = chunks_[i];
        const size_t rest = chunk.buffer.size() - chunk.consumed;
        pieces[count++] = ByteView(chunk.buffer.data() + chunk.consumed, rest);
        sum += rest;
    }
    return count;
}

void OutputBuffer::consume(size_t n) {
    while (n != 0 && head_ < chunks_.size()) {
        Chunk& chunk = chunks_[head_];
        const size_t rest = chunk.buffer.size() - chunk.consumed;
        if (rest > n) {
            chunk.consumed += n;
            pending_ -= n;
            break;
        }
        pending_ -= rest;
        capacity_held_ -= chunk.buffer.capacity();
        const size_t capacity = chunk.buffer.capacity();
        if (capacity <= kSpareLimit && capacity > spare_.capacity()) {
            spare_ = std::move(chunk.buffer);
            spare_.resize(0);
        }
        recycle_large_buffer(std::move(chunk.buffer));
        ++head_;
        n -= rest;
    }
    if (head_ == chunks_.size()) {
        chunks_.clear();
        if (chunks_.capacity() > kChunkListKeep) {
            std::vector<Chunk> smaller;
            smaller.reserve(kChunkListKeep);
            chunks_.swap(smaller);
        }
        head_ = 0;
    } else if (head_ * 2 >= chunks_.size() && head_ != 0) {
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace libkvel
