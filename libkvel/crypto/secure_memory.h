#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KVEL_HAVE_MEMCHECK 1
#endif
#endif

// Helpers for handling secrets.
namespace libkvel {

// Marks bytes computed from secrets as fit to steer a branch, for valgrind's
// memcheck when the process runs under it (elsewhere it does nothing). The
// constant-time tests mark secrets as undefined, so that memcheck reports any
// branch or address that depends on them; a verdict the caller must act on,
// such as whether a tag matched, is published on purpose and is declassified
// where it is made.
inline void declassify(const void* bytes, size_t length) {
#ifdef KVEL_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(bytes, length);
#else
    (void)bytes;
    (void)length;
#endif
}

// Overwrites with zeros in a way the compiler may not drop as a dead store.
inline void secure_zero(void* memory, size_t length) { explicit_bzero(memory, length); }

// Compares without an early exit: the time depends only on length. The
// result is the only thing about a and b that leaks, and is declassified.
inline bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t length) {
    uint32_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    // 1 when diff is 0, computed without a branch on diff. Not const: it is
    // read back from memory after memcheck has been told about it.
    bool equal = static_cast<bool>(1 & ((diff - 1) >> 8));
    declassify(&equal, sizeof equal);
    return equal;
}

}  // namespace libkvel
