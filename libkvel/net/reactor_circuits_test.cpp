// The reactor's UDP dials and relayed circuits against a multiplexer stand-in
// that records what it is asked, and the pass-through calls to it.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::DelegateEvent;
using testing::on_loop;
using testing::RecordingDelegate;

// A carrier that records what the circuits tell it.
class RecordingCarrier final : public CircuitCarrier {
public:
    bool write(uint32_t, const ByteView*, size_t) override { return true; }
    void window_update(uint32_t, uint32_t) override {}
    void close(uint32_t id, CloseReason reason) override { calls.push_back("close " + std::to_string(id) + " " + std::string(close_reason_name(reason))); }
    void forget(uint32_t id) override { calls.push_back("forget " + std::to_string(id)); }
    std::vector<std::string> calls;  // touched on the loop thread, read after it stopped or via on_loop
};

// A UDP connection's transport as the reactor sees it: no socket, a kind and
// maybe an address. It may hold a circuit handle, as a relayed one does.
class StubUdpTransport final : public Transport {
public:
    StubUdpTransport(TransportKind kind, std::optional<Address> remote, ForwardedCircuit circuit = {})
        : kind_(kind), remote_(remote), circuit_(std::move(circuit)) {}
    TransportKind kind() const override { return kind_; }
    SOCKET socket() const override { return INVALID_SOCKET; }
    std::optional<Address> remote_address() const override { return remote_; }
    bool encrypted() const override { return true; }
    void bind(uint64_t, TransportSink*) override {}
    bool start() override {
        ++starts;
        return true;
    }
    bool on_readable() override {
        ++reads;
        return true;
    }
    bool on_writable() override { return true; }
    bool on_error() override { return false; }
    CloseReason close_reason() const override { return CloseReason::PeerClosed; }
    uint64_t max_payload() const override { return 1000; }
    bool send(FrameWord, ByteView, uint64_t, uint64_t, uint8_t) override { return true; }
    bool flush() override { return true; }
    uint64_t buffered_bytes() const override { return 0; }
    PathStats path_stats() override { return PathStats{}; }
    void set_peer_rate(uint64_t) override {}
    void sweep() override {}
    void close(CloseReason) override {}

    int starts = 0;
    int reads = 0;

private:
    TransportKind kind_;
    std::optional<Address> remote_;
    ForwardedCircuit circuit_;
};

struct Splice {
    uint64_t circuit_id;
    CircuitLeg first;
    CircuitLeg second;
    std::shared_ptr<ByteMeter> meter;
    uint64_t rate;
    uint64_t burst;
};

// Records every call; what a dial yields is set per port. Loop thread only,
// except what the test sets before the reactor starts.
class StubMux final : public UdpMux {
public:
    explicit StubMux(SocketFamily family) : family_(family) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
            socket_ = socket_from_fd(fds[0]);
            other_ = socket_from_fd(fds[1]);
        }
    }
    ~StubMux() override {
        close_socket(socket_);
        close_socket(other_);
    }

    struct DialShape {
        TransportKind kind = TransportKind::udp;
        bool with_address = true;
        bool refuse = false;
    };
    std::map<uint16_t, DialShape> shapes;       // by port; absent: a plain udp connection
    std::map<uint64_t, Address> legs;           // connection id -> splice leg address
    bool accept_circuits = true;
    bool dial_circuits = true;

    std::vector<Address> dials;
    std::vector<Splice> splices;
    std::vector<uint64_t> forgotten;
    std::vector<std::pair<Address, Bytes>> raw;
    int network_changes = 0;
    bool handler_set = false;
    std::vector<ForwardedCircuit> accepted;     // circuits registered for a later connection

    SOCKET socket() const override { return socket_; }
    int64_t next_timeout(int64_t cap_ms) override { return cap_ms; }
    bool on_readable() override { return false; }
    void service() override {}
    void flush_batch() override {}
    void close_all() override {}

    SocketFamily family() const override { return family_; }
    std::unique_ptr<Transport> dial(const Address& to, const UdpDialOptions& options) override {
        EXPECT_EQ(options.attempts, 3u);
        dials.push_back(to);
        const DialShape shape = shapes.count(to.port) != 0 ? shapes[to.port] : DialShape{};
        if (shape.refuse) return nullptr;
        return std::make_unique<StubUdpTransport>(shape.kind, shape.with_address ? std::optional<Address>(to) : std::nullopt);
    }
    std::unique_ptr<Transport> dial_over_circuit(const Address& carrier, uint64_t, ForwardedCircuit circuit) override {
        (void)carrier;
        if (!dial_circuits) return nullptr;  // the handle goes with this frame
        return std::make_unique<StubUdpTransport>(TransportKind::relay, std::nullopt, std::move(circuit));
    }
    bool accept_over_circuit(uint64_t, const Address&, uint64_t, ForwardedCircuit circuit) override {
        if (!accept_circuits) return false;
        accepted.push_back(std::move(circuit));
        return true;
    }
    std::optional<CircuitLeg> find_circuit_connection(uint64_t id) override {
        auto it = legs.find(id);
        if (it == legs.end()) return std::nullopt;
        return CircuitLeg{it->second, id};
    }
    bool splice(uint64_t circuit_id, const CircuitLeg& first, const CircuitLeg& second,
                std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) override {
        splices.push_back(Splice{circuit_id, first, second, std::move(meter), rate, burst});
        return true;
    }
    void forget_circuit(uint64_t circuit_id) override { forgotten.push_back(circuit_id); }
    void send_raw(const Address& to, Bytes bytes) override { raw.emplace_back(to, std::move(bytes)); }
    void set_datagram_handler(DatagramHandler handler) override { handler_set = static_cast<bool>(handler); }
    void on_network_change() override { ++network_changes; }

