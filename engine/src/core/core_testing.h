#pragma once

// Test support: every global operator new of the program, counted. The
// counting allocator is the networking library's (it sits below the engine);
// the same rule holds: exactly one source file of a test or benchmark
// program includes this, and no library code does.

#include "libkvel/core/allocation_testing.h"

namespace tolvenbridge::testing {

using libkvel::testing::heap_allocations;

}  // namespace tolvenbridge::testing
