// Outbound connections of the reactor: dials over TCP and UDP, links handed
// over by the node, and the calls the node makes on connections by id.

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"

#include <utility>

namespace libkvel {
namespace {

// A dial hands out its connection id at once and does the rest in tasks on the loop. Literal
// addresses go straight to the finishing step, while names pass through the resolver thread, which
// posts its result back. finish_udp_dial and finish_tcp_dial then register the connection under
// the id given out earlier, or report the failure to the delegate under that same id. Work that
// names a connection carries its id rather than a pointer, and looks it up when the task runs.
constexpr const char* kCategory = "reactor";

// An IPv4 socket given ::1 yields false, and finish_udp_dial then fails the dial before asking the
// multiplexer for a transport.
bool family_reaches(SocketFamily family, const Address& address) {
    switch (family) {
        case SocketFamily::IPv4: return !address.ip.is_v6();
        case SocketFamily::IPv6: return address.ip.is_v6();
        case SocketFamily::DualStack: return true;
    }
    return false;
}

// Empty or non-numeric text gives nullopt, which lets resolve_udp_target treat a fruitless lookup
// as a reason to try the next family.
std::optional<Address> with_port(const std::string& text, uint16_t port) {
    if (text.empty()) return std::nullopt;
    std::optional<IpAddress> ip = IpAddress::parse(text);
    if (!ip) return std::nullopt;
    return Address{*ip, port};
}

// A socket on its way from the resolver thread to the loop: closed unless the
// loop takes it, so that a task dropped unrun (a reactor destroyed with it
// queued) leaks nothing.
class HeldSocket {
public:
    explicit HeldSocket(SOCKET s) : socket_(s) {}
    // The source is left with INVALID_SOCKET, so of the two destructors only one holds the
    // descriptor.
    HeldSocket(HeldSocket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;
    HeldSocket& operator=(HeldSocket&&) = delete;
    ~HeldSocket() { close_socket(socket_); }
    // Ownership passes to the caller, who must close the socket or hand it on.
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

}  // namespace

// A return of 0 means refused, with no delegate call to follow. Otherwise the outcome arrives
// later under the returned id. The task copies host and options because the caller's references
// may be gone when it runs.
uint64_t Reactor::start_dial(const std::string& host, uint16_t port, TransportKind kind,
                             const UdpDialOptions& options) {
    if (kind == TransportKind::udp && !udp_mux_) {
        KVEL_DEBUG(kCategory, "Reactor " << unsigned{index_} << " has no datagram transport; refusing UDP dial to "
                                         << escaped(host) << ":" << port);
        return 0;
    }
    const uint64_t id = take_id();
    post([this, id, host, port, kind, options] { dial(id, host, port, kind, options); });
    return id;
}

// A host name's lookup can take seconds, so it runs on the resolver thread
// and the dial goes on in a later pass; an IP literal needs none and goes on at once.
void Reactor::dial(uint64_t id, const std::string& host, uint16_t port, TransportKind kind,
                   const UdpDialOptions& options) {
    const bool literal = IpAddress::parse(host).has_value();
    if (kind == TransportKind::udp) {
        // start_dial made this check before the task was queued. By now the caller holds an id, so
        // the refusal must go through the delegate.
        if (!udp_mux_) {
            fail_dial(id, host, port);
            return;
        }
        // Read here and captured by value, so the resolver thread need not touch the multiplexer.
        const SocketFamily family = udp_mux_->family();
        if (literal) {
            finish_udp_dial(id, host, port, options, resolve_udp_target(host, port, family));
            return;
        }
        resolver().run([this, id, host, port, options, family] {
            std::optional<Address> target = resolve_udp_target(host, port, family);
            post([this, id, host, port, options, target] { finish_udp_dial(id, host, port, options, target); });
        });
        return;
    }
    if (literal) {
        finish_tcp_dial(id, host, port, connect_nonblocking(host, port));
        return;
    }
    // Unlike the UDP path, the resolver thread also starts the connect, so a socket comes back
    // rather than an address.
    resolver().run([this, id, host, port] {
        HeldSocket socket(connect_nonblocking(host, port));
        // The lambda is mutable because release() empties the captured holder.
        post([this, id, host, port, socket = std::move(socket)]() mutable {
            finish_tcp_dial(id, host, port, socket.release());
        });
    });
}

void Reactor::finish_udp_dial(uint64_t id, const std::string& host, uint16_t port, const UdpDialOptions& options,
                              const std::optional<Address>& target) {
    if (!target) {
        KVEL_DEBUG(kCategory, "Cannot resolve " << escaped(host) << " for a UDP dial");
        claim_id(id);
        delegate_->on_connect_failed(index_, id, host, port);
        return;
    }
    // The multiplexer may have gone while the name was looked up.
    if (!udp_mux_) {
        fail_dial(id, host, port);
        return;
    }
    // A literal skips the family choice in resolve_udp_target, so an IPv6 literal can get this far
    // on an IPv4 socket.
    if (!family_reaches(udp_mux_->family(), *target)) {
        KVEL_DEBUG(kCategory, "Datagram socket cannot reach " << target->to_string() << "; leaving " << escaped(host)
                                                              << ":" << port << " to the other transport");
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
}

// Owns the socket from entry: it ends up with a registered connection or is closed here.
void Reactor::finish_tcp_dial(uint64_t id, const std::string& host, uint16_t port, SOCKET socket) {
    if (!is_valid_socket(socket)) {
        KVEL_DEBUG(kCategory, "Outbound connect to " << escaped(host) << ":" << port << " failed to start");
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

// Created on first use, so a reactor that dials only literals starts no resolver thread. No lock
// guards the creation; call it from the loop only.
ResolverThread& Reactor::resolver() {
    if (!resolver_) resolver_ = std::make_unique<ResolverThread>();
    return *resolver_;
}

void Reactor::fail_dial(uint64_t id, const std::string& host, uint16_t port) {
    // Reported even when the id was closed early: the dialer waits for it.
    claim_id(id);
    delegate_->on_connect_failed(index_, id, host, port);
}

// Blocks on names, so dial sends those to the resolver thread. IPv6 is tried first unless the
// socket is IPv4 only. On a dual-stack socket, a name with only an IPv4 address fails the first
// lookup and falls through to the last line.
std::optional<Address> Reactor::resolve_udp_target(const std::string& host, uint16_t port, SocketFamily family) {
    if (std::optional<IpAddress> literal = IpAddress::parse(host)) return Address{*literal, port};
    if (family != SocketFamily::IPv4) {
        if (std::optional<Address> found = with_port(resolve_hostname_v6(host), port)) return found;
    }
    if (family == SocketFamily::IPv6) return std::nullopt;
    return with_port(resolve_hostname(host), port);
}

// With start false the connection is registered but left idle until something else starts it.
void Reactor::adopt_link(uint64_t id, std::unique_ptr<Link> link, bool outbound, bool start) {
    dispatch([this, id, link = std::move(link), outbound, start]() mutable {
        // A link never closes its socket; one that is not added is the reactor's to close.
        const SOCKET socket = link->socket();
        // The move empties link, so its socket had to be read before this call.
        Connection* connection = add_connection(make_stream_transport(std::move(link), outbound), outbound, id);
        if (connection == nullptr) {
            close_socket(socket);
            return;
        }
        if (start) connection->start();
    });
}

// All recipients share one buffer, which the captured pointer keeps alive until the task has run.
void Reactor::send_to_many(FrameWord word, std::shared_ptr<const Bytes> bytes, std::vector<uint64_t> ids,
                           uint64_t deadline, uint64_t message_id, uint8_t priority) {
    dispatch([this, word, bytes = std::move(bytes), ids = std::move(ids), deadline, message_id, priority] {
        const ByteView view(*bytes);
        for (uint64_t id : ids) {
            Connection* connection = lookup_connection(id);
            // Ids that are gone or not yet established are skipped without telling the caller.
            if (connection == nullptr || connection->state() != ConnectionState::Established) continue;
            // The result is ignored, so one connection that cannot take the frame does not hold
            // back the others.
            connection->send(word, view, deadline, message_id, priority);
        }
    });
}

void Reactor::post_io_event(uint64_t id, uint32_t flags) {
    if (flags == 0) return;
    dispatch([this, id, flags] { on_io_event(id, flags); });
}

}  // namespace libkvel
