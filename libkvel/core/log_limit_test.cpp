/*
 * Drives the limiter directly with made-up times, then through KVEL_WARN_LIMITED with a log
 * capture. Direct calls make window edges exact; the macro tests run on the real steady clock and
 * look at the text that was captured.
 */
#include "libkvel/core/log_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libkvel/core/logger_testing.h"

namespace libkvel {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(LogRateLimit, AllowsABurstPerWindowAndCountsWhatItRefused) {
    LogRateLimit limit(3, 10 * kSecond);
    // Starts at a nonzero value so that the check for 0 proves allow() wrote to it.
    uint64_t suppressed = 99;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(limit.allow(i, suppressed)) << i;
        EXPECT_EQ(suppressed, 0u);
    }
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(limit.allow(kSecond, suppressed));
    // Just inside the window: still refused.
    EXPECT_FALSE(limit.allow(10 * kSecond - 1, suppressed));
    // A new window opens once the old one has run out, and says what was lost.
    ASSERT_TRUE(limit.allow(10 * kSecond, suppressed));
    // Seven refusals at one second plus one just inside the window make 8.
    EXPECT_EQ(suppressed, 8u);
    ASSERT_TRUE(limit.allow(10 * kSecond + 1, suppressed));
    EXPECT_EQ(suppressed, 0u);
}

TEST(LogRateLimit, ThreadsShareOneBudget) {
    LogRateLimit limit(50, 1000 * kSecond);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            uint64_t suppressed = 0;
            // Passing the same time on each call keeps one window open, so 4000 calls compete for
            // 50 places.
            for (int i = 0; i < 1000; ++i)
                if (limit.allow(1, suppressed)) allowed.fetch_add(1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed.load(), 50);
}

TEST(LogRateLimit, AFloodAtOneSiteWritesOnlyItsBurst) {
    LogCapture capture(LogLevel::Debug);
    int built = 0;
    auto text = [&] { return ++built; };
    // The loop is a single call site and so has one static limiter. Its 1000 passes must fit in
    // the default window for the count to hold.
    for (int i = 0; i < 1000; ++i) KVEL_WARN_LIMITED("test", "hostile line " << text());
    const std::string log = capture.text();
    size_t lines = 0;
    for (size_t at = log.find("hostile line"); at != std::string::npos; at = log.find("hostile line", at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(LogRateLimit::kDefaultBurst));
    // Refused lines build no text.
    EXPECT_EQ(built, LogRateLimit::kDefaultBurst);
}

TEST(LogRateLimit, BelowTheLevelNothingCountsAgainstTheBudget) {
    LogCapture capture(LogLevel::Error);
    for (int i = 0; i < 100; ++i) KVEL_WARN_LIMITED("test", "quiet");
    EXPECT_EQ(capture.text().find("quiet"), std::string::npos);
}

}  // namespace
}  // namespace libkvel
