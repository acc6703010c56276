#pragma once

// Thins a source that delivers faster than wanted to one picture per
// interval, taking a picture up to the tolerance early. Not thread-safe: one
// delivering thread asks.

#include <cstdint>

namespace tolvenbridge {

class FramePacer {
public:
    FramePacer(int64_t interval, int64_t tolerance) : interval_(interval), tolerance_(tolerance) {}
    // The pacer of a camera at fps pictures a second (fps non-zero).
    static FramePacer for_rate(uint32_t fps);

    // Whether the picture at now (microseconds) is passed on.
    bool due(int64_t now);

    int64_t interval() const { return interval_; }
    int64_t tolerance() const { return tolerance_; }
    int64_t next_due() const { return next_due_; }
    bool started() const { return started_; }

private:
    int64_t interval_;
    int64_t tolerance_;
    int64_t next_due_ = 0;
    bool started_ = false;
};

}  // namespace tolvenbridge
