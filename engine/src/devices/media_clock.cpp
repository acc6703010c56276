#include "engine/src/devices/media_clock.h"

#include <ctime>

namespace tolvenbridge {

int64_t qpc_now_100ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

int64_t to_clock_time(int64_t t_100ns, const Clock& clock) {
    const int64_t now = clock.now().time_since_epoch().count();
    return now - (qpc_now_100ns() - t_100ns) / 10;
}

}  // namespace tolvenbridge
