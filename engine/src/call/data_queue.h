#pragma once

// Orders the frames of a data stream by number and releases each one a fixed
// latency after the earliest moment it could have arrived. Owned by the data
// player's worker, which guards it.

#include "engine/src/call/metrics.h"
#include "engine/src/media/session_records.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace tolvenbridge {

struct DataQueueConfig {
    int64_t latency = 0;
    int64_t window = 10'000'000;  // of the transit floor
    uint64_t capacity = 8192;
};

struct DataQueueCounters {
    uint64_t received = 0;
    uint64_t released = 0;
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t forced = 0;
};

class DataQueue {
public:
    explicit DataQueue(DataQueueConfig config);

    // Frame numbers compare unsigned. A late or duplicate frame is counted
    // and released, and so is any frame offered while twice the capacity is
    // held: a peer sending faster than the output drains must not grow the
    // queue without end (the frame's number then shows in lost).
    void push(EncodedFrame frame, int64_t now);
    // The first frame when it is due, or at once when more than the capacity is held.
    std::optional<EncodedFrame> pop(int64_t now);
    // The first frame's due time, if any frame is held.
    std::optional<int64_t> first_due() const;
    bool over_capacity() const { return frames_.size() > config_.capacity; }
    size_t size() const { return frames_.size(); }
    uint64_t ceiling() const { return 2 * config_.capacity; }

    const DataQueueCounters& counters() const { return counters_; }
    const DataQueueConfig& config() const { return config_; }

private:
    DataQueueConfig config_;
    DataQueueCounters counters_;
    WindowedMinimum transit_floor_;
    std::deque<EncodedFrame> frames_;
    std::optional<uint64_t> expected_;
};

}  // namespace tolvenbridge
