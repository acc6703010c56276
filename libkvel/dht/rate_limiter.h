#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "libkvel/net/address.h"

namespace libkvel::dht {

// Asked about every received datagram before it is decoded: a source IP that
// sends more than 50 datagrams within 10 s is ignored for 300 s. Loopback is
// never limited. Source addresses of UDP are free to forge, so the table is
// capped and swept at most once a second: whatever a flood of distinct
// sources does, a datagram costs one hash probe. Lives inside the DHT node,
// used on its loop thread only; no lock.
class RateLimiter {
public:
    static constexpr int32_t kMaxPerWindow = 50;
    static constexpr int64_t kWindowNs = 10'000'000'000;
    static constexpr int64_t kBanNs = 300'000'000'000;
    // Below this many entries nothing is swept.
    static constexpr size_t kSweepAbove = 2000;
    static constexpr int64_t kSweepIntervalNs = 1'000'000'000;
    // Past this many, a source without an entry passes untracked: it gets
    // what any newcomer's first datagram gets, and the bans already in the
    // table still hold.
    static constexpr size_t kMaxEntries = 10'000;

    // False: drop the datagram unread. `now` is steady-clock nanoseconds.
    bool allow(const IpAddress& source, int64_t now);

    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        int32_t count = 0;
        int64_t window_start = 0;
        int64_t banned_until = 0;
    };

    void sweep(int64_t now);

    std::unordered_map<IpAddress, Entry> entries_;
    int64_t next_sweep_ = std::numeric_limits<int64_t>::min();
};

}  // namespace libkvel::dht
