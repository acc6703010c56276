// The two ends of a relayed circuit: the requester's search, open and
// accept, the target's incoming circuit, and what either end does with the
// frames and peer events of its circuits.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/relay/relay_state.h"

#include <algorithm>

namespace libkvel {
namespace {

constexpr const char* kCategory = "relay";
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

bool Relay::State::reach(const PeerId& target) {
    if (!running.load(std::memory_order_acquire) || !config.seek_relays || circuits == nullptr ||
        network == nullptr || target == network->local_id()) {
        return false;
    }
    const int64_t now = steady_now_ns();
    std::unordered_set<PeerId> offerers;
    {
        std::lock_guard lock(mutex);
        if (searches.contains(target) || opened >= config.max_opened) return false;
        auto retry = retry_after.find(target);
        if (retry != retry_after.end() && retry->second > now) return false;
        offerers = relay_offerers;
    }
    if (directly_connected(target) && live(target)) return false;
    std::vector<PeerId> candidates;
    for (const PeerInfo& info : network->peers()) {
        if (info.id == target || info.transport == static_cast<uint32_t>(TransportKind::relay)) continue;
        candidates.push_back(info.id);
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const PeerId& id) { return offerers.contains(id); });
    if (candidates.size() > config.ask_peers) candidates.resize(config.ask_peers);
    if (candidates.empty()) return false;
    {
        std::lock_guard lock(mutex);
        if (searches.contains(target)) return false;
        Search& search = searches[target];
        search.deadline = now + static_cast<int64_t>(config.search_timeout_ms) * kNsPerMs;
        search.asked = candidates;
    }
    const Bytes query = relay::write_way_query(target);
    for (const PeerId& candidate : candidates) send(candidate, query);
    KVEL_DEBUG(kCategory, "Asking " << candidates.size() << " peer(s) for a way to " << target.short_hex());
    return true;
}

void Relay::State::on_way_answer(const PeerId& from, ByteView payload) {
    const std::optional<PeerId> target = relay::read_peer(payload);
    if (!target) return;
    {
        std::lock_guard lock(mutex);
        auto it = searches.find(*target);
        if (it == searches.end()) return;
        // An answer from a peer never asked would let anyone pick the relay
        // this node's circuit runs through.
        const std::vector<PeerId>& asked = it->second.asked;
        if (std::find(asked.begin(), asked.end(), from) == asked.end()) return;
        std::vector<PeerId>& candidates = it->second.candidates;
        if (std::find(candidates.begin(), candidates.end(), from) != candidates.end()) return;
        candidates.push_back(from);
        if (it->second.waiting) return;
    }
    open_next(*target);
}

void Relay::State::open_next(const PeerId& target) {
    PeerId relay;
    uint32_t id = 0;
    {
        std::lock_guard lock(mutex);
        if (!running.load(std::memory_order_acquire)) return;
        auto it = searches.find(target);
        if (it == searches.end()) return;
        Search& search = it->second;
        std::optional<uint32_t> allocated;
        while (!allocated) {
            if (search.waiting || search.candidates.empty() || opened >= config.max_opened) return;
            relay = search.candidates.back();
            search.candidates.pop_back();
            // A link whose ids are all taken is skipped, not shared.
            allocated = allocate_id(peers[relay], relay);
        }
        id = *allocated;
        Endpoint& entry = peers[relay].endpoints[id];
        entry.circuit = Circuit::make_opening(id, carrier_for(relay), config.circuit_window);
        entry.peer = target;
        entry.opener = true;
        entry.created = steady_now_ns();
        ++opened;
        search.waiting = true;
        search.relay = relay;
        search.circuit_id = id;
    }
    const bool datagrams = circuits != nullptr && link_kind(relay) == TransportKind::udp;
    send(relay, relay::write_open(id, target, config.circuit_window, datagrams));
}

void Relay::State::release_endpoint_counts(const PeerId& relay, uint32_t id, const Endpoint& entry) {
    if (entry.opener) {
        if (opened > 0) --opened;
        auto search = searches.find(entry.peer);
        if (search != searches.end() && search->second.waiting && search->second.relay == relay &&
            search->second.circuit_id == id) {
            search->second.waiting = false;
        }
    } else if (accepted > 0) {
        --accepted;
    }
}

std::optional<Relay::State::Endpoint> Relay::State::take_endpoint(const PeerId& relay, uint32_t id) {
    auto record = peers.find(relay);
    if (record == peers.end()) return std::nullopt;
    auto it = record->second.endpoints.find(id);
    if (it == record->second.endpoints.end()) return std::nullopt;
    Endpoint entry = std::move(it->second);
    record->second.endpoints.erase(it);
    release_endpoint_counts(relay, id, entry);
    return entry;
}

void Relay::State::finish_endpoint(Endpoint entry, CloseReason reason, bool graceful) {
    if (entry.circuit) signal(entry.handle, entry.circuit->close(reason, graceful));
    if (!entry.circuit && entry.handle.connection != 0 && circuits != nullptr) {
        circuits->close_circuit(entry.handle, reason);
    }
    if (entry.opener) open_next(entry.peer);
}

void Relay::State::abandon(const PeerId& relay, uint32_t id) {
    std::optional<Endpoint> removed;
    {
        std::lock_guard lock(mutex);
        removed = take_endpoint(relay, id);
    }
    send(relay, relay::write_close(id, false));
}

void Relay::State::on_endpoint_accept(const PeerId& relay, uint32_t id, ByteView payload) {
    const std::optional<relay::AcceptPayload> accept = relay::read_accept(payload);
    if (!accept) return;
    std::shared_ptr<Circuit> circuit;
    PeerId target;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(relay);
        if (record == peers.end()) return;
        auto it = record->second.endpoints.find(id);
        if (it == record->second.endpoints.end()) return;
        Endpoint& entry = it->second;
        if (!entry.opener || entry.handle.connection != 0 || entry.handing || !entry.circuit) return;
        entry.handing = true;
        target = entry.peer;
        circuit = entry.circuit;
        // In datagram mode the node's UDP connection carries the bytes; the
        // circuit goes with this call, after the lock.
        if (accept->datagram_id != 0) entry.circuit.reset();
    }
    const bool datagrams = accept->datagram_id != 0;
    std::optional<LinkHandle> handle;
    if (datagrams) {
        handle = circuits->attach_forwarded_circuit(relay, accept->datagram_id,
                                                    ForwardedCircuit(carrier_for(relay), id));
    } else {
        handle = circuits->adopt_link(relay, std::make_unique<RelayLink>(circuit), 1, false);
    }
    if (!handle) {
        if (!datagrams) abandon(relay, id);
        open_next(target);
        return;
    }
    bool kept = false;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(relay);
        if (record != peers.end()) {
            auto it = record->second.endpoints.find(id);
            if (it != record->second.endpoints.end()) {
                it->second.handle = *handle;
                it->second.handing = false;
                kept = true;
            }
        }
    }
    if (!datagrams && kept) signal(*handle, circuit->accept(accept->window));
}

