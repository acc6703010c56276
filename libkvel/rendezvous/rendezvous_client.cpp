// The client role: servers dialed with back-off, the per-key choice among
// candidate servers, registering and watching with the servers that greet
// this node, the told-of peers it dials and later hands to the relay or hole
// punching, and the holder counts of watched keys.

#include "libkvel/rendezvous/rendezvous.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/relay_service.h"

#include <algorithm>
#include <unordered_set>

namespace libkvel {

using namespace rendezvous;

namespace {

constexpr const char* kCategory = "rendezvous";
// steady_now_ns counts nanoseconds while the configuration and the waits in this role are in
// milliseconds; every product with this factor is a span in nanoseconds.
constexpr int64_t kMs = 1'000'000;

// Used in log lines. An IPv6 literal holds colons of its own, so it is bracketed to keep the port
// apart: "::1" with port 80 gives "[::1]:80".
std::string slot_text(const std::string& host, uint16_t port) {
    const bool bracket = host.find(':') != std::string::npos;
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A literal address skips the lookup. Callers run this without mutex_, because a name lookup can
// block for long.
std::optional<Address> resolve(const std::string& host, uint16_t port) {
    if (const std::optional<IpAddress> ip = IpAddress::parse(host)) return Address{*ip, port};
    std::string text = resolve_hostname(host);
    // The IPv6 lookup runs only when the first one gives no text at all.
    if (text.empty()) text = resolve_hostname_v6(host);
    if (const std::optional<IpAddress> ip = IpAddress::parse(text)) return Address{*ip, port};
    return std::nullopt;
}

size_t ip_length(const IpAddress& ip) { return ip.is_v4() ? 4 : ip.is_v6() ? 16 : 0; }

// A packet to the peer has gone unanswered for at least the larger of 1 s
// and four round trips.
bool long_unanswered(const PathStats& stats, int64_t now) {
    // Zero stands for nothing outstanding, not for a time, so it must not reach the subtraction
    // below.
    if (stats.unanswered_since == 0) return false;
    // The round trip is in microseconds, hence the factor 1000. A round trip of 100 ms gives 400
    // ms, so the floor of 1 s holds; one of 400 ms gives a patience of 1.6 s.
    const int64_t patience = std::max<int64_t>(1000 * kMs, 4 * static_cast<int64_t>(stats.smoothed_rtt_us) * 1000);
    return now - static_cast<int64_t>(stats.unanswered_since) >= patience;
}

}  // namespace

// Sends one Register frame per key from a copy of the list, so mutex_ is not held while sending. A
// key listed twice is sent twice.
void Rendezvous::register_with(const PeerId& server) const {
    std::vector<KeyHash> keys;
    {
        std::lock_guard lock(mutex_);
        keys = keys_;
    }
    for (const KeyHash& key : keys) send(server, write_key_frame(Kind::Register, key));
}

// The whole watch list goes out as one frame. An empty list is sent only with force: after a
// change it tells the server that nothing is watched any more, while in answer to a hello it would
// say nothing new.
void Rendezvous::send_watch(const PeerId& server, bool force) const {
    std::vector<KeyHash> hashes;
    {
        std::lock_guard lock(mutex_);
        for (const WatchEntry& entry : watch_) hashes.push_back(entry.hash);
    }
    if (!hashes.empty() || force) send(server, write_watch(hashes));
}

void Rendezvous::on_hello(const Peer& peer) {
    // A peer that is not a server of ours must not learn our keys or watch
    // list by greeting us, nor reach the server list we tell others.
    if (!counts_as_server(peer.id)) {
        std::lock_guard lock(mutex_);
        if (unheard_hellos_.size() < kMaxUnheardHellos) unheard_hellos_.insert(peer.id);
        return;
    }
    const PeerId& s = peer.id;
    bool first = false;
    bool by_address = false;
    size_t keys = 0;
    size_t watched = 0;
    {
        std::lock_guard lock(mutex_);
        // The insert reports whether this is the server's first hello. A new server raises
        // generation_, which puts every server list already sent (PeerState::list_sent) behind the
        // current one.
        first = hello_servers_.insert(s).second;
        if (first) ++generation_;
        by_address = address_servers_.contains(s);
        keys = keys_.size();
        watched = watch_.size();
    }
    // Handlers run after the lock is released, since they may call back into this class. A peer
    // already in address_servers_ does not set them off by its hello.
    if (first && !by_address) {
        for (const ServerUpHandler& handler : server_up_handlers_) handler(s);
    }
    if (first) {
        KVEL_INFO(kCategory, "Server " << s.short_hex() << " is up; registering " << keys << " key(s), watching "
                                       << watched);
    } else {
        KVEL_DEBUG(kCategory, "Server " << s.short_hex() << " said Hello again");
    }
    // This runs for repeated hellos too, so a server that greets again gets the full key list and
    // watch list once more.
    register_with(s);
    send_watch(s, false);
}

// Runs in two passes over the list: first the told-of handlers hear every name, then each peer is
// dialed and put in waiting_. handle_waiting later takes the entries that are due and passes the
// peers still not reached to the relay or hole punching.
void Rendezvous::on_peer_list(const Peer& peer, ByteView payload, bool moved) {
    if (payload.empty() || !counts_as_server(peer.id)) return;
    const std::optional<std::vector<ToldPeer>> entries = read_peer_list(payload);
    if (!entries) return;
    const std::vector<PeerId> ids = network_->peer_ids();
    const std::unordered_set<PeerId> connected(ids.begin(), ids.end());
    const PeerId self = network_->local_id();
    const int64_t now = steady_now_ns();
    const int64_t wait_ms = static_cast<int64_t>(moved ? config_.moved_wait_ms : config_.told_wait_ms);
    // With relay_at_once the entry is due immediately, so the next handle_waiting pass takes it.
    // Otherwise a wait of 3000 ms puts it 3,000,000,000 ns after now.
    const int64_t due = config_.relay_at_once ? now : now + wait_ms * kMs;
    // Named before any dial, so a link the dial brings finds its peer named.
    for (const ToldPeer& entry : *entries) {
        if (entry.id == self) continue;
        for (const ToldOfHandler& handler : told_of_handlers_) handler(peer.id, entry.id);
    }
    for (const ToldPeer& entry : *entries) {
        const PeerId& e = entry.id;
        if (e == self || entry.addresses.empty()) continue;
        // A moved peer is dialed even while connected, because the link still listed may lead to
        // the address it has left.
        if (!moved && connected.contains(e)) continue;
        {
            // A server may name many peers; the waiting table stays bounded
            // and a peer that finds no room there is not dialed either.
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= kMaxWaiting && !waiting_.contains(e)) continue;
            // No dial follows in this mode, so the entry alone carries the peer to handle_waiting.
            // An entry already there is overwritten.
            if (config_.relay_at_once) waiting_[e] = Waiting{due, moved};
        }
        if (config_.relay_at_once) {
            KVEL_INFO_LIMITED(kCategory, "Told of " << e.short_hex() << "; relaying immediately via server");
            continue;
        }
        // Moves are rarer than told-of lists: their lines get a limit of their own.
        if (moved) {
            KVEL_INFO_LIMITED(kCategory, "Told of " << e.short_hex() << ", moved, at "
                                                    << entry.addresses.front().to_string() << "; dialing");
        } else {
            KVEL_INFO_LIMITED(kCategory,
                              "Told of " << e.short_hex() << " at " << entry.addresses.front().to_string() << "; dialing");
        }
        bool dialed = false;
        if (dialer_ != nullptr) {
            for (const Address& address : entry.addresses) {
                // The dial stands left of the ||, so every address is tried even after one
                // succeeded; swapped, the first success would skip the rest.
                dialed = dialer_->dial(address, TransportKind::udp, UdpDialOptions{8, 200, false}) || dialed;
            }
        }
        // Without a dial service, or when it took none of the addresses, the network itself dials
        // the first address only.
        if (!dialed) network_->dial(entry.addresses.front());
        std::lock_guard lock(mutex_);
        // The lock was released during the dials and other threads may have filled the table
        // meanwhile, so the limit is checked again before inserting.
        if (waiting_.size() >= kMaxWaiting && !waiting_.contains(e)) continue;
        if (moved) {
            // News of a move restarts the wait and sets the moved flag, which makes handle_waiting
            // judge the link by its path statistics.
            waiting_[e] = Waiting{due, true};
        } else {
            // An entry already waiting keeps its due time and its moved flag. A peer told of at 0
            // s with a wait of 3 s is still due at 3 s when it is named again at 2 s, so repeated
            // lists cannot put off the relay.
            waiting_.try_emplace(e, Waiting{due, false});
        }
    }
}

void Rendezvous::on_server_list(const Peer& peer, ByteView payload) {
    // With no servers handler added, the list is dropped whole and listed_servers_ gains nothing
    // from it.
    if (servers_handlers_.empty() || payload.empty() || !counts_as_server(peer.id)) return;
    const std::optional<std::vector<Address>> addresses = read_address_list(payload);
    if (!addresses) return;
    {
        std::lock_guard lock(mutex_);
        for (const Address& address : *addresses) {
            // The limit bounds only what is remembered; the handlers below still get the complete
            // list. A remembered address matters because a peer whose link comes from it counts as
            // a server.
            if (listed_servers_.size() >= kMaxListedServers) break;
            if (std::find(listed_servers_.begin(), listed_servers_.end(), address) == listed_servers_.end()) {
                listed_servers_.push_back(address);
            }
        }
    }
    KVEL_DEBUG(kCategory, "Server " << peer.id.short_hex() << " told of " << addresses->size() << " other server(s)");
    for (const ServersHandler& handler : servers_handlers_) handler(peer.id, *addresses);
}

// Stores each count under the server that sent it and recomputes the largest across servers.
// Changes are collected under the lock and the watch handlers called after it is released, as they
// may call back in.
void Rendezvous::on_watch_answer(const Peer& peer, ByteView payload) {
    if (!counts_as_server(peer.id)) return;
    const std::optional<std::vector<WatchCount>> counts = read_watch_answer(payload);
    if (!counts) return;
    HandlerNotices notices;
    {
        std::lock_guard lock(mutex_);
        if (!running_.load()) return;
        for (const WatchCount& count : *counts) {
            const bool watched = std::any_of(watch_.begin(), watch_.end(),
                                             [&](const WatchEntry& e) { return e.hash == count.key; });
            // An answer can cross with a change of the watch list. Taking a count for a dropped
            // key would bring back what watch_keys erased and notify the handlers with an empty
            // text.
            if (!watched) continue;
            answers_[peer.id][count.key] = count.holders;
            recompute(count.key, notices);
        }
    }
    call_watch_handlers(notices);
}

// Takes the largest count, not the sum, since one holder may be registered with several servers.
// Answers of 3 and 5 give 5; when the second falls to 2, the result is 3 and one notice goes out.
void Rendezvous::recompute(const KeyHash& key, HandlerNotices& notices) {
    uint64_t largest = 0;
    for (const auto& [server, counts] : answers_) {
        const auto it = counts.find(key);
        if (it != counts.end()) largest = std::max(largest, it->second);
    }
    const auto seen = holders_seen_.find(key);
    const uint64_t before = seen == holders_seen_.end() ? 0 : seen->second;
    if (largest == before) return;
    // Zero is never stored, so a missing entry means 0. Reaching this branch means the earlier
    // count was not 0, hence seen points at a real entry and may be erased.
    if (largest == 0) {
        holders_seen_.erase(seen);
    } else {
        holders_seen_[key] = largest;
    }
    notices.emplace_back(watch_text(key), largest);
}

std::string Rendezvous::watch_text(const KeyHash& key) const {
    for (const WatchEntry& entry : watch_) {
        if (entry.hash == key) return entry.text;
    }
    return {};
}

// A silent link to any peer, not just to a server, makes this node register all its keys again
// with every server that said hello.
void Rendezvous::on_path_stats(const Peer& peer, const PathStats& stats) {
    if (!running_.load()) return;
    const int64_t now = steady_now_ns();
    if (!long_unanswered(stats, now)) return;
    std::vector<PeerId> servers;
    {
        std::lock_guard lock(mutex_);
        // The limit is shared by all peers, as statistics arrive per link. After a round at 10 s,
        // another silent link at 11.5 s does nothing and one at 12 s starts the next round. Zero
        // means no round has run yet.
        if (last_unanswered_ != 0 && now - last_unanswered_ < 2000 * kMs) return;
        last_unanswered_ = now;
        servers.assign(hello_servers_.begin(), hello_servers_.end());
    }
    KVEL_DEBUG(kCategory, "The link to " << peer.id.short_hex() << " went unanswered; registering again");
    for (const PeerId& server : servers) register_with(server);
}

// Scores every candidate against every key by hash and keeps the best for each key, so nodes with
// the same key and the same resolved candidates arrive at the same servers without talking to each
// other. The winners become slots, which dial_servers then dials like the configured ones.
void Rendezvous::choose_servers() {
    std::vector<KeyHash> keys;
    {
        std::lock_guard lock(mutex_);
        keys = keys_;
    }
    if (config_.candidates.empty() || config_.choose == 0 || keys.empty()) return;
    size_t slot_count = 0;
    {
        std::lock_guard lock(mutex_);
        slot_count = slots_.size();
    }
    // Configured slots are resolved first so that a chosen server already among them is recognised
    // by address below and gets no second slot. The lock is released around each lookup, so slots
    // are reached by index and no reference is held across it.
    for (size_t i = 0; i < slot_count; ++i) {
        std::string host;
        uint16_t port = 0;
        {
            std::lock_guard lock(mutex_);
            host = slots_[i].host;
            port = slots_[i].port;
        }
        const std::optional<Address> address = resolve(host, port);
        std::lock_guard lock(mutex_);
        slots_[i].address = address;
    }
    std::vector<Address> kept;
    for (const ServerSpec& candidate : config_.candidates) {
        if (const std::optional<Address> address = resolve(candidate.host, candidate.port)) kept.push_back(*address);
    }
    // The lookups above may have taken long, so a stop in the meantime ends the choice before it
    // changes any table.
    if (!running_.load()) return;
    std::vector<Address> chosen;
    for (const KeyHash& key : keys) {
        std::vector<std::pair<uint64_t, Address>> scored;
        for (size_t i = 0; i < kept.size(); ++i) {
            // The score depends on the IP alone, so two ports at one IP would tie and take two
            // places. The first one listed stands for that IP.
            const bool repeat = std::any_of(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i),
                                            [&](const Address& a) { return a.ip == kept[i].ip; });
            if (repeat) continue;
            // Key hash followed by the raw address bytes: 4 for IPv4, 16 for IPv6. Changing this
            // layout would make nodes disagree on the servers for a key.
            uint8_t input[kKeyHashSize + 16];
            std::copy(key.begin(), key.end(), input);
            const size_t length = ip_length(kept[i].ip);
            std::copy_n(kept[i].ip.bytes.begin(), length, input + kKeyHashSize);
            uint8_t digest[32];
            sha256(digest, input, kKeyHashSize + length);
            uint64_t score = 0;
            // The first eight digest bytes are read as a big-endian number, so the score is the
            // same on every platform.
            for (int b = 0; b < 8; ++b) score = (score << 8) | digest[b];
            scored.emplace_back(score, kept[i]);
        }
        // Highest score first; equal scores keep the order of the candidates.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        // The limit is per key and the results are merged. With two keys, choose at 2 and enough
        // candidates, between two and four servers come out.
        for (size_t i = 0; i < scored.size() && i < config_.choose; ++i) {
            if (std::find(chosen.begin(), chosen.end(), scored[i].second) == chosen.end()) {
                chosen.push_back(scored[i].second);
            }
        }
    }
    std::lock_guard lock(mutex_);
    chosen_ = chosen;
    for (const Address& address : chosen) {
        const bool known = std::any_of(slots_.begin(), slots_.end(),
                                       [&](const ServerSlot& slot) { return slot.address == address; });
        if (!known) {
            // A next try of 0 makes the slot due at the next dial_servers pass. Its host is the
            // address as text, so resolving it later needs no lookup.
            slots_.push_back(ServerSlot{address.ip.to_string(), address.port, address, 0,
                                        static_cast<int64_t>(config_.retry_initial_ms)});
        }
    }
    KVEL_INFO(kCategory, "Chose " << chosen.size() << " of " << kept.size() << " server(s) known");
}

