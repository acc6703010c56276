#pragma once

#include <cstdint>

namespace libkvel::udp {

// How many repair symbols per block keep the chance of an unrecoverable
// block at or below target, for g source symbols per block at loss rate
// loss (taken as at most 0.5). 0 when g is 0 or loss is not positive; at
// most min(g, 48).
uint32_t repair_count_for_loss(uint32_t g, double loss, double target);

// The connection's smoothed loss rate, from its running totals of
// acknowledged and lost bytes. Windows of fewer than 64 packets are held
// back until enough traffic has passed to say something. Reactor thread only.
class LossRateEstimator {
public:
    void update(uint64_t acknowledged, uint64_t lost);
    double rate() const { return rate_; }

private:
    uint64_t last_acknowledged_ = 0;
    uint64_t last_lost_ = 0;
    double rate_ = 0;
};

}  // namespace libkvel::udp
