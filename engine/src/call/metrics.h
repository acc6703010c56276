#pragma once

// Small measuring and choosing tools of the call engine: a log-linear
// histogram, event spacing, a windowed minimum, the picture clock of a
// received video stream and the choice of the voices to decode. None of them
// locks: their owners do.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tolvenbridge {

// Counts of non-negative integers (microseconds, bytes): exact below 64, then
// 32 buckets per octave up to bucket 1023.
class Histogram {
public:
    static constexpr int kBuckets = 1024;

    static int bucket_of(int64_t v);
    // The largest value that falls into bucket i.
    static int64_t largest_of(int i);

    void add(int64_t v);
    // The value at rank ceil(count x p), p in 0..1; 0 when empty.
    int64_t percentile(double p) const;
    // later minus earlier, two snapshots of the same histogram.
    static Histogram difference(const Histogram& later, const Histogram& earlier);

    uint32_t bucket(int i) const { return buckets_[static_cast<size_t>(i)]; }
    uint64_t count() const { return count_; }
    uint64_t sum() const { return sum_; }
    int64_t max() const { return max_; }

private:
    std::array<uint32_t, kBuckets> buckets_{};
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    int64_t max_ = 0;
};

// The spacing of events and its jitter (the change from one interval to the next).
class IntervalTracker {
public:
    void add(int64_t t);
    // The next event starts a new run; the totals stay.
    void restart();
    int64_t mean_jitter() const;
    static IntervalTracker difference(const IntervalTracker& later, const IntervalTracker& earlier);

    const Histogram& intervals() const { return intervals_; }
    uint64_t jitter_sum() const { return jitter_sum_; }
    uint64_t jitter_count() const { return jitter_count_; }

private:
    Histogram intervals_;
    uint64_t jitter_sum_ = 0;
    uint64_t jitter_count_ = 0;
    std::optional<int64_t> last_time_;
    std::optional<int64_t> last_interval_;
};

// The smallest value of the newest four time slots that saw a sample.
class WindowedMinimum {
public:
    explicit WindowedMinimum(int64_t slot_length) : slot_length_(slot_length) {}
    void update(int64_t v, int64_t now);
    std::optional<int64_t> minimum() const { return minimum_; }
    void reset() { *this = WindowedMinimum(slot_length_); }

private:
    int64_t slot_length_;
    std::array<std::optional<int64_t>, 4> slots_{};  // [0] the newest
    int64_t newest_start_ = 0;
    bool started_ = false;
    std::optional<int64_t> minimum_;
};

// Paces the pictures of a received video stream: the delay covers the
// transit spikes of the last 10 s except the largest one, ignores those
// around key frames, and never exceeds the limit.
class PlayoutClock {
public:
    explicit PlayoutClock(int64_t limit) : limit_(limit) {}

    // Media time m arrived at local time t; returns the desired delay.
    int64_t observe(int64_t m, int64_t t, bool key);
    // The local time at which media time m is shown; 0 before any observation.
    int64_t due(int64_t m) const;
    // The base transit: arrival minus media time at its smallest.
    int64_t offset() const;
    void reset();
    void set_limit(int64_t v);

    int64_t smoothed() const { return smoothed_; }
    int64_t limit() const { return limit_; }
    // Spikes held for the window; at most kMaxSpikes.
    size_t spikes_held() const { return spikes_.size(); }

    // A peer choosing its frames' times can make every other frame a
    // spike, and each observation walks the held spikes: at 60 pictures a
    // second honest jitter holds at most 300, so the cap costs them nothing.
    static constexpr size_t kMaxSpikes = 1024;

private:
    struct Spike {
        int64_t peak = 0;
        int64_t time = 0;
        bool near_key = false;
    };
    bool counts(const Spike& s) const { return !s.near_key && s.peak <= limit_; }

    int64_t limit_;
    int64_t window_min_ = 0;
    int64_t window_start_ = 0;
    std::optional<int64_t> previous_min_;
    bool started_ = false;
    std::deque<Spike> spikes_;
    Spike current_;
    bool in_spike_ = false;
    std::optional<int64_t> last_key_;
    int64_t smoothed_ = 0;
    int64_t last_update_ = 0;
};

// 0 when whole is 0 or less, else part x 100 / whole.
double percent_of(double part, double whole);

// The process's user plus system time in microseconds; empty when the
// system cannot tell (a 0 would read as a clock that went back).
std::optional<uint64_t> process_cpu_time();

struct TopCandidate {
    std::array<uint8_t, 32> key{};
    std::optional<int64_t> time;  // when the member last had sound
    bool playing = false;
};

// The keys of the n candidates to keep: those with a time first, the most
// recent first, a playing one credited with bonus; ties keep input order.
// Every key in input order when n is 0 or not below the number of candidates.
std::vector<std::array<uint8_t, 32>> choose_top(std::span<const TopCandidate> candidates, size_t n, int64_t bonus);

}  // namespace tolvenbridge
