#pragma once

#include <cstdint>

// X25519 (RFC 7748, section 5). Constant time in the scalar and the point.
namespace libkvel {

inline constexpr uint8_t kX25519BasePoint[32] = {9};

// out = X25519(scalar, u). The scalar is clamped in a copy, wiped before the
// return; bit 255 of u is ignored. A small-order u gives 32 zero bytes, which
// the caller receives as they are. Always returns 0; zeroes nothing of the
// caller's.
int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

namespace detail {
// The same function on the portable field arithmetic, which x25519 uses on
// CPUs without BMI2. Exposed so that tests check both.
int x25519_portable(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
}  // namespace detail

}  // namespace libkvel
