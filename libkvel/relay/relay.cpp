#include "libkvel/relay/relay.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/relay/relay_state.h"

#include <algorithm>
#include <chrono>

namespace libkvel {
namespace {

constexpr const char* kCategory = "relay";
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
// Ids end below this so that the walk of two never wraps.
constexpr uint32_t kIdCeiling = 0xFFFFFF00u;
constexpr int kIdTries = 64;
constexpr int64_t kLiveFloorNs = kNsPerSecond;
constexpr uint32_t kLiveFloorRttUs = 250000;

}  // namespace

// ---- The carrier of one circuit end ------------------------------------------

bool Relay::State::Carrier::write(uint32_t id, const ByteView* pieces, size_t count) {
    if (state_->network == nullptr) return false;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].size();
    Bytes frame = relay::write_frame(relay::Kind::Data, id, total);
    for (size_t i = 0; i < count; ++i) frame.insert(frame.end(), pieces[i].begin(), pieces[i].end());
    return state_->network->send(relay_, relay::kFrameType, frame, {});
}

void Relay::State::Carrier::window_update(uint32_t id, uint32_t amount) {
    state_->send(relay_, relay::write_window(id, amount));
}

void Relay::State::Carrier::close(uint32_t id, CloseReason reason) {
    const bool clean = reason == CloseReason::LocalClose || reason == CloseReason::PeerClosed;
    state_->send(relay_, relay::write_close(id, clean));
}

void Relay::State::Carrier::forget(uint32_t id) {
    std::optional<Endpoint> removed;
    {
        std::lock_guard lock(state_->mutex);
        removed = state_->take_endpoint(relay_, id);
    }
    // `removed` (and its circuit) goes here, with the lock released.
}

// ---- Shared helpers ----------------------------------------------------------

std::shared_ptr<Relay::State::Carrier> Relay::State::carrier_for(const PeerId& relay) {
    return std::make_shared<Carrier>(shared_from_this(), relay);
}

std::optional<uint32_t> Relay::State::allocate_id(PeerRecord& record, const PeerId& peer) {
    // The two ends of a link start on opposite parities, so their ids never meet.
    return next_free_id(record, network->local_id().bytes >= peer.bytes ? 3 : 2);
}

std::optional<uint32_t> Relay::State::next_free_id(PeerRecord& record, uint32_t base) {
    if (record.next_circuit_id < base) record.next_circuit_id = base;
    for (int i = 0; i < kIdTries; ++i) {
        const uint32_t candidate = record.next_circuit_id;
        const uint64_t next = uint64_t{candidate} + 2;
        record.next_circuit_id = next >= kIdCeiling ? base : static_cast<uint32_t>(next);
        if (!record.endpoints.contains(candidate) && !record.forwarded.contains(candidate)) return candidate;
    }
    // Handing out an id in use would mix two circuits' bytes: give up instead.
    return std::nullopt;
}

bool Relay::State::admit_request(PeerRecord& record, int64_t now) {
    if (now - record.window_start >= static_cast<int64_t>(config.request_window_ms) * kNsPerMs) {
        record.window_start = now;
        record.window_requests = 0;
    }
    if (record.window_requests >= config.requests_per_window) return false;
    ++record.window_requests;
    return true;
}

bool Relay::State::live(const PeerId& peer) const {
    if (network == nullptr) return false;
    if (const std::optional<PathStats> stats = network->path_stats(peer)) {
        if (stats->unanswered_since == 0) return true;
        const int64_t limit = stats->smoothed_rtt_us <= kLiveFloorRttUs
                                  ? kLiveFloorNs
                                  : int64_t{4} * stats->smoothed_rtt_us * 1000;
        return steady_now_ns() - static_cast<int64_t>(stats->unanswered_since) < limit;
    }
    const std::vector<PeerId> ids = network->peer_ids();
    return std::find(ids.begin(), ids.end(), peer) != ids.end();
}

std::optional<PeerInfo> Relay::State::peer_info(const PeerId& peer) const {
    if (network == nullptr) return std::nullopt;
    for (PeerInfo& info : network->peers()) {
        if (info.id == peer) return std::move(info);
    }
    return std::nullopt;
}

std::optional<TransportKind> Relay::State::link_kind(const PeerId& peer) const {
    const std::optional<PeerInfo> info = peer_info(peer);
    if (!info) return std::nullopt;
    return static_cast<TransportKind>(info->transport);
}

bool Relay::State::directly_connected(const PeerId& peer) const {
    const std::optional<TransportKind> kind = link_kind(peer);
    return kind && *kind != TransportKind::relay;
}

void Relay::State::send(const PeerId& peer, const Bytes& frame) const {
    if (network != nullptr) network->send(peer, relay::kFrameType, frame, {});
}

void Relay::State::signal(LinkHandle handle, uint32_t events) const {
    if (events != 0 && handle.connection != 0 && circuits != nullptr) circuits->signal_circuit(handle, events);
}

