#pragma once

// The adaptive jitter buffer of one received audio stream: frames ordered by
// number, a target delay at a high quantile of the measured delay variation,
// and a count of every frame and microsecond that did not play as sent. The
// owner serialises every call; nothing here locks or decodes.

#include "engine/src/call/metrics.h"
#include "engine/src/media/session_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvenbridge {

struct PlayoutBufferConfig {
    int64_t min_delay = 10'000;
    int64_t max_delay = 400'000;
    double quantile = 0.985;
    int64_t forget_time = 10'000'000;
    uint64_t capacity = 64;

    // The configuration a player uses for a stream of this latency.
    static PlayoutBufferConfig for_latency(int64_t latency);
};

struct PlayoutCounters {
    uint64_t received = 0;
    uint64_t played = 0;
    uint64_t late = 0;
    uint64_t lost = 0;
    uint64_t dropped = 0;
    uint64_t concealed_us = 0;
    uint64_t gap_us = 0;
    uint64_t waited_us = 0;
    uint64_t skipped_us = 0;
    uint64_t dry_us = 0;
};

struct PlayoutStep {
    enum Kind : uint8_t { kNothing = 0, kFrame = 1, kFill = 2 };
    uint8_t kind = kNothing;
    int64_t time = 0;
    int64_t duration = 0;
    // The frame to decode, or for a fill the next frame whose redundant data
    // rebuilds the end of the gap.
    std::optional<EncodedFrame> frame;
};

class PlayoutBuffer {
public:
    // A peer's frame spacing is believed only within these bounds: a
    // spacing of 1 us would make every fill a microsecond long and the
    // player ask twenty thousand times per 20 ms of sound.
    static constexpr int64_t kShortestFrame = 2'500;
    static constexpr int64_t kLongestFrame = 120'000;

    explicit PlayoutBuffer(PlayoutBufferConfig config);

    void insert(EncodedFrame frame, int64_t now);
    PlayoutStep next(int64_t now);
    void set_floor(int64_t v);
    void reset();

    const PlayoutCounters& counters() const { return counters_; }
    const PlayoutBufferConfig& config() const { return config_; }
    int64_t delay() const { return delay_; }
    int64_t target() const { return target_; }
    int64_t histogram_target() const { return histogram_target_; }
    int64_t floor() const { return floor_; }
    int64_t frame_duration() const { return duration_; }
    size_t size() const { return frames_.size(); }
    bool started() const { return started_; }

private:
    static constexpr int kBins = 256;
    static constexpr int64_t kBinWidth = 2000;
    static constexpr int64_t kDueSlack = 1000;

    void observe(const EncodedFrame& frame, int64_t now);
    void recompute_target();
    int64_t clamp_delay(int64_t v) const;
    PlayoutStep fill(int64_t d, bool advance, std::optional<EncodedFrame> frame = std::nullopt);
    PlayoutStep wait_fill();
    // The first frame, handed out or (when catching up) thrown away.
    std::optional<PlayoutStep> pop(int64_t now);
    int64_t compute_delay(int64_t now) const;

    PlayoutBufferConfig config_;
    PlayoutCounters counters_;
    std::vector<EncodedFrame> frames_;
    WindowedMinimum transit_floor_;
    std::array<double, kBins> bins_{};
    int64_t last_decay_ = 0;
    bool decayed_ = false;
    bool sampled_ = false;
    int64_t target_;
    int64_t histogram_target_;
    int64_t floor_ = 0;
    int64_t duration_ = 20'000;
    bool duration_known_ = false;
    std::optional<std::pair<int64_t, int64_t>> last_header_;  // number, time
    bool started_ = false;
    std::optional<int64_t> first_arrival_;
    int64_t position_ = 0;
    int64_t expected_ = 0;
    int64_t delay_ = 0;
    std::optional<int64_t> high_since_;
    std::optional<int64_t> low_since_;
};

}  // namespace tolvenbridge
