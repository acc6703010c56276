// Carrying circuits for others: the offer, way queries, opens, and passing
// one end's frames to the other with each direction's rate held to its
// allowance by holding back window credit.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/relay/relay_state.h"

#include <algorithm>
#include <limits>

namespace libkvel {
namespace {

constexpr const char* kCategory = "relay";
constexpr double kNsPerSecond = 1e9;

Bytes close_frame(uint32_t id, uint8_t byte) {
    Bytes frame = relay::write_frame(relay::Kind::Close, id, 1);
    frame.push_back(byte);
    return frame;
}

}  // namespace

uint32_t Relay::State::add_credit(uint32_t credit, uint32_t amount) {
    return amount > std::numeric_limits<uint32_t>::max() - credit ? std::numeric_limits<uint32_t>::max()
                                                                  : credit + amount;
}

void Relay::State::announce(const PeerId& peer) {
    if (config.offer_relaying) send(peer, relay::write_offer());
}

void Relay::State::on_way_query(const PeerId& from, ByteView payload) {
    if (!config.offer_relaying) return;
    const std::optional<PeerId> target = relay::read_peer(payload);
    if (!target || target->is_zero() || *target == from || *target == network->local_id()) return;
    {
        std::lock_guard lock(mutex);
        if (!admit_request(peers[from], steady_now_ns())) return;
        if (carried >= config.max_carried) return;
    }
    if (!directly_connected(*target)) return;
    send(from, relay::write_way_answer(*target));
}

void Relay::State::on_open(const PeerId& from, uint32_t a, ByteView payload) {
    if (a == 0) return;
    auto refuse = [&](relay::RefuseReason reason) { send(from, relay::write_refuse(a, reason)); };
    const std::optional<relay::OpenPayload> open = relay::read_open(payload);
    if (!config.offer_relaying || !open) {
        refuse(relay::RefuseReason::NotOffered);
        return;
    }
    const PeerId target = open->peer;
    if (target.is_zero() || target == from || target == network->local_id()) {
        refuse(relay::RefuseReason::NoTarget);
        return;
    }
    const int64_t now = steady_now_ns();
    {
        std::lock_guard lock(mutex);
        PeerRecord& record = peers[from];
        if (!admit_request(record, now) || carried >= config.max_carried ||
            record.carried_for >= config.max_carried_per_requester) {
            refuse(relay::RefuseReason::AtLimit);
            return;
        }
        if (record.endpoints.contains(a) || record.forwarded.contains(a)) return;
    }
    const std::optional<TransportKind> from_kind = link_kind(from);
    if (!from_kind || *from_kind == TransportKind::relay) {
        refuse(relay::RefuseReason::EndRelayed);
        return;
    }
    const std::optional<TransportKind> target_kind = link_kind(target);
    if (!target_kind) {
        refuse(relay::RefuseReason::NoTarget);
        return;
    }
    if (*target_kind == TransportKind::relay) {
        refuse(relay::RefuseReason::EndRelayed);
        return;
    }

    auto meter = std::make_shared<Meter>();
    meter->started = now;
    const uint64_t rate = config.rate_bits_per_second >> 3;
    const double burst_bytes = static_cast<double>(rate) * static_cast<double>(config.burst_ms) / 1000.0;
    if (open->forward_datagrams && circuits != nullptr && *from_kind == TransportKind::udp &&
        *target_kind == TransportKind::udp) {
        uint64_t datagram_id = 0;
        {
            std::lock_guard lock(mutex);
            while (datagram_id == 0) datagram_id = random() & ~uint64_t{1};
        }
        const uint64_t burst = burst_bytes >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(burst_bytes);
        if (circuits->forward_datagrams(from, target, datagram_id, meter, rate, burst)) {
            meter->datagram_id.store(datagram_id);
        }
    }

    std::optional<uint32_t> b;
    bool repeated = false;
    {
        std::lock_guard lock(mutex);
        PeerRecord& record = peers[from];
        if (record.forwarded.contains(a)) {
            repeated = true;
        } else if (carried < config.max_carried && record.carried_for < config.max_carried_per_requester) {
            b = allocate_id(peers[target], target);
        }
        if (b) {
            Forwarded entry;
            entry.meter = meter;
            entry.rate = static_cast<double>(rate);
            entry.burst = std::max(burst_bytes, 1.0);
            entry.tokens = entry.burst;
            entry.refilled = now;
            Forwarded requester_entry = entry;
            requester_entry.peer = target;
            requester_entry.peer_circuit_id = *b;
            requester_entry.requester_side = true;
            entry.peer = from;
            entry.peer_circuit_id = a;
            // The target may send what the requester's window allows; the
            // requester nothing until the target's accept grants it.
            entry.credit = open->window;
            // `record` may have moved when peers[target] made a new record.
            PeerRecord& requester = peers[from];
            requester.forwarded.emplace(a, std::move(requester_entry));
            peers[target].forwarded.emplace(*b, std::move(entry));
            ++requester.carried_for;
            ++carried;
        }
    }
    if (!b) {
        stop_datagrams(*meter);
        // Every id on the target's link is taken, or a limit filled meanwhile.
        if (!repeated) refuse(relay::RefuseReason::AtLimit);
        return;
    }
    const uint64_t datagram_id = meter->datagram_id.load();
    KVEL_INFO_LIMITED(kCategory, "Carrying a circuit from " << from.short_hex() << " to " << target.short_hex()
                                                    << (datagram_id != 0 ? " (forwarding datagrams)" : ""));
    send(target, relay::write_incoming(*b, from, open->window, datagram_id));
}

void Relay::State::stop_datagrams(Meter& meter) {
    const uint64_t id = meter.datagram_id.exchange(0);
    if (id == 0) return;
    if (circuits != nullptr) circuits->forget_circuit(id);
    bytes_relayed.fetch_add(meter.bytes.exchange(0));
}

void Relay::State::refill(Forwarded& entry, int64_t now) const {
    if (entry.refilled >= now) return;
    entry.tokens = std::min(entry.tokens + static_cast<double>(now - entry.refilled) / kNsPerSecond * entry.rate,
                            entry.burst);
    entry.refilled = now;
}

void Relay::State::on_relay_accept(const PeerId& from, uint32_t b, ByteView payload) {
    const std::optional<relay::AcceptPayload> accept = relay::read_accept(payload);
    if (!accept) return;
    PeerId requester;
    uint32_t a = 0;
    std::shared_ptr<Meter> meter;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(from);
        if (record == peers.end()) return;
        auto it = record->second.forwarded.find(b);
        // Only the target accepts, and only once.
        if (it == record->second.forwarded.end() || it->second.requester_side) return;
        requester = it->second.peer;
        a = it->second.peer_circuit_id;
        meter = it->second.meter;
        auto requester_record = peers.find(requester);
        if (requester_record == peers.end()) return;
        auto requester_entry = requester_record->second.forwarded.find(a);
        if (requester_entry == requester_record->second.forwarded.end() || requester_entry->second.accepted) return;
        requester_entry->second.accepted = true;
        requester_entry->second.credit = accept->window;
    }
    const uint64_t datagram_id = meter->datagram_id.load();
    if (datagram_id != 0 && accept->datagram_id != datagram_id) stop_datagrams(*meter);
    send(requester, relay::write_accept(a, accept->window, meter->datagram_id.load()));
}

