#include "libkvel/udp/reno.h"

#include <gtest/gtest.h>

#include "libkvel/udp/loss_recovery.h"

namespace libkvel::cc {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs;

// A controller beside a recovery that only supplies the round-trip estimate.
class RenoTest : public ::testing::Test {
protected:
    RenoTest() : recovery(kChoiceReno, kT0, 1), reno(recovery, kT0) {}

    // One acknowledgement event of `acked` bytes, all counting for growth.
    void ack(uint64_t acked, bool window_limited = true, uint64_t in_flight = 0) {
        udp::AckEvent e;
        e.now = now;
        e.largest_acked = next_pn;
        e.next_packet_number = ++next_pn + 1;
        e.newly_acked = acked;
        e.newly_acked_for_growth = acked;
        e.bytes_in_flight = in_flight;
        e.window_limited = window_limited;
        reno.on_ack(e);
    }
    // A new controller over the same recovery.
    void fresh() {
        reno.~RenoController();
        new (&reno) RenoController(recovery, kT0);
    }
    void grow_to(uint32_t target) {
        while (reno.cwnd() < target) {
            const uint32_t before = reno.cwnd();
            ack(std::min<uint64_t>(2440, target - reno.cwnd()));
            ASSERT_GT(reno.cwnd(), before);
        }
        ASSERT_EQ(reno.cwnd(), target);
    }

