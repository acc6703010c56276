/*
 * Counts lines in windows that open on demand, at the first call after the last one ran out.
 */
#include "libkvel/core/log_limit.h"

namespace libkvel {

bool LogRateLimit::allow(int64_t now_ns, uint64_t& suppressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || now_ns - window_start_ns_ >= window_ns_) {
        started_ = true;
        window_start_ns_ = now_ns;
        used_ = 0;
    }
    if (used_ >= burst_) {
        ++suppressed_;
        return false;
    }
    ++used_;
    // Refusals add up across windows until a line is allowed.
    suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

}  // namespace libkvel
