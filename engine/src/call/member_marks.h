#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/path_stats.h"

// The member list's marks, decided from what the call copied out under its
// locks: who speaks and who is shown as reconnecting. Pure functions, so the
// call's clocks are passed in.
namespace tolvenbridge {

// The members, in the given order, whose voice last had sound less than
// `window` µs before `now` (the engine's steady clock in µs). A member exactly
// `window` old is left out; one never heard (no time) is left out.
std::vector<libkvel::PeerId> speaking_peers(
    const std::vector<std::pair<libkvel::PeerId, std::optional<int64_t>>>& last_sounds, int64_t now, int64_t window);

// Shown as reconnecting: `lost` (the call dials the member again), or its path
// has gone unanswered since a time at least `age_us` before `now_ns` (libkvel's
// steady clock in ns, the clock of PathStats). A peer that answered since its
// last send (unanswered_since 0), or without path statistics, is not.
bool is_reconnecting(bool lost, const std::optional<libkvel::PathStats>& path, uint64_t now_ns, int64_t age_us);

}  // namespace tolvenbridge
