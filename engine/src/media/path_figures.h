#pragma once

#include <cstdint>
#include <optional>

namespace tolvenbridge {

// What one sample of a peer's path statistics says, as the rate adaptation
// reads it and as a forwarding node reports it to a stream's publisher.
// Times in microseconds, rates in bits per second; a rate is absent when the
// sample could not measure it.
struct PathFigures {
    bool probing = false;       // pacing above twice the bandwidth estimate
    bool expired_grew = false;  // more expired frames than in the previous sample
    uint64_t interval = 0;      // since the previous sample; not sent in reports
    uint64_t queue_delay = 0;
    uint64_t round_trip = 0;
    uint64_t round_trip_excess = 0;  // above the smallest round trip of the last 10 s
    std::optional<uint64_t> capacity;
    std::optional<uint64_t> delivery;
    std::optional<uint64_t> goodput;

    bool operator==(const PathFigures&) const = default;
};

}  // namespace tolvenbridge
