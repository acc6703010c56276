// What the reactors report of the node's connections, on their loop threads:
// admitting inbound peers, entering authenticated links into the peer table,
// routing received frames, and running the services' handlers. A peer can
// come and go and send at will, so every line it causes is rate-limited.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/connection.h"
#include "libkvel/node/node.h"

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";

const char* direction_word(const Connection& connection) { return connection.outbound() ? "outbound" : "inbound"; }

}  // namespace

Peer Node::peer_of(const Connection& connection) {
    return Peer{connection.remote_id(), LinkHandle{connection.reactor_index(), connection.id()}, this};
}

PeerInfo Node::info_of(const Connection& connection) const {
    PeerInfo info;
    info.id = connection.remote_id();
    if (connection.outbound() && connection.dial_port() != 0) {
        if (std::optional<IpAddress> ip = IpAddress::parse(connection.dial_host())) {
            info.addresses.push_back(Address{*ip, connection.dial_port()});
        }
    }
    info.address = connection.transport().remote_address();
    info.direction = connection.outbound() ? 1 : 0;
    info.transport = static_cast<uint32_t>(connection.transport().kind());
    return info;
}

void Node::close_link(LinkHandle link, CloseReason reason) {
    if (link.reactor < reactors_.size()) reactors_[link.reactor]->close_connection(link.connection, reason);
}

void Node::attach_send_state(Connection& connection) {
    const PeerId& remote = connection.remote_id();
    const LinkHandle link{connection.reactor_index(), connection.id()};
    std::optional<PeerSendState> state = peers_.send_state(remote);
    if (!state || state->link != link) return;
    connection.set_pending_bytes(state->queued);
    apply_send_rate(remote, connection);
}

void Node::apply_send_rate(const PeerId& peer, Connection& connection) {
    uint64_t rate = 0;
    {
        std::lock_guard lock(send_rates_mutex_);
        auto it = send_rates_.find(peer);
        if (it == send_rates_.end()) return;
        rate = it->second;
    }
    connection.transport().set_peer_rate(rate);
}

bool Node::admits_inbound() { return max_peers_ == 0 || peers_.size() < max_peers_; }

void Node::on_connected(Connection& connection) {
    if (config_.send_queue_limit != 0) connection.set_send_queue_limit(config_.send_queue_limit);
    const LinkHandle link{connection.reactor_index(), connection.id()};
    if (connection.outbound()) dialer_->on_attempt_connected(AttemptKey{link.reactor, link.connection});

    const PeerId& remote = connection.remote_id();
    if (remote == identity_.peer_id) {
        close_link(link, CloseReason::LocalClose);
        return;
    }
    if (max_peers_ != 0 && !connection.outbound() && peers_.size() >= max_peers_ && !peers_.contains(remote)) {
        KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                         "Rejecting inbound peer " << remote.short_hex() << "; peer limit (" << max_peers_
                                                   << ") reached");
        close_link(link, CloseReason::PeerLimit);
        return;
    }
    if (config_.max_peers_per_address != 0 && !connection.outbound() && !peers_.contains(remote)) {
        const std::optional<Address> from = connection.transport().remote_address();
        if (from && peers_.count_from(from->ip.host_prefix()) >= config_.max_peers_per_address) {
            KVEL_WARN_LIMITED(kCategory, "Rejecting inbound peer " << remote.short_hex() << " from "
                                                                   << from->ip.to_string() << "; that address holds "
                                                                   << config_.max_peers_per_address << " peers");
            close_link(link, CloseReason::PeerLimit);
            return;
        }
    }

    const PeerInfo info = info_of(connection);
    const std::optional<PeerInfo> earlier = peers_.find(remote);
    const InsertOutcome outcome = peers_.insert(info, link, tie_bit(identity_.peer_id, remote));
    if (outcome.kind == InsertKind::Kept) {
        // The peer's current link is the better one; this one waits beside it
        // in case that link stops answering.
        keep_standby(info, link);
        return;
    }
    if (outcome.kind == InsertKind::Replaced && outcome.other) {
        // Frames already handed to the replaced link, or on their way over
        // it, still arrive while it waits as the standby; closed at once,
        // they would be lost.
        if (earlier) {
            keep_standby(*earlier, *outcome.other);
        } else {
            close_link(*outcome.other, CloseReason::DuplicateConn);
        }
    }

    attach_send_state(connection);
    send_identify(connection);

    const Peer peer = peer_of(connection);
    const std::string_view kind = transport_kind_name(connection.transport().kind());
    if (outcome.kind == InsertKind::New) {
        KVEL_INFO_LIMITED(kCategory, "Peer " << remote.short_hex() << " connected (" << direction_word(connection)
                                             << " over " << kind << ")");
        for (const PeerHandler& handler : connected_handlers_) handler(peer);
    } else if (outcome.kind == InsertKind::Replaced) {
        KVEL_INFO_LIMITED(kCategory, "Peer " << remote.short_hex() << " moved to another link (over " << kind << ")");
        for (const PeerHandler& handler : link_replaced_handlers_) handler(peer);
    }
}

