#include "libkvel/udp/offered_rate_meter.h"

#include <gtest/gtest.h>

namespace libkvel::udp {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(OfferedRateMeter, SteadyOfferOverTheLastSecond) {
    OfferedRateMeter meter;
    uint64_t total = 0;
    // 100 kB/s offered as 1000 bytes every 10 ms for three seconds.
    for (uint64_t t = 10 * kMs; t <= 3000 * kMs; t += 10 * kMs) {
        total += 1000;
        meter.update(t, total);
    }
    EXPECT_NEAR(static_cast<double>(meter.rate()), 100000.0, 1000.0);
}

TEST(OfferedRateMeter, ShortIntervalsAndZeroTotalsGiveNoRate) {
    OfferedRateMeter meter;
    meter.update(5 * kMs, 0);
    EXPECT_EQ(meter.rate(), 0u);
    meter.update(5 * kMs, 1000);
    meter.update(9 * kMs, 2000);  // 4 ms after the only sample
    EXPECT_EQ(meter.rate(), 0u);
    meter.update(25 * kMs, 3000);  // 2000 bytes in 20 ms
    EXPECT_EQ(meter.rate(), 100000u);
}

TEST(OfferedRateMeter, FallsToZeroAfterAQuietSecondAndStartsAfresh) {
    OfferedRateMeter meter;
    uint64_t total = 0;
    for (uint64_t t = 0; t <= 1000 * kMs; t += 100 * kMs) meter.update(t, total += 10000);
    EXPECT_GT(meter.rate(), 0u);
    meter.update(1999 * kMs, total);
    EXPECT_GT(meter.rate(), 0u);  // not quite a second without change
    meter.update(2000 * kMs, total);
    EXPECT_EQ(meter.rate(), 0u);
    // The pause does not count against the new burst.
    meter.update(3000 * kMs, total += 5000);
    meter.update(3100 * kMs, total += 5000);
    EXPECT_EQ(meter.rate(), 50000u);
}

}  // namespace
}  // namespace libkvel::udp