void Relay::State::on_relay_refuse(const PeerId& from, uint32_t x, ByteView payload) {
    PeerId other;
    uint32_t y = 0;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(from);
        if (record == peers.end()) return;
        auto it = record->second.forwarded.find(x);
        if (it == record->second.forwarded.end()) return;
        other = it->second.peer;
        y = it->second.peer_circuit_id;
    }
    Bytes frame = relay::write_frame(relay::Kind::Refuse, y, 1);
    frame.push_back(relay::read_refuse(payload));
    send(other, frame);
    tear_down(from, x, std::nullopt, std::nullopt);
}

// Data is the frame every circuit carries most: one lock finds whichever
// side holds the id, an end's circuit first.
void Relay::State::on_data(const PeerId& from, uint32_t x, ByteView payload) {
    std::shared_ptr<Circuit> circuit;
    LinkHandle handle;
    PeerId other;
    uint32_t y = 0;
    bool overrun = false;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(from);
        if (record == peers.end()) return;
        auto end = record->second.endpoints.find(x);
        if (end != record->second.endpoints.end()) {
            circuit = end->second.circuit;
            handle = end->second.handle;
        } else {
            auto it = record->second.forwarded.find(x);
            if (it == record->second.forwarded.end()) return;
            Forwarded& entry = it->second;
            overrun = payload.size() > entry.credit;
            entry.credit -= overrun ? 0 : static_cast<uint32_t>(payload.size());
            if (entry.rate > 0) {
                refill(entry, steady_now_ns());
                entry.tokens -= static_cast<double>(payload.size());
            }
            other = entry.peer;
            y = entry.peer_circuit_id;
        }
    }
    if (circuit) {
        signal(handle, circuit->deliver(payload));
        return;
    }
    if (y == 0) return;  // an end in datagram mode: its bytes travel as datagrams
    if (overrun) {
        KVEL_DEBUG(kCategory, "Circuit " << x << " from " << from.short_hex() << " sent past its window; resetting it");
        tear_down(from, x, 1, 1);
        return;
    }
    Bytes frame = relay::write_frame(relay::Kind::Data, y, payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    send(other, frame);
    // Data frames count here only, never in the pair's meter, which holds
    // forwarded datagrams: a byte is counted once.
    bytes_relayed.fetch_add(payload.size());
}