private:
    SocketFamily family_;
    SOCKET socket_ = INVALID_SOCKET;
    SOCKET other_ = INVALID_SOCKET;
};

Address address(const char* ip, uint16_t port) { return Address{*IpAddress::parse(ip), port}; }

class ReactorCircuits : public ::testing::Test {
protected:
    void start(SocketFamily family = SocketFamily::DualStack) {
        init_socket_library();
        auto mux = std::make_unique<StubMux>(family);
        mux_ = mux.get();
        shape_mux(*mux_);
        reactor_.set_udp_mux(std::move(mux));
        reactor_.start();
    }
    virtual void shape_mux(StubMux&) {}
    void TearDown() override { reactor_.stop(); }

    // A UDP connection dialed to 192.0.2.1:port; its id.
    uint64_t udp_connection(uint16_t port) {
        const uint64_t id = reactor_.start_dial("192.0.2.1", port, TransportKind::udp, UdpDialOptions{});
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(on_loop(reactor_, [&] { return reactor_.lookup_connection(id) != nullptr; }));
        return id;
    }

    RecordingDelegate delegate_;
    Reactor reactor_{0, &delegate_, nullptr};
    StubMux* mux_ = nullptr;
};

TEST_F(ReactorCircuits, AUdpDialAddsTheMultiplexersConnectionWithItsTargetAndDoesNotStartIt) {
    start();
    const uint64_t id = udp_connection(7700);
    on_loop(reactor_, [&] {
        ASSERT_EQ(mux_->dials.size(), 1u);
        EXPECT_EQ(mux_->dials[0], address("192.0.2.1", 7700));
        Connection* c = reactor_.lookup_connection(id);
        EXPECT_TRUE(c->outbound());
        EXPECT_EQ(c->dial_host(), "192.0.2.1");
        EXPECT_EQ(c->dial_port(), 7700);
        EXPECT_EQ(static_cast<StubUdpTransport&>(c->transport()).starts, 0);
    });
}

struct ReachCase {
    const char* name;
    SocketFamily family;
    const char* host;
    bool dials;
};

TEST(ReactorUdpDial, TheSocketFamilyDecidesWhichAddressesADialMayReach) {
    const ReachCase cases[] = {
        {"IPv4 socket, IPv4 literal", SocketFamily::IPv4, "192.0.2.1", true},
        {"IPv4 socket, IPv6 literal", SocketFamily::IPv4, "2001:db8::1", false},
        {"IPv6 socket, IPv4 literal", SocketFamily::IPv6, "192.0.2.1", false},
        {"IPv6 socket, IPv6 literal", SocketFamily::IPv6, "2001:db8::1", true},
        {"dual stack, IPv4 literal", SocketFamily::DualStack, "192.0.2.1", true},
        {"dual stack, IPv6 literal", SocketFamily::DualStack, "2001:db8::1", true},
    };
    init_socket_library();
    for (const ReachCase& c : cases) {
        LogCapture capture;
        RecordingDelegate delegate;
        Reactor reactor(0, &delegate, nullptr);
        auto mux = std::make_unique<StubMux>(c.family);
        StubMux* stub = mux.get();
        reactor.set_udp_mux(std::move(mux));
        reactor.start();
        const uint64_t id = reactor.start_dial(c.host, 7700, TransportKind::udp, UdpDialOptions{});
        const size_t dials = on_loop(reactor, [&] { return stub->dials.size(); });
        EXPECT_EQ(dials, c.dials ? 1u : 0u) << c.name;
        if (!c.dials) {
            EXPECT_TRUE(delegate.wait_for_count(DelegateEvent::ConnectFailed, id, 1)) << c.name;
            EXPECT_NE(capture.text().find("Datagram socket cannot reach "), std::string::npos) << c.name;
        }
        reactor.stop();
    }
}

