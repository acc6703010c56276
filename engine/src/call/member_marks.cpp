#include "engine/src/call/member_marks.h"

#include <limits>

#include "engine/src/call/saturating.h"

namespace tolvenbridge {

std::vector<libkvel::PeerId> speaking_peers(
    const std::vector<std::pair<libkvel::PeerId, std::optional<int64_t>>>& last_sounds, int64_t now, int64_t window) {
    std::vector<libkvel::PeerId> out;
    for (const auto& [peer, last] : last_sounds) {
        if (last && sat_sub(now, *last) < window) out.push_back(peer);
    }
    return out;
}

bool is_reconnecting(bool lost, const std::optional<libkvel::PathStats>& path, uint64_t now_ns, int64_t age_us) {
    if (lost) return true;
    if (!path || path->unanswered_since == 0) return false;
    const uint64_t since = path->unanswered_since;
    if (since > now_ns) return false;
    if (age_us <= 0) return true;
    if (static_cast<uint64_t>(age_us) > std::numeric_limits<uint64_t>::max() / 1000) return false;
    return now_ns - since >= static_cast<uint64_t>(age_us) * 1000;
}

}  // namespace tolvenbridge
