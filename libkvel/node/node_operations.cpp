// The node as services and applications use it: sending, its peers, handler
// registration, and dialing over a chosen transport.

#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection.h"
#include "libkvel/node/node.h"

#include <algorithm>

namespace libkvel {
namespace {

// A longer request is cut to 30 seconds, so a deadline_ms of 60000 acts as 30000. The cut also
// keeps the product with kNsPerMs at 30,000,000,000 or less, far below what 64 bits hold.
constexpr int64_t kMaxDeadlineMs = 30000;
constexpr uint8_t kMaxPriority = 3;
constexpr uint64_t kNsPerMs = 1000000;

// The zeros are what a send without a deadline hands to the reactor. A deadline that is set is a
// point on the steady clock in nanoseconds, not a duration.
struct Timing {
    uint64_t deadline = 0;
    uint64_t message_id = 0;
    uint8_t priority = 0;
};

// A deadline_ms of 0 or less means no deadline, and then the caller's message_id is left out as
// well. With deadline_ms 50 the deadline is the present steady time plus 50,000,000.
Timing timing_of(const SendOptions& options) {
    Timing timing;
    if (options.deadline_ms >= 1) {
        const int64_t ms = std::min(options.deadline_ms, kMaxDeadlineMs);
        timing.deadline = static_cast<uint64_t>(steady_now_ns()) + static_cast<uint64_t>(ms) * kNsPerMs;
        timing.message_id = options.message_id;
    }
    timing.priority = std::min(options.priority, kMaxPriority);
    return timing;
}

}  // namespace

// A configured limit of 0 stands for the connection's own limit. send_word and can_send compare
// against a quarter of the result, so callers are told to slow down well before the limit itself.
uint64_t Node::effective_queue_limit() const {
    return config_.send_queue_limit != 0 ? config_.send_queue_limit : Connection::kSlowConsumerLimit;
}

void Node::dial(const Address& address) { dialer_->dial(address.ip.to_string(), address.port); }

void Node::dial_host(const std::string& host, uint16_t port) { dialer_->dial(host, port); }

bool Node::send(const PeerId& peer, uint8_t type, ByteView payload, SendOptions options) {
    return send_word(peer, make_frame_word(type, 0, 0), payload, options);
}

bool Node::send_on_channel(const PeerId& peer, std::string_view name, ByteView payload, SendOptions options) {
    return send_word(peer, make_frame_word(frame_type_byte(NodeFrameType::Channel), 0, channel_id(name)), payload,
                     options);
}

// False has two meanings: with no such peer nothing is sent, while otherwise the frame has gone to
// the reactor and the caller is asked to hold back. Repeating a send on false may therefore send
// it twice.
bool Node::send_word(const PeerId& peer, FrameWord word, ByteView payload, SendOptions options) {
    std::optional<PeerSendState> state = peers_.send_state(peer);
    if (!state) return false;
    const uint64_t length = payload.size();
    // fetch_add returns the count from before this payload, so senders on several threads see the
    // bytes counted ahead of theirs. The same counter goes along with the frame to the reactor.
    const uint64_t before = state->queued->fetch_add(length, std::memory_order_acq_rel);
    const Timing timing = timing_of(options);
    reactors_[state->link.reactor]->send_frame(state->link.connection, word, payload, timing.deadline,
                                               timing.message_id, timing.priority, state->queued);
    // With a limit of 4,000,000 the mark is 1,000,000: 990,000 bytes counted before plus a payload
    // of 20,000 make 1,010,000 and give false, though the frame was handed over.
    return state->writable && before + length <= effective_queue_limit() / 4;
}

// Sorts the connection ids by reactor so that a reactor gets one call for its whole group. Unlike
// send_word it leaves the peers' queued counters alone here, and its result comes from the peer
// table.
bool Node::broadcast(uint8_t type, ByteView payload, SendOptions options) {
    std::vector<std::vector<uint64_t>> ids(reactors_.size());
    for (const LinkHandle& link : peers_.connections()) {
        if (link.reactor < ids.size()) ids[link.reactor].push_back(link.connection);
    }
    const Timing timing = timing_of(options);
    std::shared_ptr<const Bytes> bytes;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].empty()) continue;
        // Made for the first reactor that has links and then shared by the later ones, so the
        // payload is copied once, or not at all when nobody is connected.
        if (!bytes) bytes = std::make_shared<const Bytes>(payload.begin(), payload.end());
        reactors_[i]->send_to_many(make_frame_word(type, 0, 0), bytes, std::move(ids[i]), timing.deadline,
                                   timing.message_id, timing.priority);
    }
    return peers_.all_writable();
}