void Relay::State::on_incoming(const PeerId& relay, uint32_t id, ByteView payload) {
    if (id == 0) return;
    const std::optional<relay::OpenPayload> incoming = relay::read_incoming(payload);
    auto refuse = [&](relay::RefuseReason reason) { send(relay, relay::write_refuse(id, reason)); };
    if (!config.accept_relayed || circuits == nullptr || !incoming || incoming->peer.is_zero() ||
        incoming->peer == network->local_id() || (directly_connected(incoming->peer) && live(incoming->peer))) {
        refuse(relay::RefuseReason::TargetRefused);
        return;
    }
    if (!directly_connected(relay)) {
        refuse(relay::RefuseReason::EndRelayed);
        return;
    }
    const PeerId requester = incoming->peer;
    const uint64_t datagram_id = incoming->datagram_id;
    std::shared_ptr<Circuit> circuit;
    {
        std::lock_guard lock(mutex);
        if (!running.load(std::memory_order_acquire)) {
            refuse(relay::RefuseReason::TargetRefused);
            return;
        }
        if (accepted >= config.max_accepted) {
            refuse(relay::RefuseReason::AtLimit);
            return;
        }
        PeerRecord& record = peers[relay];
        if (record.endpoints.contains(id) || record.forwarded.contains(id)) return;
        if (datagram_id == 0) circuit = Circuit::make_open(id, carrier_for(relay), incoming->window, config.circuit_window);
        Endpoint& entry = record.endpoints[id];
        entry.circuit = circuit;
        entry.handing = true;
        entry.peer = requester;
        entry.created = steady_now_ns();
        ++accepted;
    }
    std::optional<LinkHandle> handle;
    if (circuit) {
        handle = circuits->adopt_link(relay, std::make_unique<RelayLink>(circuit), 0, true);
        if (!handle) {
            std::optional<Endpoint> removed;
            {
                std::lock_guard lock(mutex);
                removed = take_endpoint(relay, id);
            }
            refuse(relay::RefuseReason::AtLimit);
            return;
        }
    } else {
        // A refusal drops the handle, which closes the circuit through the relay and forgets it.
        handle = circuits->accept_forwarded_circuit(relay, datagram_id, ForwardedCircuit(carrier_for(relay), id));
        if (!handle) return;
    }
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(relay);
        if (record == peers.end()) return;
        auto it = record->second.endpoints.find(id);
        if (it == record->second.endpoints.end()) return;
        it->second.handle = *handle;
        it->second.handing = false;
    }
    send(relay, relay::write_accept(id, config.circuit_window, datagram_id));
    KVEL_INFO_LIMITED(kCategory, "Accepted a circuit from " << requester.short_hex() << " via " << relay.short_hex()
                                                    << (datagram_id != 0 ? " (forwarded datagrams)" : ""));
}

