#pragma once

#include <cstddef>
#include <cstdint>

// BLAKE2s-256 (RFC 7693), unkeyed, 32-byte digest only. Callers that key it
// hash their secret in front of the data; callers needing fewer bytes take a
// prefix. No allocation, no failure.
namespace libkvel {

inline constexpr size_t kBlake2sSize = 32;

// Incremental BLAKE2s-256, a plain value the caller owns. The last block of
// input stays buffered (even when full) until more arrives, so finish always
// has the real last block to flag.
struct Blake2s {
    uint32_t state[8];
    uint8_t block[64];
    uint64_t counter;  // bytes counted so far, as BLAKE2s's t
    uint8_t buffered;  // 0 to 64

    void init();
    void update(const uint8_t* data, size_t length);
    // Writes the digest. The context is neither reset nor wiped.
    void finish(uint8_t out[32]);
};

}  // namespace libkvel