std::vector<PeerId> Node::peer_ids() const {
    std::vector<PeerId> ids;
    for (const PeerInfo& info : peers_.snapshot()) ids.push_back(info.id);
    return ids;
}

// Asks the question of send_word without a payload. At exactly a quarter of the limit this is
// still true, yet a send of one more byte then returns false.
bool Node::can_send(const PeerId& peer) const {
    const std::optional<PeerSendState> state = peers_.send_state(peer);
    return state && state->writable && state->queued->load(std::memory_order_acquire) <= effective_queue_limit() / 4;
}

void Node::add_frame_handler(uint8_t type, FrameHandler handler) { dispatcher_.set_handler(type, std::move(handler)); }

void Node::add_timed_frame_handler(uint8_t type, TimedFrameHandler handler) {
    dispatcher_.set_timed_handler(type, std::move(handler));
}

void Node::add_connected_handler(PeerHandler handler) { connected_handlers_.push_back(std::move(handler)); }
void Node::add_closed_handler(PeerClosedHandler handler) { closed_handlers_.push_back(std::move(handler)); }
void Node::add_dial_failed_handler(DialFailedHandler handler) { dial_failed_handlers_.push_back(std::move(handler)); }
void Node::add_writable_handler(PeerHandler handler) { writable_handlers_.push_back(std::move(handler)); }
void Node::add_link_replaced_handler(PeerHandler handler) { link_replaced_handlers_.push_back(std::move(handler)); }
void Node::add_path_changed_handler(PeerHandler handler) { path_changed_handlers_.push_back(std::move(handler)); }
// To turn the tick on by itself, a handler has to be here by the time start runs, at the latest
// from a service's attach.
void Node::add_path_stats_handler(PathStatsHandler handler) { path_stats_handlers_.push_back(std::move(handler)); }

void Node::add_send_report_handler(uint8_t type, SendReportHandler handler) {
    send_report_handlers_.emplace_back(type, std::move(handler));
}

// The rate is stored for the peer even when it is not connected. A rate of 0 removes the stored
// entry but is still passed on to a link that exists.
void Node::set_send_rate(const PeerId& peer, uint64_t bits_per_second) {
    {
        std::lock_guard lock(send_rates_mutex_);
        if (bits_per_second != 0) {
            send_rates_[peer] = bits_per_second;
        } else {
            send_rates_.erase(peer);
        }
    }
    const std::optional<LinkHandle> link = peers_.connection_of(peer);
    if (!link) return;
    Reactor& reactor = *reactors_[link->reactor];
    // The transport is touched on its own reactor. The id is captured rather than a pointer
    // because the connection may be gone when this runs, and the lookup then finds nothing.
    reactor.dispatch([&reactor, id = link->connection, bits_per_second] {
        if (Connection* connection = reactor.lookup_connection(id)) connection->transport().set_peer_rate(bits_per_second);
    });
}

