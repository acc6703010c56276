#include "libkvel/dht/traversal.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "libkvel/core/logger.h"
#include "libkvel/dht/bep42.h"

namespace libkvel::dht {
namespace {

std::atomic<uint32_t> next_sequence{0};

bool has(const Observer& candidate, uint8_t flag) { return (candidate.flags & flag) != 0; }

}  // namespace

// --- Traversal ---

Traversal::Traversal(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& target)
    : table_(table), rpc_(rpc), own_id_(own_id), target_(target), sequence_(next_sequence.fetch_add(1)) {}

Traversal::~Traversal() {
    // No answer or timeout may reach a traversal that is gone.
    for (const auto& candidate : candidates_)
        if (in_flight(*candidate)) rpc_.cancel(candidate.get());
}

bool Traversal::in_flight(const Observer& candidate) {
    return has(candidate, Observer::kQueried) &&
           !has(candidate, Observer::kAlive | Observer::kFailed | Observer::kAbandoned);
}

size_t Traversal::lower_bound(const NodeId& id) const {
    const auto end = candidates_.begin() + sorted_count_;
    return static_cast<size_t>(std::lower_bound(candidates_.begin(), end, id,
                                                [this](const std::shared_ptr<Observer>& c, const NodeId& x) {
                                                    return closer_to(target_, c->id, x);
                                                }) -
                               candidates_.begin());
}

bool Traversal::admit_network(const Address& address) {
    const IpAddress& ip = address.ip;
    if (!ip.is_public()) return true;
    if (ip.is_v4()) {
        const uint32_t prefix = static_cast<uint32_t>(ip.bytes[0]) << 24 | static_cast<uint32_t>(ip.bytes[1]) << 16 |
                                static_cast<uint32_t>(ip.bytes[2]) << 8;
        return prefixes4_.insert(prefix).second;
    }
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | ip.bytes[i];
    return prefixes6_.insert(prefix).second;
}

void Traversal::add_seed(const Address& address) {
    if (finished_) return;
    std::shared_ptr<Observer> seed = new_observer(NodeId{}, address);
    seed->flags |= Observer::kSeed;
    candidates_.push_back(std::move(seed));
}

void Traversal::start(int64_t now) {
    // Contacts that never answered us, or stopped answering, may be forged
    // or gone: they only fill a start set that confirmed ones leave short.
    std::vector<Contact> start = table_.closest(target_, kStartContacts, false);
    if (start.size() < kStartContacts)
        for (const Contact& contact : table_.closest(target_, kStartContacts, true)) {
            if (start.size() >= kStartContacts) break;
            if (!contact.confirmed()) start.push_back(contact);
        }
    for (const Contact& contact : start) add_candidate(contact.id, contact.address, 0);
    if (round(now)) converged();
}

void Traversal::add_candidate(const NodeId& id, const Address& address, uint8_t flags) {
    if (finished_) return;
    const size_t at = lower_bound(id);
    if (at < static_cast<size_t>(sorted_count_) && candidates_[at]->id == id) return;
    if (!admit_network(address)) return;
    std::shared_ptr<Observer> candidate = new_observer(id, address);
    candidate->flags = flags;
    candidates_.insert(candidates_.begin() + static_cast<ptrdiff_t>(at), std::move(candidate));
    ++sorted_count_;
    if (candidates_.size() > kMaxCandidates) cut_to_limit();
}

void Traversal::cut_to_limit() {
    for (size_t i = kMaxCandidates; i < candidates_.size(); ++i) {
        Observer& dropped = *candidates_[i];
        if (!in_flight(dropped)) continue;
        dropped.flags |= Observer::kAbandoned;
        in_flight_ = std::max(0, in_flight_ - 1);
        if (has(dropped, Observer::kShortTimeout)) branch_ = std::max(kMinBranch, branch_ - 1);
        rpc_.cancel(&dropped);
    }
    candidates_.resize(kMaxCandidates);
    sorted_count_ = std::min(sorted_count_, static_cast<int32_t>(kMaxCandidates));
}

bool Traversal::round(int64_t now) {
    if (finished_ || candidates_.empty()) return true;
    int32_t alive = 0;
    int32_t sent = 0;
    int32_t outstanding = 0;
    for (size_t i = 0; i < candidates_.size() && alive < kAliveQuota; ++i) {
        // A copy: the send below runs code outside this traversal.
        const std::shared_ptr<Observer> candidate = candidates_[i];
        if (has(*candidate, Observer::kAlive)) {
            ++alive;
        } else if (has(*candidate, Observer::kFailed | Observer::kAbandoned)) {
            continue;
        } else if (has(*candidate, Observer::kQueried)) {
            if (!has(*candidate, Observer::kShortTimeout)) ++outstanding;
        } else if (in_flight_ < branch_) {
            candidate->flags |= Observer::kQueried;
            if (invoke(candidate, now)) {
                ++in_flight_;
                ++sent;
                ++outstanding;
            } else {
                candidate->flags |= Observer::kFailed;
            }
        }
    }
    if (sent == 0) return outstanding == 0;
    ++rounds_;
    KVEL_DEBUG("dht.traversal",
               name() << " L" << sequence_ << " " << target_.short_hex() << " round " << rounds_ << ": +" << sent
                      << " sent, " << in_flight_ << " in-flight, " << alive << "/" << kAliveQuota
                      << " alive, branch=" << branch_ << ", closest +"
                      << (sorted_count_ == 0 ? 0 : common_prefix_bits(candidates_[0]->id, target_)) << "b");
    return false;
}

void Traversal::on_reply(Observer& candidate, const krpc::Message& reply, uint16_t rtt_ms, int64_t now) {
    if (finished_ || has(candidate, Observer::kAbandoned | Observer::kAlive)) return;
    candidate.flags |= Observer::kAlive;
    if (has(candidate, Observer::kSeed) && !reply.responder_id.is_zero()) {
        candidate.id = reply.responder_id;
        reposition(candidate);
    }
    collect(reply);
    for (const krpc::NodeInfo& node : reply.nodes) {
        if (finished_) break;
        table_.heard_about(node.id, node.address, bep42_id_valid(node.id, node.address));
        add_candidate(node.id, node.address, 0);
    }
    if (finished_) return;
    if (has(candidate, Observer::kShortTimeout)) branch_ = std::max(kMinBranch, branch_ - 1);
    in_flight_ = std::max(0, in_flight_ - 1);
    table_.node_seen(candidate.id, candidate.address, rtt_ms, bep42_id_valid(candidate.id, candidate.address), now);
    if (round(now)) converged();
}

void Traversal::on_failure(Observer& candidate, bool short_timeout, int64_t now) {
    if (finished_ || has(candidate, Observer::kAbandoned | Observer::kAlive | Observer::kFailed)) return;
    if (short_timeout) {
        // One more request may go out while this one may still be answered.
        if (has(candidate, Observer::kShortTimeout)) return;
        candidate.flags |= Observer::kShortTimeout;
        ++branch_;
    } else {
        candidate.flags |= Observer::kFailed;
        if (has(candidate, Observer::kShortTimeout)) branch_ = std::max(kMinBranch, branch_ - 1);
        in_flight_ = std::max(0, in_flight_ - 1);
        if (!has(candidate, Observer::kSeed)) table_.node_failed(candidate.id, candidate.address);
    }
    if (round(now)) converged();
}

void Traversal::reposition(const Observer& candidate) {
    auto it = std::find_if(candidates_.begin(), candidates_.end(),
                           [&candidate](const std::shared_ptr<Observer>& c) { return c.get() == &candidate; });
    if (it == candidates_.end()) return;
    std::shared_ptr<Observer> moved = std::move(*it);
    if (it - candidates_.begin() < sorted_count_) --sorted_count_;
    candidates_.erase(it);
    const size_t at = lower_bound(moved->id);
    candidates_.insert(candidates_.begin() + static_cast<ptrdiff_t>(at), std::move(moved));
    ++sorted_count_;
}

void Traversal::converged() {
    if (finished_) return;
    finished_ = true;
    size_t alive = 0;
    size_t queried = 0;
    for (const auto& candidate : candidates_) {
        if (has(*candidate, Observer::kAlive)) ++alive;
        if (has(*candidate, Observer::kQueried)) ++queried;
    }
    KVEL_DEBUG("dht.find", name() << " L" << sequence_ << " " << target_.short_hex() << " converged in " << rounds_
                                  << " round(s): " << alive << " alive / " << queried << " queried, "
                                  << candidates_.size() << " candidate(s)");
    for (const auto& candidate : candidates_) {
        if (!in_flight(*candidate)) continue;
        candidate->flags |= Observer::kAbandoned;
        rpc_.cancel(candidate.get());
    }
    done();
}

// --- TraversalObserver ---

void TraversalObserver::on_reply(const krpc::Message& reply, uint16_t rtt_ms, int64_t now) {
    traversal_.on_reply(*this, reply, rtt_ms, now);
}

void TraversalObserver::on_timeout(int64_t now) { traversal_.on_failure(*this, false, now); }

void TraversalObserver::on_short_timeout(int64_t now) { traversal_.on_failure(*this, true, now); }

// --- FindPeers ---

FindPeers::FindPeers(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& target,
                     PeersCallback on_peers, PeersCallback on_done)
    : Traversal(table, rpc, own_id, target), on_peers_(std::move(on_peers)), on_done_(std::move(on_done)) {}

bool FindPeers::invoke(const std::shared_ptr<Observer>& candidate, int64_t now) {
    krpc::Message query = krpc::make_get_peers_query("", own_id(), target());
    query.want = want_;
    return rpc_.send(std::move(query), candidate->address, candidate, now);
}

std::shared_ptr<Observer> FindPeers::new_observer(const NodeId& id, const Address& address) {
    return std::make_shared<TraversalObserver>(*this, id, address);
}

void FindPeers::collect(const krpc::Message& reply) {
    if (!reply.token.empty()) tokens_.emplace(reply.responder_id, reply.token);
    if (!reply.values.empty()) add_peers(reply.values);
}

void FindPeers::add_peers(const std::vector<Address>& addresses) {
    std::vector<Address> batch;
    for (const Address& address : addresses) {
        if (peers_.size() >= kMaxPeers) break;
        if (!seen_.insert(address).second) continue;
        peers_.push_back(address);
        batch.push_back(address);
    }
    if (!batch.empty() && on_peers_) on_peers_(batch);
}

void FindPeers::done() {
    if (on_done_) on_done_(peers_);
}

// --- Announce ---

Announce::Announce(RoutingTable& table, RpcManager& rpc, const NodeId& own_id, const NodeId& info_hash,
                   uint16_t port, bool implied_port, PeersCallback on_peers, PeersCallback on_done)
    : FindPeers(table, rpc, own_id, info_hash, std::move(on_peers), std::move(on_done)),
      port_(port),
      implied_port_(implied_port) {}

void Announce::done() {
    size_t announced = 0;
    for (const auto& candidate : candidates()) {
        if (announced == kMaxAnnounces) break;
        if ((candidate->flags & Observer::kAlive) == 0) continue;
        auto token = tokens_.find(candidate->id);
        if (token == tokens_.end()) continue;
        rpc_.send_oneshot(
            krpc::make_announce_peer_query("", own_id(), target(), port_, token->second, implied_port_),
            candidate->address);
        ++announced;
    }
    FindPeers::done();
}

}  // namespace libkvel::dht
