#pragma once

#include <cstddef>
#include <cstdint>

// HMAC-SHA256 (RFC 2104, 64-byte block). Works on the stack, allocates
// nothing and wipes its padded-key block (and a hashed long key) before
// returning. out must not overlap the key: it holds the inner digest while
// the outer pass still reads the key.
namespace libkvel {

void hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* message,
                 size_t message_length, uint8_t out[32]);

// The MAC of first || second without joining them in memory.
void hmac_sha256_concat(const uint8_t* key, size_t key_length, const uint8_t* first,
                        size_t first_length, const uint8_t* second, size_t second_length,
                        uint8_t out[32]);

}  // namespace libkvel
