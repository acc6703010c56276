// The reactor's TCP listener: accepting inbound streams, and resting the
// listener after an accept fails for a reason other than an empty queue.

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/posix_socket.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/net/tcp_link.h"

#include <cstring>

namespace libkvel {
namespace {

constexpr const char* kCategory = "reactor";
// At most one warning about failing accepts in this interval.
constexpr int64_t kAcceptWarningIntervalNs = 10'000'000'000;

}  // namespace

std::unique_ptr<StreamTransport> Reactor::make_stream_transport(std::unique_ptr<Link> link, bool outbound) {
    return std::make_unique<StreamTransport>(std::move(link), outbound, security_);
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
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = 0;
        const SOCKET accepted = platform::accept_socket(listen_socket_, peer, length);
        if (!is_valid_socket(accepted)) {
            const int error = last_socket_error();
            if (!socket_error_is_would_block(error)) pause_listener(error);
            return;
        }
        if (delegate_->admits_inbound()) {
            const uint64_t id = take_id();
            Connection* connection =
                add_connection(make_stream_transport(std::make_unique<TcpLink>(accepted, this), false), false, id);
            if (connection != nullptr) {
                connection->start();
                continue;
            }
        }
        close_socket(accepted);
    }
}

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
