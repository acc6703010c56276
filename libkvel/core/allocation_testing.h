#pragma once

// Test support: every global operator new of the program, counted, for the
// tests and benchmarks that show a path allocates nothing. This header
// defines the replaceable allocation functions themselves, so exactly one
// source file of a test or benchmark program includes it, and no library
// code does.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace libkvel::testing {

inline std::atomic<uint64_t> heap_allocations{0};

// Out of line, so that the compiler does not pair an inlined malloc with a
// delete expression and call it a mismatch.
[[gnu::noinline]] inline void* counted_allocate(std::size_t size) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] inline void counted_free(void* p) noexcept { std::free(p); }

}  // namespace libkvel::testing

void* operator new(std::size_t size) { return libkvel::testing::counted_allocate(size); }
void* operator new[](std::size_t size) { return libkvel::testing::counted_allocate(size); }
void operator delete(void* p) noexcept { libkvel::testing::counted_free(p); }
void operator delete[](void* p) noexcept { libkvel::testing::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { libkvel::testing::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { libkvel::testing::counted_free(p); }
