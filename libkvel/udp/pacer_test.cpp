#include "libkvel/udp/pacer.h"

#include <gtest/gtest.h>

#include "libkvel/udp/loss_recovery.h"

namespace libkvel::udp {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs;

PacingRate per_second(uint64_t bytes) { return PacingRate{bytes, 1000000000}; }

TEST(PacerTest, WithoutARateTheCreditStaysAtTwoPackets) {
    Pacer pacer(kT0);
    pacer.on_sent(1220);
    pacer.refill(kT0 + 5 * kMs, PacingRate{});
    EXPECT_EQ(pacer.credit(), 2440u);
    pacer.on_sent(2440);
    EXPECT_TRUE(pacer.allows(1220, PacingRate{}, false));
    pacer.refill(kT0 + 900 * kMs, PacingRate{});
    EXPECT_EQ(pacer.credit(), 2440u);
}

TEST(PacerTest, BurstAndCap) {
    struct Case {
        const char* name;
        uint64_t rate;
        int64_t idle;
        uint64_t credit;
    };
    const Case cases[] = {
        {"slow path: two packets", 1250000, 1000 * kMs, 2440},
        {"1 ms of a fast path, cut to the cap", 125000000, 1000 * kMs, 65536},
        {"less than a burst accrued", 1250000, 1 * kMs, 2440},  // 2440 left + 1250, cut to 2440
        {"a fraction of the burst", 100000000, kMs / 10, 12440},  // 2440 + 10000
    };
    for (const Case& c : cases) {
        Pacer pacer(kT0);
        pacer.refill(kT0 + c.idle, per_second(c.rate));
        EXPECT_EQ(pacer.credit(), c.credit) << c.name;
    }
}

TEST(PacerTest, NothingInFlightIsHeldOnlyByAMaximumBelowTheControllersRate) {
    struct Case {
        const char* name;
        uint64_t max_rate;
        PacingRate controller;
        bool allowed;
    };
    const Case cases[] = {
        {"no maximum", 0, per_second(1000000), true},
        {"controller below the maximum", 2000000, per_second(1000000), true},
        {"controller at the maximum", 1000000, per_second(1000000), true},
        {"controller above the maximum", 500000, per_second(1000000), false},
        {"no controller rate, a maximum", 500000, PacingRate{}, false},
    };
    for (const Case& c : cases) {
        Pacer pacer(kT0);
        pacer.set_max_rate(c.max_rate);
        pacer.on_sent(2440);  // no credit left
        EXPECT_EQ(pacer.allows(1220, c.controller, true), c.allowed) << c.name;
        EXPECT_FALSE(pacer.allows(1220, c.controller, false)) << c.name;
    }
}

TEST(PacerTest, TheMaximumReplacesAFasterOrMissingRate) {
    struct Case {
        const char* name;
        uint64_t max_rate;
        PacingRate controller;
        PacingRate effective;
        bool capped;
    };
    const Case cases[] = {
        {"no maximum", 0, PacingRate{5000, 1000000}, PacingRate{5000, 1000000}, false},
        {"slower than the maximum", 10000000, PacingRate{5000, 1000000}, PacingRate{5000, 1000000}, false},
        {"faster than the maximum", 1000000, PacingRate{5000, 1000000}, per_second(1000000), true},
        {"no rate", 1000000, PacingRate{}, per_second(1000000), true},
        {"zero nanoseconds is no rate", 1000000, PacingRate{5000, 0}, per_second(1000000), true},
    };
    for (const Case& c : cases) {
        Pacer pacer(kT0);
        pacer.set_max_rate(c.max_rate);
        const PacingRate r = pacer.effective_rate(c.controller);
        EXPECT_EQ(r.bytes, c.effective.bytes) << c.name;
        EXPECT_EQ(r.nanoseconds, c.effective.nanoseconds) << c.name;
        EXPECT_EQ(pacer.capped(c.controller), c.capped) << c.name;
    }
}

TEST(PacerTest, WaitForTheMissingCredit) {
    Pacer pacer(kT0);
    pacer.on_sent(1440);
    ASSERT_EQ(pacer.credit(), 1000u);
    EXPECT_EQ(pacer.schedule(kT0, 1220, per_second(1000000)), 220000);
    EXPECT_EQ(pacer.pacing_time(), kT0 + 220000);
    // Enough credit, or no rate: nothing to wait for.
    EXPECT_EQ(pacer.schedule(kT0, 1000, per_second(1000000)), 0);
    EXPECT_EQ(pacer.pacing_time(), 0);
    EXPECT_EQ(pacer.schedule(kT0, 1220, PacingRate{}), 0);
}

TEST(PacerTest, AWaitRoundedDownWouldRefillAByteShort) {
    // 1220 bytes at 13,517,600 bytes per second take 90252.6 ns.
    const PacingRate rate = per_second(13517600);
    Pacer pacer(kT0);
    pacer.on_sent(2440);
    const int64_t wait = pacer.schedule(kT0, 1220, rate);
    pacer.refill(kT0 + wait, rate);
    EXPECT_TRUE(pacer.allows(1220, rate, false));
}

TEST(PacerTest, LatenessWidensTheBurst) {
    const PacingRate rate = per_second(100000000);  // 100 kB per ms
    Pacer pacer(kT0);
    pacer.on_sent(2440);
    pacer.schedule(kT0, 1220, rate);
    const int64_t due = pacer.pacing_time();
    pacer.refill(due + 4 * kMs, rate);
    EXPECT_EQ(pacer.smoothed_lateness(), kMs / 2);
    // The late sender may catch up on what it missed: 1 ms of burst plus
    // the 4 ms it was late, within the cap of 65536 bytes.
    EXPECT_EQ(pacer.credit(), 65536u);
    // The pacing time is spent: the next refill is not late again.
    EXPECT_EQ(pacer.pacing_time(), 0);
    pacer.refill(due + 5 * kMs, rate);
    EXPECT_EQ(pacer.smoothed_lateness(), kMs / 2);

    // Keep waking 20 ms late until the smoothed lateness passes 1 ms: the
    // cap becomes rate x (2 x smoothed lateness - 2 ms).
    int64_t now = due + 5 * kMs;
    while (pacer.smoothed_lateness() <= kMs) {
        pacer.on_sent(static_cast<uint32_t>(pacer.credit()));
        pacer.schedule(now, 1220, rate);
        now = pacer.pacing_time() + 20 * kMs;
        pacer.refill(now, rate);
    }
    const int64_t smoothed = pacer.smoothed_lateness();
    pacer.on_sent(static_cast<uint32_t>(pacer.credit()));
    pacer.schedule(now, 1220, rate);
    now = pacer.pacing_time() + 20 * kMs;
    pacer.refill(now, rate);
    EXPECT_EQ(pacer.credit(), static_cast<uint64_t>(100000000) * (2 * smoothed - 2 * kMs) / 1000000000);
}

TEST(PacerTest, RestartResetAndClear) {
    Pacer pacer(kT0);
    pacer.restart(kT0 + kMs);
    EXPECT_EQ(pacer.credit(), 0u);
    pacer.schedule(kT0 + kMs, 1220, per_second(1000000));
    pacer.reset(kT0 + 2 * kMs);
    EXPECT_EQ(pacer.credit(), 2440u);
    EXPECT_EQ(pacer.pacing_time(), 0);
    pacer.schedule(kT0 + 2 * kMs, 2441, per_second(1000000));
    pacer.clear();
    EXPECT_EQ(pacer.credit(), 0u);
    EXPECT_EQ(pacer.pacing_time(), 0);
}

// The recovery's window gate: in recovery, a controller that asks for it
// may send past its window on the recovery budget.
class RecoveryWindowSink : public FrameSink {
public:
    void on_frames_acked(const FrameRing&, size_t, size_t) override {}
    void on_frames_lost(const FrameRing&, size_t, size_t) override {}
    bool has_pending() const override { return true; }  // keeps the recovery open
};

AckFields ack_of(uint64_t low, uint64_t high, uint8_t* buffer) {
    const uint64_t lows[] = {low};
    const uint64_t highs[] = {high};
    const uint8_t* end = write_ack_frame(buffer, lows, highs, 1, 0);
    FrameReader reader(buffer, static_cast<size_t>(end - buffer));
    ParsedFrame frame;
    reader.next(frame);
    return frame.ack;
}

TEST(PacerTest, WindowGateInRecovery) {
    RecoveryWindowSink sink;
    LossRecovery r(1, kT0, 7);  // Reno sends on the recovery budget
    ASSERT_TRUE(r.controller().uses_recovery_budget());
    int64_t now = kT0;
    for (int i = 0; i < 8; ++i) {
        r.on_packet_sent(now, 1220, true, true, false);
    }
    uint8_t buffer[64];
    now += 50 * kMs;
    // 3..7 acknowledged: 0 and 1 are lost by the gap rule and recovery starts.
    ASSERT_TRUE(r.on_ack_received(ack_of(3, 7, buffer), now, sink));
    ASSERT_TRUE(r.in_recovery());
    const uint32_t window = r.controller().congestion_window();
    // Sending past the window uses the budget up.
    for (int i = 0; i < 14; ++i) {
        r.on_packet_sent(now, 1220, true, true, false);
    }
    EXPECT_EQ(r.recovery_budget(), 0u);
    EXPECT_GT(r.bytes_in_flight() + 1220, window);
    EXPECT_FALSE(r.window_allows(1220));
    // Acknowledgements in recovery feed it again: 8 packets acknowledged at a
    // window of a quarter of what was in flight when recovery began.
    now += 50 * kMs;
    ASSERT_TRUE(r.on_ack_received(ack_of(8, 15, buffer), now, sink));
    ASSERT_TRUE(r.in_recovery());
    EXPECT_EQ(r.recovery_budget(), 8 * 1220u * window / 9760);
    EXPECT_GT(r.bytes_in_flight() + 1220, r.controller().congestion_window());
    EXPECT_TRUE(r.window_allows(1220));
    r.on_packet_sent(now, 1220, true, true, true);
    EXPECT_EQ(r.window_allows(1220), r.recovery_budget() >= 1220);
    while (r.recovery_budget() >= 1220) {
        r.on_packet_sent(now, 1220, true, true, true);
    }
    EXPECT_FALSE(r.window_allows(1220));
}

}  // namespace
}  // namespace libkvel::udp
