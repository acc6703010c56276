#include "libkvel/udp/bbr.h"

#include <algorithm>

#include "libkvel/udp/loss_recovery.h"

namespace libkvel::cc {

namespace {

constexpr int64_t kMs = kNsPerMs;
constexpr uint64_t kTwoPackets = 2440;

constexpr uint32_t kStartupPacingGain = 2770;
constexpr uint32_t kStartupCwndGain = 2000;
constexpr uint32_t kDrainPacingGain = 350;
constexpr uint32_t kDownPacingGain = 900;
constexpr uint32_t kUnitGain = 1000;
constexpr uint32_t kUpPacingGain = 1250;
constexpr uint32_t kUpCwndGain = 2250;
constexpr uint32_t kProbeRttCwndGain = 500;
constexpr uint32_t kPacingMargin = 990;
constexpr uint32_t kBeta = 700;
constexpr uint32_t kHeadroom = 150;
constexpr uint32_t kFullBwGrowth = 1250;
constexpr uint32_t kFullBwRounds = 3;
constexpr uint32_t kStartupLossEvents = 6;
constexpr uint32_t kMaxLossEvents = 15;

constexpr int64_t kMinRttFilter = 10000 * kMs;
constexpr int64_t kProbeRttInterval = 5000 * kMs;
constexpr int64_t kProbeRttDuration = 200 * kMs;
constexpr int64_t kProbeWaitBase = 2000 * kMs;
constexpr uint64_t kRenoRoundsCap = 63;
constexpr uint64_t kAppLimitedMemoryRounds = 63;

constexpr uint32_t kExtraAckedRounds = 5;
constexpr uint64_t kAggregationEpochBytes = 1048576ull * kPacketUnit;

constexpr int64_t kLoadedSlotLife = 3000 * kMs;
constexpr uint64_t kBaselineBytes = 312320;  // 256 packets
constexpr uint32_t kBaselineCap = 500;
constexpr uint32_t kDefaultLossThreshold = 20;
constexpr uint32_t kMaxLossThreshold = 750;

constexpr int64_t kDelayWindow = 2500000;  // 2.5 ms
constexpr int64_t kHighDelayHold = 60 * kMs;
constexpr int64_t kHeadroomBackoff = 30000 * kMs;

uint64_t gain_of(uint64_t value, uint32_t gain) { return mul_div(value, gain, 1000); }

uint64_t initial_pacing(int64_t srtt) {
    return gain_of(static_cast<uint64_t>(BbrController::kMinWindow * kNsPerSecond / srtt), kStartupPacingGain);
}

}  // namespace

uint64_t isqrt(uint64_t value) {
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 62; bit != 0; bit >>= 2) {
        if (value >= r + bit) {
            value -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

uint32_t bbr_loss_threshold(const uint32_t* history, size_t count, uint64_t tx_in_flight) {
    if (count == 0) {
        return kDefaultLossThreshold;
    }
    uint64_t b = kBaselineCap;
    for (size_t i = 0; i < count; ++i) {
        b = std::min<uint64_t>(b, history[i]);
    }
    if (b == 0) {
        return kDefaultLossThreshold;
    }
    const uint64_t n = std::max<uint64_t>(tx_in_flight / kPacketUnit, 1);
    const uint64_t t = b + 2 * isqrt((1000 - b) * b / n) + kDefaultLossThreshold;
    return static_cast<uint32_t>(std::min<uint64_t>(t, kMaxLossThreshold));
}

BbrController::BbrController(const udp::LossRecovery& recovery, const uint64_t& delivered, int64_t now,
                             uint64_t seed)
    : recovery_(recovery),
      delivered_(delivered),
      now_(now),
      rng_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed),
      pacing_gain_(kStartupPacingGain),
      cwnd_gain_(kStartupCwndGain),
      loaded_first_start_(now),
      min_rtt_stamp_(now),
      probe_rtt_min_stamp_(now),
      agg_epoch_start_(now),
      meter_current_start_(now),
      meter_previous_start_(now),
      cycle_stamp_(now) {
    if (recovery.has_rtt_sample()) {
        min_rtt_ = recovery.min_rtt();
    }
    if (recovery_.srtt_known()) {
        pacing_rate_ = initial_pacing(recovery.srtt());
        pacing_from_rtt_ = true;
    } else {
        pacing_rate_ = initial_pacing(kMs);
    }
}

// --- Derived quantities ---

int64_t BbrController::delay_margin() const {
    return min_rtt_ == kNoTime ? 16 * kMs : std::clamp<int64_t>(min_rtt_ / 8, 4 * kMs, 16 * kMs);
}

uint64_t BbrController::bdp(uint64_t rate, uint32_t gain) const {
    if (min_rtt_ == kNoTime) {
        return kMinWindow;
    }
    return gain_of(bytes_over(rate, min_rtt_), gain);
}

uint64_t BbrController::loaded_bdp(uint64_t rate, uint32_t gain) const {
    if (min_rtt_ == kNoTime) {
        return kMinWindow;
    }
    int64_t rtt = std::max(min_rtt_, loaded_rtt_ - min_rtt_);
    if (hp_active_) {
        rtt = std::max(rtt, hp_srtt_);
    }
    return gain_of(bytes_over(rate, rtt), gain);
}

uint64_t BbrController::send_quantum() const {
    return std::clamp<uint64_t>(pacing_rate_ / 1000, kTwoPackets, 65536);
}

uint64_t BbrController::inflight(uint64_t rate, uint32_t gain) const {
    const uint64_t v = std::max({bdp(rate, gain), 3 * send_quantum(), kMinWindow});
    return state_ == State::ProbeBwUp ? v + kTwoPackets : v;
}

uint64_t BbrController::inflight_with_headroom() const {
    if (inflight_hi_ == kInfinite) {
        return kInfinite;
    }
    const uint64_t headroom = std::max<uint64_t>(gain_of(inflight_hi_, kHeadroom), kPacketUnit);
    return std::max(inflight_hi_ > headroom ? inflight_hi_ - headroom : 0, kMinWindow);
}

int64_t BbrController::aggregation_allowance(uint64_t x) const {
    if (bw_ == 0 || min_rtt_ == kNoTime) {
        return 0;
    }
    const uint64_t e = std::min(bw_ / 10, extra_acked_);
    if (e <= x) {
        return 0;
    }
    const uint64_t ns = mul_div(e - x, kNsPerSecond, bw_);
    const int64_t allowance = static_cast<int64_t>(std::min<uint64_t>(ns, kNoTime / 4)) - delay_margin();
    return std::max<int64_t>(allowance, 0);
}

bool BbrController::rtt_inflated(int64_t t, int64_t extra) const {
    if (t == kNoTime || min_rtt_ == kNoTime) {
        return false;
    }
    return t >= min_rtt_ + delay_margin() + extra;
}

bool BbrController::inflight_too_high(uint32_t min_loss_events) const {
    if (!rs_.valid || rs_.lost == 0 || rs_.tx_in_flight == 0 || loss_events_ < min_loss_events) {
        return false;
    }
    __extension__ using Wide = unsigned __int128;
    return static_cast<Wide>(rs_.lost) * 1000 >
           static_cast<Wide>(rs_.tx_in_flight) * loss_threshold(rs_.tx_in_flight);
}

bool BbrController::congestion_signal() const {
    if (!app_limited_seen_ || round_count_ - app_limited_round_ > kAppLimitedMemoryRounds) {
        return true;
    }
    if (rtt_inflated(round_min_adjusted_rtt_, aggregation_allowance(0))) {
        return true;
    }
    return congestive_loss_;
}

bool BbrController::is_probe_bw() const {
    return state_ == State::ProbeBwDown || state_ == State::ProbeBwCruise || state_ == State::ProbeBwRefill ||
           state_ == State::ProbeBwUp;
}

bool BbrController::otherwise_limited_lately() const {
    return otherwise_limited_seen_ && round_count_ - otherwise_limited_round_ <= 1;
}

uint64_t BbrController::random_step() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_;
}

void BbrController::set_state(State state, uint32_t pacing_gain, uint32_t cwnd_gain) {
    state_ = state;
    pacing_gain_ = pacing_gain;
    cwnd_gain_ = cwnd_gain;
}

void BbrController::save_cwnd() {
    if (!in_recovery_ && state_ != State::ProbeRtt) {
        prior_cwnd_ = cwnd_;
    } else {
        prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
    }
}

// --- Operations ---

uint32_t BbrController::congestion_window() const {
    uint64_t w = cwnd_;
    if (state_ == State::Startup && bw_ < demand_rate_ && recovery_.srtt_known()) {
        w = std::max(w, bytes_over(demand_rate_, 2 * recovery_.srtt()));
    }
    return static_cast<uint32_t>(std::min<uint64_t>(w, kMaxWindow));
}

udp::PacingRate BbrController::pacing_rate() const {
    uint64_t rate = pacing_rate_;
    if (state_ == State::Startup && bw_ < demand_rate_ && pacing_rate_ < demand_rate_) {
        rate = demand_rate_;
    }
    return {rate, kNsPerSecond};
}

void BbrController::on_packet_sent(int64_t now, uint32_t size, uint64_t bytes_in_flight) {
    bytes_in_flight_ = bytes_in_flight;
    meter_current_bytes_ += size;
    if (now - meter_current_start_ > kNsPerSecond / 2) {
        meter_previous_bytes_ = meter_current_bytes_;
        meter_previous_start_ = meter_current_start_;
        meter_current_bytes_ = 0;
        meter_current_start_ = now;
    }
}

int64_t BbrController::on_rtt_sample(int64_t rtt, int64_t ack_delay) {
    ack_min_rtt_ = std::min(ack_min_rtt_, rtt);
    ack_min_adjusted_rtt_ = std::min(ack_min_adjusted_rtt_, std::max<int64_t>(rtt - ack_delay, 0));
    return rtt - ack_delay;
}

void BbrController::on_packet_lost(const udp::LossEvent& e) {
    // Loss of a packet sent beyond what the pipe and ack aggregation explain
    // is congestion even while the round trip looks normal.
    const uint64_t pipe = bytes_over(max_bw_, aggregation_allowance(0)) + bdp(max_bw_, kUnitGain);
    if (pipe < e.tx_in_flight) {
        congestive_loss_ = true;
    }
    if (!bw_probe_samples_) {
        return;
    }
    const uint64_t tx = e.tx_in_flight;
    const uint32_t threshold = loss_threshold(tx);
    __extension__ using Wide = unsigned __int128;
    if (e.lost == 0 || tx == 0 || loss_events_ < 1 ||
        static_cast<Wide>(e.lost) * 1000 <= static_cast<Wide>(tx) * threshold || !congestion_signal()) {
        return;
    }
    const int64_t inflight_prev = tx > e.size ? static_cast<int64_t>(tx - e.size) : 0;
    const int64_t lost_prev = e.lost > e.size ? static_cast<int64_t>(e.lost - e.size) : 0;
    const int64_t lost_prefix = (inflight_prev * threshold - lost_prev * 1000) / (1000 - static_cast<int64_t>(threshold));
    now_ = e.now;
    bw_probe_samples_ = false;
    prev_probe_too_high_ = true;
    if (!e.app_limited) {
        const uint64_t at_loss = static_cast<uint64_t>(std::max<int64_t>(inflight_prev + lost_prefix, 0));
        inflight_hi_ = std::max(at_loss, gain_of(std::min(bdp(bw_, kUnitGain), cwnd_), kBeta));
    }
    if (state_ == State::ProbeBwUp) {
        start_probe_bw_down();
    }
}

void BbrController::on_congestion_event(int64_t now, uint64_t bytes_in_flight, uint64_t newly_acked) {
    now_ = now;
    bytes_in_flight_ = bytes_in_flight;
    if (in_recovery_ || !congestion_signal()) {
        return;
    }
    save_cwnd();
    in_recovery_ = true;
    packet_conservation_ = true;
    cwnd_ = bytes_in_flight + std::max<uint64_t>(newly_acked, kPacketUnit);
    next_round_delivered_ = delivered_;
}

void BbrController::on_recovery_exit(int64_t now) {
    now_ = now;
    if (in_recovery_) {
        in_recovery_ = false;
        cwnd_ = std::max(cwnd_, prior_cwnd_);
    }
}

void BbrController::on_timeout(int64_t now, uint64_t) {
    now_ = now;
    save_cwnd();
    in_recovery_ = true;
    after_timeout_ = true;
    if (state_ == State::Drain || state_ == State::ProbeBwDown || state_ == State::ProbeBwCruise ||
        state_ == State::ProbeRtt) {
        bw_lo_ = std::max(bw_latest_, gain_of(bw_lo_ == kInfinite ? max_bw_ : bw_lo_, kBeta));
        inflight_lo_ = std::max(
            inflight_latest_, gain_of(inflight_lo_ == kInfinite ? std::max(cwnd_, prior_cwnd_) : inflight_lo_, kBeta));
    }
    cwnd_ = kPacketUnit;
    full_bw_ = 0;
}

bool BbrController::on_restart(int64_t now, uint64_t bytes_in_flight, bool has_data, bool app_limited) {
    bytes_in_flight_ = bytes_in_flight;
    if (bytes_in_flight != 0 || !has_data || !app_limited) {
        return false;
    }
    now_ = now;
    agg_epoch_start_ = now;
    idle_restart_ = true;
    if (is_probe_bw()) {
        set_pacing_rate(kUnitGain);
    } else if (state_ == State::ProbeRtt && probe_rtt_done_set_ && now > probe_rtt_done_time_) {
        exit_probe_rtt();
    }
    return false;
}

uint64_t BbrController::probe_budget() const {
    if (!hp_active_) {
        return 0;
    }
    return std::min(bw_ / 10, extra_acked_) + gain_of(bytes_over(hp_target_, hp_srtt_), kUpPacingGain);
}

void BbrController::on_ack(const udp::AckEvent& e) {
    now_ = e.now;
    rs_ = e.sample;
    newly_acked_ = e.newly_acked;
    newly_lost_ = e.newly_lost;
    bytes_in_flight_ = e.bytes_in_flight;
    ack_window_limited_ = e.window_limited;
    excess_sum_ += e.ack_delay_excess;
    excess_count_ += e.ack_eliciting_acked;
    if (e.otherwise_limited) {
        otherwise_limited_seen_ = true;
        otherwise_limited_round_ = round_count_;
    }
    if (after_timeout_ && newly_acked_ > 0) {
        after_timeout_ = false;
        cwnd_ = std::max(cwnd_, prior_cwnd_);
    }
    update_model_and_state();
    set_pacing_rate(pacing_gain_);
    set_cwnd();
    ack_min_rtt_ = kNoTime;
    ack_min_adjusted_rtt_ = kNoTime;
}

// --- Model and state ---

void BbrController::update_model_and_state() {
    loss_round_start_ = false;
    if (rs_.valid) {
        if (rs_.rate_valid) {
            bw_latest_ = std::max(bw_latest_, rs_.delivery_rate);
        }
        inflight_latest_ = std::max(inflight_latest_, rs_.delivered);
        if (rs_.prior_delivered >= loss_round_delivered_) {
            loss_round_start_ = true;
            loss_round_delivered_ = delivered_;
        }
    }
    update_round_and_signals();
    update_ack_aggregation();
    update_delay_tracker();
    check_full_bandwidth();

    if (!filled_pipe_ && loss_round_start_ && in_recovery_ && inflight_too_high(kStartupLossEvents)) {
        pipe_full_by_ = PipeFull::StartupLoss;
        filled_pipe_ = true;
        inflight_hi_ = std::max(inflight(max_bw_, kUnitGain), inflight_latest_);
    }
    if (state_ == State::Startup && filled_pipe_) {
        hp_active_ = false;
        set_state(State::Drain, kDrainPacingGain, kStartupCwndGain);
    }
    if (state_ == State::Drain &&
        bytes_in_flight_ <= std::max({loaded_bdp(max_bw_, kUnitGain), 3 * send_quantum(), kMinWindow})) {
        start_probe_bw_down();
    }
    if (filled_pipe_) {
        update_probe_bw_phase();
    }
    update_min_rtt_and_probe_rtt();

    if (rs_.valid && rs_.delivered > 0) {
        idle_restart_ = false;
    }
    if (loss_round_start_) {
        bw_latest_ = rs_.rate_valid ? rs_.delivery_rate : 0;
        inflight_latest_ = rs_.delivered;
        loss_events_ = 0;
    }
    bw_ = std::min(max_bw_, bw_lo_);
}

void BbrController::update_round_and_signals() {
    round_start_ = false;
    if (rs_.valid && rs_.prior_delivered >= next_round_delivered_) {
        next_round_delivered_ = delivered_;
        ++round_count_;
        ++rounds_since_probe_;
        window_limited_previous_round_ = window_limited_in_round_;
        packet_conservation_ = false;
        window_limited_in_round_ = false;
        round_start_ = true;
    }
    window_limited_in_round_ |= ack_window_limited_;

    if (rs_.rate_valid && (rs_.delivery_rate >= max_bw_ || !rs_.app_limited)) {
        bw_current_cycle_ = std::max(bw_current_cycle_, rs_.delivery_rate);
        max_bw_ = std::max(bw_previous_cycle_, bw_current_cycle_);
        if (!rs_.app_limited && rtt_inflated(ack_min_adjusted_rtt_, 0)) {
            inflated_sample_ = true;
        }
    }
    if (newly_lost_ > 0) {
        loss_in_round_ = true;
        loss_events_ = std::min(loss_events_ + 1, kMaxLossEvents);
    }
    loss_round_acked_ += newly_acked_;
    loss_round_lost_ += newly_lost_;
    cruise_round_ = cruise_round_ && state_ == State::ProbeBwCruise;
    if (rs_.valid && rs_.app_limited) {
        app_limited_seen_ = true;
        app_limited_round_ = round_count_;
    }
    round_min_adjusted_rtt_ = std::min(round_min_adjusted_rtt_, ack_min_adjusted_rtt_);

    if (!loss_round_start_) {
        return;
    }
    update_loaded_rtt();
    lower_bounds_on_loss();
    // A whole round of cruising without an inflated round trip shows the
    // path's background loss, which later rounds may show without it
    // meaning congestion.
    if (cruise_round_ && !rtt_inflated(round_min_adjusted_rtt_, 0)) {
        baseline_lost_ += loss_round_lost_;
        baseline_total_ += loss_round_acked_ + loss_round_lost_;
        if (baseline_total_ >= kBaselineBytes) {
            for (size_t i = 3; i > 0; --i) {
                history_[i] = history_[i - 1];
            }
            history_[0] = static_cast<uint32_t>(mul_div(baseline_lost_, 1000, baseline_total_));
            history_count_ = std::min<size_t>(history_count_ + 1, 4);
            baseline_lost_ = 0;
            baseline_total_ = 0;
        }
    }
    cruise_round_ = state_ == State::ProbeBwCruise;
    round_min_adjusted_rtt_ = kNoTime;
    loss_round_acked_ = 0;
    loss_round_lost_ = 0;
    loss_in_round_ = false;
    congestive_loss_ = false;
}

void BbrController::update_loaded_rtt() {
    if (excess_count_ != 0) {
        const int64_t average = excess_sum_ / static_cast<int64_t>(excess_count_);
        excess_sum_ = 0;
        excess_count_ = 0;
        // Only round trips measured near the top of the bandwidth say what
        // the pipe holds when it is full.
        if (max_bw_ != 0 && bw_latest_ >= max_bw_ / 2) {
            for (LoadedSlot& slot : loaded_) {
                if (slot.rtt != kNoTime && slot.bw < max_bw_ / 2) {
                    slot = LoadedSlot();
                }
            }
            if (now_ - loaded_first_start_ >= kLoadedSlotLife) {
                loaded_[1] = loaded_[0];
                loaded_[0] = LoadedSlot{average, bw_latest_};
                loaded_first_start_ = now_;
            } else if (average < loaded_[0].rtt) {
                loaded_[0] = LoadedSlot{average, bw_latest_};
            }
        }
    }
    const int64_t smaller = std::min(loaded_[0].rtt, loaded_[1].rtt);
    loaded_rtt_ = smaller == kNoTime ? 0 : smaller;
}

void BbrController::lower_bounds_on_loss() {
    if (!(state_ == State::Drain || state_ == State::ProbeBwDown || state_ == State::ProbeBwCruise ||
          state_ == State::ProbeRtt) ||
        !loss_in_round_ || !congestion_signal()) {
        return;
    }
    bw_lo_ = std::max(bw_latest_, gain_of(bw_lo_ == kInfinite ? max_bw_ : bw_lo_, kBeta));
    inflight_lo_ = std::max(inflight_latest_, gain_of(inflight_lo_ == kInfinite ? cwnd_ : inflight_lo_, kBeta));
}

void BbrController::update_ack_aggregation() {
    if (!rs_.valid || newly_acked_ == 0) {
        return;
    }
    if (round_start_) {
        extra_acked_rounds_ = std::min<uint32_t>(extra_acked_rounds_ + 1, 31);
        if (extra_acked_rounds_ >= kExtraAckedRounds) {
            extra_acked_index_ ^= 1;
            extra_acked_slots_[extra_acked_index_] = 0;
            extra_acked_rounds_ = 0;
        }
    }
    uint64_t expected = bytes_over(bw_, now_ - agg_epoch_start_);
    if (agg_epoch_acked_ <= expected || agg_epoch_acked_ + newly_acked_ >= kAggregationEpochBytes) {
        agg_epoch_start_ = now_;
        agg_epoch_acked_ = 0;
        expected = 0;
    }
    agg_epoch_acked_ += newly_acked_;
    const uint64_t extra = std::min(agg_epoch_acked_ - expected, cwnd_);
    extra_acked_slots_[extra_acked_index_] = std::max(extra_acked_slots_[extra_acked_index_], extra);
    extra_acked_ = std::max(extra_acked_slots_[0], extra_acked_slots_[1]);
}

void BbrController::update_delay_tracker() {
    if ((filled_pipe_ && !hp_active_) || ack_min_adjusted_rtt_ == kNoTime || min_rtt_ == kNoTime) {
        return;
    }
    const int64_t m = ack_min_adjusted_rtt_;
    if (now_ - delay_window_start_ > kDelayWindow) {
        rising_count_ = delay_previous_min_ < delay_window_min_ ? rising_count_ + 1 : 0;
        delay_previous_min_ = delay_window_min_;
        delay_window_start_ = now_;
        delay_window_min_ = m;
    } else {
        delay_window_min_ = std::min(delay_window_min_, m);
    }
    if (m >= min_rtt_ + 5 * std::max<int64_t>(min_rtt_ / 4, 10 * kMs) / 2) {
        if (high_delay_since_ == 0) {
            high_delay_since_ = now_;
        }
    } else {
        high_delay_since_ = 0;
    }
}

void BbrController::fill_pipe(PipeFull why) {
    full_bw_now_ = true;
    if (!filled_pipe_) {
        pipe_full_by_ = why;
    }
    filled_pipe_ = true;
}

void BbrController::check_full_bandwidth() {
    if (full_bw_now_ || !rs_.valid) {
        return;
    }
    const int64_t m = ack_min_adjusted_rtt_;
    const bool rtts_known = m != kNoTime && min_rtt_ != kNoTime;
    const int64_t queue_floor = rtts_known ? min_rtt_ + std::max<int64_t>(min_rtt_ / 4, 10 * kMs) : kNoTime;
    const bool delay_rising = rtts_known && rising_count_ >= 8 && delay_window_min_ != kNoTime &&
                              delay_window_min_ >= queue_floor;
    const bool pipe_pressure =
        rtts_known && rs_.tx_in_flight >= kMinWindow && rs_.tx_in_flight > bdp(max_bw_, kUnitGain);

    if (hp_active_) {
        if (!hp_measuring_) {
            if (rs_.prior_delivered >= hp_delivered_mark_) {
                hp_measuring_ = true;
                hp_measure_start_ = now_;
                hp_measure_delivered_ = delivered_;
            }
        } else if (recovery_.srtt_known() && now_ - hp_measure_start_ >= recovery_.srtt()) {
            const uint64_t rate = mul_div(delivered_ - hp_measure_delivered_, kNsPerSecond,
                                          static_cast<uint64_t>(now_ - hp_measure_start_));
            if (rate >= hp_target_) {
                hp_active_ = false;
                rising_count_ = 0;
                high_delay_since_ = 0;
                return;
            }
        }
        bool failed = newly_lost_ > 0 || delay_rising || now_ - hp_start_ > 3 * hp_srtt_;
        if (round_start_ && ++hp_rounds_ > 2) {
            failed = true;
        }
        if (failed) {
            hp_next_allowed_ = now_ + kHeadroomBackoff;
            hp_active_ = false;
            fill_pipe(PipeFull::HeadroomProbe);
            return;
        }
        if (rs_.app_limited) {
            return;
        }
    } else if (rs_.app_limited) {
        if (!filled_pipe_) {
            if (pipe_pressure && rising_count_ >= 6 && delay_window_min_ != kNoTime &&
                delay_window_min_ >= queue_floor) {
                fill_pipe(PipeFull::RisingDelay);
            } else if (pipe_pressure && high_delay_since_ != 0 && now_ - high_delay_since_ >= kHighDelayHold) {
                consider_headroom_probe();
            }
        } else if (pipe_pressure && m >= queue_floor + 2 * aggregation_allowance(3660)) {
            consider_headroom_probe();
        }
        return;
    }

    if (rs_.rate_valid && rs_.delivery_rate >= gain_of(full_bw_, kFullBwGrowth)) {
        full_bw_ = rs_.delivery_rate;
        full_bw_count_ = 0;
        full_bw_now_ = false;
    } else if (round_start_ && ++full_bw_count_ >= kFullBwRounds) {
        fill_pipe(PipeFull::FlatBandwidth);
    }
}

void BbrController::consider_headroom_probe() {
    const int64_t span = now_ - meter_previous_start_;
    const uint64_t sent_rate =
        span > 0 ? mul_div(meter_previous_bytes_ + meter_current_bytes_, kNsPerSecond, static_cast<uint64_t>(span))
                 : 0;
    if ((state_ != State::Startup && state_ != State::ProbeBwUp) || now_ < hp_next_allowed_ ||
        otherwise_limited_lately() || 4 * sent_rate < max_bw_ || aggregation_allowance(0) == 0) {
        fill_pipe(PipeFull::RisingDelay);
        return;
    }
    hp_active_ = true;
    hp_target_ = (pacing_rate_ + max_bw_) / 2;
    hp_delivered_mark_ = delivered_;
    hp_start_ = now_;
    hp_srtt_ = recovery_.srtt();
    hp_rounds_ = 0;
    hp_measuring_ = false;
    hp_measure_start_ = 0;
    hp_measure_delivered_ = 0;
    delay_window_start_ = now_;
    delay_window_min_ = kNoTime;
    delay_previous_min_ = kNoTime;
    rising_count_ = 0;
    next_round_delivered_ = delivered_;
}

// --- ProbeBW ---

void BbrController::update_probe_bw_phase() {
    if (adapt_upper_bounds()) {
        return;
    }
    switch (state_) {
        case State::ProbeBwDown:
            if (time_to_probe_bw()) {
                return;
            }
            if (bytes_in_flight_ <= inflight_with_headroom() && bytes_in_flight_ <= inflight(max_bw_, kUnitGain)) {
                set_state(State::ProbeBwCruise, kUnitGain, kStartupCwndGain);
            }
            break;
        case State::ProbeBwCruise:
            time_to_probe_bw();
            break;
        case State::ProbeBwRefill:
            if (round_start_) {
                start_up();
            }
            break;
        case State::ProbeBwUp:
            if (prev_probe_too_high_ && bytes_in_flight_ >= inflight_hi_) {
                stopped_risky_probe_ = true;
                start_probe_bw_down();
            } else if ((window_limited_in_round_ || window_limited_previous_round_) && cwnd_ >= inflight_hi_) {
                full_bw_count_ = 0;
                full_bw_now_ = false;
                full_bw_ = rs_.rate_valid ? rs_.delivery_rate : 0;
            } else if (full_bw_now_) {
                start_probe_bw_down();
            }
            break;
        default:
            break;
    }
}

bool BbrController::adapt_upper_bounds() {
    if (ack_phase_ == AckPhase::ProbeStarting && round_start_) {
        ack_phase_ = AckPhase::ProbeFeedback;
    }
    if (ack_phase_ == AckPhase::ProbeStopping && round_start_) {
        bw_probe_samples_ = false;
        ack_phase_ = AckPhase::Init;
        if (is_probe_bw() && (!rs_.app_limited || inflated_sample_) && bw_current_cycle_ != 0) {
            bw_previous_cycle_ = bw_current_cycle_;
            bw_current_cycle_ = 0;
            inflated_sample_ = false;
            max_bw_ = bw_previous_cycle_;
        }
        if (is_probe_bw() && stopped_risky_probe_ && !prev_probe_too_high_) {
            start_refill();
            return true;
        }
    }
    if (inflight_too_high(2) && congestion_signal()) {
        if (bw_probe_samples_) {
            handle_inflight_too_high();
        }
    } else if (inflight_hi_ != kInfinite) {
        inflight_hi_ = std::max<uint64_t>(inflight_hi_, rs_.tx_in_flight);
        if (state_ == State::ProbeBwUp) {
            probe_inflight_hi_upward();
        }
    }
    return false;
}

void BbrController::raise_inflight_hi_slope() {
    up_count_ = std::max<uint64_t>(cwnd_ >> up_rounds_, kPacketUnit);
    up_rounds_ = std::min<uint32_t>(up_rounds_ + 1, 30);
}

void BbrController::probe_inflight_hi_upward() {
    if (!(window_limited_in_round_ || window_limited_previous_round_) || cwnd_ < inflight_hi_) {
        return;
    }
    up_acks_ += newly_acked_;
    if (up_count_ != kInfinite && up_count_ > 0 && up_acks_ >= up_count_) {
        const uint64_t steps = up_acks_ / up_count_;
        up_acks_ -= steps * up_count_;
        inflight_hi_ += steps * kPacketUnit;
    }
    if (round_start_) {
        raise_inflight_hi_slope();
    }
}

bool BbrController::time_to_probe_bw() {
    const uint64_t reno_rounds = std::min<uint64_t>(std::min(cwnd_, bdp(bw_, kUnitGain)) / kPacketUnit, kRenoRoundsCap);
    if (now_ > cycle_stamp_ + probe_wait_ || rounds_since_probe_ >= reno_rounds) {
        start_refill();
        return true;
    }
    return false;
}

void BbrController::start_refill() {
    bw_lo_ = kInfinite;
    inflight_lo_ = kInfinite;
    up_rounds_ = 0;
    up_acks_ = 0;
    stopped_risky_probe_ = false;
    ack_phase_ = AckPhase::Refilling;
    next_round_delivered_ = delivered_;
    set_state(State::ProbeBwRefill, kUnitGain, kStartupCwndGain);
}

void BbrController::start_up() {
    bw_probe_samples_ = true;
    ack_phase_ = AckPhase::ProbeStarting;
    next_round_delivered_ = delivered_;
    full_bw_count_ = 0;
    full_bw_now_ = false;
    full_bw_ = rs_.rate_valid ? rs_.delivery_rate : 0;
    cycle_stamp_ = now_;
    set_state(State::ProbeBwUp, kUpPacingGain, kUpCwndGain);
    raise_inflight_hi_slope();
}

void BbrController::start_probe_bw_down() {
    if (state_ == State::ProbeBwUp) {
        prev_probe_too_high_ = false;
    }
    hp_active_ = false;
    bw_latest_ = 0;
    inflight_latest_ = 0;
    loss_in_round_ = false;
    up_count_ = kInfinite;
    ack_phase_ = AckPhase::ProbeStopping;
    rounds_since_probe_ = random_step() & 1;
    probe_wait_ = kProbeWaitBase +
                  static_cast<int64_t>((random_step() * 0x2545F4914F6CDD1Dull) % static_cast<uint64_t>(kNsPerSecond));
    cycle_stamp_ = now_;
    next_round_delivered_ = delivered_;
    set_state(State::ProbeBwDown, kDownPacingGain, kStartupCwndGain);
}

void BbrController::handle_inflight_too_high() {
    bw_probe_samples_ = false;
    prev_probe_too_high_ = true;
    if (!rs_.app_limited) {
        inflight_hi_ = std::max<uint64_t>(rs_.tx_in_flight, gain_of(std::min(bdp(bw_, kUnitGain), cwnd_), kBeta));
    }
    if (state_ == State::ProbeBwUp) {
        start_probe_bw_down();
    }
}

// --- Min RTT and ProbeRTT ---

void BbrController::update_min_rtt_and_probe_rtt() {
    probe_rtt_expired_ = now_ > probe_rtt_min_stamp_ + kProbeRttInterval;
    const int64_t r = ack_min_rtt_;
    if (r != kNoTime) {
        if (r < probe_rtt_min_delay_ || probe_rtt_expired_) {
            probe_rtt_min_delay_ = r;
            probe_rtt_min_stamp_ = now_;
        } else if (rs_.app_limited && min_rtt_ != kNoTime && r <= min_rtt_ + min_rtt_ / 8) {
            // An application-limited flow that keeps seeing the minimum has
            // no queue to drain: it need not probe for it.
            probe_rtt_min_stamp_ = now_;
        }
    }
    if (probe_rtt_min_delay_ < min_rtt_ || now_ > min_rtt_stamp_ + kMinRttFilter) {
        min_rtt_ = probe_rtt_min_delay_;
        min_rtt_stamp_ = probe_rtt_min_stamp_;
    }
    if (state_ != State::ProbeRtt && probe_rtt_expired_ && !idle_restart_) {
        enter_probe_rtt();
    }
    if (state_ != State::ProbeRtt) {
        return;
    }
    if (!probe_rtt_done_set_) {
        if (bytes_in_flight_ <= std::max(bdp(bw_, kProbeRttCwndGain), kMinWindow)) {
            probe_rtt_done_time_ = now_ + kProbeRttDuration;
            probe_rtt_done_set_ = true;
            probe_rtt_round_done_ = false;
            next_round_delivered_ = delivered_;
        }
        return;
    }
    if (round_start_) {
        probe_rtt_round_done_ = true;
    }
    if (probe_rtt_round_done_ && now_ > probe_rtt_done_time_) {
        exit_probe_rtt();
    }
}

void BbrController::enter_probe_rtt() {
    save_cwnd();
    hp_active_ = false;
    set_state(State::ProbeRtt, kUnitGain, kProbeRttCwndGain);
    ack_phase_ = AckPhase::ProbeStopping;
    probe_rtt_done_set_ = false;
    next_round_delivered_ = delivered_;
}

void BbrController::exit_probe_rtt() {
    probe_rtt_min_stamp_ = now_;
    bw_lo_ = kInfinite;
    inflight_lo_ = kInfinite;
    cwnd_ = std::max(cwnd_, prior_cwnd_);
    if (filled_pipe_) {
        start_probe_bw_down();
        set_state(State::ProbeBwCruise, kUnitGain, kStartupCwndGain);
    } else {
        set_state(State::Startup, kStartupPacingGain, kStartupCwndGain);
    }
}

// --- Outputs ---

void BbrController::set_pacing_rate(uint32_t gain) {
    if (!pacing_from_rtt_ && recovery_.srtt_known()) {
        pacing_rate_ = initial_pacing(recovery_.srtt());
        pacing_from_rtt_ = true;
    }
    if (bw_ == 0) {
        return;
    }
    const uint64_t rate = gain_of(gain_of(bw_, gain), kPacingMargin);
    if (filled_pipe_ || rate > pacing_rate_) {
        pacing_rate_ = rate;
    }
}

void BbrController::set_cwnd() {
    max_inflight_ = std::max({loaded_bdp(bw_, cwnd_gain_) + std::min(bw_ / 10, extra_acked_), 3 * send_quantum(),
                              kMinWindow});
    if (state_ == State::ProbeBwUp) {
        max_inflight_ += kTwoPackets;
    }
    if (newly_lost_ > 0) {
        cwnd_ = cwnd_ > newly_lost_ + kPacketUnit ? cwnd_ - newly_lost_ : kPacketUnit;
    }
    if (packet_conservation_) {
        cwnd_ = std::max(cwnd_, bytes_in_flight_ + newly_acked_);
    } else {
        if (filled_pipe_) {
            cwnd_ = std::min(cwnd_ + newly_acked_, max_inflight_);
        } else if (cwnd_ < max_inflight_ || delivered_ < kMinWindow) {
            cwnd_ += newly_acked_;
        }
        cwnd_ = std::max(cwnd_, kMinWindow);
    }
    if (state_ == State::ProbeRtt) {
        cwnd_ = std::min(cwnd_, std::max(bdp(bw_, kProbeRttCwndGain), kMinWindow));
    }
    uint64_t cap = kInfinite;
    if (state_ == State::ProbeBwDown || state_ == State::ProbeBwRefill || state_ == State::ProbeBwUp) {
        cap = inflight_hi_;
    } else if (state_ == State::ProbeBwCruise || state_ == State::ProbeRtt) {
        cap = inflight_with_headroom();
    }
    cap = std::max(std::min(cap, inflight_lo_), kMinWindow);
    cwnd_ = std::min({cwnd_, cap, static_cast<uint64_t>(kMaxWindow)});
}

}  // namespace libkvel::cc
