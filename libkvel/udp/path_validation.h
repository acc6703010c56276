#pragma once

#include <cstdint>

#include "libkvel/net/address.h"

// How a UDP connection follows its peer to a new address: the challenge it
// sends there, the validated address it keeps to fall back on while the new
// one is unproven, and the retry schedule of the challenge. The connection
// owns the current path and the validated flag; this keeps the rest and
// says what they become. Reactor thread only; steady-clock nanoseconds.
namespace libkvel::udp {

struct PathChallengeState {
    bool active = false;
    Address address;
    uint64_t data = 0;
    bool off_path = false;  // another IP address: the congestion state does not carry over
    uint32_t attempts = 0;
    int64_t deadline = 0;
};

class PathValidation {
public:
    static constexpr uint32_t kMaxAttempts = 3;

    // An authenticated packet with a new largest number came from `from`,
    // not the path. True when the peer went back to the held previous path:
    // the path is restored and validated. Otherwise the path moves to
    // `from` (the old one held when it was validated), validated is cleared,
    // and start() is due unless a challenge to `from` already runs.
    bool on_peer_moved(Address& path, bool& validated, const Address& from);
    bool challenging(const Address& to) const { return challenge_.active && challenge_.address == to; }

    // A new challenge to `to` (the caller then sends it with note_sent).
    const PathChallengeState& start(const Address& to, const Address& path);
    // Each send of the challenge, whether or not the packet could go:
    // waits 1, 2 and 4 probe intervals.
    void note_sent(int64_t now, int64_t probe_interval);

    enum class TimerAction { Nothing, Resend, GaveUp };
    // At the challenge deadline: resend, or give up after three sends
    // (falling back to the previous path when the challenged address is
    // the path and one is held).
    TimerAction on_timer(int64_t now, Address& path, bool& validated);

    // A PathResponse matched the challenge data. True when the challenged
    // address is the path, which is then proven (validated, previous
    // dropped); off_path_out tells whether the congestion state restarts.
    bool on_response(const Address& path, bool& validated, bool& off_path_out);

    bool holds_previous() const { return has_previous_; }
    const Address& previous() const { return previous_; }
    const PathChallengeState& challenge() const { return challenge_; }
    // The deadline of the active challenge; 0 when none.
    int64_t deadline() const { return challenge_.active ? challenge_.deadline : 0; }

private:
    Address previous_;
    bool has_previous_ = false;
    PathChallengeState challenge_;
    uint64_t counter_ = 0;
};

}  // namespace libkvel::udp
