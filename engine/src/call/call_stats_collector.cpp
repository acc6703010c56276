/*
 * Each sample compares a new snapshot with the stored one and then replaces it, so successive
 * intervals meet without gap or overlap.
 */
#include "engine/src/call/call_stats_collector.h"

#include <utility>

namespace tolvenbridge {

StatsCollector::StatsCollector(Call& call, Clock& clock)
    : call_(call), clock_(clock), previous_(take_snapshot(call_, now())) {}

CallStats StatsCollector::sample() {
    StatsSnapshot current = take_snapshot(call_, now());
    CallStats stats = diff_snapshots(previous_, current);
    previous_ = std::move(current);
    return stats;
}

}  // namespace tolvenbridge
