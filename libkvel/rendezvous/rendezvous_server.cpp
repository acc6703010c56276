// The server role: registrations and watches of key hashes, telling holders
// of each other, moves, and the list of other servers. Every table is bounded
// by the configuration's limits, per peer and, with per-source budgets, per
// source address; every request a peer makes at will (register, take back,
// moved, watch) by its rate window. Watchers hear changed counts at most once
// a period, whatever the holders do meanwhile.

#include "libkvel/rendezvous/rendezvous.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace libkvel {

using namespace rendezvous;

namespace {

constexpr const char* kCategory = "rendezvous";

template <typename T>
bool contains(const std::vector<T>& items, const T& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

template <typename T>
void remove_one(std::vector<T>& items, const T& item) {
    const auto it = std::find(items.begin(), items.end(), item);
    if (it != items.end()) items.erase(it);
}

}  // namespace

uint64_t Rendezvous::holders_besides(const KeyHash& key, const PeerId& watcher) const {
    const auto it = holders_.find(key);
    if (it == holders_.end()) return 0;
    return it->second.size() - (contains(it->second, watcher) ? 1 : 0);
}

void Rendezvous::hold_watcher_notices(const KeyHash& key) {
    const auto it = watchers_.find(key);
    if (it == watchers_.end()) return;
    for (const PeerId& watcher : it->second) {
        const uint64_t count = holders_besides(key, watcher);
        HeldAnswer& held = held_answers_[watcher];
        const auto [at, added] = held.index.try_emplace(key, held.pairs.size());
        if (added) {
            held.pairs.push_back(WatchCount{key, count});
        } else {
            held.pairs[at->second].holders = count;
        }
    }
}

void Rendezvous::send_held_answers() {
    WatcherNotices notices;
    {
        std::lock_guard lock(mutex_);
        for (auto& [watcher, held] : held_answers_) notices.emplace(watcher, std::move(held.pairs));
        held_answers_.clear();
    }
    send_watch_answers(notices);
}

IpAddress Rendezvous::source_of(const PeerId& peer) const {
    const std::optional<PeerInfo> info = find_peer(peer);
    if (!info || !info->address) return IpAddress{};
    return info->address->ip.host_prefix();
}

Rendezvous::SourceUse* Rendezvous::source_use(PeerState& state, const IpAddress& now_at) {
    if (!per_source_budgets()) return nullptr;
    if (state.registered.empty() && state.watched.empty()) state.source = now_at;
    return &source_use_[state.source];
}

void Rendezvous::release_source(const PeerState& state, uint64_t keys, uint64_t watches) {
    if (!per_source_budgets() || (keys == 0 && watches == 0)) return;
    const auto it = source_use_.find(state.source);
    if (it == source_use_.end()) return;
    it->second.keys -= std::min(it->second.keys, keys);
    it->second.watches -= std::min(it->second.watches, watches);
    if (it->second.keys == 0 && it->second.watches == 0) source_use_.erase(it);
}

void Rendezvous::call_keys_dropped_handlers(const PeerId& peer) const {
    for (const KeysDroppedHandler& handler : keys_dropped_handlers_) handler(peer);
}

void Rendezvous::on_register(const Peer& peer, const KeyHash& key) {
    const PeerId& p = peer.id;
    const IpAddress from = per_source_budgets() ? source_of(p) : IpAddress{};
    std::vector<PeerId> others;
    bool added = false;
    bool over_budget = false;
    {
        std::lock_guard lock(mutex_);
        PeerState& state = peer_state_[p];
        if (!rate_ok(state.register_window, config_.register_rate, steady_now_ns())) return;
        auto holders = holders_.find(key);
        if (holders != holders_.end()) {
            for (const PeerId& other : holders->second) {
                if (other != p && others.size() < kMaxListEntries) others.push_back(other);
            }
        }
        const bool is_new = !contains(state.registered, key);
        SourceUse* use = is_new ? source_use(state, from) : nullptr;
        over_budget = use != nullptr && config_.max_keys_per_address != 0 && use->keys >= config_.max_keys_per_address;
        if (is_new && !over_budget && state.registered.size() < config_.max_keys_per_peer) {
            if (holders == holders_.end() && holders_.size() < config_.max_keys) {
                holders = holders_.emplace(key, std::vector<PeerId>{}).first;
            }
            if (holders != holders_.end()) {
                if (holders->second.size() < config_.max_holders_per_key) {
                    holders->second.push_back(p);
                    state.registered.push_back(key);
                    if (use != nullptr) ++use->keys;
                    added = true;
                } else if (holders->second.empty()) {
                    holders_.erase(holders);
                }
            }
        }
        if (use != nullptr && use->keys == 0 && use->watches == 0) source_use_.erase(state.source);
        if (added) hold_watcher_notices(key);
    }
    if (over_budget) {
        KVEL_WARN_LIMITED(kCategory, "Address " << from.to_string() << " holds " << config_.max_keys_per_address
                                                << " keys; refusing another from peer " << p.short_hex());
    }
    send_server_list(p);
    if (others.empty() && !added) return;
    std::vector<PeerId> listed = others;
    listed.push_back(p);
    const PeerSnapshot snapshot = snapshot_of(listed);
    if (!others.empty()) send(p, write_peer_list(Kind::ToldOf, others, snapshot));
    if (added) {
        const Bytes told = write_peer_list(Kind::ToldOf, {p}, snapshot);
        for (const PeerId& other : others) send(other, told);
    }
    KVEL_DEBUG(kCategory, "Peer " << p.short_hex() << " registered, meeting " << others.size() << " other(s)");
}

void Rendezvous::on_take_back(const Peer& peer, const KeyHash& key) {
    {
        std::lock_guard lock(mutex_);
        const auto state = peer_state_.find(peer.id);
        if (state == peer_state_.end()) return;
        // Registering and taking back in a loop costs the watchers of a key
        // as much as registering alone would; both draw on one window.
        if (!rate_ok(state->second.register_window, config_.register_rate, steady_now_ns())) return;
        if (!contains(state->second.registered, key)) return;
        remove_one(state->second.registered, key);
        release_source(state->second, 1, 0);
        const auto holders = holders_.find(key);
        if (holders != holders_.end()) {
            remove_one(holders->second, peer.id);
            if (holders->second.empty()) holders_.erase(holders);
        }
        hold_watcher_notices(key);
    }
    call_keys_dropped_handlers(peer.id);
    KVEL_DEBUG(kCategory, "Peer " << peer.id.short_hex() << " took a key back");
}

void Rendezvous::on_watch(const Peer& peer, ByteView payload) {
    const std::optional<std::vector<KeyHash>> keys = read_watch(payload);
    if (!keys) return;
    const PeerId& p = peer.id;
    const IpAddress from = per_source_budgets() ? source_of(p) : IpAddress{};
    std::vector<WatchCount> answer;
    bool over_budget = false;
    {
        std::lock_guard lock(mutex_);
        PeerState& state = peer_state_[p];
        if (!rate_ok(state.watch_window, config_.watch_rate, steady_now_ns())) return;
        // This answer carries every count the watch asks for now.
        held_answers_.erase(p);
        release_source(state, 0, state.watched.size());
        for (const KeyHash& key : state.watched) {
            const auto watchers = watchers_.find(key);
            if (watchers == watchers_.end()) continue;
            remove_one(watchers->second, p);
            if (watchers->second.empty()) watchers_.erase(watchers);
        }
        watch_total_ -= static_cast<int64_t>(state.watched.size());
        state.watched.clear();
        SourceUse* use = source_use(state, from);
        const uint64_t budget = use != nullptr && config_.max_watches_per_address != 0
                                    ? config_.max_watches_per_address - std::min(use->watches, config_.max_watches_per_address)
                                    : UINT64_MAX;
        std::vector<KeyHash> accepted;
        std::unordered_set<KeyHash, KeyHashHash> seen;
        seen.reserve(keys->size());
        for (const KeyHash& key : *keys) {
            if (accepted.size() >= config_.max_watch_per_peer ||
                watch_total_ >= static_cast<int64_t>(config_.max_watches)) {
                break;
            }
            if (accepted.size() >= budget) {
                over_budget = true;
                break;
            }
            if (!seen.insert(key).second) continue;
            auto watchers = watchers_.try_emplace(key).first;
            if (watchers->second.size() < config_.max_watchers_per_key) {
                watchers->second.push_back(p);
                accepted.push_back(key);
                ++watch_total_;
                answer.push_back(WatchCount{key, holders_besides(key, p)});
            } else if (watchers->second.empty()) {
                watchers_.erase(watchers);
            }
        }
        if (use != nullptr) {
            use->watches += accepted.size();
            if (use->keys == 0 && use->watches == 0) source_use_.erase(state.source);
        }
        state.watched = std::move(accepted);
    }
    if (over_budget) {
        KVEL_WARN_LIMITED(kCategory, "Address " << from.to_string() << " holds " << config_.max_watches_per_address
                                                << " watches; leaving the rest of peer " << p.short_hex()
                                                << "'s out");
    }
    send(p, write_watch_answer(answer));
    KVEL_DEBUG(kCategory, "Peer " << p.short_hex() << " watches " << answer.size() << " key(s)");
}

void Rendezvous::on_peer_moved(const Peer& peer) {
    if (!running_.load() || !config_.server) return;
    const PeerId& p = peer.id;
    std::vector<PeerId> others;
    {
        std::lock_guard lock(mutex_);
        const auto state = peer_state_.find(p);
        if (state == peer_state_.end() || state->second.registered.empty()) return;
        if (!rate_ok(state->second.register_window, config_.register_rate, steady_now_ns())) return;
        for (const KeyHash& key : state->second.registered) {
            const auto holders = holders_.find(key);
            if (holders == holders_.end()) continue;
            for (const PeerId& other : holders->second) {
                if (others.size() >= kMaxListEntries) break;
                if (other != p && !contains(others, other)) others.push_back(other);
            }
        }
    }
    if (others.empty()) return;
    std::vector<PeerId> listed = others;
    listed.push_back(p);
    const PeerSnapshot snapshot = snapshot_of(listed);
    const Bytes moved = write_peer_list(Kind::Moved, {p}, snapshot);
    for (const PeerId& other : others) send(other, moved);
    send(p, write_peer_list(Kind::Moved, others, snapshot));
    KVEL_INFO_LIMITED(kCategory, "Peer " << p.short_hex() << " moved; telling " << others.size() << " other(s)");
}

void Rendezvous::send_server_list(const PeerId& peer) {
    std::vector<PeerId> said_hello;
    {
        std::lock_guard lock(mutex_);
        PeerState& state = peer_state_[peer];
        if (state.list_sent == generation_) return;
        state.list_sent = generation_;
        for (const PeerId& server : hello_servers_) {
            if (server != peer) said_hello.push_back(server);
        }
    }
    std::vector<PeerId> listed;
    for (const PeerId& server : said_hello) {
        if (listed.size() >= kMaxListEntries) break;
        if (counts_as_server(server)) listed.push_back(server);
    }
    if (listed.empty()) return;
    if (const std::optional<Bytes> frame = write_server_list(listed, snapshot_of(listed))) send(peer, *frame);
}

bool Rendezvous::forget_server_state(const PeerId& peer) {
    held_answers_.erase(peer);
    const auto state = peer_state_.find(peer);
    if (state == peer_state_.end()) return false;
    release_source(state->second, state->second.registered.size(), state->second.watched.size());
    for (const KeyHash& key : state->second.watched) {
        const auto watchers = watchers_.find(key);
        if (watchers == watchers_.end()) continue;
        remove_one(watchers->second, peer);
        if (watchers->second.empty()) watchers_.erase(watchers);
    }
    watch_total_ -= static_cast<int64_t>(state->second.watched.size());
    for (const KeyHash& key : state->second.registered) {
        const auto holders = holders_.find(key);
        if (holders == holders_.end()) continue;
        remove_one(holders->second, peer);
        if (holders->second.empty()) holders_.erase(holders);
        hold_watcher_notices(key);
    }
    const bool held_keys = !state->second.registered.empty();
    peer_state_.erase(state);
    return held_keys;
}

uint64_t Rendezvous::registrations() const {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& [key, peers] : holders_) total += peers.size();
    return total;
}

std::vector<PeerId> Rendezvous::servers() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerId> out(hello_servers_.begin(), hello_servers_.end());
    for (const PeerId& id : address_servers_) {
        if (!hello_servers_.contains(id)) out.push_back(id);
    }
    return out;
}

bool Rendezvous::shares_key(const PeerId& a, const PeerId& b) const {
    std::lock_guard lock(mutex_);
    const auto sa = peer_state_.find(a);
    const auto sb = peer_state_.find(b);
    if (sa == peer_state_.end() || sb == peer_state_.end()) return false;
    for (const KeyHash& key : sa->second.registered) {
        if (contains(sb->second.registered, key)) return true;
    }
    return false;
}

}  // namespace libkvel
