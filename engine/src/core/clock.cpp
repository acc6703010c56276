#include "engine/src/core/clock.h"

namespace tolvenbridge {

namespace {
constinit SteadyClock steady_clock;
}  // namespace

SteadyClock& SteadyClock::instance() { return steady_clock; }

}  // namespace tolvenbridge
