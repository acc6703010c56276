#pragma once

// Turns a running call's counters into the statistics of one interval each
// time it is sampled. It keeps the snapshot of its own previous sample and
// nothing else, so collectors sampled at different cadences never share a
// snapshot and each sees intervals of its own length. One thread only; the
// call and the clock outlive the collector.

#include "engine/src/call/call.h"
#include "engine/src/call/call_stats.h"
#include "engine/src/core/clock.h"

namespace tolvenbridge {

class StatsCollector {
public:
    // Takes the first snapshot now, so the first sample covers the time
    // from here.
    StatsCollector(Call& call, Clock& clock);

    // The statistics since the previous sample (or construction).
    CallStats sample();

private:
    int64_t now() const { return clock_.now().time_since_epoch().count(); }

    Call& call_;
    Clock& clock_;
    StatsSnapshot previous_;
};

}  // namespace tolvenbridge
