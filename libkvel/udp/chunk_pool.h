#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Stream bytes live in 16 KiB chunks recycled through a free list of the
// calling thread, so steady traffic allocates nothing. Each reactor thread
// has its own pool (no lock); a chunk may be released on any thread's pool,
// but the transport keeps its chunks on its reactor thread.
namespace libkvel::udp {

inline constexpr size_t kChunkSize = 16384;

class ChunkPool {
public:
    static constexpr size_t kMaxKept = 32;

    // The calling thread's pool, created on first use.
    static ChunkPool& local();

    // A chunk of kChunkSize bytes (contents unspecified); the caller owns it
    // until it gives it back with release. Throws std::bad_alloc.
    uint8_t* take();
    // Keeps the chunk for reuse while fewer than kMaxKept are held, else
    // frees it. Null is ignored.
    void release(uint8_t* chunk);
    // Frees every kept chunk.
    void clear();

    size_t kept() const { return free_.size(); }

    ChunkPool() = default;
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

private:
    std::vector<uint8_t*> free_;
};

// Frees the calling thread's scratch state of the UDP transport (its chunk
// pool); a reactor calls it once as its loop thread ends.
void free_thread_scratch();

}  // namespace libkvel::udp
