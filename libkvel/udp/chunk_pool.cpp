#include "libkvel/udp/chunk_pool.h"

namespace libkvel::udp {

ChunkPool& ChunkPool::local() {
    thread_local ChunkPool pool;
    return pool;
}

ChunkPool::~ChunkPool() {
    clear();
}

uint8_t* ChunkPool::take() {
    if (free_.empty()) {
        return new uint8_t[kChunkSize];
    }
    uint8_t* chunk = free_.back();
    free_.pop_back();
    return chunk;
}

void ChunkPool::release(uint8_t* chunk) {
    if (chunk == nullptr) {
        return;
    }
    if (free_.size() < kMaxKept) {
        if (free_.capacity() == 0) {
            free_.reserve(kMaxKept);
        }
        free_.push_back(chunk);
        return;
    }
    delete[] chunk;
}

void ChunkPool::clear() {
    for (uint8_t* chunk : free_) {
        delete[] chunk;
    }
    std::vector<uint8_t*>().swap(free_);
}

void free_thread_scratch() {
    ChunkPool::local().clear();
}

}  // namespace libkvel::udp
