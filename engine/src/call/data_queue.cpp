#include "engine/src/call/data_queue.h"

#include "engine/src/call/saturating.h"

#include <algorithm>

namespace tolvenbridge {

namespace {
uint64_t number_of(const EncodedFrame& f) { return static_cast<uint64_t>(f.frame_number); }
}  // namespace

DataQueue::DataQueue(DataQueueConfig config) : config_(config), transit_floor_(config.window / 4) {}

void DataQueue::push(EncodedFrame frame, int64_t now) {
    ++counters_.received;
    transit_floor_.update(sat_sub(now, frame.timestamp), now);
    const uint64_t n = number_of(frame);
    if (expected_ && n < *expected_) {
        ++counters_.late;
        return;
    }
    auto at = std::upper_bound(frames_.begin(), frames_.end(), n,
                               [](uint64_t v, const EncodedFrame& f) { return v < number_of(f); });
    if (at != frames_.begin() && number_of(*std::prev(at)) == n) {
        ++counters_.late;
        return;
    }
    if (frames_.size() >= ceiling()) return;
    frames_.insert(at, std::move(frame));
}

std::optional<int64_t> DataQueue::first_due() const {
    if (frames_.empty()) return std::nullopt;
    return sat_add(sat_add(frames_.front().timestamp, config_.latency), transit_floor_.minimum().value_or(0));
}

std::optional<EncodedFrame> DataQueue::pop(int64_t now) {
    if (frames_.empty()) return std::nullopt;
    const bool forced = over_capacity();
    if (!forced && *first_due() > now) return std::nullopt;
    EncodedFrame f = std::move(frames_.front());
    frames_.pop_front();
    const uint64_t n = number_of(f);
    if (expected_ && *expected_ < n) counters_.lost += n - *expected_;
    ++counters_.released;
    expected_ = n + 1;
    if (forced) ++counters_.forced;
    return f;
}

}  // namespace tolvenbridge
