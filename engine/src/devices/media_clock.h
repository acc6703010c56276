#pragma once

// Device time stamps in 100-nanosecond units of the monotonic clock (the
// unit the capture layers hand out) and their conversion to an engine Clock.

#include "engine/src/core/clock.h"

#include <cstdint>

namespace tolvenbridge {

// CLOCK_MONOTONIC, the base of SteadyClock, in 100-nanosecond units.
int64_t qpc_now_100ns();

// The clock's microsecond for a device time t: now - (qpc_now_100ns - t) / 10
// (integer division). Exact for SteadyClock, which reads the same base.
int64_t to_clock_time(int64_t t_100ns, const Clock& clock);

}  // namespace tolvenbridge