void Node::on_frame(Connection& connection, const Frame& frame) {
    // Identify is the node's own message, never a service's.
    if (frame.type == frame_type_byte(NodeFrameType::Identify)) {
        handle_identify(connection, frame.payload);
        return;
    }
    const Peer peer = peer_of(connection);
    const ReceivedFrame received{make_frame_word(frame.type, frame.flags, frame.channel), frame.payload,
                                 frame.deadline};
    if (dispatcher_.dispatch(peer, received)) return;
    // A peer may send any number of frames nobody here handles.
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory,
                     "No handler for frame from " << peer.id.short_hex() << " (type " << unsigned{frame.type}
                                                  << ", channel " << unsigned{frame.channel} << ")");
}

void Node::on_closed(Connection& connection, CloseReason reason) {
    const LinkHandle link{connection.reactor_index(), connection.id()};
    if (connection.outbound()) dialer_->on_attempt_closed(AttemptKey{link.reactor, link.connection});
    if (link.reactor < identifies_.size()) identifies_[link.reactor].erase(link.connection);
    const PeerId remote = connection.remote_id();
    if (remote.is_zero()) return;
    if (drop_standby_if(remote, link)) return;
    // A link that broke under the peer moves its traffic to the standby
    // without the services hearing of a disconnect.
    if ((reason == CloseReason::PeerReset || reason == CloseReason::IdleTimeout) &&
        switch_to_standby(remote, link, false)) {
        return;
    }
    if (!peers_.remove(remote, link)) return;
    drop_standby(remote);
    nat_status_.forget_peer(remote);
    {
        std::lock_guard lock(send_rates_mutex_);
        send_rates_.erase(remote);
    }
    KVEL_INFO_LIMITED(kCategory, "Peer " << remote.short_hex() << " disconnected (" << close_reason_name(reason) << ")");
    for (const PeerClosedHandler& handler : closed_handlers_) handler(remote, reason);
}

void Node::on_writable(Connection& connection, bool writable) {
    const PeerId& remote = connection.remote_id();
    if (remote.is_zero()) return;
    peers_.set_writable(remote, LinkHandle{connection.reactor_index(), connection.id()}, writable);
    if (!writable) return;
    const Peer peer = peer_of(connection);
    for (const PeerHandler& handler : writable_handlers_) handler(peer);
}

void Node::on_path_stats(Connection& connection, const PathStats& stats) {
    const PeerId& remote = connection.remote_id();
    if (remote.is_zero()) return;
    if (!peers_.set_path_stats(remote, LinkHandle{connection.reactor_index(), connection.id()}, stats)) return;
    const Peer peer = peer_of(connection);
    for (const PathStatsHandler& handler : path_stats_handlers_) handler(peer, stats);
}

void Node::on_path_changed(Connection& connection) {
    const PeerId& remote = connection.remote_id();
    if (remote.is_zero()) return;
    const LinkHandle link{connection.reactor_index(), connection.id()};
    KVEL_LOG_LIMITED(LogLevel::Debug, kCategory, "Path to peer " << remote.short_hex() << " changed; identifying again");
    peers_.set_remote_address(remote, link, connection.transport().remote_address());
    send_identify(connection);
    if (peers_.connection_of(remote) != link) return;
    const Peer peer = peer_of(connection);
    for (const PeerHandler& handler : path_changed_handlers_) handler(peer);
}

void Node::on_send_report(Connection& connection, const SendReport& report) {
    if (connection.remote_id().is_zero()) return;
    const Peer peer = peer_of(connection);
    for (const auto& [type, handler] : send_report_handlers_) {
        if (type == report.frame_type) handler(peer, report.message_id, report.sent);
    }
}

void Node::on_connect_failed(uint8_t reactor_index, uint64_t connection_id, const std::string&, uint16_t) {
    dialer_->on_attempt_closed(AttemptKey{reactor_index, connection_id});
}

}  // namespace libkvel
