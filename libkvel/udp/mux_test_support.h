#pragma once

// Test support for the multiplexer and its connections: providers of both
// security families, a reactor stand-in that holds the transports, and a
// loop that drives multiplexers over loopback under a virtual clock. Tests only.

#include "libkvel/net/reactor.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/plaintext_security.h"
#include "libkvel/security/test_support.h"
#include "libkvel/udp/udp_multiplexer.h"
#include "libkvel/udp/udp_transport.h"

#include <poll.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace libkvel::testing {

inline std::unique_ptr<SecurityProvider> make_provider(bool noise, const std::string& label = "libkvel/1.0") {
    NodeIdentity identity = test_support::make_identity();
    if (noise) return std::make_unique<NoiseSecurity>(std::move(identity), label);
    return std::make_unique<PlaintextSecurity>(std::move(identity), label);
}

inline Address loopback(uint16_t port) { return Address::from_host_port("127.0.0.1", port); }

inline SOCKET loopback_socket() {
    SOCKET s = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    set_socket_nonblocking(s);
    return s;
}

// What a Connection would see of its transport.
struct RecordingSink final : IgnoringSink {
    bool started = false;
    bool established = false;
    PeerId peer;
    std::vector<Bytes> frames;  // the payloads, in the order they came
    void on_handshake_started() override { started = true; }
    bool on_frame(const Frame& f) override {
        frames.emplace_back(f.payload.begin(), f.payload.end());
        return true;
    }
    void on_established(const PeerId& remote) override {
        established = true;
        peer = remote;
    }
};

// The reactor's side of a multiplexer: connections by id, their events.
struct HoldingDelegate final : UdpMuxDelegate {
    struct Held {
        std::unique_ptr<Transport> transport;
        std::unique_ptr<RecordingSink> sink;
        bool closed = false;
        CloseReason reason = CloseReason::LocalClose;
    };
    bool admit = true;
    bool refuse = false;
    uint64_t next_id = 1000;
    std::map<uint64_t, Held> held;
    std::vector<uint64_t> accepted;
    std::vector<uint64_t> adopted;

    uint64_t hold(uint64_t id, std::unique_ptr<Transport> transport) {
        Held& h = held[id];
        h.sink = std::make_unique<RecordingSink>();
        h.transport = std::move(transport);
        h.transport->bind(id, h.sink.get());
        if (!h.transport->start()) mark_closed(h);
        return id;
    }
    uint64_t hold(std::unique_ptr<Transport> transport) { return hold(next_id++, std::move(transport)); }
    static void mark_closed(Held& h) {
        if (h.closed) return;
        h.closed = true;
        h.reason = h.transport->close_reason();
    }

    bool admits_inbound() override { return admit; }
    uint64_t accept_transport(std::unique_ptr<Transport> transport) override {
        if (refuse) return 0;
        const uint64_t id = hold(std::move(transport));
        accepted.push_back(id);
        return id;
    }
    bool adopt_transport(uint64_t connection_id, std::unique_ptr<Transport> transport) override {
        if (refuse) return false;
        hold(connection_id, std::move(transport));
        adopted.push_back(connection_id);
        return true;
    }
    void on_io_event(uint64_t connection_id, uint32_t flags) override {
        auto it = held.find(connection_id);
        if (it == held.end() || it->second.closed) return;
        Transport& t = *it->second.transport;
        bool alive = true;
        if ((flags & 12) != 0) alive = t.on_error();
        if (alive && (flags & 1) != 0) alive = t.on_readable();
        if (alive && (flags & 2) != 0) alive = t.on_writable();
        if (!alive) mark_closed(it->second);
    }
    Held* only_accepted() { return accepted.size() == 1 ? &held[accepted[0]] : nullptr; }
};

// A virtual clock that every multiplexer of a test reads.
struct VirtualClock {
    int64_t now = 1000000000;
    UdpMultiplexer::Clock clock() {
        return [this] { return now; };
    }
    void advance_ms(int64_t ms) { now += ms * 1000000; }
};

