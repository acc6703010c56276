#include "libkvel/udp/bbr.h"

#include <gtest/gtest.h>

#include "libkvel/udp/loss_recovery.h"

namespace libkvel::cc {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs;

TEST(BbrLossThresholdTest, Table) {
    struct Case {
        const char* name;
        std::vector<uint32_t> history;
        uint64_t tx_in_flight;
        uint32_t threshold;
    };
    const Case cases[] = {
        {"no history: 2 %", {}, 100 * 1220, 20},
        {"1 % over 100 packets", {10, 30, 25}, 100 * 1220, 48},  // 10 + 2 x isqrt(99) + 20
        {"a clean window in the history", {10, 0}, 100 * 1220, 20},
        {"under one packet counts as one", {10}, 500, 10 + 2 * 99 + 20},  // isqrt(9900) = 99
        {"high loss capped at 50 % before the spread, 75 % after", {900}, 1220, 750},
        {"many packets: close to the rate", {10}, 10000 * 1220, 10 + 2 * 0 + 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bbr_loss_threshold(c.history.data(), c.history.size(), c.tx_in_flight), c.threshold) << c.name;
    }
    EXPECT_EQ(isqrt(99), 9u);
    EXPECT_EQ(isqrt(100), 10u);
    EXPECT_EQ(isqrt(0), 0u);
    EXPECT_EQ(isqrt(UINT64_MAX), 0xFFFFFFFFu);
}

class BbrTest : public ::testing::Test {
protected:
    BbrTest() : recovery(0, kT0, 1), bbr(recovery, delivered, kT0, 5) {}

    void fresh() {
        bbr.~BbrController();
        new (&bbr) BbrController(recovery, delivered, kT0, 5);
    }

    // One acknowledgement of `acked` bytes with a raw round trip of rtt and
    // a rate sample taken over one round trip.
    // new_round false: the sample's packet left after the current round began.
    void ack(int64_t rtt, uint64_t rate, bool app_limited, uint64_t acked = 1220, uint64_t lost = 0,
             uint64_t in_flight = 0, bool new_round = true) {
        now += acked > 0 ? rtt / 10 : 0;
        bbr.on_rtt_sample(rtt, 0);
        udp::AckEvent e;
        e.now = now;
        e.newly_acked = acked;
        e.newly_acked_for_growth = acked;
        e.newly_lost = lost;
        e.bytes_in_flight = in_flight;
        e.sample.valid = true;
        e.sample.rate_valid = rate != 0;
        e.sample.delivery_rate = rate;
        e.sample.prior_delivered = new_round ? delivered : 0;
        e.sample.delivered = acked;
        e.sample.interval = rtt;
        e.sample.app_limited = app_limited;
        e.sample.tx_in_flight = static_cast<uint32_t>(in_flight + acked);
        delivered += acked;
        bbr.on_ack(e);
    }