// True means that a dial was begun, not that a link exists.
bool Node::dial(const Address& address, TransportKind kind, const UdpDialOptions& options) {
    if (address.ip.family == IpFamily::Unset || address.port == 0) return false;
    // The test is for the socket, not for a listening port, so a node that does not listen can
    // still dial over UDP.
    if (kind == TransportKind::udp && !holds_udp_socket()) return false;
    if (kind == TransportKind::tcp && !config_.enable_tcp) return false;
    if (kind != TransportKind::udp && kind != TransportKind::tcp) return false;
    DialReactor* reactor = reactor_set_->choose(kind);
    return reactor->start_dial(address.ip.to_string(), address.port, kind, options) != 0;
}

// The new link lives on the reactor that carries the peer `via`. Direction 0 has to pass the limit
// on inbound links, and nothing is adopted when the link is null or `via` is not connected.
std::optional<LinkHandle> Node::adopt_link(const PeerId& via, std::unique_ptr<Link> link, uint32_t direction,
                                           bool start) {
    const std::optional<LinkHandle> carrier = peers_.connection_of(via);
    if (!link || !carrier) return std::nullopt;
    if (direction == 0 && !admits_inbound()) return std::nullopt;
    Reactor& reactor = *reactors_[carrier->reactor];
    // The id is taken before the link is handed over, so the handle can be returned at once.
    const uint64_t id = reactor.take_id();
    reactor.adopt_link(id, std::move(link), direction == 1, start);
    return LinkHandle{carrier->reactor, id};
}

void Node::signal_circuit(LinkHandle circuit, uint32_t flags) {
    if (circuit.reactor < reactors_.size()) reactors_[circuit.reactor]->post_io_event(circuit.connection, flags);
}

void Node::close_circuit(LinkHandle circuit, CloseReason reason) { close_link(circuit, reason); }

// The peer's info and its link come from two separate lookups; both must succeed, or the peer
// counts as having no carrier.
std::optional<LinkHandle> Node::udp_carrier_of(const PeerId& relay) const {
    const std::optional<PeerInfo> info = peers_.find(relay);
    const std::optional<LinkHandle> link = peers_.connection_of(relay);
    if (!info || !link || info->transport != static_cast<uint32_t>(TransportKind::udp)) return std::nullopt;
    return link;
}

std::optional<LinkHandle> Node::attach_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                         ForwardedCircuit circuit) {
    const std::optional<LinkHandle> carrier = udp_carrier_of(relay);
    if (!carrier) return std::nullopt;
    Reactor& reactor = *reactors_[carrier->reactor];
    const uint64_t id = reactor.take_id();
    reactor.attach_forwarded_circuit(id, carrier->connection, circuit_id, std::move(circuit));
    return LinkHandle{carrier->reactor, id};
}

std::optional<LinkHandle> Node::accept_forwarded_circuit(const PeerId& relay, uint64_t circuit_id,
                                                         ForwardedCircuit circuit) {
    const std::optional<LinkHandle> carrier = udp_carrier_of(relay);
    // This is the inbound counterpart of attach_forwarded_circuit, hence the admission check that
    // the other one does not make.
    if (!carrier || !admits_inbound()) return std::nullopt;
    Reactor& reactor = *reactors_[carrier->reactor];
    const uint64_t id = reactor.take_id();
    reactor.accept_forwarded_circuit(id, carrier->connection, circuit_id, std::move(circuit));
    return LinkHandle{carrier->reactor, id};
}

bool Node::forward_datagrams(const PeerId& requester, const PeerId& target, uint64_t datagram_id,
                             std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) {
    // The splice lives in the multiplexer, which only the first reactor has.
    const std::optional<LinkHandle> first = udp_carrier_of(requester);
    const std::optional<LinkHandle> second = udp_carrier_of(target);
    if (!first || !second || first->reactor != 0 || second->reactor != 0 || !holds_udp_socket()) return false;
    reactors_.front()->splice_circuit(first->connection, second->connection, datagram_id, std::move(meter), rate,
                                      burst);
    return true;
}

void Node::forget_circuit(uint64_t circuit_id) {
    if (holds_udp_socket()) reactors_.front()->forget_circuit(circuit_id);
}

}  // namespace libkvel
