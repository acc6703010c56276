/*
 * Lets a node act as a rendezvous client, server or both. The handlers registered in attach bring
 * in peer events and frames, which on_frame sorts by kind and role, while a thread started by
 * start dials servers, works through waiting entries, registers keys again and sends held answers.
 * Both sides share tables guarded by mutex_. The functions here collect what must be told under
 * that lock and release it before sending frames or calling handlers. attach must run before
 * start, because the thread and the handlers work through network_.
 */
#include "libkvel/rendezvous/rendezvous.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/node/dial_service.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/node.h"
#include "libkvel/node/peer_network.h"
#include "libkvel/node/relay_service.h"
#include "libkvel/node/service_registry.h"

#include <pthread.h>
#include <algorithm>
#include <chrono>

namespace libkvel {

using namespace rendezvous;

// Keys are hashed once here, in config order. Each server slot begins without an address, so
// at_slot_address cannot match it until one is filled in, and its retry delay begins at
// retry_initial_ms.
Rendezvous::Rendezvous(RendezvousConfig config) : config_(std::move(config)) {
    keys_.reserve(config_.keys.size());
    for (const std::string& text : config_.keys) keys_.push_back(key_hash(text));
    watch_ = watch_list_of(config_.watch);
    for (const ServerSpec& server : config_.servers) {
        slots_.push_back(ServerSlot{server.host, server.port, std::nullopt, 0, static_cast<int64_t>(config_.retry_initial_ms)});
    }
}

// Destroying a joinable std::thread ends the process, so the thread is joined here if nobody
// called stop. After an earlier stop this call returns at once.
Rendezvous::~Rendezvous() { stop(); }

void Rendezvous::attach(NodeContext& context) {
    network_ = &context.network;
    // Null when the network is not a Node. find_peer and snapshot_of then scan peers() instead of
    // looking up by id, so both paths must give the same answers.
    node_ = dynamic_cast<Node*>(&context.network);
    registry_ = &context.services;
    dialer_ = context.services.find<DialService>();
    network_->add_frame_handler(kFrameType, [this](const Peer& peer, ByteView frame) { on_frame(peer, frame); });
    network_->add_connected_handler([this](const Peer& peer) { on_peer_up(peer); });
    network_->add_identified_handler([this](const Peer& peer) { on_peer_up(peer); });
    network_->add_closed_handler([this](const PeerId& peer, CloseReason) { on_peer_closed(peer); });
    network_->add_path_changed_handler([this](const Peer& peer) { on_peer_moved(peer); });
    bool client_work = false;
    {
        std::lock_guard lock(mutex_);
        client_work = !keys_.empty() || !slots_.empty();
    }
    // Decided once, at attach: a node with neither keys nor server slots by then gets no path
    // stats callbacks.
    if (client_work) {
        network_->add_path_stats_handler(
            [this](const Peer& peer, const PathStats& stats) { on_path_stats(peer, stats); });
    }
}

void Rendezvous::start() {
    // The exchange makes a second start a no-op, so thread_ is never assigned over while it is
    // still running. It also opens the gate in on_frame and on_peer_up, which drop everything
    // until this flag is set.
    if (running_.exchange(true)) return;
    if (registry_ != nullptr) {
        // Looked up here and not in attach, so that a service registered between the two calls is
        // found as well.
        relay_ = registry_->find<RelayService>();
        punch_ = registry_->find<HolePunchService>();
    }
    bool client_work = false;
    {
        std::lock_guard lock(mutex_);
        next_reregister_ = steady_now_ns() + static_cast<int64_t>(config_.reregister_ms) * 1'000'000;
        client_work = !keys_.empty() || !slots_.empty();
    }
    // The server role needs it for the watchers' answers.
    if (client_work || config_.server) {
        thread_ = std::thread([this] { run(); });
        // Named here, before start returns, so that a look at the process's
        // threads (or a test) tells it from those of the network and the
        // other services.
        pthread_setname_np(thread_.native_handle(), kThreadName);
    }
}

void Rendezvous::stop() {
    if (!running_.exchange(false)) return;
    {
        // Taking the mutex orders the flag before the thread's wait.
        std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
    // Joined before mutex_ is taken again: the thread needs that mutex to come out of its wait, so
    // holding it here would deadlock. Once joined, the thread can no longer refill the tables
    // cleared below.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    hello_servers_.clear();
    unheard_hellos_.clear();
    waiting_.clear();
    holders_.clear();
    watchers_.clear();
    peer_state_.clear();
    held_answers_.clear();
    source_use_.clear();
    answers_.clear();
    holders_seen_.clear();
    watch_total_ = 0;
}

// Servers are chosen once, then each pass does its work and sleeps for kWatchAnswerPeriodMs. The
// lock is taken only for the sleep, so the steps above it run without mutex_ held by this loop.
// Only a cleared running_ ends the sleep early; any other wake-up goes back to waiting.
void Rendezvous::run() {
    choose_servers();
    while (running_.load()) {
        const int64_t now = steady_now_ns();
        dial_servers(now);
        handle_waiting(now);
        reregister(now);
        if (config_.server) send_held_answers();
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchAnswerPeriodMs);
        wake_.wait_until(lock, until, [this] { return !running_.load(); });
    }
}

// Unreadable frames, and any that arrive before start or after stop, are dropped without an
// answer. Register, TakeBack and Watch count only in the server role. ToldOf and Moved share one
// reader, and the last argument tells them apart.
void Rendezvous::on_frame(const Peer& peer, ByteView bytes) {
    if (!running_.load()) return;
    const std::optional<rendezvous::Frame> frame = read_frame(bytes);
    if (!frame) return;
    switch (frame->kind) {
        case Kind::Hello: on_hello(peer); return;
        case Kind::Register:
        case Kind::TakeBack: {
            if (!config_.server) return;
            const std::optional<KeyHash> key = read_key_payload(frame->payload);
            if (!key) return;
            if (frame->kind == Kind::Register) {
                on_register(peer, *key);
            } else {
                on_take_back(peer, *key);
            }
            return;
        }
        case Kind::Watch:
            if (config_.server) on_watch(peer, frame->payload);
            return;
        case Kind::ToldOf: on_peer_list(peer, frame->payload, false); return;
        case Kind::Moved: on_peer_list(peer, frame->payload, true); return;
        case Kind::ServerList: on_server_list(peer, frame->payload); return;
        case Kind::WatchAnswer: on_watch_answer(peer, frame->payload); return;
    }
}

void Rendezvous::on_peer_up(const Peer& peer) {
    if (!running_.load()) return;
    // Looked up before mutex_ is taken, so the call into the network is not made under the lock.
    if (const std::optional<PeerInfo> info = find_peer(peer.id)) {
        std::lock_guard lock(mutex_);
        if (at_slot_address(*info)) address_servers_.insert(peer.id);
    }
    if (!config_.server) return;
    send(peer.id, write_hello());
    send_server_list(peer.id);
}

void Rendezvous::on_peer_closed(const PeerId& peer) {
    HandlerNotices handler_notices;
    bool held_keys = false;
    {
        std::lock_guard lock(mutex_);
        hello_servers_.erase(peer);
        address_servers_.erase(peer);
        unheard_hellos_.erase(peer);
        const auto answered = answers_.find(peer);
        if (answered != answers_.end()) {
            std::vector<KeyHash> keys;
            // The keys are copied out because erasing the entry destroys the map they sit in. The
            // erase comes before recompute, which then runs on answers_ without this peer's
            // counts. Sorting makes the order of the notices follow the key hashes and not the
            // container's own order.
            for (const auto& [key, count] : answered->second) keys.push_back(key);
            answers_.erase(answered);
            std::sort(keys.begin(), keys.end());
            for (const KeyHash& key : keys) recompute(key, handler_notices);
        }
        held_keys = forget_server_state(peer);
    }
    // Called after the lock is released: a handler that calls back into the service, for example
    // mark_server, would otherwise block on mutex_.
    call_watch_handlers(handler_notices);
    if (held_keys) call_keys_dropped_handlers(peer);
}

// Counts calls in a fixed window that opens with the first call after the old one has run out.
// With a limit of 32, calls 1 to 32 pass and the 33rd is refused. Refused calls are counted too
// but do not move the start, so a peer that keeps trying is let in again once the window has
// passed.
bool Rendezvous::rate_ok(RateWindow& window, uint64_t limit, int64_t now) const {
    if (now - window.start > static_cast<int64_t>(config_.rate_window_ms) * 1'000'000) {
        window.start = now;
        window.count = 0;
    }
    ++window.count;
    return window.count <= limit;
}

std::optional<PeerInfo> Rendezvous::find_peer(const PeerId& peer) const {
    if (node_ != nullptr) return node_->find_peer(peer);
    for (PeerInfo& info : network_->peers()) {
        if (info.id == peer) return std::move(info);
    }
    return std::nullopt;
}

// Ids the network does not know are left out, so the result may be smaller than the list; look
// entries up and do not assume they exist.
PeerSnapshot Rendezvous::snapshot_of(const std::vector<PeerId>& ids) const {
    PeerSnapshot snapshot;
    if (node_ == nullptr) {
        for (PeerInfo& info : network_->peers()) {
            if (std::find(ids.begin(), ids.end(), info.id) != ids.end()) snapshot.emplace(info.id, std::move(info));
        }
        return snapshot;
    }
    // One lookup per listed peer instead of copying a server's whole table.
    for (const PeerId& id : ids) {
        if (std::optional<PeerInfo> info = node_->find_peer(id)) snapshot.emplace(id, std::move(*info));
    }
    return snapshot;
}

void Rendezvous::send(const PeerId& peer, const Bytes& frame) const {
    network_->send(peer, kFrameType, ByteView(frame.data(), frame.size()), SendOptions{});
}

void Rendezvous::send_watch_answers(const WatcherNotices& notices) const {
    // One frame per watcher carries all its counts, however many keys changed.
    for (const auto& [watcher, counts] : notices) send(watcher, write_watch_answer(counts));
}

void Rendezvous::call_watch_handlers(const HandlerNotices& notices) const {
    for (const auto& [text, count] : notices) {
        for (const WatchHandler& handler : watch_handlers_) handler(text, count);
    }
}

// Reads slots_, so the caller must hold mutex_. A peer without a known link address, or a slot
// without one yet, matches nothing.
bool Rendezvous::at_slot_address(const PeerInfo& info) const {
    if (!info.address) return false;
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const ServerSlot& slot) { return slot.address && *slot.address == *info.address; });
}