void Rendezvous::dial_servers(int64_t now) {
    size_t slot_count = 0;
    {
        std::lock_guard lock(mutex_);
        slot_count = slots_.size();
    }
    if (slot_count == 0) return;
    std::unordered_set<Address> connected;
    // A peer can be known by several addresses; a match on any of them marks the slot as
    // connected.
    for (const PeerInfo& info : network_->peers()) {
        connected.insert(info.addresses.begin(), info.addresses.end());
        if (info.address) connected.insert(*info.address);
    }
    for (size_t i = 0; i < slot_count; ++i) {
        std::string host;
        uint16_t port = 0;
        {
            std::lock_guard lock(mutex_);
            ServerSlot& slot = slots_[i];
            // While the server is connected, each pass resets the back-off and moves the next try
            // ahead, so after a lost link the first retry comes within the initial delay.
            if (slot.address && connected.contains(*slot.address)) {
                slot.backoff_ms = static_cast<int64_t>(config_.retry_initial_ms);
                slot.next_try = now + slot.backoff_ms * kMs;
                continue;
            }
            if (now < slot.next_try) continue;
            // The next try is set before the lookup, so a failed lookup backs off like a failed
            // dial. Starting from 1000 ms with a maximum of 5000 ms, the waits are 1, 2, 4, 5 and
            // 5 s.
            slot.next_try = now + slot.backoff_ms * kMs;
            slot.backoff_ms = std::min(slot.backoff_ms * 2, static_cast<int64_t>(config_.retry_max_ms));
            host = slot.host;
            port = slot.port;
        }
        // The name is resolved anew at each try, so a server that changed its address is found. A
        // failed lookup clears the stored address.
        const std::optional<Address> address = resolve(host, port);
        {
            std::lock_guard lock(mutex_);
            slots_[i].address = address;
        }
        if (address) {
            KVEL_DEBUG(kCategory, "Dialing server " << slot_text(host, port) << " at " << address->to_string());
            network_->dial(*address);
        } else {
            KVEL_WARN(kCategory, "Cannot resolve server " << slot_text(host, port));
        }
    }
}

