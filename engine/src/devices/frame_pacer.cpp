#include "engine/src/devices/frame_pacer.h"

#include <algorithm>

namespace tolvenbridge {

FramePacer FramePacer::for_rate(uint32_t fps) {
    const int64_t interval = 1'000'000 / static_cast<int64_t>(fps);
    return FramePacer(interval, interval / 4);
}

bool FramePacer::due(int64_t now) {
    if (started_ && now + tolerance_ < next_due_) return false;
    const int64_t candidate = now + interval_ - tolerance_;
    if (started_) {
        // Keeping to the schedule rather than to the last picture stops a
        // steady source from drifting a little later with every picture.
        next_due_ = std::max(next_due_ + interval_, candidate);
    } else {
        next_due_ = candidate;
        started_ = true;
    }
    return true;
}

}  // namespace tolvenbridge
