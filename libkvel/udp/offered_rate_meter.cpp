#include "libkvel/udp/offered_rate_meter.h"

namespace libkvel::udp {

namespace {
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kSampleSpacing = 125'000'000;
constexpr uint64_t kShortestInterval = 10'000'000;
__extension__ using Wide = unsigned __int128;
}  // namespace

void OfferedRateMeter::update(uint64_t now, uint64_t total) {
    if (total == 0) return;
    const bool stale = now - last_change_ >= kSecond;
    if (total == last_total_) {
        if (stale) {
            rate_ = 0;
            samples_.release();
            return;
        }
    } else {
        // After a quiet second the old samples would smear the pause into the rate.
        if (stale) samples_.release();
        last_total_ = total;
        last_change_ = now;
    }
    if (samples_.empty() || now - samples_.back().time >= kSampleSpacing) samples_.push_back({now, total});
    while (samples_.size() >= 2 && now - samples_[1].time >= kSecond) samples_.pop_front();
    const Sample& oldest = samples_.front();
    const uint64_t interval = now - oldest.time;
    rate_ = interval >= kShortestInterval
                ? static_cast<uint64_t>(static_cast<Wide>(total - oldest.total) * kSecond / interval)
                : 0;
}

}  // namespace libkvel::udp
