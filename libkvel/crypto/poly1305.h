#pragma once

#include <cstddef>
#include <cstdint>

// The Poly1305 one-time authenticator (RFC 8439). No allocation, constant
// time in the key and the data.
namespace libkvel {

struct Poly1305State {
    uint64_t r[2];       // clamped r, little-endian halves
    uint64_t h[3];       // accumulator, h[2] holds the bits from 2^128 up
    uint8_t s[16];       // added at the end
    size_t buffered;     // bytes waiting in buffer, 0 to 15
    uint8_t buffer[16];  // a partial block
    bool final_block;    // the padded last block goes in without 2^128
};

// r from key[0..15] (clamped), s from key[16..31], h = 0.
void poly1305_init(Poly1305State& state, const uint8_t key[32]);
void poly1305_update(Poly1305State& state, const uint8_t* data, size_t length);
// Writes the 16-byte tag and zeroes r, h and s.
void poly1305_finish(Poly1305State& state, uint8_t tag[16]);

namespace detail {
// poly1305_update on the one-block scalar loop only, which it uses for short
// inputs and on CPUs without AVX2. Exposed so that tests check both.
void poly1305_update_scalar(Poly1305State& state, const uint8_t* data, size_t length);

// Eight-way Poly1305 over whole 128-byte groups, for the avx512 tier only
// (crypto_tier()): the AEAD feeds it ciphertext as each pass of the cipher
// writes it. begin takes the state's accumulator (its buffer must be empty)
// and computes r^1..r^8; absorb adds groups; end folds the lanes back into
// the state's accumulator and wipes wide. Between begin and end the state
// itself must not be updated.
struct Poly1305Wide {
    alignas(64) uint64_t h[5][8];  // 26-bit limbs, one lane per block of a group
    uint64_t powers[5][8];         // limb l of r^(i+1) at [l][i]
    bool started;                  // a group is in: the next multiplies by r^8
};
void poly1305_wide_begin(Poly1305Wide& wide, const Poly1305State& state);
void poly1305_wide_absorb(Poly1305Wide& wide, const uint8_t* data, size_t groups);
void poly1305_wide_end(Poly1305Wide& wide, Poly1305State& state);

// For the vector code, which keeps accumulators as 26-bit limbs (the
// AVX2 blocks, the eight-way MAC and the AEAD's lanes of one message each):
// limbs each below 2^58, carried here in place, into the state's
// accumulator, for poly1305_finish.
void poly1305_from_limbs26(uint64_t h[5], Poly1305State& state);
}  // namespace detail

}  // namespace libkvel