// A multiplexer on a fresh loopback socket under the virtual clock.
inline std::unique_ptr<UdpMultiplexer> loopback_mux(UdpMuxDelegate& delegate, const SecurityProvider& security,
                                                    VirtualClock& clock, const UdpTransportConfig& config = {}) {
    return std::make_unique<UdpMultiplexer>(loopback_socket(), SocketFamily::IPv4, delegate, security, config, 0,
                                            clock.clock());
}

// Lets the kernel deliver, then reads and services every multiplexer until
// nothing more arrives for a few rounds.
inline void pump(const std::vector<UdpMultiplexer*>& muxes, int rounds = 6) {
    int quiet = 0;
    for (int i = 0; i < 200 && quiet < rounds; ++i) {
        std::vector<pollfd> fds;
        for (UdpMultiplexer* m : muxes) fds.push_back({socket_fd(m->socket()), POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), 5);
        for (UdpMultiplexer* m : muxes) {
            m->on_readable();
            m->service();
            m->flush_batch();
        }
        quiet = ready > 0 ? 0 : quiet + 1;
    }
}

// Everything waiting on a plain socket.
inline std::vector<Bytes> drain_socket(SOCKET s, int wait_ms = 20) {
    std::vector<Bytes> out;
    pollfd p{socket_fd(s), POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
        uint8_t buffer[65536];
        Address from;
        int32_t n = receive_datagram(s, buffer, sizeof buffer, from);
        if (n < 0) break;
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}

// A raw endpoint that speaks to a multiplexer by hand.
struct RawPeer {
    SOCKET s = loopback_socket();
    ~RawPeer() { close_socket(s); }
    Address address() const { return loopback(get_local_port(s)); }
    // Throws std::runtime_error when the socket does not take it whole.
    void send(const Address& to, const uint8_t* data, size_t n) {
        if (send_datagram(s, data, n, to, SocketFamily::IPv4) != static_cast<int32_t>(n)) {
            throw std::runtime_error("raw peer: the socket refused a datagram");
        }
    }
    void send(const Address& to, const Bytes& data) { send(to, data.data(), data.size()); }
};

// An Initial carrying the provider's first handshake message, padded (or
// cut) to `length`.
inline Bytes hello_initial(const SecurityProvider& provider, uint64_t destination, uint64_t source,
                           ByteView token = {}, size_t length = udp::kDatagramSize) {
    Bytes message;
    provider.create_handshaker(HandshakeRole::Initiator)->start(message);
    Bytes packet(udp::kDatagramSize);
    udp::write_long_initial(packet.data(), destination, source, token, message);
    packet.resize(length, 0);
    return packet;
}

// One multiplexer under a virtual clock and a raw peer to talk to it.
struct Single {
    VirtualClock clock;
    std::unique_ptr<SecurityProvider> security;
    std::unique_ptr<UdpMultiplexer> mux;
    HoldingDelegate side;
    RawPeer peer;
    explicit Single(UdpTransportConfig config = {}, bool noise = false) : security(make_provider(noise)) {
        mux = loopback_mux(side, *security, clock, config);
    }
    Address address() const { return loopback(get_local_port(mux->socket())); }
    void settle() { pump({mux.get()}, 3); }
    std::vector<Bytes> replies() { return drain_socket(peer.s); }
};

// A reactor with a multiplexer on its own loopback (or `bind_address`)
// socket, Noise between nodes, and a delegate of the test's choice.
template <typename Delegate>
struct UdpNode {
    UdpNode(uint8_t index, const UdpTransportConfig& config, const std::string& bind_address = "127.0.0.1")
        : security(make_provider(true, "tolvenbridge/test")), reactor(index, &delegate, security.get()) {
        SOCKET s = create_udp_socket(0, bind_address, SocketFamily::IPv4);
        port = get_local_port(s);
        auto m = std::make_unique<UdpMultiplexer>(s, SocketFamily::IPv4, reactor, *security, config, 0);
        mux = m.get();
        reactor.set_udp_mux(std::move(m));
    }
    ~UdpNode() { reactor.stop(); }

    std::unique_ptr<SecurityProvider> security;
    Delegate delegate;
    Reactor reactor;
    UdpMultiplexer* mux = nullptr;  // the reactor's, loop thread only
    uint16_t port = 0;
};

}  // namespace libkvel::testing
