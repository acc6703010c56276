#pragma once

#include <cstddef>
#include <cstdint>

#include "libkvel/udp/congestion_controller.h"

// BBR version 3 (Startup, Drain, ProbeBW's DOWN, CRUISE, REFILL and UP,
// ProbeRTT) with decisions of our own: it learns the path's background loss
// and tolerates it, counts loss as congestion only when the round trip is
// inflated, the loss came from beyond the estimated pipe, or the flow has
// not been application-limited lately; it sizes its window with a loaded
// round trip; and an application-limited flow leaves Startup on a rising
// delay, optionally after a short headroom probe. Integer arithmetic only:
// gains are thousandths, rates bytes per second, times nanoseconds.
// Reactor thread only.
namespace libkvel::cc {

// The loss rate (thousandths) a round may show before it counts as too
// high: 20 without a learned background rate, else the learned rate plus two
// standard deviations of a binomial over the packets in flight, plus 2 %.
uint32_t bbr_loss_threshold(const uint32_t* history, size_t count, uint64_t tx_in_flight);

uint64_t isqrt(uint64_t value);

class BbrController final : public CongestionController {
public:
    enum class State : uint8_t { Startup, Drain, ProbeBwDown, ProbeBwCruise, ProbeBwRefill, ProbeBwUp, ProbeRtt };
    enum class AckPhase : uint8_t { Init, ProbeStarting, ProbeFeedback, ProbeStopping, Refilling };
    // What first told the controller that the pipe is full.
    enum class PipeFull : uint8_t { No, FlatBandwidth, StartupLoss, RisingDelay, HeadroomProbe };

    static constexpr uint64_t kMinWindow = 4880;

    // recovery and delivered must outlive the controller; seed 0 picks a
    // fixed one.
    BbrController(const udp::LossRecovery& recovery, const uint64_t& delivered, int64_t now, uint64_t seed);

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
    bool samples_app_limited() const override { return state_ == State::ProbeRtt; }
    uint64_t probe_budget() const override;
    bool uses_recovery_budget() const override { return false; }
    uint64_t bandwidth_estimate() const override { return bw_; }
    void set_demand_rate(uint64_t rate) override { demand_rate_ = rate; }

    State state() const { return state_; }
    uint64_t cwnd() const { return cwnd_; }
    uint64_t max_bw() const { return max_bw_; }
    uint64_t bw_lo() const { return bw_lo_; }
    uint64_t inflight_hi() const { return inflight_hi_; }
    uint64_t inflight_lo() const { return inflight_lo_; }
    int64_t min_rtt() const { return min_rtt_; }
    int64_t loaded_rtt() const { return loaded_rtt_; }
    // When the lowest recent round trip was last seen (or refreshed).
    int64_t probe_rtt_min_stamp() const { return probe_rtt_min_stamp_; }
    bool filled_pipe() const { return filled_pipe_; }
    PipeFull pipe_full_by() const { return pipe_full_by_; }
    bool headroom_probe_active() const { return hp_active_; }
    size_t loss_history_count() const { return history_count_; }
    uint32_t loss_threshold(uint64_t tx_in_flight) const {
        return bbr_loss_threshold(history_, history_count_, tx_in_flight);
    }

private:
    struct LoadedSlot {
        int64_t rtt = kNoTime;
        uint64_t bw = 0;
    };

    int64_t delay_margin() const;
    uint64_t bdp(uint64_t rate, uint32_t gain) const;
    uint64_t loaded_bdp(uint64_t rate, uint32_t gain) const;
    uint64_t send_quantum() const;
    uint64_t inflight(uint64_t rate, uint32_t gain) const;
    uint64_t inflight_with_headroom() const;
    int64_t aggregation_allowance(uint64_t x) const;
    bool rtt_inflated(int64_t t, int64_t extra) const;
    bool inflight_too_high(uint32_t min_loss_events) const;
    bool congestion_signal() const;
    bool is_probe_bw() const;
    bool otherwise_limited_lately() const;

    void update_model_and_state();
    void update_round_and_signals();
    void update_loaded_rtt();
    void lower_bounds_on_loss();
    void update_ack_aggregation();
    void update_delay_tracker();
    void check_full_bandwidth();
    void consider_headroom_probe();
    void fill_pipe(PipeFull why);
    void update_probe_bw_phase();
    bool adapt_upper_bounds();
    void probe_inflight_hi_upward();
    void raise_inflight_hi_slope();
    bool time_to_probe_bw();
    void start_refill();
    void start_up();
    void start_probe_bw_down();
    void handle_inflight_too_high();
    void update_min_rtt_and_probe_rtt();
    void enter_probe_rtt();
    void exit_probe_rtt();
    void save_cwnd();
    void set_state(State state, uint32_t pacing_gain, uint32_t cwnd_gain);
    void set_pacing_rate(uint32_t gain);
    void set_cwnd();
    uint64_t random_step();

    const udp::LossRecovery& recovery_;
    const uint64_t& delivered_;
    int64_t now_;
    uint64_t rng_;

