#include "libkvel/udp/path_sample.h"

#include <algorithm>

namespace libkvel::udp {

namespace {

uint32_t to_us(int64_t ns) {
    return static_cast<uint32_t>(std::clamp<int64_t>(ns / 1000, 0, UINT32_MAX));
}

}  // namespace

PathStats sample_path(const PathSampleInputs& in, const LossRecovery& recovery, const LiveSendStore& live) {
    const cc::CongestionController& controller = recovery.controller();
    PathStats s;
    s.established = in.established;
    const uint64_t estimate = controller.bandwidth_estimate();
    if (estimate != 0) {
        s.bandwidth = estimate * 8;
    } else if (recovery.srtt_known()) {
        s.bandwidth = cc::mul_div(uint64_t{controller.congestion_window()} * 8, cc::kNsPerSecond,
                                  static_cast<uint64_t>(recovery.srtt()));
    }
    s.in_recovery = recovery.in_recovery();
    const PacingRate pacing = controller.pacing_rate();
    if (pacing.has_rate()) {
        s.pacing_rate = cc::mul_div(pacing.bytes * 8, cc::kNsPerSecond, static_cast<uint64_t>(pacing.nanoseconds));
    }
    if (recovery.has_rtt_sample()) {
        s.smoothed_rtt_us = to_us(recovery.srtt());
        s.min_rtt_us = to_us(recovery.min_rtt());
    }
    s.queued = in.queued;
    s.in_flight = recovery.bytes_in_flight();
    s.delivered = recovery.delivered();
    s.lost = recovery.lost();
    s.live_sent = live.messages_queued_total();
    s.live_expired = live.messages_dropped();
    s.repair = live.repair_bytes_sent();
    s.last_receive = static_cast<uint64_t>(std::max<int64_t>(in.last_receive, 0));
    s.unanswered_since =
        in.first_unanswered > in.last_receive ? static_cast<uint64_t>(in.first_unanswered) : 0;
    s.app_limited = recovery.app_limited_mark() != 0;
    return s;
}

}  // namespace libkvel::udp
