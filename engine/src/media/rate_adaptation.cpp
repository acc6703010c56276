#include "engine/src/media/rate_adaptation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvenbridge {
namespace {

constexpr int64_t kRoundTripWindow = 10'000'000;
constexpr int64_t kGoodputWindow = 1'000'000;
constexpr int64_t kLimitLife = 60'000'000;
constexpr uint64_t kGap = 300'000;
constexpr int64_t kSecond = 1'000'000;
constexpr uint64_t kExcessMark = 25'000;
constexpr uint64_t kFirstBackoff = 1'000'000;
constexpr uint64_t kLongestBackoff = 8'000'000;

__extension__ typedef unsigned __int128 Wide;

uint64_t saturate(Wide v) {
    return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// A rate computed in double, rounded to a whole number of bits per second.
uint64_t whole_rate(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709549568.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x + 0.5);
}

uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Bytes over an interval in µs as bits per second; the interval is never 0
// here, and is guarded all the same.
double bits_per_second(uint64_t bytes, int64_t interval) {
    if (interval <= 0) return 0;
    return static_cast<double>(bytes) * 8.0 / (static_cast<double>(interval) / 1'000'000.0);
}

}  // namespace

PathFigures scaled(const PathFigures& figures, double share) {
    PathFigures out = figures;
    auto scale = [share](std::optional<uint64_t>& rate) {
        if (rate) rate = whole_rate(static_cast<double>(*rate) * share);
    };
    scale(out.capacity);
    scale(out.delivery);
    scale(out.goodput);
    return out;
}

bool congested(const PathFigures& figures, uint64_t latency) {
    if (figures.probing) return false;
    if (figures.expired_grew) return true;
    return figures.queue_delay > latency / 4;
}

PathFigures PathHistory::update(const libkvel::PathStats& stats, int64_t now) {
    PathFigures f;
    if (!stats.established) return f;

    const uint64_t round_trip = stats.smoothed_rtt_us;
    f.round_trip = round_trip;
    while (!round_trip_window_.empty() && round_trip_window_.back().second >= round_trip) round_trip_window_.pop_back();
    round_trip_window_.emplace_back(now, round_trip);
    while (round_trip_window_.front().first < now - kRoundTripWindow) round_trip_window_.pop_front();
    f.round_trip_excess = round_trip - round_trip_window_.front().second;

    f.probing = Wide{stats.pacing_rate} > Wide{stats.bandwidth} * 2;

    // Only the bytes still waiting to leave: the bytes in flight are the
    // path's own round trip at work, and on a long path they alone would
    // read as a queue.
    const uint64_t queue_delay =
        stats.bandwidth == 0 ? 0 : saturate(Wide{stats.queued} * 8'000'000 / stats.bandwidth);
    f.queue_delay = std::min(previous_queue_delay_, queue_delay);
    previous_queue_delay_ = queue_delay;

    f.expired_grew = stats.live_expired > (has_previous_ ? previous_.live_expired : 0);

    const uint64_t useful = less(stats.delivered, stats.repair);
    if (!has_previous_) {
        goodput_window_.emplace_back(now, useful);
    } else if (now > previous_time_) {
        while (goodput_window_.size() > 1 && goodput_window_[1].first <= now - kGoodputWindow)
            goodput_window_.pop_front();
        const auto [t0, m0] = goodput_window_.front();
        f.goodput = whole_rate(bits_per_second(less(useful, m0), now - t0));
        goodput_window_.emplace_back(now, useful);

        const int64_t interval = now - previous_time_;
        f.interval = static_cast<uint64_t>(interval);
        if (!f.probing && !previous_.app_limited && !stats.app_limited) {
            const double repair = bits_per_second(less(stats.repair, previous_.repair), interval);
            const double delivery = bits_per_second(less(stats.delivered, previous_.delivered), interval) - repair;
            f.delivery = whole_rate(std::max(0.0, delivery));
            if (stats.bandwidth != 0 &&
                static_cast<double>(stats.bandwidth) <= 1.25 * static_cast<double>(previous_.bandwidth))
                f.capacity = whole_rate(std::max(0.0, static_cast<double>(stats.bandwidth) - repair));
        }
    }
    previous_ = stats;
    has_previous_ = true;
    previous_time_ = now;
    return f;
}

std::optional<uint32_t> BitrateController::target(double x) {
    const uint64_t rounded = whole_rate(x);
    const uint32_t next = static_cast<uint32_t>(std::clamp<uint64_t>(rounded, minimum_, maximum_));
    if (next == current_) return std::nullopt;
    current_ = next;
    return next;
}