void Relay::State::on_relay_window(const PeerId& from, uint32_t y, ByteView payload) {
    const std::optional<uint32_t> amount = relay::read_window(payload);
    if (!amount || *amount == 0) return;
    PeerId sender;
    uint32_t x = 0;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(from);
        if (record == peers.end()) return;
        auto it = record->second.forwarded.find(y);
        if (it == record->second.forwarded.end()) return;
        sender = it->second.peer;
        x = it->second.peer_circuit_id;
        auto sender_record = peers.find(sender);
        if (sender_record == peers.end()) return;
        auto sender_entry = sender_record->second.forwarded.find(x);
        if (sender_entry == sender_record->second.forwarded.end()) return;
        Forwarded& allowance = sender_entry->second;
        if (allowance.withheld != 0) {
            allowance.withheld = add_credit(allowance.withheld, *amount);
            return;
        }
        if (allowance.rate > 0) {
            refill(allowance, steady_now_ns());
            if (allowance.tokens < 0) {
                allowance.withheld = *amount;
                return;
            }
        }
        allowance.credit = add_credit(allowance.credit, *amount);
    }
    send(sender, relay::write_window(x, *amount));
}

void Relay::State::on_relay_close(const PeerId& from, uint32_t x, ByteView payload) {
    const uint8_t byte = payload.empty() ? 1 : payload[0];
    tear_down(from, x, byte, std::nullopt);
}

void Relay::State::tear_down(const PeerId& end, uint32_t x, std::optional<uint8_t> close_other,
                             std::optional<uint8_t> close_end) {
    std::optional<Forwarded> removed;
    {
        std::lock_guard lock(mutex);
        auto record = peers.find(end);
        if (record == peers.end()) return;
        auto it = record->second.forwarded.find(x);
        if (it == record->second.forwarded.end()) return;
        removed = std::move(it->second);
        record->second.forwarded.erase(it);
        if (removed->requester_side && record->second.carried_for > 0) --record->second.carried_for;
        auto other = peers.find(removed->peer);
        if (other != peers.end()) {
            auto pair = other->second.forwarded.find(removed->peer_circuit_id);
            if (pair != other->second.forwarded.end()) {
                if (pair->second.requester_side && other->second.carried_for > 0) --other->second.carried_for;
                other->second.forwarded.erase(pair);
            }
        }
        if (carried > 0) --carried;
    }
    stop_datagrams(*removed->meter);
    if (close_other) send(removed->peer, close_frame(removed->peer_circuit_id, *close_other));
    if (close_end) send(end, close_frame(x, *close_end));
}

void Relay::State::drop_carried(PeerRecord& record) {
    for (auto& [x, entry] : record.forwarded) {
        send(entry.peer, close_frame(entry.peer_circuit_id, 1));
        stop_datagrams(*entry.meter);
        std::lock_guard lock(mutex);
        auto other = peers.find(entry.peer);
        if (other == peers.end()) continue;
        auto pair = other->second.forwarded.find(entry.peer_circuit_id);
        if (pair == other->second.forwarded.end()) continue;
        if (pair->second.requester_side && other->second.carried_for > 0) --other->second.carried_for;
        other->second.forwarded.erase(pair);
        if (carried > 0) --carried;
    }
}

}  // namespace libkvel
