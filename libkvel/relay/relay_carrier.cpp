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
// An honest end never grants more than its receive window, so its sender
// holds at most that much credit at the relay; four of this node's windows
// leave room for an end with a larger one and bound what a declared window
// can move past the rate.
constexpr uint64_t kCreditCapWindows = 4;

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

uint32_t Relay::State::credit_cap() const {
    const uint64_t window = config.circuit_window != 0 ? config.circuit_window : Circuit::kDefaultWindow;
    return static_cast<uint32_t>(std::min<uint64_t>(window * kCreditCapWindows, std::numeric_limits<uint32_t>::max()));
}

uint32_t Relay::State::release_withheld(Forwarded& entry) const {
    const uint32_t cap = credit_cap();
    const uint32_t room = entry.credit >= cap ? 0 : cap - entry.credit;
    const uint32_t amount = std::min(entry.withheld, room);
    entry.credit += amount;
    entry.withheld -= amount;
    return amount;
}

Relay::State::CarryLimit Relay::State::carry_limit(const PeerRecord& requester, const IpAddress& source,
                                                   const PeerId& target) const {
    if (carried >= config.max_carried) return CarryLimit::Table;
    if (requester.carried_for >= config.max_carried_per_requester) return CarryLimit::Requester;
    const auto load = host_loads.find(source);
    const HostLoad host = load != host_loads.end() ? load->second : HostLoad{};
    if (config.max_carried_per_address != 0) {
        if (host.carried >= config.max_carried_per_address) return CarryLimit::Host;
    } else if (host.unaccepted >= std::max<uint64_t>(1, config.max_carried / 2)) {
        // Without a budget one host's silent targets still never hold the
        // whole table.
        return CarryLimit::HostWaiting;
    }
    // A target takes at most max_accepted circuits at once (the same on
    // every node unless configured), so more waiting toward it only hold
    // places until the timeout.
    const auto to = peers.find(target);
    if (to != peers.end() && to->second.unaccepted_to >= config.max_accepted) return CarryLimit::TargetWaiting;
    return CarryLimit::None;
}

void Relay::State::count_pair(const IpAddress& source, PeerRecord& target) {
    HostLoad& load = host_loads[source];
    ++load.carried;
    ++load.unaccepted;
    ++target.unaccepted_to;
}

void Relay::State::count_accept(Forwarded& requester_entry, PeerRecord& target) {
    if (requester_entry.accepted) return;
    requester_entry.accepted = true;
    auto load = host_loads.find(requester_entry.source);
    if (load != host_loads.end() && load->second.unaccepted > 0) --load->second.unaccepted;
    if (target.unaccepted_to > 0) --target.unaccepted_to;
}

