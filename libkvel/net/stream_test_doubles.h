#pragma once

// Shared by the stream transport's tests, benchmark and fuzz target, the
// socket and reactor tests and the transport benchmarks: a fresh node
// identity, the part of a Link that a link without a socket (bytes kept in
// memory) does the same way every time, a sink that ignores what a test does
// not record, a connected pair of loopback TCP sockets, a client from another
// loopback address, a TCP port nobody listens on, and a delegate that ignores
// what a benchmark does not count.
// For tests only.

#include "libkvel/net/connection_delegate.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/transport.h"
#include "libkvel/security/security.h"
#include "libkvel/security/test_support.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace libkvel::testing {

using test_support::make_identity;

// A link that lives in memory: no socket, no address, nothing to bind or
// close; a failure reads as a reset. Subclasses move the bytes.
class InMemoryLink : public Link {
public:
    TransportKind kind() const override { return TransportKind::tcp; }
    bool is_open() const override { return true; }
    void set_want_write(bool) override {}
    void set_want_read(bool) override {}
    std::optional<Address> remote_address() const override { return std::nullopt; }
    SOCKET socket() const override { return INVALID_SOCKET; }
    void bind(uint64_t, TransportSink*) override {}
    CloseReason close_reason() const override { return CloseReason::PeerReset; }
    PathStats path_stats() const override { return PathStats{}; }
    void close(CloseReason) override {}
};

// A sink that takes every frame and ignores every event; a test's sink
// overrides what it records.
class IgnoringSink : public TransportSink {
public:
    void on_handshake_started() override {}
    void on_established(const PeerId&) override {}
    bool on_frame(const Frame&) override { return true; }
    void on_path_event() override {}
    void on_send_report(const SendReport&) override {}
};

// Both ends of one TCP connection over 127.0.0.1; the listener is closed again.
struct LoopbackTcpPair {
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
};

inline LoopbackTcpPair connect_loopback_tcp() {
    init_socket_library();
    const SOCKET listener = create_tcp_server_socket(0, 1, "127.0.0.1", SocketFamily::IPv4);
    LoopbackTcpPair pair;
    pair.client = create_tcp_client_socket("127.0.0.1", get_local_port(listener), 2000);
    pair.server = accept_client(listener);
    close_socket(listener);
    return pair;
}

// A blocking client of 127.0.0.1:port from `source`, another address of
// 127.0.0.0/8 (all of it is local), connected within `timeout_ms`;
// INVALID_SOCKET when it was not.
inline SOCKET connect_loopback_from(const char* source, uint16_t port, int32_t timeout_ms = 2000) {
    const SOCKET s = socket_from_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage from{}, to{};
    socklen_t from_length = 0, to_length = 0;
    const std::optional<IpAddress> ip = IpAddress::parse(source);
    if (!is_valid_socket(s) || !ip || !ip->to_sockaddr(0, SocketFamily::IPv4, from, from_length) ||
        !IpAddress::parse("127.0.0.1")->to_sockaddr(port, SocketFamily::IPv4, to, to_length) ||
        ::bind(socket_fd(s), reinterpret_cast<const sockaddr*>(&from), from_length) != 0 ||
        !connect_with_timeout(s, reinterpret_cast<const sockaddr*>(&to), to_length, timeout_ms)) {
        close_socket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline uint16_t unused_port() {
    const SOCKET s = create_tcp_server_socket(0, 1, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t port = get_local_port(s);
    close_socket(s);
    return port;
}

// A delegate that admits every inbound connection and ignores every event;
// a benchmark's delegate overrides what it counts.
class IgnoringDelegate : public ConnectionDelegate {
public:
    bool admits_inbound() override { return true; }
    void on_connected(Connection&) override {}
    void on_frame(Connection&, const Frame&) override {}
    void on_closed(Connection&, CloseReason) override {}
    void on_writable(Connection&, bool) override {}
    void on_path_stats(Connection&, const PathStats&) override {}
    void on_path_changed(Connection&) override {}
    void on_send_report(Connection&, const SendReport&) override {}
    void on_connect_failed(uint8_t, uint64_t, const std::string&, uint16_t) override {}
};

// Lets one thread block (without spinning, so that the loop threads keep
// their cores) until a count that another thread raises reaches a mark.
class CountWaiter {
public:
    explicit CountWaiter(const std::atomic<uint64_t>& count) : count_(count) {}
    // Called by the counting thread with the count it just reached.
    void reached(uint64_t now) {
        if (now == wanted_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }
    void wait_for(uint64_t count) {
        std::unique_lock lock(mutex_);
        wanted_.store(count, std::memory_order_release);
        changed_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= count; });
    }

private:
    const std::atomic<uint64_t>& count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<uint64_t> wanted_{0};
};

}  // namespace libkvel::testing
