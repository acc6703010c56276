#pragma once

// Who counts as a member of a call. A call that can name its members (it
// registers its stream name with a server, or looks it up on the DHT)
// admits a connected peer only once something it trusts has named it: a
// server's told-of list, its own DHT lookup, its own target, or an earlier
// admission in this call. Reaching the node is not enough: a port scan or a
// peer list from anybody must not buy the room's keys, chat and files.
// A call that can name nobody admits every peer that is not a server.

#include "libkvel/crypto/peer_id.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace tolvenbridge {

class CallMembership {
public:
    // Named peers not connected yet that are kept; the oldest go first.
    static constexpr size_t kMaxNamed = 1024;

    explicit CallMembership(bool can_name) : can_name_(can_name) {}
    CallMembership(const CallMembership&) = delete;
    CallMembership& operator=(const CallMembership&) = delete;

    bool can_name() const { return can_name_; }
    // Any thread. True when the peer is a member.
    bool is_member(const libkvel::PeerId& peer) const;
    // A trusted source named the peer. True when this admits a peer that is
    // connected now: the caller hands it what was held back and reports it.
    bool named(const libkvel::PeerId& peer);
    // The peer's link is up; true when it is a member.
    bool connected(const libkvel::PeerId& peer);
    // Its last link closed; a member stays one for the rest of the call.
    void closed(const libkvel::PeerId& peer);
    size_t named_waiting() const;

private:
    const bool can_name_;
    mutable std::mutex mutex_;
    std::unordered_set<libkvel::PeerId> members_;
    std::unordered_set<libkvel::PeerId> connected_;
    std::unordered_set<libkvel::PeerId> waiting_;
    std::deque<libkvel::PeerId> waiting_order_;  // oldest first; may hold ids no longer waiting
};

}  // namespace tolvenbridge