// Due entries leave the table before anything is done with them, so each is handled once, and the
// relay and punching calls run without mutex_.
void Rendezvous::handle_waiting(int64_t now) {
    std::vector<std::pair<PeerId, bool>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.due <= now) {
                due.emplace_back(it->first, it->second.moved);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (due.empty()) return;
    const std::vector<PeerId> ids = network_->peer_ids();
    const std::unordered_set<PeerId> connected(ids.begin(), ids.end());
    for (const auto& [id, moved] : due) {
        bool reached = connected.contains(id);
        if (moved) {
            // For a moved peer being connected proves little, as the old link can outlive the
            // move. Its statistics decide when there are some. The clock is read again because
            // they may be newer than now.
            if (const std::optional<PathStats> stats = network_->path_stats(id)) {
                reached = !long_unanswered(*stats, steady_now_ns());
            }
        }
        if (reached) continue;
        KVEL_INFO_LIMITED(kCategory, "Peer " << id.short_hex() << " not reached by dialing; "
                                             << (relay_ != nullptr ? "relaying" : "punching"));
        // Hole punching is used only when there is no relay service.
        if (relay_ != nullptr) {
            relay_->reach(id);
        } else if (punch_ != nullptr) {
            punch_->punch(id);
        }
    }
}

void Rendezvous::reregister(int64_t now) {
    std::vector<PeerId> servers;
    bool dirty = false;
    {
        std::lock_guard lock(mutex_);
        if (now < next_reregister_) return;
        next_reregister_ = now + static_cast<int64_t>(config_.reregister_ms) * kMs;
        servers.assign(hello_servers_.begin(), hello_servers_.end());
        // The flag is read and cleared under one lock. A watch_keys call that comes while the
        // frames go out sets it again, and the next round sends the newer list.
        dirty = watch_dirty_;
        watch_dirty_ = false;
    }
    for (const PeerId& server : servers) {
        register_with(server);
        if (dirty) send_watch(server, true);
    }
}

