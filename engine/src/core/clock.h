#pragma once

#include <chrono>
#include <cstdint>

namespace tolvenbridge {

// A steady-clock reading in whole microseconds (a signed 64-bit count from an
// unspecified start).
using ClockTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

// Monotonic time for the engine; code that must be testable with a clock of
// its own takes a Clock and is handed SteadyClock::instance().
class Clock {
public:
    virtual ~Clock() = default;
    // Never goes backwards. Safe from any thread.
    virtual ClockTime now() const = 0;
};

// The platform's monotonic clock (CLOCK_MONOTONIC through std::chrono::steady_clock).
class SteadyClock final : public Clock {
public:
    constexpr SteadyClock() = default;

    // The process-wide clock; it is constant-initialised, so it exists before
    // any code runs, and lives until process exit.
    static SteadyClock& instance();

    ClockTime now() const override {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::steady_clock::now());
    }
};

}  // namespace tolvenbridge