class RefusingMux : public ReactorCircuits {
    void shape_mux(StubMux& mux) override { mux.shapes[9] = StubMux::DialShape{TransportKind::udp, true, true}; }
};

TEST_F(RefusingMux, ADialTheMultiplexerCannotMakeIsReportedAsFailed) {
    start();
    const uint64_t id = reactor_.start_dial("192.0.2.1", 9, TransportKind::udp, UdpDialOptions{});
    EXPECT_TRUE(delegate_.wait_for_count(DelegateEvent::ConnectFailed, id, 1));
}

class CarrierShapes : public ReactorCircuits {
    void shape_mux(StubMux& mux) override {
        mux.shapes[2] = StubMux::DialShape{TransportKind::tcp, true, false};   // not UDP
        mux.shapes[3] = StubMux::DialShape{TransportKind::udp, false, false};  // no address
    }
};

TEST_F(CarrierShapes, ACircuitOverAnUnfitCarrierIsDroppedAndItsHandleReleased) {
    start();
    const uint64_t tcp = udp_connection(2);
    const uint64_t blind = udp_connection(3);
    struct Row {
        const char* name;
        uint64_t carrier;
        bool accepting;
    } rows[] = {
        {"dial over a missing carrier", 4242, false}, {"dial over a TCP carrier", tcp, false},
        {"dial over a carrier without address", blind, false}, {"accept over a missing carrier", 4242, true},
        {"accept over a TCP carrier", tcp, true},
    };
    uint32_t circuit = 10;
    for (const Row& row : rows) {
        auto carrier = std::make_shared<RecordingCarrier>();
        const uint64_t id = reactor_.take_id();
        circuit += 2;
        if (row.accepting) {
            reactor_.accept_forwarded_circuit(id, row.carrier, circuit, ForwardedCircuit(carrier, circuit));
        } else {
            reactor_.attach_forwarded_circuit(id, row.carrier, circuit, ForwardedCircuit(carrier, circuit));
        }
        on_loop(reactor_, [&] {
            EXPECT_EQ(reactor_.lookup_connection(id), nullptr) << row.name;
            EXPECT_EQ(carrier->calls, (std::vector<std::string>{"close " + std::to_string(circuit) + " LocalClose",
                                                                "forget " + std::to_string(circuit)}))
                << row.name;
            EXPECT_TRUE(mux_->accepted.empty()) << row.name;
        });
    }
}

TEST_F(ReactorCircuits, AnAttachedCircuitBecomesAnOutboundConnectionHoldingTheHandle) {
    start();
    const uint64_t carrier_id = udp_connection(1);
    auto carrier = std::make_shared<RecordingCarrier>();
    const uint64_t id = reactor_.take_id();
    reactor_.attach_forwarded_circuit(id, carrier_id, 20, ForwardedCircuit(carrier, 20));
    on_loop(reactor_, [&] {
        Connection* c = reactor_.lookup_connection(id);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->outbound());
        EXPECT_EQ(c->dial_port(), 0);
        EXPECT_EQ(c->transport().kind(), TransportKind::relay);
        EXPECT_TRUE(carrier->calls.empty());
    });
    reactor_.close_connection(id, CloseReason::LocalClose);
    EXPECT_TRUE(delegate_.wait_closed(id).has_value());
    on_loop(reactor_, [&] { EXPECT_EQ(carrier->calls.size(), 2u); });
}

TEST_F(ReactorCircuits, AnAcceptedCircuitWaitsForItsFirstPacketUnderTheChosenId) {
    start();
    const uint64_t carrier_id = udp_connection(1);
    auto carrier = std::make_shared<RecordingCarrier>();
    const uint64_t id = reactor_.take_id();
    reactor_.accept_forwarded_circuit(id, carrier_id, 30, ForwardedCircuit(carrier, 30));
    on_loop(reactor_, [&] {
        ASSERT_EQ(mux_->accepted.size(), 1u);
        EXPECT_EQ(reactor_.lookup_connection(id), nullptr);
        // The first handshake packet arrives through the circuit.
        auto transport = std::make_unique<StubUdpTransport>(TransportKind::relay, std::nullopt,
                                                            std::move(mux_->accepted.front()));
        StubUdpTransport* raw = transport.get();
        EXPECT_TRUE(reactor_.adopt_transport(id, std::move(transport)));
        Connection* c = reactor_.lookup_connection(id);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(c->outbound());
        EXPECT_EQ(raw->starts, 1);
        mux_->accepted.clear();
    });
}