    udp::LossRecovery recovery;
    RenoController reno;
    int64_t now = kT0;
    uint64_t next_pn = 0;
};

TEST_F(RenoTest, SlowStartGrowsByAtMostTwoPacketsPerAck) {
    EXPECT_EQ(reno.congestion_window(), 4880u);
    EXPECT_TRUE(reno.in_slow_start());
    ack(6100);
    EXPECT_EQ(reno.cwnd(), 4880u + 2440);
    ack(1000);
    EXPECT_EQ(reno.cwnd(), 4880u + 2440 + 1000);
}

TEST_F(RenoTest, CongestionEventHalvesTheWindow) {
    struct Case {
        const char* name;
        uint32_t cwnd;
        uint32_t after;
    };
    const Case cases[] = {
        {"small window: the floor", 4000, 2440},
        {"large window: half", 100000, 50000},
    };
    for (const Case& c : cases) {
        fresh();
        if (c.cwnd < reno.cwnd()) {
            reno.on_timeout(now, 20000);  // from one packet, ssthresh 10000
            reno.on_ack(udp::AckEvent{});  // clears the after-time-out state, grows nothing
        }
        grow_to(c.cwnd);
        reno.on_congestion_event(now, c.cwnd, 0);
        EXPECT_EQ(reno.cwnd(), c.after) << c.name;
        EXPECT_EQ(reno.ssthresh(), c.after) << c.name;
        EXPECT_FALSE(reno.in_slow_start()) << c.name;
    }
}

TEST_F(RenoTest, TimeOutsSetTheThresholdOnce) {
    grow_to(40000);
    reno.on_timeout(now, 30000);
    EXPECT_EQ(reno.cwnd(), 1220u);
    EXPECT_EQ(reno.ssthresh(), 15000u);
    reno.on_timeout(now, 1220);
    EXPECT_EQ(reno.cwnd(), 1220u);
    EXPECT_EQ(reno.ssthresh(), 15000u);
    // New data acknowledged ends the series: the next time-out counts again.
    ack(1220);
    reno.on_timeout(now, 1220);
    EXPECT_EQ(reno.ssthresh(), 2440u);
}

TEST_F(RenoTest, RestartAfterIdle) {
    recovery.add_rtt_sample(60 * kMs, 0);  // rto = 60 + 4 x 30 + 20 = 200 ms
    ASSERT_EQ(recovery.retransmission_timeout(), 200 * kMs);
    struct Case {
        const char* name;
        int64_t idle;
        uint64_t in_flight;
        bool restarted;
        uint32_t cwnd;
    };
    const Case cases[] = {
        {"650 ms: three halvings", 650 * kMs, 0, true, 10000},
        {"150 ms: shorter than rto", 150 * kMs, 0, false, 80000},
        {"bytes in flight: no idle", 650 * kMs, 1220, false, 80000},
        {"32 rto or more: the initial window", 7000 * kMs, 0, true, 4880},
    };
    for (const Case& c : cases) {
        fresh();
        grow_to(80000);
        reno.on_packet_sent(kT0, 1220, 1220);
        EXPECT_EQ(reno.on_restart(kT0 + c.idle, c.in_flight, true, false), c.restarted) << c.name;
        EXPECT_EQ(reno.cwnd(), c.cwnd) << c.name;
    }
    // The idle time that was charged is not charged again.
    fresh();
    grow_to(80000);
    reno.on_packet_sent(kT0, 1220, 1220);
    ASSERT_TRUE(reno.on_restart(kT0 + 650 * kMs, 0, true, false));
    EXPECT_FALSE(reno.on_restart(kT0 + 700 * kMs, 0, true, false));
}

TEST_F(RenoTest, CongestionAvoidanceStep) {
    grow_to(244000);
    reno.on_congestion_event(now, 244000, 0);
    ASSERT_EQ(reno.cwnd(), 122000u);
    ack(1220);
    EXPECT_EQ(reno.cwnd(), 122012u);
    // At least one byte however large the window.
    ack(1);
    EXPECT_EQ(reno.cwnd(), 122013u);
}

TEST_F(RenoTest, GrowsOnlyWhenTheWindowIsUsed) {
    grow_to(20000);
    ack(1220, false, 2000);  // 2 x (2000 + 1220) < 20000
    EXPECT_EQ(reno.cwnd(), 20000u);
    ack(1220, false, 8780);  // 2 x (8780 + 1220) = 20000
    EXPECT_EQ(reno.cwnd(), 21220u);
    ack(1220, true, 0);
    EXPECT_EQ(reno.cwnd(), 22440u);
    // Bytes that do not count for growth grow nothing.
    udp::AckEvent e;
    e.newly_acked = 5000;
    e.window_limited = true;
    reno.on_ack(e);
    EXPECT_EQ(reno.cwnd(), 22440u);
}

TEST_F(RenoTest, DemandFloorsTheFirstSlowStart) {
    reno.set_demand_rate(500000);
    EXPECT_EQ(reno.pacing_rate().bytes, 0u) << "no pacing without a round trip";
    recovery.add_rtt_sample(40 * kMs, 0);
    const udp::PacingRate rate = reno.pacing_rate();
    EXPECT_EQ(rate.bytes, 500000u);
    EXPECT_EQ(rate.nanoseconds, 1000000000);
    EXPECT_EQ(reno.congestion_window(), 40000u);
    reno.set_demand_rate(UINT64_MAX);  // rate x time must not wrap
    EXPECT_EQ(reno.congestion_window(), kMaxWindow);
    reno.set_demand_rate(500000);
    // After the first loss the demand no longer holds the window up.
    reno.on_congestion_event(now, 4880, 0);
    EXPECT_EQ(reno.congestion_window(), 2440u);
    EXPECT_EQ(reno.pacing_rate().bytes, 5u * 2440 / 4);
    EXPECT_EQ(reno.pacing_rate().nanoseconds, 40 * kMs);
}

TEST_F(RenoTest, PacingAndBandwidthFollowTheWindow) {
    recovery.add_rtt_sample(40 * kMs, 0);
    grow_to(100000);
    EXPECT_EQ(reno.pacing_rate().bytes, 200000u) << "twice the window per round trip in slow start";
    EXPECT_EQ(reno.pacing_rate().nanoseconds, 40 * kMs);
    EXPECT_EQ(reno.bandwidth_estimate(), 100000u * 25);
    reno.on_congestion_event(now, 100000, 0);
    EXPECT_EQ(reno.pacing_rate().bytes, 62500u);
}

// HyStart++: eight samples a round; a round whose minimum rises by the
// threshold starts conservative slow start, five such rounds end it.
class HystartTest : public RenoTest {
protected:
    void round(int64_t rtt, uint64_t acked = 1220) {
        for (int i = 0; i < 8; ++i) reno.on_rtt_sample(rtt, 0);
        udp::AckEvent e;
        e.now = now;
        e.largest_acked = round_end + 1;
        e.next_packet_number = round_end + 10;
        round_end += 9;
        e.newly_acked = acked;
        e.newly_acked_for_growth = acked;
        e.window_limited = true;
        reno.on_ack(e);
    }
    uint64_t round_end = 0;
};

TEST_F(HystartTest, RisingRoundTripEndsSlowStart) {
    round(40 * kMs);
    round(40 * kMs);
    EXPECT_FALSE(reno.in_conservative_slow_start());
    round(45 * kMs);  // 40 + max(40 / 8, 4) = 45
    EXPECT_TRUE(reno.in_conservative_slow_start());
    const uint32_t cwnd = reno.cwnd();
    round(46 * kMs, 2440);
    EXPECT_EQ(reno.cwnd(), cwnd + 610) << "a quarter of the growth";
    // The round that found the rise was the first of the five.
    for (int i = 0; i < 2; ++i) round(46 * kMs);
    EXPECT_TRUE(reno.in_slow_start());
    round(45 * kMs);
    EXPECT_FALSE(reno.in_conservative_slow_start());
    EXPECT_FALSE(reno.in_slow_start());
    EXPECT_EQ(reno.ssthresh(), reno.cwnd());
}

TEST_F(HystartTest, AFallingRoundTripResumesSlowStart) {
    round(40 * kMs);
    round(50 * kMs);
    ASSERT_TRUE(reno.in_conservative_slow_start());
    round(49 * kMs);
    EXPECT_FALSE(reno.in_conservative_slow_start());
    EXPECT_TRUE(reno.in_slow_start());
    EXPECT_EQ(reno.ssthresh(), kMaxWindow);
}

}  // namespace
}  // namespace libkvel::cc
