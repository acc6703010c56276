#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

// Helpers for handling secrets.
namespace libkvel {

// Overwrites with zeros in a way the compiler may not drop as a dead store.
inline void secure_zero(void* memory, size_t length) { explicit_bzero(memory, length); }

// Compares without an early exit: the time depends only on length. The
// result is the only thing about a and b that leaks.
inline bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t length) {
    uint32_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    // 1 when diff is 0, computed without a branch on diff.
    return static_cast<bool>(1 & ((diff - 1) >> 8));
}

}  // namespace libkvel
