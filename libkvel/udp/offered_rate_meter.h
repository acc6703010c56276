#pragma once

#include <cstdint>

#include "libkvel/core/ring.h"

namespace libkvel::udp {

// The rate at which the application offers live bytes, over about the last
// second, for the congestion controller's demand. Falls to 0 after a second
// without new bytes. Reactor thread only.
class OfferedRateMeter {
public:
    // total: live bytes queued since the connection began.
    void update(uint64_t now, uint64_t total);
    // Bytes per second.
    uint64_t rate() const { return rate_; }

private:
    struct Sample {
        uint64_t time = 0;
        uint64_t total = 0;
    };

    Ring<Sample> samples_;
    uint64_t last_total_ = 0;
    uint64_t last_change_ = 0;
    uint64_t rate_ = 0;
};

}  // namespace libkvel::udp
