#pragma once

#include <chrono>
#include <cstdint>

namespace libkvel {

// Steady-clock time in nanoseconds: what the loops' timers, deadlines and
// pacing are measured on.
inline int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace libkvel
