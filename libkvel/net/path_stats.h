#pragma once

#include <cstdint>

namespace libkvel {

// Statistics of one connection's current path, sampled on the reactor tick.
// The UDP transport fills every field but the loss ratio; the connection adds
// that and its share of queued bytes. The stream transport leaves it all zero.
struct PathStats {
    bool established = false;      // the sample came from an established path; false = not valid
    uint64_t bandwidth = 0;        // bits per second
    bool in_recovery = false;
    uint64_t pacing_rate = 0;      // bits per second
    uint32_t smoothed_rtt_us = 0;
    uint32_t min_rtt_us = 0;
    uint64_t queued = 0;           // bytes
    uint64_t in_flight = 0;        // bytes
    double loss_ratio = 0.0;       // lost / (lost + delivered) since the previous sample
    uint64_t delivered = 0;        // bytes since the path began
    uint64_t lost = 0;             // bytes since the path began
    uint64_t live_sent = 0;
    uint64_t live_expired = 0;
    uint64_t repair = 0;           // bytes of repair symbols sent
    uint64_t last_receive = 0;     // steady-clock ns
    uint64_t unanswered_since = 0; // steady-clock ns of the first send after the last receive; 0 none
    // The loss recovery was in an application-limited period: the rates above
    // then say what the application offered, not what the path can carry.
    bool app_limited = false;      // always false on stream transports
};

}  // namespace libkvel
