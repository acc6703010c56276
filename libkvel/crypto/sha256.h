#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 (FIPS 180-4). Plain functions over caller memory: no allocation,
// no global state, no failure. Any thread may call; a context belongs to one
// thread at a time.
namespace libkvel {

inline constexpr size_t kSha256Size = 32;

// Incremental SHA-256, a plain value the caller owns (and may embed).
// Call init before the first update; after finish the context is spent
// until the next init.
struct Sha256 {
    uint32_t state[8];
    uint8_t block[64];
    uint64_t bit_count;
    uint8_t buffered;  // bytes waiting in block, 0 to 63

    void init();
    // A length of 0 does nothing (data may then be null).
    void update(const uint8_t* data, size_t length);
    void finish(uint8_t out[32]);
};

// out = SHA-256(data).
void sha256(uint8_t out[32], const uint8_t* data, size_t length);

namespace detail {
// The same on the portable compression function, which Sha256 uses on CPUs
// without the SHA extensions. Exposed so that tests check both.
void sha256_portable(uint8_t out[32], const uint8_t* data, size_t length);
}  // namespace detail

}  // namespace libkvel
