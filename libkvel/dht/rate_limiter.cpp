#include "libkvel/dht/rate_limiter.h"

#include "libkvel/core/logger.h"

namespace libkvel::dht {
bool RateLimiter::allow(const IpAddress& source, int64_t now) {
    if (source.is_loopback()) return true;
    if (entries_.size() > kSweepAbove && now >= next_sweep_) sweep(now);
    auto it = entries_.find(source);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxEntries) return true;
        it = entries_.emplace(source, Entry{}).first;
    }
    Entry& entry = it->second;
    if (now < entry.banned_until) return false;
    if (now - entry.window_start >= kWindowNs) {
        entry.window_start = now;
        entry.count = 0;
    }
    if (++entry.count > kMaxPerWindow) {
        entry.banned_until = now + kBanNs;
        KVEL_DEBUG("dht", "rate-limit ban: " << source.to_string() << " (" << entry.count << " queries in window)");
        return false;
    }
    return true;
}

void RateLimiter::sweep(int64_t now) {
    std::erase_if(entries_, [now](const auto& item) {
        const Entry& entry = item.second;
        return now >= entry.banned_until && now - entry.window_start >= kWindowNs;
    });
    next_sweep_ = now + kSweepIntervalNs;
}

}  // namespace libkvel::dht