// Sends only the difference: going from keys A and B to B and C takes back A and registers C,
// leaving B alone. A mere change of order or of repeats sends nothing unless it adds or drops a
// key.
void Rendezvous::set_keys(const std::vector<std::string>& texts) {
    std::vector<KeyHash> keys;
    keys.reserve(texts.size());
    for (const std::string& text : texts) keys.push_back(key_hash(text));
    std::vector<KeyHash> added;
    std::vector<KeyHash> removed;
    std::vector<PeerId> servers;
    {
        std::lock_guard lock(mutex_);
        for (const KeyHash& key : keys) {
            if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) added.push_back(key);
        }
        for (const KeyHash& key : keys_) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) removed.push_back(key);
        }
        keys_ = std::move(keys);
        // Before start the keys are just stored; on_hello registers them once a server greets.
        if (running_.load()) servers.assign(hello_servers_.begin(), hello_servers_.end());
    }
    if (added.empty() && removed.empty()) return;
    KVEL_DEBUG(kCategory, "Registering " << added.size() << " new key(s), taking back " << removed.size()
                                         << ", with " << servers.size() << " server(s)");
    for (const PeerId& server : servers) {
        // Take-backs go first, so no server is asked to hold the dropped and the new keys
        // together.
        for (const KeyHash& key : removed) send(server, write_key_frame(Kind::TakeBack, key));
        for (const KeyHash& key : added) send(server, write_key_frame(Kind::Register, key));
    }
}