// ---- Routing ----------------------------------------------------------------

void Relay::State::on_frame(const Peer& peer, ByteView bytes) {
    if (!running.load(std::memory_order_acquire)) return;
    const std::optional<relay::Frame> frame = relay::read_frame(bytes);
    if (!frame) return;
    const PeerId& from = peer.id;
    const uint32_t id = frame->circuit;
    const ByteView payload = frame->payload;
    // Kinds both sides know go to whichever side holds the id.
    auto holds = [&](bool endpoint) {
        std::lock_guard lock(mutex);
        auto it = peers.find(from);
        if (it == peers.end()) return false;
        return endpoint ? it->second.endpoints.contains(id) : it->second.forwarded.contains(id);
    };
    switch (frame->kind) {
        case relay::Kind::Open: on_open(from, id, payload); break;
        case relay::Kind::Incoming: on_incoming(from, id, payload); break;
        case relay::Kind::Accept:
            if (holds(true)) {
                on_endpoint_accept(from, id, payload);
            } else {
                on_relay_accept(from, id, payload);
            }
            break;
        case relay::Kind::Refuse:
            if (holds(false)) {
                on_relay_refuse(from, id, payload);
            } else {
                on_endpoint_refuse(from, id, payload);
            }
            break;
        case relay::Kind::Data:
            if (!payload.empty()) on_data(from, id, payload);
            break;
        case relay::Kind::Window:
            if (holds(true)) {
                on_endpoint_window(from, id, payload);
            } else {
                on_relay_window(from, id, payload);
            }
            break;
        case relay::Kind::Close:
            if (holds(false)) {
                on_relay_close(from, id, payload);
            } else {
                on_endpoint_close(from, id, payload);
            }
            break;
        case relay::Kind::WayQuery: on_way_query(from, payload); break;
        case relay::Kind::WayAnswer: on_way_answer(from, payload); break;
        case relay::Kind::Offer: {
            std::lock_guard lock(mutex);
            relay_offerers.insert(from);
            break;
        }
    }
}

void Relay::State::on_connected(const PeerId& peer) {
    if (!running.load(std::memory_order_acquire)) return;
    announce(peer);
    {
        std::lock_guard lock(mutex);
        searches.erase(peer);
    }
    upgrade_check(peer);
}

void Relay::State::on_identified(const PeerId& peer) {
    if (running.load(std::memory_order_acquire)) announce(peer);
}

void Relay::State::on_closed(const PeerId& peer) {
    std::optional<PeerRecord> record;
    {
        std::lock_guard lock(mutex);
        relay_offerers.erase(peer);
        auto it = peers.find(peer);
        if (it == peers.end()) return;
        record = std::move(it->second);
        peers.erase(it);
        for (const auto& [id, entry] : record->endpoints) release_endpoint_counts(peer, id, entry);
    }
    drop_carried(*record);
    for (auto& [id, entry] : record->endpoints) finish_endpoint(std::move(entry), CloseReason::PeerReset, false);
}

void Relay::State::on_writable(const PeerId& peer) {
    std::vector<std::pair<std::shared_ptr<Circuit>, LinkHandle>> waiting;
    {
        std::lock_guard lock(mutex);
        auto it = peers.find(peer);
        if (it == peers.end()) return;
        for (const auto& [id, entry] : it->second.endpoints) {
            if (entry.circuit) waiting.emplace_back(entry.circuit, entry.handle);
        }
    }
    for (auto& [circuit, handle] : waiting) signal(handle, circuit->take_writable());
}

// ---- The relay thread's duties -------------------------------------------------

