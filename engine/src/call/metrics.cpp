#include "engine/src/call/metrics.h"

#include "engine/src/call/saturating.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>

namespace tolvenbridge {

int Histogram::bucket_of(int64_t v) {
    if (v < 32) return v < 0 ? 0 : static_cast<int>(v);
    const auto u = static_cast<uint64_t>(v);
    const int s = std::bit_width(u) - 1 - 5;
    const uint64_t b = 32 * static_cast<uint64_t>(s) + (u >> s);
    return b > kBuckets - 1 ? kBuckets - 1 : static_cast<int>(b);
}

int64_t Histogram::largest_of(int i) {
    if (i < 64) return i;
    return (int64_t{i % 32} + 33) * (int64_t{1} << (i / 32 - 1)) - 1;
}

void Histogram::add(int64_t v) {
    v = std::max<int64_t>(v, 0);
    uint32_t& b = buckets_[static_cast<size_t>(bucket_of(v))];
    if (b != UINT32_MAX) ++b;
    ++count_;
    sum_ += static_cast<uint64_t>(v);
    max_ = std::max(max_, v);
}

int64_t Histogram::percentile(double p) const {
    if (count_ == 0) return 0;
    const double r = std::ceil(static_cast<double>(count_) * p);
    uint64_t rank = count_;
    if (!(r >= 1.0)) {
        rank = 1;
    } else if (r < static_cast<double>(count_)) {
        rank = static_cast<uint64_t>(r);
    }
    uint64_t running = 0;
    for (int i = 0; i < kBuckets - 1; ++i) {
        running += buckets_[static_cast<size_t>(i)];
        if (running >= rank) return std::min(largest_of(i), max_);
    }
    return max_;
}

Histogram Histogram::difference(const Histogram& a, const Histogram& b) {
    if (a.count_ < b.count_) return a;
    Histogram d;
    int highest = -1;
    for (size_t i = 0; i < kBuckets; ++i) {
        const uint32_t x = a.buckets_[i], y = b.buckets_[i];
        d.buckets_[i] = x > y ? x - y : 0;
        if (d.buckets_[i] != 0) highest = static_cast<int>(i);
    }
    d.count_ = a.count_ - b.count_;
    d.sum_ = a.sum_ >= b.sum_ ? a.sum_ - b.sum_ : 0;
    if (a.max_ > b.max_) {
        d.max_ = a.max_;
    } else if (highest < 0) {
        d.max_ = 0;
    } else if (highest == kBuckets - 1) {
        d.max_ = a.max_;
    } else {
        d.max_ = std::min(largest_of(highest), a.max_);
    }
    return d;
}

void IntervalTracker::add(int64_t t) {
    if (last_time_) {
        const int64_t interval = sat_sub(t, *last_time_);
        intervals_.add(interval);
        if (last_interval_) {
            const int64_t change = sat_sub(interval, *last_interval_);
            jitter_sum_ += change < 0 ? 0 - static_cast<uint64_t>(change) : static_cast<uint64_t>(change);
            ++jitter_count_;
        }
        last_interval_ = interval;
    }
    last_time_ = t;
}

void IntervalTracker::restart() {
    last_time_.reset();
    last_interval_.reset();
}

int64_t IntervalTracker::mean_jitter() const {
    return jitter_count_ == 0 ? 0 : static_cast<int64_t>(jitter_sum_ / jitter_count_);
}

IntervalTracker IntervalTracker::difference(const IntervalTracker& a, const IntervalTracker& b) {
    IntervalTracker d;
    d.intervals_ = Histogram::difference(a.intervals_, b.intervals_);
    if (a.jitter_count_ >= b.jitter_count_) {
        d.jitter_count_ = a.jitter_count_ - b.jitter_count_;
        d.jitter_sum_ = a.jitter_sum_ >= b.jitter_sum_ ? a.jitter_sum_ - b.jitter_sum_ : 0;
    } else {
        d.jitter_count_ = a.jitter_count_;
        d.jitter_sum_ = a.jitter_sum_;
    }
    return d;
}

void WindowedMinimum::update(int64_t v, int64_t now) {
    if (started_ && sat_sub(now, newest_start_) < slot_length_) {
        slots_[0] = std::min(*slots_[0], v);
    } else {
        for (size_t i = slots_.size() - 1; i > 0; --i) slots_[i] = slots_[i - 1];
        slots_[0] = v;
        newest_start_ = now;
        started_ = true;
    }
    minimum_.reset();
    for (const auto& s : slots_)
        if (s && (!minimum_ || *s < *minimum_)) minimum_ = s;
}

int64_t PlayoutClock::observe(int64_t m, int64_t t, bool key) {
    constexpr int64_t kWindow = 10'000'000;
    constexpr int64_t kKeyNear = 200'000;
    constexpr int64_t kSpikeExcess = 5000;
    const int64_t transit = sat_sub(t, m);
    if (!started_) {
        started_ = true;
        window_min_ = transit;
        window_start_ = t;
        previous_min_.reset();
    } else if (sat_sub(t, window_start_) >= kWindow) {
        previous_min_ = window_min_;
        window_min_ = transit;
        window_start_ = t;
    } else {
        window_min_ = std::min(window_min_, transit);
    }
    const int64_t excess = sat_sub(transit, offset());

    if (key) {
        last_key_ = t;
        while (!spikes_.empty() && sat_sub(t, spikes_.back().time) <= kKeyNear) spikes_.pop_back();
        if (in_spike_) current_.near_key = true;
    }
    if (excess > kSpikeExcess) {
        if (!in_spike_) {
            in_spike_ = true;
            current_ = Spike{0, t, last_key_ && sat_sub(t, *last_key_) <= kKeyNear};
        }
        current_.time = t;
        current_.peak = std::max(current_.peak, excess);
    } else if (in_spike_) {
        in_spike_ = false;
        if (counts(current_)) {
            if (spikes_.size() == kMaxSpikes) spikes_.pop_front();
            spikes_.push_back(current_);
        }
    }
    while (!spikes_.empty() && sat_sub(t, spikes_.front().time) > kWindow) spikes_.pop_front();

    int64_t first = 0, second = 0;
    auto take = [&](int64_t peak) {
        if (peak > first) {
            second = first;
            first = peak;
        } else if (peak > second) {
            second = peak;
        }
    };
    for (const Spike& s : spikes_) take(s.peak);
    size_t peaks = spikes_.size();
    if (in_spike_ && counts(current_)) {
        take(current_.peak);
        ++peaks;
    }
    const int64_t candidate = peaks < 2 ? 0 : second;
    const int64_t desired = std::min(candidate, limit_);

    if (desired > smoothed_) {
        smoothed_ = desired;
    } else if (desired < smoothed_) {
        const int64_t fall = std::max<int64_t>(sat_sub(t, last_update_), 0) / 20;
        smoothed_ = std::max(desired, sat_sub(smoothed_, fall));
    }
    last_update_ = t;
    return desired;
}

int64_t PlayoutClock::offset() const { return previous_min_ ? std::min(*previous_min_, window_min_) : window_min_; }

int64_t PlayoutClock::due(int64_t m) const { return started_ ? sat_add(sat_add(m, offset()), smoothed_) : 0; }

void PlayoutClock::reset() {
    started_ = false;
    spikes_.clear();
    in_spike_ = false;
    current_ = Spike{};
    last_key_.reset();
    smoothed_ = 0;
}

void PlayoutClock::set_limit(int64_t v) {
    limit_ = v;
    smoothed_ = std::min(smoothed_, v);
}

double percent_of(double part, double whole) { return whole <= 0 ? 0.0 : part * 100.0 / whole; }

std::optional<uint64_t> process_cpu_time() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::vector<std::array<uint8_t, 32>> choose_top(std::span<const TopCandidate> candidates, size_t n, int64_t bonus) {
    std::vector<std::array<uint8_t, 32>> keys;
    if (n == 0 || n >= candidates.size()) {
        keys.reserve(candidates.size());
        for (const auto& c : candidates) keys.push_back(c.key);
        return keys;
    }
    std::vector<const TopCandidate*> order;
    order.reserve(candidates.size());
    for (const auto& c : candidates) order.push_back(&c);
    auto value = [bonus](const TopCandidate* c) { return sat_add(c->time.value_or(0), c->playing ? bonus : 0); };
    std::stable_sort(order.begin(), order.end(), [&](const TopCandidate* a, const TopCandidate* b) {
        if (a->time.has_value() != b->time.has_value()) return a->time.has_value();
        const int64_t va = value(a), vb = value(b);
        if (va != vb) return va > vb;
        return a->playing && !b->playing;
    });
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) keys.push_back(order[i]->key);
    return keys;
}

}  // namespace tolvenbridge