TEST_F(ReactorCircuits, ARefusedAcceptReleasesTheHandle) {
    start();
    const uint64_t carrier_id = udp_connection(1);
    on_loop(reactor_, [&] { mux_->accept_circuits = false; });
    auto carrier = std::make_shared<RecordingCarrier>();
    reactor_.accept_forwarded_circuit(reactor_.take_id(), carrier_id, 31, ForwardedCircuit(carrier, 31));
    on_loop(reactor_, [&] { EXPECT_EQ(carrier->calls.size(), 2u); });
}

class SpliceShapes : public ReactorCircuits {
    void shape_mux(StubMux& mux) override { mux.shapes[2] = StubMux::DialShape{TransportKind::tcp, true, false}; }
};

TEST_F(SpliceShapes, ASpliceNeedsTwoUdpConnectionsTheMultiplexerKnows) {
    start();
    const uint64_t requester = udp_connection(1);
    const uint64_t tcp = udp_connection(2);
    const uint64_t target = udp_connection(3);
    const uint64_t unknown = udp_connection(4);  // the multiplexer has no leg for it
    on_loop(reactor_, [&] {
        mux_->legs[requester] = address("192.0.2.1", 1);
        mux_->legs[target] = address("192.0.2.1", 3);
        mux_->legs[tcp] = address("192.0.2.1", 2);
    });
    struct Row {
        const char* name;
        uint64_t first;
        uint64_t second;
        bool spliced;
    } rows[] = {
        {"requester and target", requester, target, true},
        {"second missing", requester, 9999, false},
        {"second not UDP", requester, tcp, false},
        {"second unknown to the multiplexer", requester, unknown, false},
    };
    for (const Row& row : rows) {
        auto meter = std::make_shared<ByteMeter>();
        reactor_.splice_circuit(row.first, row.second, 40, meter, 125000, 1220);
        on_loop(reactor_, [&] {
            EXPECT_EQ(mux_->splices.size(), row.spliced ? 1u : 0u) << row.name;
            if (row.spliced) {
                const Splice& s = mux_->splices[0];
                EXPECT_EQ(s.circuit_id, 40u);
                EXPECT_EQ(s.first.connection_id, requester);
                EXPECT_EQ(s.second.connection_id, target);
                EXPECT_EQ(s.second.address, address("192.0.2.1", 3));
                EXPECT_EQ(s.meter, meter);
                EXPECT_EQ(s.rate, 125000u);
                EXPECT_EQ(s.burst, 1220u);
            }
            mux_->splices.clear();
        });
        EXPECT_EQ(meter.use_count(), 1) << row.name;  // nobody else keeps the meter
    }
}

TEST_F(ReactorCircuits, PassThroughCallsReachTheMultiplexer) {
    start();
    reactor_.forget_circuit(50);
    reactor_.send_datagram(address("127.0.0.1", 3478), Bytes{1, 2, 3});
    reactor_.on_network_change();
    on_loop(reactor_, [&] {
        EXPECT_EQ(mux_->forgotten, std::vector<uint64_t>{50});
        ASSERT_EQ(mux_->raw.size(), 1u);
        EXPECT_EQ(mux_->raw[0].second, (Bytes{1, 2, 3}));
        EXPECT_EQ(mux_->network_changes, 1);
    });
}

TEST_F(ReactorCircuits, ReadinessPostedForALinkWithoutSocketReadsItOnTheLoop) {
    start();
    const uint64_t id = udp_connection(1);
    reactor_.post_io_event(id, 0);
    reactor_.post_io_event(id, kPollReadable);
    on_loop(reactor_, [&] {
        EXPECT_EQ(static_cast<StubUdpTransport&>(reactor_.lookup_connection(id)->transport()).reads, 1);
    });
}

TEST(ReactorDatagramHandler, IsHandedToTheMultiplexerAndDroppedWithoutOne) {
    RecordingDelegate delegate;
    Reactor with(0, &delegate, nullptr);
    auto mux = std::make_unique<StubMux>(SocketFamily::IPv4);
    StubMux* stub = mux.get();
    with.set_udp_mux(std::move(mux));
    with.set_datagram_handler([](ByteView, const Address&) {});
    EXPECT_TRUE(stub->handler_set);
    Reactor without(1, &delegate, nullptr);
    without.set_datagram_handler([](ByteView, const Address&) {});  // nothing to hand it to
    without.send_datagram(address("127.0.0.1", 1), Bytes{1});
}

}  // namespace
}  // namespace libkvel
