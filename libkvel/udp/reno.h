#pragma once

#include <cstdint>

#include "libkvel/udp/congestion_controller.h"

// Loss-based New Reno in bytes, leaving slow start early on a rising round
// trip (HyStart++), restarting its window after idle and, during the first
// slow start, keeping the window and pacing up to the live traffic's demand.
// Reactor thread only.
namespace libkvel::cc {

class RenoController final : public CongestionController {
public:
    static constexpr uint32_t kInitialWindow = 4880;
    static constexpr uint32_t kMinWindow = 2440;

    // recovery must outlive the controller; it is read for srtt and the
    // retransmission timeout.
    RenoController(const udp::LossRecovery& recovery, int64_t now);

    uint32_t congestion_window() const override;
    udp::PacingRate pacing_rate() const override;
    void on_packet_sent(int64_t now, uint32_t size, uint64_t bytes_in_flight) override;
    int64_t on_rtt_sample(int64_t rtt, int64_t ack_delay) override;
    void on_packet_lost(const udp::LossEvent& event) override;
    void on_congestion_event(int64_t now, uint64_t bytes_in_flight, uint64_t newly_acked) override;
    void on_recovery_exit(int64_t now) override;
    void on_timeout(int64_t now, uint64_t bytes_in_flight) override;
    void on_ack(const udp::AckEvent& event) override;
    bool on_restart(int64_t now, uint64_t bytes_in_flight, bool has_data, bool app_limited) override;
    bool samples_app_limited() const override { return false; }
    uint64_t probe_budget() const override { return 0; }
    bool uses_recovery_budget() const override { return true; }
    uint64_t bandwidth_estimate() const override;
    void set_demand_rate(uint64_t rate) override { demand_rate_ = rate; }

    uint32_t cwnd() const { return cwnd_; }
    uint32_t ssthresh() const { return ssthresh_; }
    bool in_slow_start() const { return cwnd_ < ssthresh_; }
    bool in_conservative_slow_start() const { return css_; }

private:
    bool first_slow_start() const { return ssthresh_ == kMaxWindow && !css_; }

    const udp::LossRecovery& recovery_;
    uint32_t cwnd_ = kInitialWindow;
    uint32_t ssthresh_ = kMaxWindow;  // still the maximum: no loss seen yet
    uint64_t demand_rate_ = 0;
    bool after_timeout_ = false;
    int64_t last_send_time_;

    // HyStart++.
    bool css_ = false;
    uint32_t css_rounds_ = 0;
    int64_t css_baseline_min_rtt_ = kNoTime;
    int64_t round_min_rtt_ = kNoTime;
    uint32_t round_samples_ = 0;
    int64_t previous_round_min_rtt_ = kNoTime;
    uint64_t round_end_ = 0;
};

}  // namespace libkvel::cc
