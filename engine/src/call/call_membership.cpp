/*
 * Keeps three sets under one mutex: peers connected now, peers named but not yet connected, and
 * members. A peer becomes a member once it has been both named and connected, in either order, and
 * named() and connected() each complete the half the other began. When the call cannot name
 * anybody, the sets stay empty and every peer passes.
 */
#include "engine/src/call/call_membership.h"

namespace tolvenbridge {

bool CallMembership::is_member(const libkvel::PeerId& peer) const {
    if (!can_name_) return true;
    std::lock_guard lock(mutex_);
    return members_.contains(peer);
}

bool CallMembership::named(const libkvel::PeerId& peer) {
    if (!can_name_) return false;
    std::lock_guard lock(mutex_);
    if (members_.contains(peer)) return false;
    if (connected_.contains(peer)) {
        members_.insert(peer);
        return true;
    }
    if (!waiting_.insert(peer).second) return false;
    waiting_order_.push_back(peer);
    // The front id may have left the waiting set already; erasing it then changes nothing and the
    // loop goes on to the next oldest.
    while (waiting_.size() > kMaxNamed) {
        waiting_.erase(waiting_order_.front());
        waiting_order_.pop_front();
    }
    // Ids that left the waiting set early (they connected) stay in the order
    // list until they reach its front; compact when they pile up.
    if (waiting_order_.size() > 2 * kMaxNamed) {
        std::deque<libkvel::PeerId> kept;
        for (const libkvel::PeerId& id : waiting_order_)
            if (waiting_.contains(id)) kept.push_back(id);
        waiting_order_.swap(kept);
    }
    return false;
}

bool CallMembership::connected(const libkvel::PeerId& peer) {
    if (!can_name_) return true;
    std::lock_guard lock(mutex_);
    connected_.insert(peer);
    if (waiting_.erase(peer) != 0) members_.insert(peer);
    return members_.contains(peer);
}

void CallMembership::closed(const libkvel::PeerId& peer) {
    if (!can_name_) return;
    std::lock_guard lock(mutex_);
    connected_.erase(peer);
}

size_t CallMembership::named_waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace tolvenbridge
