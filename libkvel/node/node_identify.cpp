// The identify exchange on a link that became a peer's link: what this node
// tells the other side, and what it takes from what the other side told. All
// of it is a peer's word: the lists are bounded by the reader and the peer
// table, every line it causes is rate-limited and its addresses escaped.

#include "libkvel/core/log_escape.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/connection.h"
#include "libkvel/node/identify.h"
#include "libkvel/node/node.h"

#include <algorithm>
#include <tuple>

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";

// The IP of the link's remote end when it is one a peer may be told of.
std::optional<IpAddress> usable_remote_ip(const Connection& connection) {
    const std::optional<Address> remote = connection.remote_address();
    if (!remote || !usable_identify_ip(remote->ip)) return std::nullopt;
    return remote->ip;
}

// What a peer announces of itself: a change is news for the services; the
// address it saw this node at is not.
std::tuple<uint16_t, const std::vector<Address>&, uint8_t> announced(const IdentifyMessage& message) {
    return {message.listen_port, message.addresses, message.transports};
}

}  // namespace

std::vector<Address> Node::observed_addresses() const {
    std::lock_guard lock(observed_mutex_);
    return observed_addresses_;
}

void Node::send_identify(Connection& connection) {
    IdentifyMessage message;
    message.listen_port = listen_port();
    message.transports = transports();
    message.addresses = local_addresses();
    if (std::optional<Address> remote = connection.remote_address(); remote && usable_identify_ip(remote->ip)) {
        // Only a direct UDP link sees the port the other side's NAT chose; a
        // TCP peer's port is an ephemeral one of its own, no address of it.
        const bool direct_udp = connection.transport().kind() == TransportKind::udp;
        message.observed = Address{remote->ip, direct_udp ? remote->port : uint16_t{0}};
    }
    const Bytes payload = IdentifyMessage::encode(message);
    connection.send(make_frame_word(frame_type_byte(NodeFrameType::Identify), 0, 0), ByteView(payload), 0, 0, 0);
}

void Node::handle_identify(Connection& connection, ByteView payload) {
    const PeerId remote = connection.remote_id();
    if (remote.is_zero()) return;
    const LinkHandle link{connection.reactor_index(), connection.id()};
    std::optional<IdentifyMessage> message = IdentifyMessage::decode(payload);
    if (!message) {
        KVEL_LOG_LIMITED(LogLevel::Debug, kCategory, "Ignoring malformed identify from " << remote.short_hex());
        return;
    }
    if (link.reactor >= identifies_.size()) return;
    auto [seen_at, first] = identifies_[link.reactor].try_emplace(link.connection);
    IdentifySeen& seen = seen_at->second;
    // A repeat teaches nothing; it only matters when the handlers have not
    // heard this link yet and now may (a standby that became current).
    if (!first && seen.message == *message && (seen.handled || peers_.connection_of(remote) != link)) {
        repeated_identifies_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (first || announced(seen.message) != announced(*message)) seen.handled = false;
    const std::optional<IpAddress> remote_ip = usable_remote_ip(connection);

    if (message->transports != 0) {
        peers_.set_link_hint(remote, link, message->transports);
        if (connection.outbound() && connection.dial_port() != 0) {
            dialer_->remember_transport(connection.dial_host(), connection.dial_port(), message->transports);
        }
        if (message->listen_port != 0 && remote_ip) {
            dialer_->remember_transport(remote_ip->to_string(), message->listen_port, message->transports);
        }
    }

    std::vector<Address> learned;
    learned.reserve(message->addresses.size() + 1);
    if (message->listen_port != 0 && remote_ip) learned.push_back(Address{*remote_ip, message->listen_port});
    for (const Address& address : message->addresses) {
        if (address.port != 0 && usable_identify_ip(address.ip)) learned.push_back(address);
    }
    if (!learned.empty()) {
        const std::vector<Address> added = peers_.add_addresses(remote, link, learned);
        if (!added.empty()) {
            KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                             "Learned " << added.size() << " address(es) for peer " << remote.short_hex() << " (e.g. "
                                        << escaped(added.front().to_string()) << ")");
        }
    }

    if (message->observed && usable_identify_ip(message->observed->ip)) {
        const Address& observed = *message->observed;
        const uint16_t own_port = listen_port();
        // The peer saw our outside IP; the port it names is only the one our
        // NAT gave this link, so what others can reach is our listen port.
        if (own_port != 0) take_observed_address(Address{observed.ip, own_port});
        if (connection.transport().kind() == TransportKind::udp && observed.port != 0 && remote_ip) {
            nat_status_.add_vote(remote, *remote_ip, observed, is_local_address(observed));
        }
    }
    seen.message = std::move(*message);

    if (seen.handled || peers_.connection_of(remote) != link) return;
    seen.handled = true;
    const Peer peer = peer_of(connection);
    for (const PeerHandler& handler : identified_handlers_) handler(peer);
}

bool Node::is_local_address(const Address& address) const {
    std::lock_guard lock(local_addresses_mutex_);
    return std::find(local_addresses_.begin(), local_addresses_.end(), address) != local_addresses_.end();
}

void Node::take_observed_address(const Address& address) {
    std::lock_guard lock(observed_mutex_);
    if (std::find(observed_addresses_.begin(), observed_addresses_.end(), address) != observed_addresses_.end()) return;
    if (observed_addresses_.size() >= kMaxObservedAddresses) return;
    observed_addresses_.push_back(address);
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                     "Observed own address " << escaped(address.to_string()) << " (reported by a peer)");
}

void Node::add_identified_handler(PeerHandler handler) { identified_handlers_.push_back(std::move(handler)); }

}  // namespace libkvel