void Relay::State::uncount_pair(const Forwarded& requester_entry, PeerRecord* target) {
    auto load = host_loads.find(requester_entry.source);
    if (load != host_loads.end()) {
        if (load->second.carried > 0) --load->second.carried;
        if (!requester_entry.accepted && load->second.unaccepted > 0) --load->second.unaccepted;
        if (load->second.carried == 0 && load->second.unaccepted == 0) host_loads.erase(load);
    }
    if (!requester_entry.accepted && target != nullptr && target->unaccepted_to > 0) --target->unaccepted_to;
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
    const std::optional<PeerInfo> from_info = peer_info(from);
    const TransportKind from_kind =
        from_info ? static_cast<TransportKind>(from_info->transport) : TransportKind::relay;
    if (from_kind == TransportKind::relay) {
        refuse(relay::RefuseReason::EndRelayed);
        return;
    }
    // Requesters of one host share its budget.
    const IpAddress source = from_info->address ? from_info->address->ip.host_prefix() : IpAddress{};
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
    if (open->forward_datagrams && circuits != nullptr && from_kind == TransportKind::udp &&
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

    // The window passed on is credit the target may use at once: no more
    // than the cap of it.
    const uint32_t window = std::min(open->window, credit_cap());
    std::optional<uint32_t> b;
    bool repeated = false;
    CarryLimit limit = CarryLimit::None;
    {
        std::lock_guard lock(mutex);
        PeerRecord& record = peers[from];
        if (record.forwarded.contains(a)) {
            repeated = true;
        } else if (limit = carry_limit(record, source, target); limit == CarryLimit::None) {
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
            requester_entry.source = source;
            entry.peer = from;
            entry.peer_circuit_id = a;
            // The target may send what the requester's window allows; the
            // requester nothing until the target's accept grants it.
            entry.credit = window;
            // `record` may have moved when peers[target] made a new record.
            PeerRecord& requester = peers[from];
            requester.forwarded.emplace(a, std::move(requester_entry));
            PeerRecord& target_record = peers[target];
            target_record.forwarded.emplace(*b, std::move(entry));
            ++requester.carried_for;
            ++carried;
            count_pair(source, target_record);
        }
    }
    if (!b) {
        stop_datagrams(*meter);
        if (repeated) return;
        if (limit == CarryLimit::Host) {
            KVEL_WARN_LIMITED(kCategory, "Refused a circuit from " << from.short_hex() << ": its address "
                                                                   << source.to_string() << " has "
                                                                   << config.max_carried_per_address
                                                                   << " carried circuits, the most one address may");
        } else if (limit == CarryLimit::HostWaiting || limit == CarryLimit::TargetWaiting) {
            KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                             "Refused a circuit from " << from.short_hex() << " to " << target.short_hex() << ": "
                                                       << (limit == CarryLimit::HostWaiting ? "its address "
                                                                                             : "the target ")
                                                       << "has too many circuits waiting for an accept");
        }
        // A limit, or every id on the target's link is taken.
        refuse(relay::RefuseReason::AtLimit);
        return;
    }
    const uint64_t datagram_id = meter->datagram_id.load();
    KVEL_INFO_LIMITED(kCategory, "Carrying a circuit from " << from.short_hex() << " to " << target.short_hex()
                                                    << (datagram_id != 0 ? " (forwarding datagrams)" : ""));
    send(target, relay::write_incoming(*b, from, window, datagram_id));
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
    const uint32_t window = std::min(accept->window, credit_cap());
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
        count_accept(requester_entry->second, record->second);
        requester_entry->second.credit = window;
    }
    const uint64_t datagram_id = meter->datagram_id.load();
    if (datagram_id != 0 && accept->datagram_id != datagram_id) stop_datagrams(*meter);
    send(requester, relay::write_accept(a, window, meter->datagram_id.load()));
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
    uint32_t passed = 0;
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
        allowance.withheld = *amount;
        if (allowance.rate > 0) {
            refill(allowance, steady_now_ns());
            if (allowance.tokens < 0) return;
        }
        // What would take the sender's credit past the cap waits for the tick.
        passed = release_withheld(allowance);
    }
    if (passed != 0) send(sender, relay::write_window(x, passed));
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
        forget_pair(*removed, &record->second);
        // The other end's record may be gone already; its drop then finds
        // this entry gone too and leaves the count to this call.
        if (carried > 0) --carried;
    }
    stop_datagrams(*removed->meter);
    if (close_other) send(removed->peer, close_frame(removed->peer_circuit_id, *close_other));
    if (close_end) send(end, close_frame(x, *close_end));
}

bool Relay::State::forget_pair(const Forwarded& entry, PeerRecord* record) {
    if (entry.requester_side && record != nullptr && record->carried_for > 0) --record->carried_for;
    auto other = peers.find(entry.peer);
    PeerRecord* other_record = other != peers.end() ? &other->second : nullptr;
    std::optional<Forwarded> pair_entry;
    if (other_record != nullptr) {
        auto pair = other_record->forwarded.find(entry.peer_circuit_id);
        if (pair != other_record->forwarded.end()) {
            pair_entry = std::move(pair->second);
            if (pair_entry->requester_side && other_record->carried_for > 0) --other_record->carried_for;
            other_record->forwarded.erase(pair);
        }
    }
    // The requester's entry carries the pair's counts; whoever removes it
    // takes them off, once.
    if (entry.requester_side) {
        uncount_pair(entry, other_record);
    } else if (pair_entry) {
        uncount_pair(*pair_entry, record);
    }
    return pair_entry.has_value();
}

void Relay::State::drop_carried(PeerRecord& record) {
    for (auto& [x, entry] : record.forwarded) {
        send(entry.peer, close_frame(entry.peer_circuit_id, 1));
        stop_datagrams(*entry.meter);
        std::lock_guard lock(mutex);
        if (forget_pair(entry, nullptr) && carried > 0) --carried;
    }
}

}  // namespace libkvel