std::vector<Rendezvous::WatchEntry> Rendezvous::watch_list_of(const std::vector<std::string>& texts) {
    std::vector<WatchEntry> watch;
    for (const std::string& text : texts) {
        // The limit counts distinct keys kept, so repeated texts use up no room.
        if (watch.size() >= kMaxWatchKeys) break;
        const KeyHash hash = key_hash(text);
        const bool present = std::any_of(watch.begin(), watch.end(), [&](const WatchEntry& e) { return e.hash == hash; });
        if (!present) watch.push_back(WatchEntry{hash, text});
    }
    return watch;
}

void Rendezvous::watch_keys(const std::vector<std::string>& texts) {
    std::vector<WatchEntry> watch = watch_list_of(texts);
    if (watch.size() < texts.size()) {
        KVEL_DEBUG(kCategory, "Watching " << watch.size() << " of " << texts.size() << " key(s)");
    }
    std::vector<PeerId> servers;
    {
        std::lock_guard lock(mutex_);
        // The comparison goes by position, so the same keys in another order count as a change and
        // are sent again.
        const bool same = watch.size() == watch_.size() &&
                          std::equal(watch.begin(), watch.end(), watch_.begin(),
                                     [](const WatchEntry& a, const WatchEntry& b) { return a.hash == b.hash; });
        if (same) return;
        auto kept = [&](const KeyHash& key) {
            return std::any_of(watch.begin(), watch.end(), [&](const WatchEntry& e) { return e.hash == key; });
        };
        // Counts of dropped keys go from both tables. Left behind, they would still be reported by
        // key_holder and would be taken for current if the key were watched again. The handlers
        // are not told of this.
        for (auto it = holders_seen_.begin(); it != holders_seen_.end();) {
            it = kept(it->first) ? std::next(it) : holders_seen_.erase(it);
        }
        for (auto& [server, counts] : answers_) {
            for (auto it = counts.begin(); it != counts.end();) it = kept(it->first) ? std::next(it) : counts.erase(it);
        }
        // This must follow the erasing above: kept reads the new list, and after the move it would
        // find nothing and erase every count.
        watch_ = std::move(watch);
        watch_dirty_ = true;
        if (running_.load()) servers.assign(hello_servers_.begin(), hello_servers_.end());
    }
    // Forced, so that an emptied list reaches the servers too.
    for (const PeerId& server : servers) send_watch(server, true);
}

uint64_t Rendezvous::key_holder(const std::string& text) const {
    const KeyHash hash = key_hash(text);
    std::lock_guard lock(mutex_);
    const auto it = holders_seen_.find(hash);
    return it == holders_seen_.end() ? 0 : it->second;
}

// The remembered sets answer first. Only then is the peer's record fetched, with the lock
// released, and the lock is taken again because at_slot_address needs it. While the service is not
// running, only the sets count.
bool Rendezvous::is_server(const PeerId& peer) const {
    {
        std::lock_guard lock(mutex_);
        if (hello_servers_.contains(peer) || address_servers_.contains(peer) || marked_servers_.contains(peer)) {
            return true;
        }
    }
    if (!running_.load()) return false;
    const std::optional<PeerInfo> info = find_peer(peer);
    if (!info) return false;
    std::lock_guard lock(mutex_);
    return at_slot_address(*info);
}

}  // namespace libkvel