    uint64_t delivered = 0;
    udp::LossRecovery recovery;
    BbrController bbr;
    int64_t now = kT0;
};

TEST_F(BbrTest, PacingBeforeAndAfterTheFirstRoundTrip) {
    EXPECT_EQ(bbr.pacing_rate().bytes, 13517600u);
    EXPECT_EQ(bbr.pacing_rate().nanoseconds, 1000000000);
    recovery.add_rtt_sample(50 * kMs, 0);
    EXPECT_EQ(bbr.pacing_rate().bytes, 13517600u) << "taken on the next acknowledgement";
    bbr.on_ack(udp::AckEvent{});
    EXPECT_EQ(bbr.pacing_rate().bytes, 270352u);
    // A controller made once the round trip is known starts from it.
    fresh();
    EXPECT_EQ(bbr.pacing_rate().bytes, 270352u);
}

TEST_F(BbrTest, TimeOutLeavesOnePacketUntilNewDataIsAcknowledged) {
    // Startup: every round brings more than 25 % more bandwidth.
    uint64_t rate = 100000;
    for (int i = 0; i < 20; ++i) {
        ack(50 * kMs, rate, false, 2440);
        rate = rate * 3 / 2;
    }
    ASSERT_EQ(bbr.state(), BbrController::State::Startup);
    const uint64_t before = bbr.cwnd();
    ASSERT_GT(before, 4880u);
    bbr.on_timeout(now, before);
    EXPECT_EQ(bbr.congestion_window(), 1220u);
    bbr.on_timeout(now, 0);
    EXPECT_EQ(bbr.congestion_window(), 1220u);
    ack(50 * kMs, 0, false, 0, 1220);  // only a loss: nothing new acknowledged
    EXPECT_LT(bbr.congestion_window(), before);
    ack(50 * kMs, 0, false, 1220);
    EXPECT_GE(bbr.congestion_window(), before);
}

TEST_F(BbrTest, WindowBounds) {
    // Loss larger than the window leaves one packet.
    ack(50 * kMs, 0, false, 1220, 1000000);
    EXPECT_EQ(bbr.cwnd(), 4880u) << "outside recovery the window stays at the minimum";
    bbr.on_congestion_event(now, 0, 0);
    ack(50 * kMs, 0, false, 0, 1000000, 0, false);
    EXPECT_EQ(bbr.cwnd(), 1220u) << "in recovery, within the round";
    // A huge demand in Startup is held to the largest window.
    recovery.add_rtt_sample(10000 * kMs, 0);
    bbr.set_demand_rate(UINT64_MAX / 4);
    EXPECT_EQ(bbr.congestion_window(), kMaxWindow);
}

TEST_F(BbrTest, StartupKeepsUpWithTheDemand) {
    recovery.add_rtt_sample(100 * kMs, 0);
    bbr.set_demand_rate(1000000);
    EXPECT_EQ(bbr.congestion_window(), 200000u);
    EXPECT_EQ(bbr.pacing_rate().bytes, 13517600u) << "a faster rate than the demand stays";
    bbr.on_ack(udp::AckEvent{});  // the rate now comes from the round trip
    EXPECT_EQ(bbr.pacing_rate().bytes, 1000000u);
    ack(100 * kMs, 2000000, true);  // bw above the demand: the floor goes
    EXPECT_LT(bbr.congestion_window(), 200000u);
}

TEST_F(BbrTest, LossCountsAsCongestionOnlyWithASignal) {
    struct Case {
        const char* name;
        bool app_limited;
        int64_t rtt;            // of the round before the loss
        uint64_t lost_tx;       // tx_in_flight of a packet lost before the event
        bool reacts;
    };
    // min_rtt 50 ms, bw 1 MB/s: the pipe holds 50,000 bytes.
    const Case cases[] = {
        {"never application-limited", false, 50 * kMs, 0, true},
        {"application-limited, round trip normal", true, 50 * kMs, 0, false},
        {"application-limited, round trip inflated", true, 57 * kMs, 0, true},
        {"application-limited, loss inside the pipe", true, 50 * kMs, 40000, false},
        {"application-limited, loss beyond the pipe", true, 50 * kMs, 60000, true},
    };
    for (const Case& c : cases) {
        fresh();
        ack(50 * kMs, 1000000, c.app_limited);
        ack(c.rtt, 1000000, c.app_limited, 1220, 0, 0, false);  // the same round
        if (c.lost_tx != 0) {
            udp::LossEvent loss;
            loss.now = now;
            loss.size = 1220;
            loss.tx_in_flight = static_cast<uint32_t>(c.lost_tx);
            loss.lost = 1220;
            bbr.on_packet_lost(loss);
        }
        const uint64_t cwnd = bbr.cwnd();
        bbr.on_congestion_event(now, 30000, 1220);
        EXPECT_EQ(bbr.cwnd() != cwnd, c.reacts) << c.name;
        if (c.reacts) {
            EXPECT_EQ(bbr.cwnd(), 31220u) << c.name;
        }
    }
}

TEST_F(BbrTest, ProbeRttFiveSecondsAfterTheLastNewMinimum) {
    struct Case {
        const char* name;
        bool app_limited;
        int64_t later_rtt;
        bool probes;
    };
    const Case cases[] = {
        {"busy flow, no new minimum", false, 60 * kMs, true},
        {"application-limited within 12.5 % of the minimum", true, 56 * kMs, false},
        {"application-limited but well above the minimum", true, 57 * kMs, true},
    };
    for (const Case& c : cases) {
        fresh();
        now = kT0;
        ack(50 * kMs, 1000000, c.app_limited);
        const int64_t stamp = bbr.probe_rtt_min_stamp();
        int64_t entered = 0;
        while (now < stamp + 7000 * kMs && entered == 0) {
            ack(c.later_rtt, 1000000, c.app_limited, 1220, 0, 1220);
            if (bbr.state() == BbrController::State::ProbeRtt) entered = now;
        }
        EXPECT_EQ(entered != 0, c.probes) << c.name;
        if (c.probes) {
            EXPECT_GT(entered - stamp, 5000 * kMs) << c.name;
            EXPECT_LE(entered - stamp, 5000 * kMs + c.later_rtt / 10) << c.name;
            EXPECT_TRUE(bbr.samples_app_limited()) << c.name;
        }
    }
}

}  // namespace
}  // namespace libkvel::cc
