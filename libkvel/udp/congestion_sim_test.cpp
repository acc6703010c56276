// Loss recovery, pacing and both controllers driven over the link
// simulator: whole transfers on lossy, bursty and reordering paths, the
// round-trip estimate, time-outs on a dead path, and BBR's state machine.

#include <gtest/gtest.h>

#include <vector>

#include "libkvel/udp/bbr.h"
#include "libkvel/udp/reno.h"
#include "libkvel/udp/testing/link_simulator.h"

namespace libkvel::udp::testing {
namespace {

using State = cc::BbrController::State;

constexpr int kBbr = 0;
constexpr int kReno = 1;

// 10 Mbit/s with 20 ms each way: a 40 ms round trip.
LinkConfig ten_megabit(uint32_t loss_ppm) {
    LinkConfig link;
    link.rate = 1250000;
    link.delay = 20 * kMs;
    link.loss_ppm = loss_ppm;
    return link;
}

const cc::BbrController& bbr_of(const Flow& flow) {
    return static_cast<const cc::BbrController&>(flow.recovery().controller());
}

struct Transition {
    int64_t at;
    State state;
    int64_t min_stamp_before;  // when BBR last saw a new minimum round trip
};

// Records every state change of a BBR flow.
class StateLog {
public:
    explicit StateLog(Flow& flow) {
        flow.set_ack_observer([this](Flow& f, int64_t now) {
            const cc::BbrController& b = bbr_of(f);
            if (log.empty() || log.back().state != b.state()) {
                log.push_back(Transition{now, b.state(), last_stamp});
            }
            last_stamp = b.probe_rtt_min_stamp();
        });
    }
    std::vector<Transition> log;
    int64_t last_stamp = 0;
};

TEST(CongestionSimTest, EveryByteArrivesAndEveryLossIsDeclaredOnce) {
    struct Case {
        const char* name;
        int controller;
        LinkConfig link;
    };
    LinkConfig bursty = ten_megabit(0);
    bursty.burst_enter_ppm = 3000;    // bursts start about every 330 packets
    bursty.burst_leave_ppm = 400000;  // and last 2.5 packets on average
    LinkConfig reordering = ten_megabit(0);
    reordering.reorder_ppm = 10000;
    reordering.reorder_delay = 15 * kMs;
    const Case cases[] = {
        {"BBR, 1 % random loss", kBbr, ten_megabit(10000)},
        {"Reno, 1 % random loss", kReno, ten_megabit(10000)},
        {"BBR, burst loss", kBbr, bursty},
        {"Reno, burst loss", kReno, bursty},
        {"BBR, reordering", kBbr, reordering},
        {"Reno, reordering", kReno, reordering},
    };
    constexpr uint64_t kBytes = 5000000;
    for (const Case& c : cases) {
        Simulator sim(c.link);
        FlowConfig fc;
        fc.controller = c.controller;
        fc.bytes = kBytes;
        Flow& flow = sim.add_flow(fc);
        sim.run_until(sim.now() + 60 * kSecond);
        const Flow::Stats& s = flow.stats();
        ASSERT_TRUE(flow.finished()) << c.name;
        EXPECT_EQ(flow.received_bytes(), kBytes) << c.name;
        EXPECT_FALSE(s.gave_up) << c.name;
        EXPECT_EQ(s.repeated_losses, 0u) << c.name;
        EXPECT_EQ(flow.recovery().bytes_in_flight(), 0u) << c.name;
        // Every packet the path lost was found, and every loss declared of a
        // packet that did arrive was taken back when its ack came.
        EXPECT_EQ(s.declared_lost, s.link_drops + s.lost_but_arrived) << c.name;
        EXPECT_EQ(flow.recovery().acked_after_loss(), s.lost_but_arrived * Flow::kPacketSize) << c.name;
        if (c.link.reorder_ppm == 0) {
            EXPECT_GT(s.link_drops, 0u) << c.name;
        } else {
            EXPECT_GT(s.lost_but_arrived, 0u) << c.name << ": reordering beyond the gap of 3 looks like loss first";
        }
    }
}

TEST(CongestionSimTest, RoundTripEstimateConvergesToThePath) {
    for (int controller : {kBbr, kReno}) {
        Simulator sim(ten_megabit(10000));
        FlowConfig fc;
        fc.controller = controller;
        Flow& flow = sim.add_flow(fc);
        const int64_t start = sim.now();
        sim.run_until(start + 5 * kSecond);
        // The smoothed estimate, averaged over 15 s so that no single probe
        // or loss decides.
        int64_t sum = 0;
        int samples = 0;
        for (int64_t t = start + 5 * kSecond; t < start + 20 * kSecond; t += 10 * kMs) {
            sim.run_until(t);
            sum += flow.recovery().srtt();
            ++samples;
        }
        const int64_t average = sum / samples;
        const int64_t path = sim.base_rtt();
        EXPECT_GE(flow.recovery().min_rtt(), path) << controller;
        EXPECT_LE(flow.recovery().min_rtt(), path + kMs) << controller;
        EXPECT_GE(average, path) << controller;
        EXPECT_LE(average, path + 10 * kMs) << controller;
    }
}

TEST(CongestionSimTest, TimeOutsBackOffOnADeadPathAndTheThirteenthGivesUp) {
    for (int controller : {kBbr, kReno}) {
        Simulator sim(ten_megabit(0));
        FlowConfig fc;
        fc.controller = controller;
        Flow& flow = sim.add_flow(fc);
        const int64_t dead = sim.now() + 3 * kSecond;
        sim.at(dead, [&sim] { sim.link().loss_ppm = 1000000; });
        sim.run_until(dead + 120 * kSecond);
        const Flow::Stats& s = flow.stats();
        ASSERT_TRUE(s.gave_up) << controller;
        ASSERT_EQ(s.timeouts, 12u) << controller;
        EXPECT_EQ(s.probes, 2u) << controller;
        for (size_t i = 1; i < s.timeout_times.size(); ++i) {
            const int64_t gap = s.timeout_times[i] - s.timeout_times[i - 1];
            const int64_t previous = i >= 2 ? s.timeout_times[i - 1] - s.timeout_times[i - 2] : gap / 2;
            EXPECT_EQ(gap, std::min<int64_t>(2 * previous, 6 * kSecond)) << controller << " time-out " << i;
        }
        EXPECT_EQ(s.gave_up_at - s.timeout_times.back(), 6 * kSecond) << controller;
    }
}

TEST(CongestionSimTest, BbrTimeOutLeavesOnePacketAndTheNextAckRestoresTheWindow) {
    Simulator sim(ten_megabit(0));
    Flow& flow = sim.add_flow(FlowConfig{});
    const int64_t start = sim.now();
    // Down while BBR is still in Startup, back after the first time-out.
    uint64_t window_before = 0;
    uint64_t window_after_timeout = 0;
    sim.at(start + 150 * kMs, [&] {
        ASSERT_EQ(bbr_of(flow).state(), State::Startup);
        sim.link().loss_ppm = 1000000;
    });
    bool restored_seen = false;
    uint64_t window_restored = 0;
    flow.set_ack_observer([&](Flow& f, int64_t) {
        if (f.stats().timeouts == 0) {
            window_before = f.recovery().controller().congestion_window();
        } else if (!restored_seen && f.recovery().delivered() > 0) {
            restored_seen = true;
            window_restored = f.recovery().controller().congestion_window();
        }
    });
    for (int64_t t = start + 150 * kMs; t < start + 3 * kSecond; t += kMs) {
        sim.run_until(t);
        if (flow.stats().timeouts == 1 && window_after_timeout == 0) {
            window_after_timeout = flow.recovery().controller().congestion_window();
            sim.link().loss_ppm = 0;
        }
    }
    EXPECT_GT(window_before, 4880u);
    EXPECT_EQ(window_after_timeout, 1220u);
    ASSERT_TRUE(restored_seen);
    EXPECT_GE(window_restored, window_before);
}

TEST(CongestionSimTest, BbrCyclesThroughItsStates) {
    Simulator sim(ten_megabit(10000));
    Flow& flow = sim.add_flow(FlowConfig{});
    StateLog states(flow);
    sim.run_until(sim.now() + 30 * kSecond);
    const std::vector<Transition>& log = states.log;
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].state, State::Startup);
    EXPECT_EQ(log[1].state, State::Drain);
    // Drain ends in DOWN, which an empty enough pipe leaves for CRUISE on the
    // same acknowledgement.
    EXPECT_TRUE(log[2].state == State::ProbeBwDown || log[2].state == State::ProbeBwCruise);
    int cycles = 0;
    int probe_rtts = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        const State from = log[i - 1].state;
        const State to = log[i].state;
        if (to == State::ProbeRtt) {
            ++probe_rtts;
            // 5 s after the last new minimum, at the first ack after.
            EXPECT_GT(log[i].at - log[i].min_stamp_before, 5 * kSecond);
            EXPECT_LT(log[i].at - log[i].min_stamp_before, 5 * kSecond + 20 * kMs);
            continue;
        }
        if (from == State::ProbeRtt) {
            EXPECT_EQ(to, State::ProbeBwCruise) << "with the pipe full";
            continue;
        }
        if (i + 3 < log.size() && from == State::ProbeBwCruise && to == State::ProbeBwRefill &&
            log[i + 1].state == State::ProbeBwUp && log[i + 2].state == State::ProbeBwDown &&
            log[i + 3].state == State::ProbeBwCruise) {
            ++cycles;
        }
    }
    EXPECT_GE(cycles, 3);
    EXPECT_GE(probe_rtts, 4);
}

