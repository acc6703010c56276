// Outbound connections of the reactor: dials over TCP and UDP, links handed
// over by the node, and the calls the node makes on connections by id.

#include "libkvel/core/logger.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"

namespace libkvel {
namespace {

constexpr const char* kCategory = "reactor";

bool family_reaches(SocketFamily family, const Address& address) {
    switch (family) {
        case SocketFamily::IPv4: return !address.ip.is_v6();
        case SocketFamily::IPv6: return address.ip.is_v6();
        case SocketFamily::DualStack: return true;
    }
    return false;
}

std::optional<Address> with_port(const std::string& text, uint16_t port) {
    if (text.empty()) return std::nullopt;
    std::optional<IpAddress> ip = IpAddress::parse(text);
    if (!ip) return std::nullopt;
    return Address{*ip, port};
}

}  // namespace

uint64_t Reactor::start_dial(const std::string& host, uint16_t port, TransportKind kind,
                             const UdpDialOptions& options) {
    if (kind == TransportKind::udp && !udp_mux_) {
        KVEL_DEBUG(kCategory, "Reactor " << unsigned{index_} << " has no datagram transport; refusing UDP dial to "
                                         << host << ":" << port);
        return 0;
    }
    const uint64_t id = take_id();
    post([this, id, host, port, kind, options] { dial(id, host, port, kind, options); });
    return id;
}

void Reactor::dial(uint64_t id, const std::string& host, uint16_t port, TransportKind kind,
                   const UdpDialOptions& options) {
    if (kind == TransportKind::udp) {
        if (!udp_mux_) {
            fail_dial(id, host, port);
            return;
        }
        const std::optional<Address> target = resolve_udp_target(host, port, udp_mux_->family());
        if (!target) {
            KVEL_DEBUG(kCategory, "Cannot resolve " << host << " for a UDP dial");
            claim_id(id);
            delegate_->on_connect_failed(index_, id, host, port);
            return;
        }
        if (!family_reaches(udp_mux_->family(), *target)) {
            KVEL_DEBUG(kCategory, "Datagram socket cannot reach " << target->to_string() << "; leaving " << host << ":"
                                                                  << port << " to the other transport");
            fail_dial(id, host, port);
            return;
        }
        std::unique_ptr<Transport> transport = udp_mux_->dial(*target, options);
        if (!transport) {
            fail_dial(id, host, port);
            return;
        }
        if (Connection* connection = add_connection(std::move(transport), true, id)) {
            connection->set_dial_target(host, port);
        }
        return;
    }

    const SOCKET socket = connect_nonblocking(host, port);
    if (!is_valid_socket(socket)) {
        KVEL_DEBUG(kCategory, "Outbound connect to " << host << ":" << port << " failed to start");
        claim_id(id);
        delegate_->on_connect_failed(index_, id, host, port);
        return;
    }
    Connection* connection =
        add_connection(make_stream_transport(std::make_unique<TcpLink>(socket, this), true), true, id);
    if (connection != nullptr) {
        connection->set_dial_target(host, port);
    } else {
        close_socket(socket);
    }
}

void Reactor::fail_dial(uint64_t id, const std::string& host, uint16_t port) {
    // Reported even when the id was closed early: the dialer waits for it.
    claim_id(id);
    delegate_->on_connect_failed(index_, id, host, port);
}

std::optional<Address> Reactor::resolve_udp_target(const std::string& host, uint16_t port, SocketFamily family) {
    if (std::optional<IpAddress> literal = IpAddress::parse(host)) return Address{*literal, port};
    if (family != SocketFamily::IPv4) {
        if (std::optional<Address> found = with_port(resolve_hostname_v6(host), port)) return found;
    }
    if (family == SocketFamily::IPv6) return std::nullopt;
    return with_port(resolve_hostname(host), port);
}

void Reactor::adopt_link(uint64_t id, std::unique_ptr<Link> link, bool outbound, bool start) {
    dispatch([this, id, link = std::move(link), outbound, start]() mutable {
        Connection* connection = add_connection(make_stream_transport(std::move(link), outbound), outbound, id);
        if (connection != nullptr && start) connection->start();
    });
}

void Reactor::send_to_many(FrameWord word, std::shared_ptr<const Bytes> bytes, std::vector<uint64_t> ids,
                           uint64_t deadline, uint64_t message_id, uint8_t priority) {
    dispatch([this, word, bytes = std::move(bytes), ids = std::move(ids), deadline, message_id, priority] {
        const ByteView view(*bytes);
        for (uint64_t id : ids) {
            Connection* connection = lookup_connection(id);
            if (connection == nullptr || connection->state() != ConnectionState::Established) continue;
            connection->send(word, view, deadline, message_id, priority);
        }
    });
}

void Reactor::post_io_event(uint64_t id, uint32_t flags) {
    if (flags == 0) return;
    dispatch([this, id, flags] { on_io_event(id, flags); });
}

}  // namespace libkvel
