#include "libkvel/udp/flow_control.h"

#include <gtest/gtest.h>

#include <limits>

namespace libkvel::udp {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kMs = 1'000'000;

// The receiver side of a transfer that the application keeps up with: the
// in-order end follows what arrives, and the window is refreshed after
// every packet, as a connection does.
struct Receiver {
    ReceiveWindow window{16 * kMiB};
    bool window_owed = false;

    bool take(uint64_t bytes, int64_t now, int64_t srtt) {
        if (!window.on_received(bytes)) {
            return false;
        }
        window.on_contiguous(bytes);
        window_owed |= window.refresh(now, true, srtt, nullptr);
        return true;
    }
};

TEST(ReceiveWindow, OneByteBeyondTheLimitIsAViolation) {
    ReceiveWindow w;
    EXPECT_TRUE(w.on_received(kBaseWindow));
    EXPECT_FALSE(w.on_received(1));
}

TEST(ReceiveWindow, AWindowFrameIsOwedOnceAnEighthIsUsed) {
    ReceiveWindow w;
    w.on_received(kBaseWindow / 8 - 1);
    w.on_contiguous(kBaseWindow / 8 - 1);
    EXPECT_FALSE(w.refresh(0, false, 0, nullptr));
    EXPECT_EQ(w.advertised(), kBaseWindow);
    w.on_received(1);
    w.on_contiguous(1);
    EXPECT_TRUE(w.refresh(0, false, 0, nullptr));
    EXPECT_EQ(w.advertised(), kBaseWindow / 8 + kBaseWindow);
}

TEST(ReceiveWindow, GrowsToTheLargestWhenWholeWindowsPassWithinTwoRoundTrips) {
    Receiver r;
    const int64_t srtt = 100 * kMs;
    int64_t now = 0;
    // 100 KB every millisecond: even 16 MiB passes within two round trips.
    uint64_t last_window = r.window.window();
    while (r.window.window() < 16 * kMiB && now < 100'000 * kMs) {
        ASSERT_TRUE(r.take(100000, now, srtt));
        EXPECT_GE(r.window.window(), last_window);
        last_window = r.window.window();
        now += kMs;
    }
    EXPECT_EQ(r.window.window(), 16 * kMiB);
    EXPECT_TRUE(r.window_owed);
    EXPECT_GE(r.window.advertised(), r.window.contiguous() + 16 * kMiB - 16 * kMiB / 8);
}

TEST(ReceiveWindow, StaysAtTheBaseWhenTheRoundTripIsShortComparedToTheRate) {
    Receiver r;
    int64_t now = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(r.take(10000, now, kMs));
        now += kMs;
    }
    EXPECT_EQ(r.window.window(), kBaseWindow);
}

TEST(ReceiveWindow, BlockedGrowsOncePerLimit) {
    ReceiveWindow w{16 * kMiB};
    w.on_blocked(kBaseWindow, true, nullptr);
    EXPECT_EQ(w.window(), 2 * kMiB);
    // The same limit again: the window already grew for it.
    w.on_blocked(kBaseWindow, true, nullptr);
    EXPECT_EQ(w.window(), 2 * kMiB);
    w.on_blocked(w.advertised(), true, nullptr);
    EXPECT_EQ(w.window(), 4 * kMiB);
    // Not receiving: no growth.
    w.on_blocked(w.advertised() + 1, false, nullptr);
    EXPECT_EQ(w.window(), 4 * kMiB);
}

TEST(ReceiveWindow, GrowthNeedsRoomInTheSharedBudget) {
    SharedReceiveLimit shared{3 * kMiB, 2 * kMiB + 1};
    ReceiveWindow w{16 * kMiB};
    w.on_blocked(kBaseWindow, true, &shared);
    EXPECT_EQ(w.window(), kBaseWindow);
    shared.usage = 2 * kMiB;
    w.on_blocked(kBaseWindow, true, &shared);
    EXPECT_EQ(w.window(), 2 * kMiB);
}

TEST(ReceiveWindow, LargestBelowTheBaseCountsAsTheBaseAndGrownWindowsDecay) {
    EXPECT_EQ(ReceiveWindow{1000}.largest(), kBaseWindow);
    ReceiveWindow w{4 * kMiB};
    w.on_blocked(kBaseWindow, true, nullptr);
    ASSERT_EQ(w.window(), 2 * kMiB);
    EXPECT_EQ(w.decay_deadline(5 * kMs), 5 * kMs + kWindowDecayTime);
    w.decay(kWindowDecayTime - 1, 0);
    EXPECT_EQ(w.window(), 2 * kMiB);
    w.decay(kWindowDecayTime, 0);
    EXPECT_EQ(w.window(), kBaseWindow);
    EXPECT_EQ(w.decay_deadline(0), 0);
}

TEST(SendCredit, BlockedOncePerLimitAndRepeatedOnlyWhileUnchanged) {
    SendCredit c;
    c.on_sent(kBaseWindow - 1);
    EXPECT_FALSE(c.check_blocked(true));  // one byte of credit left
    c.on_sent(1);
    EXPECT_EQ(c.available(), 0u);
    EXPECT_FALSE(c.check_blocked(false));  // nothing waits
    EXPECT_TRUE(c.check_blocked(true));
    EXPECT_FALSE(c.check_blocked(true));  // this limit was reported
    EXPECT_TRUE(c.resend_blocked(kBaseWindow));
    c.on_window(kBaseWindow / 2);  // never shrinks
    EXPECT_EQ(c.peer_limit(), kBaseWindow);
    c.on_window(2 * kBaseWindow);
    EXPECT_FALSE(c.resend_blocked(kBaseWindow));
    EXPECT_EQ(c.available(), kBaseWindow);
    c.on_sent(kBaseWindow);
    EXPECT_TRUE(c.check_blocked(true));
    EXPECT_EQ(c.reported(), 2 * kBaseWindow);
}

TEST(UnfinishedMessages, BothSidesAgree) {
    constexpr uint64_t limit = 32 * kMiB;
    struct Case {
        const char* name;
        uint64_t streams;  // each holding 10 MiB unfinished
        bool exceeded;
    };
    const Case cases[] = {
        {"four streams of 10 MiB", 4, false},
        {"five streams of 10 MiB", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfinished_exceeded(c.streams * 10 * kMiB, 10 * kMiB, limit), c.exceeded);
    }
    // A stream below the largest may add up to the limit minus what the
    // others (without the largest) hold; the largest is never held back.
    EXPECT_EQ(unfinished_allowance(5 * kMiB, 25 * kMiB, 10 * kMiB, limit), limit - 15 * kMiB);
    EXPECT_EQ(unfinished_allowance(10 * kMiB, 25 * kMiB, 10 * kMiB, limit), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(unfinished_allowance(1, limit + 10 * kMiB, 10 * kMiB, limit), 0u);
}

}  // namespace
}  // namespace libkvel::udp