TEST(CongestionSimTest, BbrHoldsItsRateUnderRandomLossWhereRenoFalls) {
    double share[2] = {};
    for (int controller : {kBbr, kReno}) {
        Simulator sim(ten_megabit(10000));
        FlowConfig fc;
        fc.controller = controller;
        Flow& flow = sim.add_flow(fc);
        const int64_t warm = sim.now() + 2 * kSecond;
        sim.run_until(warm);
        const uint64_t at_warm = flow.received_bytes();
        sim.run_until(warm + 20 * kSecond);
        share[controller] = static_cast<double>(flow.received_bytes() - at_warm) / (1250000.0 * 20);
    }
    EXPECT_GT(share[kBbr], 0.8);
    EXPECT_LT(share[kReno], 0.6);
}

TEST(CongestionSimTest, ApplicationLimitedBbrLeavesStartupOnRisingDelay) {
    struct Case {
        const char* name;
        uint64_t app_rate;
    };
    const Case cases[] = {
        // More than the link carries: the queue grows steadily.
        {"30 % more than the link", 1625000},
        {"10 % more than the link", 1375000},
    };
    for (const Case& c : cases) {
        LinkConfig link = ten_megabit(0);
        link.queue_bytes = 200000;  // deep enough that the queue grows without loss
        Simulator sim(link);
        FlowConfig fc;
        fc.app_rate = c.app_rate;  // written every 10 ms
        Flow& flow = sim.add_flow(fc);
        StateLog states(flow);
        const int64_t end = sim.now() + 5 * kSecond;
        while (sim.now() < end && bbr_of(flow).state() == State::Startup) {
            sim.run_until(sim.now() + kMs);
        }
        EXPECT_EQ(flow.stats().link_drops, 0u) << c.name << ": no loss told it";
        ASSERT_GE(states.log.size(), 2u) << c.name;
        EXPECT_EQ(states.log[1].state, State::Drain) << c.name;
        EXPECT_EQ(bbr_of(flow).pipe_full_by(), cc::BbrController::PipeFull::RisingDelay) << c.name;
    }
}

}  // namespace
}  // namespace libkvel::udp::testing
