#include "engine/src/core/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace tolvenbridge {
namespace {

TEST(SteadyClockTest, ReadingsNeverDecrease) {
    const Clock& clock = SteadyClock::instance();
    ClockTime previous = clock.now();
    for (int i = 0; i < 100000; ++i) {
        const ClockTime now = clock.now();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(SteadyClockTest, IsTheMonotonicClockInMicroseconds) {
    timespec before{};
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t reading = SteadyClock::instance().now().time_since_epoch().count();
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const auto micros = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000; };
    EXPECT_GE(reading, micros(before));
    EXPECT_LE(reading, micros(after));
}

}  // namespace
}  // namespace tolvenbridge
