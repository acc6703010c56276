#include "libkvel/udp/path_validation.h"

namespace libkvel::udp {

bool PathValidation::on_peer_moved(Address& path, bool& validated, const Address& from) {
    if (has_previous_ && from == previous_) {
        path = previous_;
        has_previous_ = false;
        challenge_ = PathChallengeState{};
        validated = true;
        return true;
    }
    if (validated) {
        previous_ = path;
        has_previous_ = true;
    }
    path = from;
    validated = false;
    return false;
}

const PathChallengeState& PathValidation::start(const Address& to, const Address& path) {
    challenge_ = PathChallengeState{};
    challenge_.active = true;
    challenge_.address = to;
    challenge_.data = ++counter_;
    // Only the IP address decides: a new port behind the same NAT keeps the
    // congestion state.
    const IpAddress& reference = has_previous_ ? previous_.ip : path.ip;
    challenge_.off_path = !(to.ip == reference);
    return challenge_;
}

void PathValidation::note_sent(int64_t now, int64_t probe_interval) {
    const uint32_t before = challenge_.attempts++;
    challenge_.deadline = now + (int64_t{1} << before) * probe_interval;
}

PathValidation::TimerAction PathValidation::on_timer(int64_t now, Address& path, bool& validated) {
    if (!challenge_.active || now < challenge_.deadline) {
        return TimerAction::Nothing;
    }
    if (challenge_.attempts < kMaxAttempts) {
        return TimerAction::Resend;
    }
    if (challenge_.address == path && has_previous_) {
        path = previous_;
        has_previous_ = false;
        validated = true;
    }
    challenge_ = PathChallengeState{};
    return TimerAction::GaveUp;
}

bool PathValidation::on_response(const Address& path, bool& validated, bool& off_path_out) {
    const PathChallengeState ended = challenge_;
    challenge_ = PathChallengeState{};
    if (!(ended.address == path)) {
        return false;
    }
    has_previous_ = false;
    validated = true;
    off_path_out = ended.off_path;
    return true;
}

}  // namespace libkvel::udp
