#pragma once

// How many lines a video stream sends and at what bitrate: the bitrate rule
// that scales a base rate with the picture size and frame rate, and the
// controller of the automatic size mode, which lowers the lines when the
// allowed bitrate or the encoder cannot keep up and raises them again, with
// growing patience, when they can. Times are microseconds of the
// publisher's clock. Not thread-safe: the publisher's encode thread alone
// drives it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvenbridge {

// base x (width x height x fps / (1920 x 1080 x 60))^0.75, held between
// 1,000,000 and 2^32 - 1: the base is the rate of 1080 lines at 60 pictures a
// second.
uint32_t target_bitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t base);

// A size at which the encoder fell behind.
struct RateOverload {
    uint32_t lines = 0;
    int64_t encode_per_picture = 0;  // µs per encoded picture in that window
    int64_t at = 0;
    int64_t penalty = 0;  // how long it bars raising to this size
};

// The counters a decision reads: captured and skipped pictures (the
// publisher's statistics), pictures encoded and their time in µs (planning
// and encoding).
struct RateCounters {
    uint64_t captured = 0;
    uint64_t skipped = 0;
    uint64_t encoded = 0;
    uint64_t encode_time = 0;
};

class RateController {
public:
    // The heights stepped through, largest first.
    static constexpr std::array<uint32_t, 4> kHeights{2160, 1440, 1080, 720};
    static constexpr int64_t kHold = 5'000'000;  // no decision this long after a change
    static constexpr int64_t kWindow = 2'000'000;
    static constexpr int64_t kLowFor = 3'000'000;
    static constexpr int64_t kFirstRaiseWait = 10'000'000;
    static constexpr int64_t kLongestRaiseWait = 160'000'000;
    static constexpr int64_t kRaiseKept = 60'000'000;    // a raise this old has lasted
    static constexpr int64_t kRaiseFailed = 20'000'000;  // a lowering this soon after a raise doubles the wait
    static constexpr int64_t kFirstPenalty = 300'000'000;
    static constexpr int64_t kLongestPenalty = 2'400'000'000;

    // max_lines 0: no bound. fps 0 counts as 1.
    void start(uint32_t max_lines, uint32_t fps, uint32_t base_bitrate, int64_t now);
    // The lines for the pictures after this one (0: the size they come).
    uint32_t decide(int64_t now, uint32_t width, uint32_t height, uint32_t allowed, const RateCounters& counters);
    // The bitrate that lines of that aspect (longer / shorter side) need.
    uint32_t need(uint32_t lines, double aspect) const;
    void encoder_opened(int64_t now) { encoder_opened_at_ = now; }

    uint32_t current() const { return current_; }
    int64_t raise_wait() const { return raise_wait_; }
    const std::vector<RateOverload>& overloads() const { return overloads_; }
    std::optional<double> measured_rate() const { return measured_rate_; }

private:
    void lower(uint32_t lines, int64_t now, const RateCounters& counters);
    void new_window(int64_t now, const RateCounters& counters);
    bool raise_barred(uint32_t candidate, uint32_t allowed, double aspect, int64_t now) const;

    uint32_t max_lines_ = 0;
    uint32_t fps_ = 1;
    uint32_t base_bitrate_ = 0;
    uint32_t current_ = 0;
    int64_t changed_at_ = 0;
    std::optional<int64_t> low_since_;
    std::optional<int64_t> high_since_;
    std::optional<int64_t> raised_at_;
    int64_t raise_wait_ = kFirstRaiseWait;
    std::vector<RateOverload> overloads_;  // one per size fallen behind at, the newest few
    int64_t measured_at_ = 0;
    RateCounters counters_at_;
    std::optional<double> measured_rate_;
    std::optional<int64_t> encoder_opened_at_;
};

}  // namespace tolvenbridge