// A marked id is enough by itself; otherwise the link's address must equal that of a configured
// slot or a listed server. mutex_ is released between the two checks so that find_peer runs
// outside it, so do not call this with the lock held.
bool Rendezvous::counts_as_server(const PeerId& peer) const {
    {
        std::lock_guard lock(mutex_);
        if (marked_servers_.contains(peer)) return true;
    }
    // Where the peer's link comes from, not what it advertises: any peer may
    // claim a server's address in its identify.
    const std::optional<PeerInfo> info = find_peer(peer);
    if (!info || !info->address) return false;
    std::lock_guard lock(mutex_);
    return at_slot_address(*info) ||
           std::find(listed_servers_.begin(), listed_servers_.end(), *info->address) != listed_servers_.end();
}

void Rendezvous::mark_server(const PeerId& peer) {
    bool heard = false;
    {
        std::lock_guard lock(mutex_);
        marked_servers_.insert(peer);
        // Erasing while reading means a remembered hello is replayed at most once, even if the
        // peer is marked again.
        heard = unheard_hellos_.erase(peer) > 0;
    }
    // Discovery often vouches for a server only after its link is up and its
    // hello has come and been ignored; a server says hello once per link.
    if (heard && running_.load()) on_hello(Peer{peer, {}, nullptr});
}

// These lists have no lock, and call_watch_handlers walks its list without one. Add handlers
// before events can arrive, since a push_back during such a walk may move the elements under it.
void Rendezvous::add_server_up_handler(ServerUpHandler handler) { server_up_handlers_.push_back(std::move(handler)); }
void Rendezvous::add_servers_handler(ServersHandler handler) { servers_handlers_.push_back(std::move(handler)); }
void Rendezvous::add_watch_handler(WatchHandler handler) { watch_handlers_.push_back(std::move(handler)); }
void Rendezvous::add_told_of_handler(ToldOfHandler handler) { told_of_handlers_.push_back(std::move(handler)); }
void Rendezvous::add_keys_dropped_handler(KeysDroppedHandler handler) {
    keys_dropped_handlers_.push_back(std::move(handler));
}

}  // namespace libkvel
