#include "libkvel/udp/keep_alive.h"

#include <algorithm>

namespace libkvel::udp {

namespace {
constexpr int64_t kNsPerMs = 1'000'000;
}

KeepAliveSchedule::KeepAliveSchedule(uint64_t idle_timeout_ms)
    : idle_timeout_(static_cast<int64_t>(std::min<uint64_t>(idle_timeout_ms, INT64_MAX / kNsPerMs)) * kNsPerMs),
      idle_interval_(std::min(static_cast<int64_t>(idle_timeout_ms / 4) * kNsPerMs, kMaxIdleInterval)) {}

void KeepAliveSchedule::on_data_arrival(int64_t now, int64_t previous) {
    const int64_t gap = std::max<int64_t>(0, now - previous);
    gap_average_ = (7 * gap_average_ + gap) / 8;
    data_interval_ = std::max(8 * gap_average_, kMinDataInterval);
    data_deadline_ = data_interval_ < idle_interval_ ? now + data_interval_ : 0;
}

bool KeepAliveSchedule::on_data_timer(int64_t now, int64_t last_send, int64_t last_data) {
    if (data_deadline_ == 0 || now < data_deadline_) {
        return false;
    }
    const bool send = now - last_send >= data_interval_;
    if (now - last_data >= kDataQuiet) {
        data_interval_ *= 2;
    }
    data_deadline_ = data_interval_ < idle_interval_ ? now + data_interval_ : 0;
    return send;
}

}  // namespace libkvel::udp