void Relay::State::tick(int64_t now) {
    if (!running.load(std::memory_order_acquire)) return;
    std::vector<PeerId> expired;
    std::vector<PeerId> ready;
    std::vector<std::pair<PeerId, uint32_t>> over_age;
    std::vector<std::pair<PeerId, uint32_t>> unaccepted;
    std::vector<std::pair<PeerId, uint32_t>> stale;
    struct Credit {
        PeerId peer;
        uint32_t id;
        uint32_t amount;
    };
    std::vector<Credit> credit;
    const int64_t lifetime_ns = static_cast<int64_t>(config.max_lifetime_s) * kNsPerSecond;
    const int64_t open_timeout_ns = static_cast<int64_t>(config.search_timeout_ms) * kNsPerMs;
    {
        std::lock_guard lock(mutex);
        std::erase_if(retry_after, [&](const auto& entry) { return entry.second <= now; });
        for (const auto& [target, search] : searches) {
            if (search.deadline <= now) {
                expired.push_back(target);
            } else if (!search.waiting && !search.candidates.empty()) {
                ready.push_back(target);
            }
        }
        for (auto& [peer, record] : peers) {
            for (auto& [id, entry] : record.forwarded) {
                if (config.max_lifetime_s != 0 && entry.requester_side && now - entry.meter->started >= lifetime_ns) {
                    over_age.emplace_back(peer, id);
                }
                // Nothing else ends a pair whose target stays silent: the
                // requester's own timeout runs only on an honest requester.
                if (entry.requester_side && !entry.accepted && now - entry.meter->started >= open_timeout_ns) {
                    unaccepted.emplace_back(peer, id);
                }
                if (entry.withheld == 0) continue;
                if (entry.rate > 0) {
                    refill(entry, now);
                    if (entry.tokens < 0) continue;
                }
                if (const uint32_t amount = release_withheld(entry); amount != 0) credit.push_back({peer, id, amount});
            }
            for (const auto& [id, entry] : record.endpoints) {
                if (entry.opener && entry.handle.connection == 0 && !entry.handing &&
                    now - entry.created >= open_timeout_ns) {
                    stale.emplace_back(peer, id);
                }
            }
        }
    }
    for (const PeerId& target : expired) {
        bool removed = false;
        {
            std::lock_guard lock(mutex);
            removed = searches.erase(target) != 0;
            if (removed) retry_after[target] = now + static_cast<int64_t>(config.retry_after_ms) * kNsPerMs;
        }
        if (removed) KVEL_DEBUG(kCategory, "No relay found for " << target.short_hex());
    }
    for (const PeerId& target : ready) open_next(target);
    for (const auto& [peer, id] : over_age) tear_down(peer, id, 1, 1);
    for (const auto& [peer, id] : unaccepted) tear_down(peer, id, 1, 1);
    for (const auto& [peer, id] : stale) abandon(peer, id);
    for (const Credit& c : credit) send(c.peer, relay::write_window(c.id, c.amount));
}

void Relay::State::stop() {
    running.store(false, std::memory_order_release);
    hole_punch.store(nullptr, std::memory_order_release);
    std::unordered_map<PeerId, PeerRecord> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(peers);
        searches.clear();
        retry_after.clear();
        opened = 0;
        accepted = 0;
        carried = 0;
        host_loads.clear();
    }
}

// ---- The service --------------------------------------------------------------

Relay::Relay(RelayConfig config) : config_(config), state_(std::make_shared<State>(config)) {
    std::random_device device;
    state_->random.seed(device());
}

Relay::~Relay() {
    stop();
}

void Relay::attach(NodeContext& context) {
    state_->network = &context.network;
    state_->circuits = context.services.find<CircuitService>();
    registry_ = &context.services;
    context.services.add<RelayService>(this);
    std::shared_ptr<State> state = state_;
    context.network.add_frame_handler(relay::kFrameType,
                                      [state](const Peer& peer, ByteView bytes) { state->on_frame(peer, bytes); });
    context.network.add_connected_handler([state](const Peer& peer) { state->on_connected(peer.id); });
    context.network.add_closed_handler([state](const PeerId& peer, CloseReason) { state->on_closed(peer); });
    context.network.add_writable_handler([state](const Peer& peer) { state->on_writable(peer.id); });
    context.network.add_identified_handler([state](const Peer& peer) { state->on_identified(peer.id); });
}

void Relay::start() {
    if (state_->circuits == nullptr) {
        KVEL_WARN(kCategory,
                  "No CircuitService is published; this node can relay for others but cannot itself be relayed");
    }
    if (config_.upgrade_direct && registry_ != nullptr) {
        state_->hole_punch.store(registry_->find<HolePunchService>(), std::memory_order_release);
    }
    state_->running.store(true, std::memory_order_release);
    if (thread_.joinable()) return;
    thread_running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
}

void Relay::stop_thread() {
    {
        std::lock_guard lock(sleep_mutex_);
        thread_running_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Relay::stop() {
    state_->running.store(false, std::memory_order_release);
    stop_thread();
    state_->stop();
}

void Relay::run() {
    const auto period = std::chrono::milliseconds(config_.tick_ms);
    while (true) {
        {
            std::unique_lock lock(sleep_mutex_);
            if (config_.tick_ms > 0) {
                wake_.wait_for(lock, period, [this] { return !thread_running_.load(std::memory_order_acquire); });
            }
            if (!thread_running_.load(std::memory_order_acquire)) return;
        }
        state_->tick(steady_now_ns());
        if (config_.tick_ms == 0) std::this_thread::yield();
    }
}

bool Relay::reach(const PeerId& peer) { return state_->reach(peer); }

bool Relay::is_relay(const PeerId& peer) {
    std::lock_guard lock(state_->mutex);
    return state_->relay_offerers.contains(peer);
}

uint64_t Relay::bytes_relayed() const {
    uint64_t total = state_->bytes_relayed.load();
    std::lock_guard lock(state_->mutex);
    for (const auto& [peer, record] : state_->peers) {
        for (const auto& [id, entry] : record.forwarded) {
            if (entry.requester_side && entry.meter->datagram_id.load() != 0) total += entry.meter->total();
        }
    }
    return total;
}

uint64_t Relay::circuits_relayed() const {
    std::lock_guard lock(state_->mutex);
    return state_->carried;
}

}  // namespace libkvel
