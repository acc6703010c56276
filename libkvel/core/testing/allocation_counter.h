#pragma once

// Test support: counts every heap allocation of the process, for the tests
// and benchmarks that show a path allocates nothing. Linking the
// kvel_allocation_counter object library replaces the global operator new
// and delete of that program; nothing of the library links it.

#include <cstdint>

namespace libkvel::testing {

// Allocations since the program began, from every thread.
uint64_t allocations_so_far();

}  // namespace libkvel::testing