    // The latest acknowledgement.
    udp::RateSample rs_;
    uint64_t newly_acked_ = 0;
    uint64_t newly_lost_ = 0;
    uint64_t bytes_in_flight_ = 0;
    bool ack_window_limited_ = false;
    int64_t ack_min_rtt_ = kNoTime;
    int64_t ack_min_adjusted_rtt_ = kNoTime;

    State state_ = State::Startup;
    AckPhase ack_phase_ = AckPhase::Init;
    uint32_t pacing_gain_;
    uint32_t cwnd_gain_;

    uint64_t pacing_rate_ = 0;
    bool pacing_from_rtt_ = false;
    uint64_t cwnd_ = kMinWindow;
    uint64_t prior_cwnd_ = 0;
    uint64_t max_inflight_ = kMinWindow;
    uint64_t demand_rate_ = 0;

    bool in_recovery_ = false;
    bool packet_conservation_ = false;
    bool after_timeout_ = false;

    uint64_t bw_previous_cycle_ = 0;
    uint64_t bw_current_cycle_ = 0;
    uint64_t max_bw_ = 0;
    bool inflated_sample_ = false;
    uint64_t bw_ = 0;
    uint64_t bw_lo_ = kInfinite;
    uint64_t inflight_lo_ = kInfinite;
    uint64_t inflight_hi_ = kInfinite;
    uint64_t bw_latest_ = 0;
    uint64_t inflight_latest_ = 0;

    LoadedSlot loaded_[2];
    int64_t loaded_first_start_;
    int64_t loaded_rtt_ = 0;
    int64_t excess_sum_ = 0;
    uint64_t excess_count_ = 0;

    int64_t min_rtt_ = kNoTime;
    int64_t min_rtt_stamp_;
    int64_t probe_rtt_min_delay_ = kNoTime;
    int64_t probe_rtt_min_stamp_;
    bool probe_rtt_expired_ = false;
    int64_t probe_rtt_done_time_ = 0;
    bool probe_rtt_done_set_ = false;
    bool probe_rtt_round_done_ = false;
    bool idle_restart_ = false;

    uint64_t next_round_delivered_ = 0;
    uint64_t round_count_ = 0;
    bool round_start_ = false;
    uint64_t rounds_since_probe_ = 0;
    uint64_t loss_round_delivered_ = 0;
    bool loss_round_start_ = false;
    bool window_limited_in_round_ = false;
    bool window_limited_previous_round_ = false;

    bool loss_in_round_ = false;
    uint32_t loss_events_ = 0;
    int64_t round_min_adjusted_rtt_ = kNoTime;
    bool app_limited_seen_ = false;
    uint64_t app_limited_round_ = 0;
    bool congestive_loss_ = false;

    uint64_t loss_round_acked_ = 0;
    uint64_t loss_round_lost_ = 0;
    bool cruise_round_ = false;
    uint64_t baseline_lost_ = 0;
    uint64_t baseline_total_ = 0;
    uint32_t history_[4] = {};
    size_t history_count_ = 0;

    int64_t agg_epoch_start_;
    uint64_t agg_epoch_acked_ = 0;
    uint64_t extra_acked_slots_[2] = {};
    size_t extra_acked_index_ = 0;
    uint32_t extra_acked_rounds_ = 0;
    uint64_t extra_acked_ = 0;

    int64_t delay_window_start_ = 0;
    int64_t delay_window_min_ = kNoTime;
    int64_t delay_previous_min_ = kNoTime;
    uint32_t rising_count_ = 0;
    int64_t high_delay_since_ = 0;

    uint64_t full_bw_ = 0;
    uint32_t full_bw_count_ = 0;
    bool full_bw_now_ = false;
    bool filled_pipe_ = false;
    PipeFull pipe_full_by_ = PipeFull::No;

    bool hp_active_ = false;
    uint64_t hp_target_ = 0;
    uint64_t hp_delivered_mark_ = 0;
    int64_t hp_start_ = 0;
    int64_t hp_srtt_ = 0;
    uint32_t hp_rounds_ = 0;
    bool hp_measuring_ = false;
    int64_t hp_measure_start_ = 0;
    uint64_t hp_measure_delivered_ = 0;
    int64_t hp_next_allowed_ = 0;

    uint64_t meter_current_bytes_ = 0;
    uint64_t meter_previous_bytes_ = 0;
    int64_t meter_current_start_;
    int64_t meter_previous_start_;

    bool otherwise_limited_seen_ = false;
    uint64_t otherwise_limited_round_ = 0;

    int64_t cycle_stamp_;
    int64_t probe_wait_ = 0;
    uint32_t up_rounds_ = 0;
    uint64_t up_acks_ = 0;
    uint64_t up_count_ = kInfinite;
    bool bw_probe_samples_ = false;
    bool prev_probe_too_high_ = false;
    bool stopped_risky_probe_ = false;
};

}  // namespace libkvel::cc
