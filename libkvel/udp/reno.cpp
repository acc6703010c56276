#include "libkvel/udp/reno.h"

#include <algorithm>

#include "libkvel/udp/loss_recovery.h"

namespace libkvel::cc {

namespace {

constexpr uint32_t kHystartMinSamples = 8;
constexpr uint32_t kCssRounds = 5;
constexpr uint32_t kCssGrowthDivisor = 4;
constexpr uint32_t kSlowStartStepCap = 2440;

uint32_t clamp_window(uint64_t w) { return static_cast<uint32_t>(std::min<uint64_t>(w, kMaxWindow)); }

}  // namespace

RenoController::RenoController(const udp::LossRecovery& recovery, int64_t now)
    : recovery_(recovery), last_send_time_(now) {}

uint32_t RenoController::congestion_window() const {
    if (first_slow_start() && recovery_.srtt_known()) {
        const uint64_t floor = mul_div(demand_rate_, 2 * static_cast<uint64_t>(recovery_.srtt()), kNsPerSecond);
        return clamp_window(std::max<uint64_t>(cwnd_, floor));
    }
    return cwnd_;
}

udp::PacingRate RenoController::pacing_rate() const {
    if (!recovery_.srtt_known()) {
        return {};
    }
    const int64_t srtt = recovery_.srtt();
    const uint64_t d = cwnd_ < ssthresh_ && !css_ ? 2 * static_cast<uint64_t>(cwnd_) : 5 * static_cast<uint64_t>(cwnd_) / 4;
    if (first_slow_start() && mul_div(d, kNsPerSecond, static_cast<uint64_t>(srtt)) < demand_rate_) {
        return {demand_rate_, kNsPerSecond};
    }
    return {d, srtt};
}

void RenoController::on_packet_sent(int64_t now, uint32_t, uint64_t) { last_send_time_ = now; }

int64_t RenoController::on_rtt_sample(int64_t rtt, int64_t ack_delay) {
    ++round_samples_;
    round_min_rtt_ = std::min(round_min_rtt_, rtt);
    return rtt - ack_delay;
}

void RenoController::on_packet_lost(const udp::LossEvent&) {}

void RenoController::on_congestion_event(int64_t, uint64_t, uint64_t) {
    css_ = false;
    cwnd_ = std::max(cwnd_ / 2, kMinWindow);
    ssthresh_ = cwnd_;
}

void RenoController::on_recovery_exit(int64_t) {}

void RenoController::on_timeout(int64_t, uint64_t bytes_in_flight) {
    css_ = false;
    if (!after_timeout_) {
        ssthresh_ = clamp_window(std::max<uint64_t>(bytes_in_flight / 2, kMinWindow));
        after_timeout_ = true;
    }
    cwnd_ = kPacketUnit;
}

void RenoController::on_ack(const udp::AckEvent& e) {
    if (e.newly_acked > 0) {
        after_timeout_ = false;
    }
    const uint64_t g = e.newly_acked_for_growth;
    if (g == 0) {
        return;
    }
    if (e.window_limited || 2 * (e.bytes_in_flight + e.newly_acked) >= cwnd_) {
        uint64_t increase;
        if (cwnd_ < ssthresh_) {
            increase = std::min<uint64_t>(g, kSlowStartStepCap);
            if (css_) {
                increase /= kCssGrowthDivisor;
            }
        } else {
            increase = std::max<uint64_t>(mul_div(g, kPacketUnit, cwnd_), 1);
        }
        cwnd_ = clamp_window(static_cast<uint64_t>(cwnd_) + increase);
    }
    if (cwnd_ >= ssthresh_) {
        css_ = false;
        return;
    }
    if (!css_ && round_samples_ >= kHystartMinSamples && previous_round_min_rtt_ != kNoTime &&
        round_min_rtt_ != kNoTime) {
        const int64_t threshold = std::clamp<int64_t>(previous_round_min_rtt_ / 8, 4 * kNsPerMs, 16 * kNsPerMs);
        if (round_min_rtt_ >= previous_round_min_rtt_ + threshold) {
            css_ = true;
            css_rounds_ = 0;
            css_baseline_min_rtt_ = round_min_rtt_;
        }
    }
    if (e.largest_acked < round_end_) {
        return;
    }
    const int64_t m = round_min_rtt_;
    previous_round_min_rtt_ = m;
    round_end_ = e.next_packet_number - 1;
    round_min_rtt_ = kNoTime;
    round_samples_ = 0;
    if (!css_) {
        return;
    }
    if (m == kNoTime || m >= css_baseline_min_rtt_) {
        if (++css_rounds_ >= kCssRounds) {
            ssthresh_ = cwnd_;
            css_ = false;
        }
    } else {
        // The rise was noise: back to ordinary slow start.
        css_ = false;
    }
}

bool RenoController::on_restart(int64_t now, uint64_t bytes_in_flight, bool, bool) {
    if (bytes_in_flight != 0 || cwnd_ <= kInitialWindow) {
        return false;
    }
    const int64_t idle = now - last_send_time_;
    const int64_t rto = recovery_.retransmission_timeout();
    if (rto > 0 && idle < rto) {
        return false;
    }
    const int64_t n = rto <= 0 ? 32 : idle / rto;
    cwnd_ = n < 32 ? std::max(cwnd_ >> n, kInitialWindow) : kInitialWindow;
    if (rto > 0) {
        last_send_time_ += n * rto;
    }
    return true;
}

uint64_t RenoController::bandwidth_estimate() const {
    return recovery_.srtt_known() ? mul_div(cwnd_, kNsPerSecond, static_cast<uint64_t>(recovery_.srtt())) : 0;
}

}  // namespace libkvel::cc