void Relay::State::on_endpoint_refuse(const PeerId& relay, uint32_t id, ByteView payload) {
    std::optional<Endpoint> entry;
    {
        std::lock_guard lock(mutex);
        entry = take_endpoint(relay, id);
    }
    if (!entry) return;
    KVEL_DEBUG(kCategory, "Circuit through " << relay.short_hex()
                                             << " refused: " << relay::refuse_reason_text(relay::read_refuse(payload)));
    if (entry->circuit) signal(entry->handle, entry->circuit->close(CloseReason::ConnectFailed, false));
    if (entry->handle.connection != 0 && circuits != nullptr) {
        circuits->close_circuit(entry->handle, CloseReason::ConnectFailed);
    }
    if (entry->opener) open_next(entry->peer);
}

void Relay::State::on_endpoint_close(const PeerId& relay, uint32_t id, ByteView payload) {
    std::optional<Endpoint> entry;
    {
        std::lock_guard lock(mutex);
        entry = take_endpoint(relay, id);
    }
    if (!entry) return;
    const bool clean = relay::read_close_clean(payload);
    finish_endpoint(std::move(*entry), clean ? CloseReason::PeerClosed : CloseReason::PeerReset, clean);
}

void Relay::State::on_endpoint_window(const PeerId& relay, uint32_t id, ByteView payload) {
    const std::optional<uint32_t> amount = relay::read_window(payload);
    if (!amount) return;
    std::shared_ptr<Circuit> circuit;
    LinkHandle handle;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(relay);
        if (record == peers.end()) return;
        auto it = record->second.endpoints.find(id);
        if (it == record->second.endpoints.end()) return;
        circuit = it->second.circuit;
        handle = it->second.handle;
    }
    if (circuit) signal(handle, circuit->add_credit(*amount));
}

void Relay::State::upgrade_check(const PeerId& peer) {
    if (!config.upgrade_direct || link_kind(peer) != TransportKind::relay) return;
    HolePunchService* punch = hole_punch.load(std::memory_order_acquire);
    if (punch == nullptr) return;
    KVEL_INFO_LIMITED(kCategory, "Relayed peer " << peer.short_hex() << " is up; trying to replace the circuit with a direct link");
    punch->punch(peer);
}

}  // namespace libkvel
