#include "libkvel/udp/keep_alive.h"

#include <gtest/gtest.h>

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(KeepAliveSchedule, IdleIntervalFromTheTimeOut) {
    struct Case {
        uint64_t idle_ms;
        int64_t interval;
    };
    const Case cases[] = {{45000, 10000 * kMs}, {2000, 500 * kMs}, {1001, 250 * kMs}};
    for (const Case& c : cases) {
        KeepAliveSchedule k(c.idle_ms);
        EXPECT_EQ(k.idle_interval(), c.interval) << c.idle_ms;
        EXPECT_FALSE(k.idle_expired(static_cast<int64_t>(c.idle_ms) * kMs - 1, 0));
        EXPECT_TRUE(k.idle_expired(static_cast<int64_t>(c.idle_ms) * kMs, 0));
    }
    KeepAliveSchedule k(45000);
    EXPECT_FALSE(k.idle_due(10000 * kMs - 1, 0));
    EXPECT_TRUE(k.idle_due(10000 * kMs, 0));
}

TEST(KeepAliveSchedule, SteadyDataKeepsTheShortIntervalThenBacksOffAndStops) {
    KeepAliveSchedule k(45000);
    int64_t now = 0;
    int64_t last = 0;
    EXPECT_EQ(k.data_deadline(), 0);
    for (int i = 0; i < 200; ++i) {  // data every 20 ms for 4 s
        now += 20 * kMs;
        k.on_data_arrival(now, last);
        last = now;
    }
    EXPECT_EQ(k.data_interval(), 250 * kMs);
    EXPECT_EQ(k.data_deadline(), now + 250 * kMs);

    // The data stops; nothing is sent either.
    const int64_t last_data = now;
    const int64_t last_send = now;
    EXPECT_FALSE(k.on_data_timer(now + 249 * kMs, last_send, last_data));
    std::vector<int64_t> intervals;
    int sent = 0;
    while (k.data_deadline() != 0) {
        now = k.data_deadline();
        sent += k.on_data_timer(now, last_send, last_data) ? 1 : 0;
        intervals.push_back(k.data_interval());
    }
    // 250 ms until 2 s have passed without data, then doubling up to the
    // idle interval, where the data keep-alive ends.
    const std::vector<int64_t> expected = {250 * kMs,  250 * kMs,  250 * kMs,  250 * kMs,  250 * kMs,
                                           250 * kMs,  250 * kMs,  500 * kMs,  1000 * kMs, 2000 * kMs,
                                           4000 * kMs, 8000 * kMs, 16000 * kMs};
    EXPECT_EQ(intervals, expected);
    EXPECT_EQ(sent, static_cast<int>(expected.size()));
}

TEST(KeepAliveSchedule, NoKeepAliveWhileSomethingWasSentRecently) {
    KeepAliveSchedule k(45000);
    int64_t now = 0;
    for (int i = 0; i < 200; ++i) {
        k.on_data_arrival(now + 20 * kMs, now);
        now += 20 * kMs;
    }
    const int64_t due = k.data_deadline();
    EXPECT_FALSE(k.on_data_timer(due, due - 100 * kMs, now));
    EXPECT_EQ(k.data_deadline(), due + 250 * kMs);
}

TEST(KeepAliveSchedule, SparseDataNeverStartsTheDataKeepAlive) {
    KeepAliveSchedule k(45000);
    k.on_data_arrival(5000 * kMs, 0);
    EXPECT_EQ(k.data_deadline(), 0);
}

}  // namespace
}  // namespace libkvel::udp
