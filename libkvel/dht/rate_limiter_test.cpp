#include "libkvel/dht/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Distinct public IPv4 sources, as a spoofing flood would use.
IpAddress source(uint32_t n) { return public_address(n).ip; }

TEST(RateLimiter, FiftyPassTheFiftyFirstBansForFiveMinutes) {
    RateLimiter limiter;
    const IpAddress peer = ip("198.51.100.7");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter.allow(peer, i * 100 * kMs)) << i;
    {
        LogCapture capture(LogLevel::Debug);
        EXPECT_FALSE(limiter.allow(peer, 6 * kSecond));
        // Refused while banned, and neither counted nor logged again.
        for (int64_t t = 7; t < 306; t += 10) EXPECT_FALSE(limiter.allow(peer, t * kSecond)) << t;
        const std::string log = capture.text();
        EXPECT_NE(log.find("[DEBUG] [dht] rate-limit ban: 198.51.100.7 (51 queries in window)"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("rate-limit ban", log.find("rate-limit ban") + 1), std::string::npos) << log;
    }
    EXPECT_FALSE(limiter.allow(peer, 306 * kSecond - 1));
    // After the ban a fresh window starts, with 50 to spend again.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter.allow(peer, 306 * kSecond + i)) << i;
    EXPECT_FALSE(limiter.allow(peer, 306 * kSecond + 50));
    // Another address is not touched by the ban; the port never counts, as
    // the limiter sees only IPs.
    EXPECT_TRUE(limiter.allow(ip("198.51.100.8"), 6 * kSecond));
}

TEST(RateLimiter, WindowsRestartAfterTenSeconds) {
    RateLimiter limiter;
    const IpAddress peer = ip("2001:db8::7");
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(limiter.allow(peer, 0));
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(limiter.allow(peer, 10 * kSecond)) << i;
    // The second window began at 10 s: five more fit before 20 s.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.allow(peer, 19 * kSecond));
    EXPECT_FALSE(limiter.allow(peer, 19 * kSecond));
}

TEST(RateLimiter, LoopbackIsNeverLimitedNorTracked) {
    RateLimiter limiter;
    for (const char* text : {"127.0.0.1", "127.255.0.9", "::1"})
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(limiter.allow(ip(text), 0)) << text;
    EXPECT_EQ(limiter.size(), 0u);
    // ::2 and 128.0.0.1 are not loopback.
    for (const char* text : {"::2", "128.0.0.1"}) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter.allow(ip(text), 0));
        EXPECT_FALSE(limiter.allow(ip(text), 0)) << text;
    }
}

TEST(RateLimiter, SweepDropsIdleSourcesButKeepsBans) {
    RateLimiter limiter;
    const IpAddress banned = source(0);
    for (int i = 0; i <= 50; ++i) limiter.allow(banned, 0);
    for (uint32_t n = 1; n <= 2000; ++n) ASSERT_TRUE(limiter.allow(source(n), 0));
    ASSERT_EQ(limiter.size(), 2001u);

    // Windows that began 10 s or more ago go; the ban and the fresh source stay.
    const IpAddress fresh = source(5000);
    EXPECT_TRUE(limiter.allow(fresh, 10 * kSecond));
    EXPECT_EQ(limiter.size(), 2u);
    EXPECT_FALSE(limiter.allow(banned, 10 * kSecond));
}

// Every datagram used to sweep the whole table once it held 2000 entries, so
// a flood of live sources made each datagram cost the table's size.
TEST(RateLimiter, SweepsAtMostOnceASecond) {
    // A new entry's window counts from 0, as it does on a real clock only
    // for the first 10 s after boot; start later so that each window begins
    // at its first datagram.
    const int64_t t0 = 1'000 * kSecond;
    RateLimiter limiter;
    for (uint32_t n = 0; n <= 2000; ++n) limiter.allow(source(n), t0);
    for (uint32_t n = 2001; n <= 2100; ++n) limiter.allow(source(n), t0 + 9'500 * kMs);  // the first sweeps, in vain
    // At 10 s the first 2001 are idle, but the last sweep was only 0.5 s ago.
    limiter.allow(source(3000), t0 + 10 * kSecond);
    EXPECT_EQ(limiter.size(), 2102u);
    limiter.allow(source(3001), t0 + 10'500 * kMs);
    EXPECT_EQ(limiter.size(), 102u);
}

TEST(RateLimiter, AFloodOfForgedSourcesCannotGrowTheTable) {
    RateLimiter limiter;
    const IpAddress abuser = ip("198.51.100.66");
    for (int i = 0; i <= 50; ++i) limiter.allow(abuser, 0);
    const IpAddress regular = ip("198.51.100.67");
    for (int i = 0; i < 40; ++i) limiter.allow(regular, 0);

    // 100,000 sources within one second: no entry is idle, none can go.
    for (uint32_t n = 0; n < 100'000; ++n) limiter.allow(source(n), n * 10'000);
    EXPECT_LE(limiter.size(), RateLimiter::kMaxEntries);

    // What the table already knew still holds.
    EXPECT_FALSE(limiter.allow(abuser, kSecond));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow(regular, kSecond));
    EXPECT_FALSE(limiter.allow(regular, kSecond));
    // A newcomer to a full table passes as any first datagram would.
    EXPECT_TRUE(limiter.allow(ip("192.0.2.200"), kSecond));

    // Once the flood's windows run out, the table makes room again.
    EXPECT_TRUE(limiter.allow(ip("192.0.2.201"), 12 * kSecond));
    EXPECT_EQ(limiter.size(), 3u);  // the two bans and the newcomer
}

}  // namespace
}  // namespace libkvel::dht