std::optional<uint32_t> BitrateController::decrease(int64_t now, const PathFigures& figures) {
    const uint64_t hold = saturate(Wide{figures.round_trip} + latency_);
    if (last_decrease_ && (now < *last_decrease_ || static_cast<uint64_t>(now - *last_decrease_) < hold))
        return std::nullopt;
    last_decrease_ = now;
    std::optional<uint64_t> measured = figures.delivery;
    if (figures.capacity) measured = std::min(*figures.capacity, figures.delivery.value_or(*figures.capacity));
    double c = current_;
    if (measured) {
        const double m = static_cast<double>(*measured);
        if (backoff_rate_ && m >= 0.85 * *backoff_rate_) {
            backoff_ = std::min(2 * backoff_, kLongestBackoff);
        } else {
            backoff_ = kFirstBackoff;
        }
        c = std::clamp(m, c / 2, c);
        backoff_rate_ = c;
    }
    return target(0.85 * c);
}

std::optional<uint32_t> BitrateController::increase(int64_t now, std::optional<uint64_t> capacity,
                                                    std::optional<uint64_t> goodput) {
    if (!last_increase_) {
        last_increase_ = now;
        return std::nullopt;
    }
    if (now - *last_increase_ < kSecond || (last_decrease_ && now - *last_decrease_ < 2 * kSecond))
        return std::nullopt;
    const double c = current_;
    double t = 1.5 * c;
    if (backoff_rate_ && goodput && static_cast<double>(*goodput) > 1.15 * *backoff_rate_) {
        backoff_rate_.reset();
        backoff_ = kFirstBackoff;
    } else if (backoff_rate_) {
        const double h = 0.85 * *backoff_rate_;
        if (h > 1.05 * c) {
            t = std::min(h, 1.5 * c);
        } else {
            const int64_t since = std::max(*last_increase_, last_decrease_.value_or(*last_increase_));
            if (now - since < static_cast<int64_t>(backoff_)) return std::nullopt;
            t = 1.08 * c;
        }
    }
    if (capacity) t = std::min(t, 0.9 * static_cast<double>(*capacity));
    if (t < 1.05 * c) return std::nullopt;
    last_increase_ = now;
    return target(t);
}

std::optional<uint32_t> BitrateController::cap(uint64_t rate) {
    const double x = 0.9 * static_cast<double>(rate);
    if (current_ <= x) return std::nullopt;
    return target(x);
}

std::optional<uint32_t> BitrateController::set_range(uint32_t minimum, uint32_t start, uint32_t maximum) {
    minimum_ = minimum;
    start_ = start;
    maximum_ = maximum;
    return target(current_);
}

std::optional<uint32_t> BitrateController::reset() {
    backoff_rate_.reset();
    backoff_ = kFirstBackoff;
    last_decrease_.reset();
    last_increase_.reset();
    return target(start_);
}

bool UploadEstimator::update(const libkvel::PeerId& peer, const PathFigures& figures, bool peer_congested,
                             uint64_t receivers, int64_t now) {
    if (limit_ && now - limit_time_ > kLimitLife) limit_.reset();
    if (figures.interval > kGap) gap_at_ = now;
    auto [it, added] = peers_.try_emplace(peer);
    Entry& entry = it->second;
    if (added) entry.first_seen = now;
    const bool congested_now =
        peer_congested || (figures.round_trip_excess > kExcessMark && entry.round_trip_excess > kExcessMark);
    entry.last_seen = now;
    entry.goodput = figures.goodput.value_or(0);
    entry.round_trip_excess = figures.round_trip_excess;

    auto recent = [now](int64_t t) { return now - t <= kSecond; };
    uint64_t sum = 0;
    for (const auto& [id, e] : peers_)
        if (recent(e.last_seen)) sum = saturate(Wide{sum} + e.goodput);

    auto clear_marks = [this] {
        for (auto& [id, e] : peers_) e.congested_at.reset();
    };
    if (gap_at_ && now - *gap_at_ <= kSecond) {
        clear_marks();
        return false;
    }
    if (limit_ && 0.85 * static_cast<double>(*limit_) >= static_cast<double>(sum)) return false;
    if (!congested_now) return false;
    entry.congested_at = now;

    uint64_t congested_peers = 0, new_peers = 0;
    for (const auto& [id, e] : peers_) {
        if (!recent(e.last_seen)) continue;
        if (e.congested_at && recent(*e.congested_at)) {
            ++congested_peers;
        } else if (recent(e.first_seen)) {
            ++new_peers;
        }
    }
    if (receivers >= 2 && congested_peers >= 2 && congested_peers + new_peers >= receivers && sum > 0) {
        clear_marks();
        limit_ = std::max(limit_.value_or(0), sum);
        limit_time_ = now;
        return true;
    }
    return false;
}

}  // namespace tolvenbridge
