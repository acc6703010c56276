// The reactor's TCP listener: accepting inbound streams within the limits of
// connections still in their handshake, and resting the listener after an
// accept fails for want of descriptors or memory.

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/posix_socket.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libkvel {
namespace {

constexpr const char* kCategory = "reactor";
// At most one warning about failing accepts in this interval.
constexpr int64_t kAcceptWarningIntervalNs = 10'000'000'000;

// Only a shortage of the host's resources rests the listener: it lasts a
// while, and retrying at once would spin. Any other failure is retried at
// once, within the per-event budget: most belong to one connection that went
// wrong before it was taken, which a peer can cause at will, and resting on
// them would hand that peer a way to stall the listener.
bool accept_failure_rests_listener(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whom an accepted connection counts against: its IPv4 address (a mapped
// one folded), or the /64 of its IPv6 address, which one host holds whole.
std::optional<IpAddress> handshake_source(const sockaddr_storage& peer) {
    const std::optional<IpAddress> ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!ip) return std::nullopt;
    return host_block(*ip);
}

}  // namespace

std::unique_ptr<StreamTransport> Reactor::make_stream_transport(std::unique_ptr<Link> link, bool outbound) {
    auto transport = std::make_unique<StreamTransport>(std::move(link), outbound, security_);
    transport->set_stall_timeout(static_cast<int64_t>(record_stall_timeout_ms_) * 1'000'000);
    // A connection that outlives the call is found by its id; one gone by
    // the time the task runs is skipped.
    transport->set_waker([this](uint64_t id, uint32_t flags) { post_io_event(id, flags); });
    return transport;
}

void Reactor::set_interest(SOCKET socket, uint32_t flags) { poller_->modify(socket, flags); }

void Reactor::register_listener() {
    if (!is_valid_socket(listen_socket_) || listener_registered_) return;
    set_socket_nonblocking(listen_socket_);
    listener_registered_ = poller_->add(listen_socket_, kInterestRead);
}

void Reactor::unregister_listener() {
    if (listener_registered_) poller_->remove(listen_socket_);
    listener_registered_ = false;
    listener_paused_.store(false, std::memory_order_release);
}

void Reactor::accept_pending() {
    for (int taken = 0; taken < kAcceptsPerEvent; ++taken) {
        sockaddr_storage peer{};
        socklen_t length = 0;
        const SOCKET accepted = platform::accept_socket(listen_socket_, peer, length);
        if (!is_valid_socket(accepted)) {
            const int error = last_socket_error();
            if (socket_error_is_would_block(error)) return;
            if (accept_failure_rests_listener(error)) {
                pause_listener(error);
                return;
            }
            continue;
        }
        const std::optional<IpAddress> source = handshake_source(peer);
        const std::optional<IpAddress> peer_ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
        if (!source || !delegate_->admits_inbound()) {
            close_socket(accepted);
            continue;
        }
        if (!handshake_room(*source)) {
            refuse_accepted(accepted, *source, *peer_ip);
            continue;
        }
        start_accepted(accepted, *source);
    }
}

bool Reactor::handshake_room(const IpAddress& source) const {
    auto from = handshakes_from_.find(source);
    const uint32_t from_source = from == handshakes_from_.end() ? 0 : from->second;
    return from_source < handshakes_per_source_ && handshaking_.size() < handshakes_in_all_;
}

void Reactor::refuse_accepted(SOCKET accepted, const IpAddress& source, const IpAddress& peer) {
    if (waiting_accepts_.size() < handshakes_in_all_) {
        waiting_accepts_.push_back({accepted, source, peer});
        return;
    }
    close_socket(accepted);
    auto from = handshakes_from_.find(source);
    const uint32_t from_source = from == handshakes_from_.end() ? 0 : from->second;
    // One call site, so that one rate limit covers every refusal.
    const bool source_full = from_source >= handshakes_per_source_;
    KVEL_WARN_LIMITED(kCategory, "Reactor " << unsigned{index_} << " refused an inbound connection from "
                                            << peer.to_string() << ": "
                                            << (source_full ? from_source : handshaking_.size())
                                            << (source_full ? " from that source" : " inbound connections")
                                            << " still in their handshake, " << waiting_accepts_.size()
                                            << " waiting");
}

void Reactor::start_accepted(SOCKET accepted, const IpAddress& source) {
    const uint64_t id = take_id();
    Connection* connection =
        add_connection(make_stream_transport(std::make_unique<TcpLink>(accepted, this), false), false, id);
    if (connection == nullptr) {
        close_socket(accepted);
        return;
    }
    // Counted before the start, which may fail and finish the close.
    handshaking_.emplace(id, source);
    ++handshakes_from_[source];
    connection->start();
}

// Run from the loop pass, not from the close or establishment that freed the
// place, so that no connection is added while another is being handled.
void Reactor::admit_waiting_accepts() {
    handshake_released_ = false;
    for (auto it = waiting_accepts_.begin(); it != waiting_accepts_.end() && handshaking_.size() < handshakes_in_all_;) {
        if (!handshake_room(it->source)) {
            ++it;
            continue;
        }
        const WaitingAccept waiting = *it;
        it = waiting_accepts_.erase(it);
        if (!delegate_->admits_inbound()) {
            close_socket(waiting.socket);
            continue;
        }
        start_accepted(waiting.socket, waiting.source);
        // Starting may have closed connections and touched the list.
        it = waiting_accepts_.begin();
    }
}

void Reactor::release_handshake(uint64_t id) {
    auto it = handshaking_.find(id);
    if (it == handshaking_.end()) return;
    auto from = handshakes_from_.find(it->second);
    if (from != handshakes_from_.end() && --from->second == 0) handshakes_from_.erase(from);
    handshaking_.erase(it);
    handshake_released_ = true;
}

void Reactor::note_established(uint64_t id) { release_handshake(id); }

// A failing accept (out of descriptors, say) leaves the level-triggered
// listener readable: polling it again at once would spin the loop and starve
// every other connection on it. The listener rests instead and is retried.
void Reactor::pause_listener(int error) {
    if (!listener_registered_) return;
    const int64_t now = steady_now_ns();
    ++accept_failures_unreported_;
    if (last_accept_warning_ns_ == 0 || now - last_accept_warning_ns_ >= kAcceptWarningIntervalNs) {
        KVEL_WARN(kCategory, "Reactor " << unsigned{index_} << " could not accept a connection ("
                                        << std::strerror(error) << "; " << accept_failures_unreported_
                                        << " failure(s) since the last report); pausing the listener for "
                                        << accept_pause_ms_ << " ms");
        last_accept_warning_ns_ = now;
        accept_failures_unreported_ = 0;
    }
    poller_->remove(listen_socket_);
    listener_registered_ = false;
    listener_paused_.store(true, std::memory_order_release);
    add_timer(accept_pause_ms_, [this] {
        if (!listener_paused_.load(std::memory_order_acquire)) return;
        listener_paused_.store(false, std::memory_order_release);
        register_listener();
    });
}

}  // namespace libkvel
