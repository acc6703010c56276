#include "libkvel/udp/repair_budget.h"

#include <algorithm>
#include <cmath>

#include "libkvel/udp/reed_solomon.h"

namespace libkvel::udp {

namespace {
constexpr uint64_t kPacketBytes = 1220;
constexpr uint64_t kMinimumWindow = 64 * kPacketBytes;
constexpr uint64_t kFullWindow = 512 * kPacketBytes;
}  // namespace

uint32_t repair_count_for_loss(uint32_t g, double loss, double target) {
    if (g == 0 || !(loss > 0)) return 0;
    const double q = std::min(loss, 0.5);
    const uint32_t n = std::min(g, RepairGeometry::kMaxRepairRows);
    const double ratio = q / (1 - q);
    for (uint32_t r = 0; r < n; ++r) {
        const uint32_t total = g + r;
        // Binomial terms from (1 - q)^N upward by their ratio.
        double term = std::pow(1 - q, total);
        double at_most_r = term;
        for (uint32_t j = 0; j < r; ++j) {
            term *= static_cast<double>(total - j) / (j + 1) * ratio;
            at_most_r += term;
        }
        if (target >= 1 - at_most_r) return r;
    }
    return n;
}

void LossRateEstimator::update(uint64_t acknowledged, uint64_t lost) {
    const uint64_t newly_lost = lost > last_lost_ ? lost - last_lost_ : 0;
    const uint64_t newly_acknowledged = acknowledged > last_acknowledged_ ? acknowledged - last_acknowledged_ : 0;
    const uint64_t total = newly_lost + newly_acknowledged;
    if (total < kMinimumWindow) return;
    const double weight = std::min(static_cast<double>(total) / kFullWindow, 1.0);
    rate_ += (static_cast<double>(newly_lost) / total - rate_) * weight;
    last_acknowledged_ = acknowledged;
    last_lost_ = lost;
}

}  // namespace libkvel::udp
