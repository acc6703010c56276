#pragma once
// The pieces that adapt an own stream's bitrate to its receivers' paths:
// what one path sample says, a stream's controller, and the estimate of this
// node's own upload. Each is guarded by its owner's lock. Times are
// microseconds of the session clock, rates bits per second.
#include "engine/src/media/path_figures.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/path_stats.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tolvenbridge {

// A copy whose rates are multiplied by share and rounded.
PathFigures scaled(const PathFigures& figures, double share);
// Whether the path is queueing or expiring frames against a stream's
// latency; a probing path never is.
bool congested(const PathFigures& figures, uint64_t latency);

// A peer's recent samples: the previous one, a second of delivered bytes
// for the goodput and ten seconds of round trips for the floor.
class PathHistory {
public:
    // An invalid sample gives empty figures and changes nothing.
    PathFigures update(const libkvel::PathStats& stats, int64_t now);

private:
    libkvel::PathStats previous_{};
    bool has_previous_ = false;
    int64_t previous_time_ = 0;
    uint64_t previous_queue_delay_ = 0;
    std::deque<std::pair<int64_t, uint64_t>> goodput_window_;     // (time, delivered bytes without repair)
    std::deque<std::pair<int64_t, uint64_t>> round_trip_window_;  // increasing round trips front to back
};

class BitrateController {
public:
    BitrateController(uint32_t minimum, uint32_t start, uint32_t maximum, uint64_t latency)
        : minimum_(minimum), start_(start), maximum_(maximum), latency_(latency), current_(start) {}

    // Each gives the new rate when the current one changed.
    std::optional<uint32_t> decrease(int64_t now, const PathFigures& figures);
    std::optional<uint32_t> increase(int64_t now, std::optional<uint64_t> capacity, std::optional<uint64_t> goodput);
    std::optional<uint32_t> cap(uint64_t rate);
    std::optional<uint32_t> reset();
    // A new window, valid as RateRange::valid says; the current rate is kept
    // within it.
    std::optional<uint32_t> set_range(uint32_t minimum, uint32_t start, uint32_t maximum);

    uint32_t current() const { return current_; }
    uint32_t minimum() const { return minimum_; }
    uint32_t start() const { return start_; }
    uint32_t maximum() const { return maximum_; }
    uint64_t latency() const { return latency_; }
    uint64_t backoff() const { return backoff_; }

private:
    std::optional<uint32_t> target(double x);

    uint32_t minimum_, start_, maximum_;
    uint64_t latency_;
    uint32_t current_;
    std::optional<double> backoff_rate_;
    uint64_t backoff_ = 1'000'000;
    std::optional<int64_t> last_decrease_, last_increase_;
};

// Finds out when this node's own upload is what limits its receivers: two
// or more of them congested within one second while their goodputs together
// stay where they are.
class UploadEstimator {
public:
    // Whether a new limit was set.
    bool update(const libkvel::PeerId& peer, const PathFigures& figures, bool peer_congested, uint64_t receivers,
                int64_t now);
    void forget(const libkvel::PeerId& peer) { peers_.erase(peer); }
    std::optional<uint64_t> limit() const { return limit_; }
    size_t peer_count() const { return peers_.size(); }

private:
    struct Entry {
        int64_t first_seen = 0;
        int64_t last_seen = 0;
        uint64_t goodput = 0;
        uint64_t round_trip_excess = 0;
        std::optional<int64_t> congested_at;
    };
    std::unordered_map<libkvel::PeerId, Entry> peers_;
    std::optional<uint64_t> limit_;
    int64_t limit_time_ = 0;
    std::optional<int64_t> gap_at_;
};

}  // namespace tolvenbridge
