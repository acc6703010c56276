// Standby links: a second link of a connected peer that lost the settlement
// is kept for a few seconds instead of closed, so that when the current link
// stops answering (a NAT rebinding, a dropped Wi-Fi) traffic moves over at
// once rather than after a new dial. Checks run on the reactor of the peer's
// current link, where its transport may be read.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection.h"
#include "libkvel/node/node.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";
// At one check every 250 ms, a standby that is not needed sees about 20 checks before it is
// closed.
constexpr int64_t kStandbyLifetimeNs = 5'000'000'000;
constexpr uint64_t kCheckIntervalMs = 250;
constexpr int64_t kMinSilenceNs = 1'000'000'000;

}  // namespace

// A peer has at most one standby. When one is held already, prefer_link decides between the two
// and the loser is closed; the link in use is not touched.
void Node::keep_standby(const PeerInfo& info, LinkHandle link) {
    const uint8_t tie = tie_bit(identity_.peer_id, info.id);
    std::optional<LinkHandle> to_close;
    uint64_t generation = 0;
    {
        std::lock_guard lock(standby_mutex_);
        auto it = standbys_.find(info.id);
        if (it != standbys_.end() && !prefer_link(info, it->second.info, tie)) {
            // The held standby stays, and so does its chain of checks. The generation remains 0,
            // which makes the function return below without starting a second chain.
            to_close = link;
        } else {
            if (it != standbys_.end()) to_close = it->second.link;
            // A new number ends the chain of checks of the replaced standby: its next timer finds
            // another generation in the map and returns.
            generation = ++standby_generation_;
            standbys_[info.id] = Standby{info, link, steady_now_ns() + kStandbyLifetimeNs, generation};
        }
    }
    if (to_close) close_link(*to_close, CloseReason::DuplicateConn);
    if (generation == 0) return;
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory, "Peer " << info.id.short_hex() << ": another link, held as a standby");
    schedule_standby_check(info.id, generation);
}

void Node::schedule_standby_check(const PeerId& peer, uint64_t generation) {
    const std::optional<LinkHandle> current = peers_.connection_of(peer);
    if (!current || current->reactor >= reactors_.size()) return;
    Reactor& reactor = *reactors_[current->reactor];
    const uint8_t index = current->reactor;
    // The timer is added from within the reactor that carries the current link, so that
    // promote_standby later runs where that link's transport may be read.
    reactor.dispatch([this, &reactor, peer, index, generation] {
        reactor.add_timer(kCheckIntervalMs, [this, peer, index, generation] { promote_standby(peer, index, generation); });
    });
}

// One step of a chain of timers. The chain ends when the node stops, the generation no longer
// matches, the standby expires, the peer has no link or the standby takes over; otherwise the step
// arranges the next one.
void Node::promote_standby(const PeerId& peer, uint8_t reactor_index, uint64_t generation) {
    if (!running()) return;
    const int64_t now = steady_now_ns();
    std::optional<LinkHandle> expired;
    {
        std::lock_guard lock(standby_mutex_);
        auto it = standbys_.find(peer);
        if (it == standbys_.end() || it->second.generation != generation) return;
        if (now >= it->second.deadline_ns) {
            // Copied out so that the link is closed after the mutex is released.
            expired = it->second.link;
            standbys_.erase(it);
        }
    }
    if (expired) {
        close_link(*expired, CloseReason::DuplicateConn);
        return;
    }
    const std::optional<LinkHandle> current = peers_.connection_of(peer);
    if (!current) return;
    // The current link may have been replaced by one on another reactor since the timer was set.
    // Its transport must not be read from here, so the chain moves there.
    if (current->reactor != reactor_index) {
        schedule_standby_check(peer, generation);
        return;
    }
    Reactor& reactor = *reactors_[reactor_index];
    if (Connection* connection = reactor.lookup_connection(current->connection)) {
        // The transport's own sample: the connection's would move the loss
        // baseline that the tick's samples are measured from.
        const PathStats stats = connection->transport().path_stats();
        // Four round trips, but at least one second. A smoothed round trip of 50,000 us gives 200
        // ms and is raised to 1 s; one of 400,000 us gives 1.6 s.
        const int64_t silence_limit = std::max<int64_t>(kMinSilenceNs, int64_t{4} * stats.smoothed_rtt_us * 1000);
        if (stats.unanswered_since != 0 && now - static_cast<int64_t>(stats.unanswered_since) >= silence_limit) {
            KVEL_INFO_LIMITED(kCategory, "Peer " << peer.short_hex() << ": its link went unanswered; the standby takes over");
            // A failed switch has already taken the standby out of the map, so the timer set below
            // finds no entry and ends the chain.
            if (switch_to_standby(peer, *current, true)) return;
        }
    }
    reactor.add_timer(kCheckIntervalMs, [this, peer, reactor_index, generation] {
        promote_standby(peer, reactor_index, generation);
    });
}

// The standby leaves the map before anything else happens, so two callers cannot both use it. If
// the peer table refuses the swap, nothing else holds the link and it is closed here.
bool Node::switch_to_standby(const PeerId& peer, LinkHandle expected, bool close_old) {
    Standby standby;
    {
        std::lock_guard lock(standby_mutex_);
        auto it = standbys_.find(peer);
        if (it == standbys_.end()) return false;
        standby = std::move(it->second);
        standbys_.erase(it);
    }
    if (!peers_.replace_link(peer, expected, standby.info, standby.link)) {
        close_link(standby.link, CloseReason::DuplicateConn);
        return false;
    }
    if (close_old) close_link(expected, CloseReason::DuplicateConn);
    Reactor& reactor = *reactors_[standby.link.reactor];
    // The standby may live on another reactor than the old link, so the rest runs there. The send
    // state is attached before the identify message goes out, and handlers hear of the move last.
    reactor.dispatch([this, &reactor, id = standby.link.connection] {
        Connection* connection = reactor.lookup_connection(id);
        if (connection == nullptr) return;
        attach_send_state(*connection);
        send_identify(*connection);
        const Peer moved = peer_of(*connection);
        for (const PeerHandler& handler : link_replaced_handlers_) handler(moved);
    });
    return true;
}

// Forgets the standby without closing its link, and only if it is the very link named; a different
// one held for the peer stays. drop_standby is the variant that closes.
bool Node::drop_standby_if(const PeerId& peer, LinkHandle link) {
    std::lock_guard lock(standby_mutex_);
    auto it = standbys_.find(peer);
    if (it == standbys_.end() || it->second.link != link) return false;
    standbys_.erase(it);
    return true;
}

void Node::drop_standby(const PeerId& peer) {
    std::optional<LinkHandle> link;
    {
        std::lock_guard lock(standby_mutex_);
        auto it = standbys_.find(peer);
        if (it == standbys_.end()) return;
        link = it->second.link;
        standbys_.erase(it);
    }
    close_link(*link, CloseReason::DuplicateConn);
}

void Node::clear_standbys() {
    std::lock_guard lock(standby_mutex_);
    standbys_.clear();
}

}  // namespace libkvel
