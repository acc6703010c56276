#include "libkvel/udp/udp_multiplexer.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/security/test_support.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace libkvel {
namespace {

using namespace libkvel::testing;
using udp::LongHeader;
using udp::LongPacketType;

struct NullCarrier final : CircuitCarrier {
    std::vector<uint32_t> closed, forgotten;
    bool write(uint32_t, const ByteView*, size_t) override { return true; }
    void window_update(uint32_t, uint32_t) override {}
    void close(uint32_t id, CloseReason) override { closed.push_back(id); }
    void forget(uint32_t id) override { forgotten.push_back(id); }
};

// Two multiplexers on loopback and the reactors' stand-ins.
struct Pair {
    VirtualClock clock;
    std::unique_ptr<SecurityProvider> dialer_security, acceptor_security;
    std::unique_ptr<UdpMultiplexer> dialer, acceptor;
    // Transports go before their multiplexers, as in a reactor.
    HoldingDelegate dialer_side, acceptor_side;

    explicit Pair(bool noise, UdpTransportConfig config = {}, UdpTransportConfig dialer_config = {})
        : dialer_security(make_provider(noise)), acceptor_security(make_provider(noise)) {
        dialer = loopback_mux(dialer_side, *dialer_security, clock, dialer_config);
        acceptor = loopback_mux(acceptor_side, *acceptor_security, clock, config);
    }
    Address acceptor_address() const { return loopback(get_local_port(acceptor->socket())); }
    uint64_t dial() { return dialer_side.hold(dialer->dial(acceptor_address(), UdpDialOptions{})); }
    void run() { pump({dialer.get(), acceptor.get()}); }
};

struct HandshakeCase {
    const char* name;
    bool noise;
    uint8_t offload;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, CompletesAndNamesBothPeers) {
    UdpTransportConfig config;
    config.offload = GetParam().offload;
    Pair p(GetParam().noise, config, config);
    const uint64_t id = p.dial();
    p.run();
    auto& dialed = p.dialer_side.held[id];
    ASSERT_TRUE(dialed.sink->established);
    EXPECT_FALSE(dialed.closed);
    EXPECT_EQ(dialed.sink->peer, p.acceptor_security->local_peer_id());
    EXPECT_EQ(dialed.transport->encrypted(), GetParam().noise);
    EXPECT_EQ(dialed.transport->kind(), TransportKind::udp);
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(accepted->sink->established);
    EXPECT_EQ(accepted->sink->peer, p.dialer_security->local_peer_id());
    auto* dialer_conn = static_cast<UdpTransport&>(*dialed.transport).connection();
    auto* acceptor_conn = static_cast<UdpTransport&>(*accepted->transport).connection();
    ASSERT_NE(dialer_conn, nullptr);
    ASSERT_NE(acceptor_conn, nullptr);
    EXPECT_TRUE(dialer_conn->confirmed());
    EXPECT_TRUE(acceptor_conn->validated());
    EXPECT_EQ(acceptor_conn->local_id(), dialer_conn->local_id() ^ 1);
    EXPECT_EQ(accepted->transport->remote_address(), p.dialer->socket() == INVALID_SOCKET
                                                          ? std::nullopt
                                                          : std::optional<Address>(loopback(get_local_port(
                                                                p.dialer->socket()))));
    EXPECT_EQ(p.dialer->send_counters().datagrams_sent > 0, true);
}

INSTANTIATE_TEST_SUITE_P(Mux, HandshakeTest,
                         ::testing::Values(HandshakeCase{"Plaintext", false, 1}, HandshakeCase{"Noise", true, 1},
                                           HandshakeCase{"NoiseWithoutOffload", true, 0},
                                           HandshakeCase{"PlaintextWithoutOffload", false, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MuxTest, DifferentSecurityFamiliesNeverEstablish) {
    VirtualClock clock;
    auto noise = make_provider(true);
    auto plain = make_provider(false);
    std::unique_ptr<HoldingDelegate> a_side_owner = std::make_unique<HoldingDelegate>();
    std::unique_ptr<HoldingDelegate> b_side_owner = std::make_unique<HoldingDelegate>();
    HoldingDelegate& a_side = *a_side_owner;
    HoldingDelegate& b_side = *b_side_owner;
    UdpMultiplexer a(loopback_socket(), SocketFamily::IPv4, a_side, *noise, {}, 0, clock.clock());
    UdpMultiplexer b(loopback_socket(), SocketFamily::IPv4, b_side, *plain, {}, 0, clock.clock());
    const uint64_t id = a_side.hold(a.dial(loopback(get_local_port(b.socket())), UdpDialOptions{}));
    pump({&a, &b});
    EXPECT_FALSE(a_side.held[id].sink->established);
    EXPECT_TRUE(b_side.accepted.empty());
    a_side.held.clear();
    b_side.held.clear();
}

// Against a port that never answers, with the node's usual dial.
TEST(MuxTest, SilentPortGetsThreeInitialsThenConnectFailed) {
    LogCapture log;
    VirtualClock clock;
    auto security = make_provider(false);
    HoldingDelegate side;
    UdpMultiplexer mux(loopback_socket(), SocketFamily::IPv4, side, *security, {}, 0, clock.clock());
    struct Release {
        HoldingDelegate& side;
        ~Release() { side.held.clear(); }
    } release{side};
    SOCKET silent = loopback_socket();
    const Address target = loopback(get_local_port(silent));
    const int64_t start = clock.now;
    const uint64_t id = side.hold(mux.dial(target, UdpDialOptions{3, 500, true}));
    // The wait to the next Initial, a fraction of a millisecond counting whole.
    EXPECT_EQ(mux.next_timeout(10000), 500);
    EXPECT_EQ(mux.next_timeout(100), 100);
    clock.now = start + 499500000;
    EXPECT_EQ(mux.next_timeout(10000), 1);
    clock.now = start + 500000000;
    EXPECT_EQ(mux.next_timeout(10000), 0);
    clock.now = start;
    std::vector<std::pair<int64_t, size_t>> initials;  // (ms since the dial, size)
    for (int64_t ms = 0; ms <= 4000; ms += 10) {
        clock.now = start + ms * 1000000;
        mux.service();
        for (const Bytes& d : drain_socket(silent, 0)) initials.emplace_back(ms, d.size());
        if (side.held[id].closed) break;
    }
    ASSERT_EQ(initials.size(), 3u);
    EXPECT_EQ(initials[0], (std::pair<int64_t, size_t>{0, 1220}));
    EXPECT_EQ(initials[1], (std::pair<int64_t, size_t>{500, 1220}));
    EXPECT_EQ(initials[2], (std::pair<int64_t, size_t>{1500, 1220}));
    ASSERT_TRUE(side.held[id].closed);
    EXPECT_EQ(side.held[id].reason, CloseReason::ConnectFailed);
    EXPECT_EQ(clock.now - start, int64_t{3500} * 1000000);
    EXPECT_NE(log.text().find("Dial to " + target.to_string() + " unanswered after 3 attempts"), std::string::npos);
    close_socket(silent);
}

struct InitialCase {
    const char* name;
    uint64_t destination, source;
    size_t length;
    bool creates;
};

class InitialRuleTest : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialRuleTest, OnlyWellFormedInitialsCreateConnections) {
    const InitialCase& c = GetParam();
    Single s;
    s.peer.send(s.address(), hello_initial(*s.security, c.destination, c.source, {}, c.length));
    s.settle();
    EXPECT_EQ(s.mux->connection_count(), c.creates ? 1u : 0u);
    if (!c.creates) {
        EXPECT_TRUE(s.replies().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mux, InitialRuleTest,
    ::testing::Values(InitialCase{"Exact", 0x1235, 0x1234, 1220, true},
                      InitialCase{"OneShort", 0x1235, 0x1234, 1219, false},
                      InitialCase{"OneLong", 0x1235, 0x1234, 1221, false},
                      InitialCase{"EvenDestination", 0x1234, 0x1235, 1220, false},
                      InitialCase{"SourceNotThePair", 0x1235, 0x1230, 1220, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MuxTest, RetryBelowTheThresholdAndTokenLifetime) {
    UdpTransportConfig config;
    config.retry_threshold = 0;
    Single s(config);
    const Bytes plain = hello_initial(*s.security, 0x41, 0x40);
    s.peer.send(s.address(), plain);
    s.settle();
    EXPECT_EQ(s.mux->connection_count(), 0u);
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 29u);
    LongHeader retry;
    ASSERT_TRUE(udp::read_long_header(replies[0].data(), replies[0].size(), retry));
    ASSERT_EQ(retry.type, LongPacketType::Retry);
    EXPECT_EQ(retry.destination_id, 0x40u);
    EXPECT_EQ(retry.source_id, 0x41u);
    const Bytes token(retry.token.begin(), retry.token.end());

    // Thirty seconds on the secret has rotated once: the token still counts.
    s.clock.advance_ms(30000);
    s.mux->on_readable();
    s.peer.send(s.address(), hello_initial(*s.security, 0x41, 0x40, token));
    s.settle();
    EXPECT_EQ(s.mux->connection_count(), 1u);

    // After two rotations it is refused with another Retry.
    s.clock.advance_ms(31000);
    s.mux->on_readable();
    s.clock.advance_ms(31000);
    s.mux->on_readable();
    s.replies();
    s.peer.send(s.address(), hello_initial(*s.security, 0x43, 0x42, token));
    s.settle();
    EXPECT_EQ(s.mux->connection_count(), 1u);
    replies = s.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 29u);
}

TEST(MuxTest, DialerTakesTheRetryAndConnects) {
    LogCapture log;
    UdpTransportConfig config;
    config.retry_threshold = 0;
    Pair p(true, config);
    const uint64_t id = p.dial();
    p.run();
    EXPECT_TRUE(p.dialer_side.held[id].sink->established);
    EXPECT_EQ(p.acceptor->connection_count(), 1u);
    EXPECT_NE(log.text().find("Dial to " + p.acceptor_address().to_string() +
                              " re-sent with an address-validation token"),
              std::string::npos);
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    // The token proved the address before any Handshake came back.
    EXPECT_EQ(static_cast<UdpTransport&>(*accepted->transport).connection()->unvalidated_bytes_sent(), 0u);
}

struct RefusalCase {
    const char* name;
    uint64_t max_connections;
    bool admit;
    bool refuse;
    bool logs_ceiling;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, DialerIsResetByALongHeaderClose) {
    LogCapture log;
    UdpTransportConfig config;
    config.max_connections = GetParam().max_connections;
    Pair p(false, config);
    p.acceptor_side.admit = GetParam().admit;
    p.acceptor_side.refuse = GetParam().refuse;
    const uint64_t id = p.dial();
    p.run();
    auto& dialed = p.dialer_side.held[id];
    EXPECT_TRUE(dialed.closed);
    EXPECT_EQ(dialed.reason, CloseReason::PeerReset);
    EXPECT_EQ(p.acceptor->connection_count(), 0u);
    const std::string line = "Refusing a dial from 127.0.0.1:" + std::to_string(get_local_port(p.dialer->socket())) +
                             ": at the ceiling (" + std::to_string(GetParam().max_connections) + ")";
    EXPECT_EQ(log.text().find(line) != std::string::npos, GetParam().logs_ceiling);
    EXPECT_NE(log.text().find("refused (3)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mux, RefusalTest,
                         ::testing::Values(RefusalCase{"AtTheCeiling", 0, true, false, true},
                                           RefusalCase{"NodeAtItsPeerLimit", 8192, false, false, false},
                                           RefusalCase{"NodeRefusesTheTransport", 8192, true, true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

Bytes short_packet(uint64_t destination, size_t length) {
    Bytes packet(length, 0x5a);
    packet[0] = 0x41;
    for (int i = 0; i < 8; ++i) packet[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(destination >> (56 - 8 * i));
    return packet;
}

TEST(MuxTest, StatelessResetLengths) {
    Single s;
    s.peer.send(s.address(), short_packet(0x77, 29));
    s.settle();
    EXPECT_TRUE(s.replies().empty());
    // One byte shorter than what provoked it, at most 37.
    const struct {
        size_t received;
        size_t reset;
    } rows[] = {{30, 29}, {37, 36}, {38, 37}, {40, 37}, {200, 37}};
    for (const auto& row : rows) {
        const size_t length = row.received;
        SCOPED_TRACE(length);
        s.clock.advance_ms(25);
        s.peer.send(s.address(), short_packet(0x77, length));
        s.settle();
        auto replies = s.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].size(), row.reset);
        uint64_t id = 0;
        for (int i = 1; i <= 8; ++i) id = id << 8 | replies[0][static_cast<size_t>(i)];
        EXPECT_EQ(id, 0x76u);
        uint8_t token[16];
        s.mux->reset_token(0x77, token);
        EXPECT_EQ(0, std::memcmp(replies[0].data() + replies[0].size() - 16, token, 16));
    }
}

TEST(MuxTest, StatelessRepliesAreLimitedPerWindow) {
    Single s;
    for (int i = 0; i < 100; ++i) s.peer.send(s.address(), short_packet(0x1000 + 2 * static_cast<uint64_t>(i), 60));
    s.settle();
    EXPECT_EQ(s.replies().size(), 64u);
    s.clock.advance_ms(20);
    s.peer.send(s.address(), short_packet(0x99, 60));
    s.settle();
    EXPECT_EQ(s.replies().size(), 1u);
}

// Replies leave through the batch: with offload several per system call,
// and a coalesced read brings several datagrams per call.
TEST(MuxTest, OffloadCarriesSeveralDatagramsPerCall) {
    Single s;
    ASSERT_EQ(s.mux->offload().max_segments, 64u);
    udp::SendBatch batch(udp::SendBatch::kMaxSegments);
    for (int i = 0; i < 40; ++i) {
        uint8_t* room = batch.acquire(1220);
        const Bytes packet = short_packet(0x2000 + 2 * static_cast<uint64_t>(i), 100);
        std::memcpy(room, packet.data(), packet.size());
        batch.append(s.address(), packet.size());
    }
    ASSERT_EQ(batch.flush(s.peer.s, SocketFamily::IPv4), 40u);
    s.settle();
    EXPECT_EQ(s.replies().size(), 40u);
    const auto& in = s.mux->receive_counters();
    const auto& out = s.mux->send_counters();
    EXPECT_EQ(in.datagrams_received, 40u);
    EXPECT_GE(in.datagrams_received, 4 * in.receive_calls);
    EXPECT_EQ(out.datagrams_sent, 40u);
    EXPECT_LE(out.send_calls, 2u);
}

TEST(MuxTest, OtherDatagramsGoToTheHandler) {
    Single s;
    std::vector<Bytes> seen;
    s.mux->set_datagram_handler([&](ByteView bytes, const Address& from) {
        EXPECT_EQ(from, s.peer.address());
        seen.emplace_back(bytes.begin(), bytes.end());
    });
    const Bytes stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    const Bytes stun_answer = {0x01, 0x01, 0x00, 0x00};
    const Bytes short_of_ours = {0x41, 1, 2, 3, 4};
    for (const Bytes& d : {stun, stun_answer, short_of_ours}) s.peer.send(s.address(), d);
    s.settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], stun);
    EXPECT_EQ(seen[1], stun_answer);
    EXPECT_TRUE(s.replies().empty());
}

// A read that leaves slots empty has emptied the socket: the pass reads no
// further (each further read is a system call that finds nothing), and what
// comes later is the poller's to report.
TEST(MuxTest, AShortReadEndsThePassWithoutAnotherCall) {
    Single s;
    size_t seen = 0;
    s.mux->set_datagram_handler([&](ByteView, const Address&) { ++seen; });
    for (uint8_t i = 0; i < 3; ++i) s.peer.send(s.address(), Bytes{0x00, 0x01, i});
    pollfd p{socket_fd(s.mux->socket()), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    const uint64_t calls_before = s.mux->receive_counters().receive_calls;
    EXPECT_FALSE(s.mux->on_readable());
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(s.mux->receive_counters().receive_calls - calls_before, 1u);
    s.peer.send(s.address(), Bytes{0x00, 0x01, 9});
    s.settle();
    EXPECT_EQ(seen, 4u);
}

TEST(MuxTest, RawDatagramsLeaveAtOnceWithinTheSizeLimit) {
    Single s;
    s.mux->send_raw(s.peer.address(), Bytes(1220, 1));
    s.mux->send_raw(s.peer.address(), Bytes(1221, 1));
    s.mux->send_raw(s.peer.address(), Bytes());
    auto got = s.replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1220u);
}

// A relay node forwarding a circuit between two raw endpoints.
struct Relay {
    Single relay;
    RawPeer a, b;  // a is the requester
    std::shared_ptr<ByteMeter> meter = std::make_shared<ByteMeter>();
    static constexpr uint64_t kCircuit = 0x500;
    bool splice(uint64_t rate, uint64_t burst) {
        return relay.mux->splice(kCircuit, CircuitLeg{a.address(), 0}, CircuitLeg{b.address(), 0}, meter, rate,
                                 burst);
    }
};

TEST(SpliceTest, ForwardsBothWaysAndCounts) {
    Relay r;
    ASSERT_TRUE(r.splice(0, 0));
    EXPECT_FALSE(r.relay.mux->splice(Relay::kCircuit + 1, {}, {}, r.meter, 0, 0));
    EXPECT_FALSE(r.relay.mux->splice(Relay::kCircuit, {}, {}, r.meter, 0, 0));
    r.a.send(r.relay.address(), short_packet(Relay::kCircuit ^ 1, 100));
    r.b.send(r.relay.address(), short_packet(Relay::kCircuit, 200));
    r.b.send(r.relay.address(), short_packet(Relay::kCircuit, 1221));  // too long
    r.relay.settle();
    auto at_b = drain_socket(r.b.s);
    auto at_a = drain_socket(r.a.s);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0], short_packet(Relay::kCircuit ^ 1, 100));
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].size(), 200u);
    EXPECT_EQ(r.meter->total(), 300u);
    // From a stranger: not forwarded.
    RawPeer stranger;
    stranger.send(r.relay.address(), short_packet(Relay::kCircuit ^ 1, 100));
    r.relay.settle();
    EXPECT_TRUE(drain_socket(r.b.s).empty());
    r.relay.mux->forget_circuit(Relay::kCircuit);
    r.a.send(r.relay.address(), short_packet(Relay::kCircuit ^ 1, 100));
    r.relay.settle();
    EXPECT_TRUE(drain_socket(r.b.s).empty());
}

TEST(SpliceTest, TokenBucketPacesTheLeg) {
    Relay r;
    ASSERT_TRUE(r.splice(10000, 1000));  // the burst is raised to one datagram
    for (int i = 0; i < 5; ++i) r.a.send(r.relay.address(), short_packet(Relay::kCircuit ^ 1, 1000));
    r.relay.settle();
    EXPECT_EQ(drain_socket(r.b.s).size(), 1u);
    EXPECT_EQ(r.relay.mux->splice_queue_bytes(Relay::kCircuit ^ 1), 4000u);
    // 220 tokens are left of the 1220-byte burst; 780 more take 78 ms at 10000 B/s.
    EXPECT_EQ(r.relay.mux->next_timeout(1000), 79);
    r.relay.clock.advance_ms(79);
    r.relay.mux->service();
    EXPECT_EQ(drain_socket(r.b.s).size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.relay.mux->next_timeout(1000), 100);
        r.relay.clock.advance_ms(50);
        r.relay.mux->service();
        EXPECT_TRUE(drain_socket(r.b.s, 0).empty());
        r.relay.clock.advance_ms(50);
        r.relay.mux->service();
        EXPECT_EQ(drain_socket(r.b.s).size(), 1u);
    }
    EXPECT_EQ(r.meter->total(), 5000u);
    EXPECT_EQ(r.relay.mux->next_timeout(1000), 1000);
}

struct QueueCase {
    const char* name;
    uint64_t rate;
    size_t limit;
};

class SpliceQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(SpliceQueueTest, QueueHoldsAtMostItsLimit) {
    Relay r;
    ASSERT_TRUE(r.splice(GetParam().rate, 1220));
    for (int i = 0; i < 80; ++i) r.a.send(r.relay.address(), short_packet(Relay::kCircuit ^ 1, 1000));
    r.relay.settle();
    EXPECT_EQ(r.relay.mux->splice_queue_bytes(Relay::kCircuit ^ 1), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Splice, SpliceQueueTest,
                         ::testing::Values(QueueCase{"Fast", 1000000, 50000}, QueueCase{"Slow", 100000, 32000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RelayedAcceptTest, RegisteredInitialBecomesARelayedConnection) {
    Single s;
    auto carrier = std::make_shared<NullCarrier>();
    EXPECT_FALSE(s.mux->accept_over_circuit(7, s.peer.address(), 55, ForwardedCircuit(carrier, 7)));
    EXPECT_EQ(carrier->closed, (std::vector<uint32_t>{7}));
    ASSERT_TRUE(s.mux->accept_over_circuit(8, s.peer.address(), 55, ForwardedCircuit(carrier, 8)));
    RawPeer stranger;
    stranger.send(s.address(), hello_initial(*s.security, 9, 8));
    s.settle();
    EXPECT_EQ(s.mux->connection_count(), 0u);
    s.peer.send(s.address(), hello_initial(*s.security, 9, 8));
    s.settle();
    ASSERT_EQ(s.side.adopted, (std::vector<uint64_t>{55}));
    EXPECT_EQ(s.side.held[55].transport->kind(), TransportKind::relay);
    EXPECT_FALSE(s.side.held[55].transport->remote_address().has_value());
    // The circuit goes when the connection does.
    s.side.held.erase(55);
    s.settle();
    EXPECT_EQ(carrier->forgotten, (std::vector<uint32_t>{7, 8}));
}

TEST(RelayedAcceptTest, RegistrationExpiresAfterFifteenSeconds) {
    Single s;
    auto carrier = std::make_shared<NullCarrier>();
    ASSERT_TRUE(s.mux->accept_over_circuit(10, s.peer.address(), 56, ForwardedCircuit(carrier, 10)));
    s.clock.advance_ms(15000);
    s.mux->service();
    EXPECT_EQ(carrier->forgotten, (std::vector<uint32_t>{10}));
    s.peer.send(s.address(), hello_initial(*s.security, 11, 10));
    s.settle();
    EXPECT_TRUE(s.side.adopted.empty());
    EXPECT_EQ(s.mux->connection_count(), 1u);  // an ordinary accept now
}

// The dialer's and the acceptor's packets meet only at the relay, which
// forwards them through its splice.
TEST(RelayedAcceptTest, HandshakeThroughASplice) {
    VirtualClock clock;
    auto a_security = make_provider(true), b_security = make_provider(true), r_security = make_provider(true);
    std::unique_ptr<UdpMultiplexer> a, b, relay;
    HoldingDelegate a_side, b_side, r_side;
    a = loopback_mux(a_side, *a_security, clock);
    b = loopback_mux(b_side, *b_security, clock);
    relay = loopback_mux(r_side, *r_security, clock);
    auto at = [](const UdpMultiplexer& m) { return loopback(get_local_port(m.socket())); };
    auto meter = std::make_shared<ByteMeter>();
    auto carrier = std::make_shared<NullCarrier>();
    constexpr uint64_t kCircuit = 0x8000;
    ASSERT_TRUE(relay->splice(kCircuit, CircuitLeg{at(*a), 0}, CircuitLeg{at(*b), 0}, meter, 0, 0));
    ASSERT_TRUE(b->accept_over_circuit(kCircuit, at(*relay), 4242, ForwardedCircuit(carrier, 1)));
    const uint64_t id = a_side.hold(a->dial_over_circuit(at(*relay), kCircuit, ForwardedCircuit(carrier, 2)));
    pump({a.get(), b.get(), relay.get()});
    ASSERT_TRUE(a_side.held[id].sink->established);
    EXPECT_EQ(a_side.held[id].transport->kind(), TransportKind::relay);
    ASSERT_EQ(b_side.adopted, (std::vector<uint64_t>{4242}));
    EXPECT_TRUE(b_side.held[4242].sink->established);
    EXPECT_EQ(b_side.held[4242].sink->peer, a_security->local_peer_id());
    EXPECT_GT(meter->total(), udp::kDatagramSize);  // the Initial and the answers
    EXPECT_EQ(a->dial_over_circuit(at(*relay), kCircuit, ForwardedCircuit(carrier, 3)), nullptr);
    EXPECT_EQ(carrier->forgotten, (std::vector<uint32_t>{3}));
    a_side.held.clear();
    b_side.held.clear();
}

// A dialer with two connections: the bulk one to the pair's acceptor and a
// second to a third multiplexer, both established.
struct TwoConnections {
    Pair p;
    const std::unique_ptr<SecurityProvider> other_security = make_provider(true);
    std::unique_ptr<UdpMultiplexer> other;
    HoldingDelegate other_side;  // goes before its multiplexer
    uint64_t bulk_id = 0;
    uint64_t small_id = 0;

    explicit TwoConnections(const UdpTransportConfig& dialer_config) : p(true, {}, dialer_config) {
        other = loopback_mux(other_side, *other_security, p.clock);
        bulk_id = p.dial();
        small_id = p.dialer_side.hold(p.dialer->dial(loopback(get_local_port(other->socket())), UdpDialOptions{}));
        pump(all());
    }
    std::vector<UdpMultiplexer*> all() const { return {p.dialer.get(), p.acceptor.get(), other.get()}; }
};

// One send round per service pass, here of a single datagram's share: a
// connection handed a long queue sends that much in the pass and has the
// loop come back at once; a second connection's frame from the same pass
// leaves with it; every later pass sends one round more, until the far end
// has it all, whole.
TEST(MuxTest, EachPassSendsOneRoundPerConnectionAndLaterPassesDeliverTheRest) {
    UdpTransportConfig config;
    config.round_send_bytes = udp::kDatagramSize;
    TwoConnections two(config);
    Pair& p = two.p;
    UdpMultiplexer* other = two.other.get();
    ASSERT_TRUE(p.dialer_side.held[two.bulk_id].sink->established);
    ASSERT_TRUE(p.dialer_side.held[two.small_id].sink->established);
    Transport& bulk = *p.dialer_side.held[two.bulk_id].transport;
    Transport& small = *p.dialer_side.held[two.small_id].transport;
    RecordingSink& bulk_far = *p.acceptor_side.only_accepted()->sink;
    RecordingSink& small_far = *two.other_side.only_accepted()->sink;

    // A round's datagram, the one that crosses the share, and an
    // acknowledgement.
    constexpr uint64_t kPerPass = 3;
    const Bytes queue = test_support::seeded_bytes(64 * 1024, 2);
    const Bytes ping(32, 0x11);
    uint64_t before = p.dialer->send_counters().datagrams_sent;
    ASSERT_TRUE(bulk.send(make_frame_word(1, 0, 0), queue, 0, 0, 0));
    ASSERT_TRUE(bulk.flush());
    ASSERT_TRUE(small.send(make_frame_word(2, 0, 0), ping, 0, 0, 0));
    ASSERT_TRUE(small.flush());
    p.dialer->flush_batch();
    EXPECT_LE(p.dialer->send_counters().datagrams_sent - before, kPerPass + 1);
    // Due just past the pass's time, as any real clock is by the time the
    // loop asks how long it may wait.
    p.clock.now += 1;
    EXPECT_EQ(p.dialer->next_timeout(1000), 0);
    pump({other}, 1);
    ASSERT_EQ(small_far.frames.size(), 1u);
    EXPECT_EQ(small_far.frames[0], ping);

    int passes = 0;
    for (; passes < 5000 && bulk_far.frames.empty(); ++passes) {
        before = p.dialer->send_counters().datagrams_sent;
        p.dialer->service();
        p.dialer->flush_batch();
        ASSERT_LE(p.dialer->send_counters().datagrams_sent - before, kPerPass) << "pass " << passes;
        pump({p.acceptor.get()}, 1);
        p.dialer->on_readable();
        p.dialer->flush_batch();
        p.clock.advance_ms(1);
    }
    ASSERT_EQ(bulk_far.frames.size(), 1u);
    EXPECT_EQ(bulk_far.frames[0], queue);
    EXPECT_GE(passes, static_cast<int>(queue.size() / (kPerPass * udp::kDatagramSize)));
}

// A bulk sender whose next round is due, with a datagram that came after
// the loop's poll: the service pass reads it. A connection with little to
// send (a ping to answer) is served first and the bulk's round waits for the
// next pass, so that the answer leaves ahead of the train; that happens
// only once in a row. A frame on the bulk's own connection holds nothing.
struct AfterPollCase {
    const char* name;
    bool on_the_light_connection;
};

class AfterPollTest : public ::testing::TestWithParam<AfterPollCase> {};

TEST_P(AfterPollTest, TheServicePassReadsItAndOnlyALightConnectionHoldsTheRound) {
    UdpTransportConfig config;
    config.round_send_bytes = udp::kDatagramSize;
    TwoConnections two(config);
    Pair& p = two.p;
    ASSERT_TRUE(p.dialer_side.held[two.bulk_id].sink->established);
    ASSERT_TRUE(p.dialer_side.held[two.small_id].sink->established);
    Transport& bulk = *p.dialer_side.held[two.bulk_id].transport;
    auto arrives = [](UdpMultiplexer& at, int wait_ms) {
        pollfd ready{socket_fd(at.socket()), POLLIN, 0};
        return poll(&ready, 1, wait_ms) == 1;
    };

    // The bulk's first round leaves; the rest waits for the next round.
    const Bytes queue = test_support::seeded_bytes(64 * 1024, 3);
    ASSERT_TRUE(bulk.send(make_frame_word(1, 0, 0), queue, 0, 0, 0));
    ASSERT_TRUE(bulk.flush());
    p.dialer->flush_batch();
    pump({p.acceptor.get()}, 1);

    const Bytes ping(32, 0x11);
    const bool light = GetParam().on_the_light_connection;
    UdpMultiplexer& from = light ? *two.other : *p.acceptor;
    HoldingDelegate& from_side = light ? two.other_side : p.acceptor_side;
    RecordingSink& near = *p.dialer_side.held[light ? two.small_id : two.bulk_id].sink;
    Transport& far = *from_side.only_accepted()->transport;
    auto send_ping = [&] {
        ASSERT_TRUE(far.send(make_frame_word(2, 0, 0), ping, 0, 0, 0));
        ASSERT_TRUE(far.flush());
        from.flush_batch();
        ASSERT_TRUE(arrives(*p.dialer, 1000));
    };
    send_ping();
    const size_t frames_before = near.frames.size();
    p.clock.now += 1;  // the bulk's next round is due
    p.dialer->service();
    p.dialer->flush_batch();
    ASSERT_EQ(near.frames.size(), frames_before + 1) << "the service pass did not read the datagram";
    EXPECT_EQ(near.frames.back(), ping);
    const bool bulk_went = arrives(*p.acceptor, 50);
    EXPECT_EQ(bulk_went, !light);
    if (!light) return;

    // Another ping at once: this pass gives the bulk its round all the same.
    send_ping();
    p.clock.now += 1;
    p.dialer->service();
    p.dialer->flush_batch();
    EXPECT_TRUE(arrives(*p.acceptor, 1000));
}

INSTANTIATE_TEST_SUITE_P(Mux, AfterPollTest,
                         ::testing::Values(AfterPollCase{"PingOnAnotherConnection", true},
                                           AfterPollCase{"FrameOnTheBulkConnection", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// One read pass handles a share of what waits in the socket and says more
// is left; later passes, with nothing new arriving, handle the rest. A
// connection's frame that came behind a flood from another sender is
// handled in the first pass, not after the flood.
TEST(MuxTest, APingBehindAFloodIsHandledFirstAndTheFloodInShares) {
    constexpr uint64_t kShare = 2;
    constexpr uint64_t kFlood = 9;
    UdpTransportConfig config;
    config.offload = 0;  // one datagram a slot, so the share is exact
    config.round_read_bytes = kShare * udp::kDatagramSize;
    Pair p(true, config);
    const uint64_t id = p.dial();
    p.run();
    ASSERT_TRUE(p.dialer_side.held[id].sink->established);
    RecordingSink& far = *p.acceptor_side.only_accepted()->sink;

    RawPeer flooder;
    const Bytes junk(udp::kDatagramSize, 0);  // none of our packets: read, counted, dropped
    for (uint64_t i = 0; i < kFlood; ++i) flooder.send(p.acceptor_address(), junk);
    const Bytes ping(32, 0x11);
    Transport& near = *p.dialer_side.held[id].transport;
    const uint64_t sent_before = p.dialer->send_counters().datagrams_sent;
    ASSERT_TRUE(near.send(make_frame_word(2, 0, 0), ping, 0, 0, 0));
    ASSERT_TRUE(near.flush());
    p.dialer->flush_batch();
    ASSERT_EQ(p.dialer->send_counters().datagrams_sent - sent_before, 1u);
    pollfd ready{socket_fd(p.acceptor->socket()), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 1000), 1);

    const uint64_t read_before = p.acceptor->receive_counters().datagrams_received;
    EXPECT_TRUE(p.acceptor->on_readable());
    ASSERT_EQ(far.frames.size(), 1u);
    EXPECT_EQ(far.frames[0], ping);
    EXPECT_EQ(p.acceptor->receive_counters().datagrams_received - read_before, kShare + 1);
    // The rest is held: the loop must not wait for the socket.
    EXPECT_EQ(p.acceptor->next_timeout(1000), 0);
    uint64_t passes = 1;
    for (bool more = true; more && passes < 100; ++passes) more = p.acceptor->on_readable();
    EXPECT_EQ(p.acceptor->receive_counters().datagrams_received - read_before, kFlood + 1);
    EXPECT_EQ(passes, (kFlood + kShare - 1) / kShare);
    EXPECT_EQ(far.frames.size(), 1u);
}

// The same through a reactor: with a flood waiting at once, the loop runs
// its posted tasks between read passes, each pass reads one share, and what
// a pass left is read without another datagram arriving to wake the loop.
TEST(ReactorReadTest, TasksRunBetweenReadPassesAndTheRestIsReadWithoutANewDatagram) {
    constexpr uint64_t kShare = 4;
    constexpr uint64_t kFlood = 64;
    UdpTransportConfig config;
    config.offload = 0;
    config.round_read_bytes = kShare * udp::kDatagramSize;
    UdpNode<RecordingDelegate> node(0, config);
    node.reactor.start();
    // The loop is held while the flood goes in, so that all of it waits.
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    node.reactor.post([&] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    RawPeer peer;
    const Bytes junk(udp::kDatagramSize, 0);  // none of our packets: read, counted, dropped
    for (uint64_t i = 0; i < kFlood; ++i) peer.send(loopback(node.port), junk);

    // A task that posts itself again each pass, noting what had been read.
    std::vector<uint64_t> seen;  // loop thread until `all_read`
    std::promise<void> all_read;
    std::function<void()> watch = [&] {
        seen.push_back(node.mux->receive_counters().datagrams_received);
        if (seen.back() >= kFlood) {
            all_read.set_value();
            return;
        }
        node.reactor.post(watch);
    };
    node.reactor.post(watch);
    release.set_value();
    ASSERT_EQ(all_read.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    node.reactor.stop();
    EXPECT_EQ(seen.back(), kFlood);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], kShare) << "pass " << i;
}

// A socket that cannot segment: every reply still leaves, one per call.
TEST(MuxTest, RefusedSegmentationStillDeliversEverything) {
    Single s;
    int on = 1;
    ASSERT_EQ(setsockopt(socket_fd(s.mux->socket()), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    for (int i = 0; i < 20; ++i) s.peer.send(s.address(), short_packet(0x3000 + 2 * static_cast<uint64_t>(i), 100));
    s.settle();
    EXPECT_EQ(s.replies().size(), 20u);
    for (int i = 0; i < 20; ++i) s.peer.send(s.address(), short_packet(0x4000 + 2 * static_cast<uint64_t>(i), 100));
    s.settle();
    EXPECT_EQ(s.replies().size(), 20u);
    EXPECT_EQ(s.mux->send_counters().datagrams_sent, 40u);
}

TEST(LifecycleTest, DroppedHandshakingTransportRemovesItsConnection) {
    Single s;
    RawPeer silent;
    auto transport = s.mux->dial(silent.address(), UdpDialOptions{});
    EXPECT_EQ(s.mux->connection_count(), 1u);
    transport.reset();
    EXPECT_EQ(s.mux->connection_count(), 0u);
}

struct CloseCase {
    const char* name;
    CloseReason local;
    CloseReason peer_sees;
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, PeerRecordsTheCloseCode) {
    Pair p(true);
    const uint64_t id = p.dial();
    p.run();
    ASSERT_TRUE(p.dialer_side.held[id].sink->established);
    p.dialer_side.held[id].transport->close(GetParam().local);
    p.dialer_side.held.erase(id);
    p.run();
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->closed);
    EXPECT_EQ(accepted->reason, GetParam().peer_sees);
    EXPECT_EQ(p.dialer->connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, CloseTest,
                         ::testing::Values(CloseCase{"ReactorShutdown", CloseReason::ReactorShutdown,
                                                     CloseReason::PeerClosed},
                                           CloseCase{"Graceful", CloseReason::LocalClose, CloseReason::PeerClosed},
                                           CloseCase{"SlowConsumer", CloseReason::SlowConsumer,
                                                     CloseReason::PeerReset}),
                         [](const auto& row) { return std::string(row.param.name); });

// A detached connection with unacknowledged data drains for at most 5 s,
// then goes with code 1.
TEST(LifecycleTest, DetachedConnectionLingersFiveSeconds) {
    Pair p(false);
    const uint64_t id = p.dial();
    p.run();
    ASSERT_TRUE(p.dialer_side.held[id].sink->established);
    const uint64_t local = static_cast<UdpTransport&>(*p.dialer_side.held[id].transport).connection()->local_id();
    // The acceptor stops reading: nothing the dialer sends is acknowledged.
    ASSERT_TRUE(p.dialer_side.held[id].transport->send(make_frame_word(1, 0, 0), Bytes(3000, 7), 0, 0, 0));
    ASSERT_TRUE(p.dialer_side.held[id].transport->flush());
    p.dialer_side.held.erase(id);
    EXPECT_TRUE(p.dialer->is_lingering(local));
    EXPECT_FALSE(p.dialer->find_circuit_connection(id).has_value());
    const int64_t detached = p.clock.now;
    while (p.dialer->connection_count() == 1 && p.clock.now - detached < int64_t{6000} * 1000000) {
        EXPECT_LE(p.dialer->next_timeout(1000), 1000);
        p.clock.advance_ms(10);
        p.dialer->service();
    }
    EXPECT_EQ(p.dialer->connection_count(), 0u);
    EXPECT_GE(p.clock.now - detached, int64_t{5000} * 1000000);
    EXPECT_LE(p.clock.now - detached, int64_t{5010} * 1000000);
    p.run();
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->closed);
    EXPECT_EQ(accepted->reason, CloseReason::PeerReset);
}

TEST(LifecycleTest, CloseAllResetsThePeers) {
    Pair p(false);
    const uint64_t id = p.dial();
    p.run();
    ASSERT_TRUE(p.dialer_side.held[id].sink->established);
    p.dialer->close_all();
    p.run();
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->closed);
    EXPECT_EQ(accepted->reason, CloseReason::PeerReset);
    EXPECT_FALSE(p.dialer_side.held[id].transport->start());
}

TEST(LifecycleTest, ResetTokenEndsAConnectionWhosePeerForgotIt) {
    LogCapture log;
    Pair p(true);
    const uint64_t id = p.dial();
    p.run();
    ASSERT_TRUE(p.dialer_side.held[id].sink->established);
    // The acceptor's node restarts: its multiplexer is gone, with the same reset key a new one would have.
    const Address acceptor_at = p.acceptor_address();
    auto* accepted = p.acceptor_side.only_accepted();
    ASSERT_NE(accepted, nullptr);
    const uint64_t acceptor_id = static_cast<UdpTransport&>(*accepted->transport).connection()->local_id();
    uint8_t token[16];
    p.acceptor->reset_token(acceptor_id, token);
    // Send the dialer a datagram that ends in the token, as the restarted node would.
    Bytes reset(40);
    udp::write_stateless_reset(reset.data(), 60, acceptor_id, token, [](uint8_t* out, size_t n) {
        std::memset(out, 0x33, n);
    });
    reset.resize(udp::stateless_reset_length(60));
    auto* dialer_conn = static_cast<UdpTransport&>(*p.dialer_side.held[id].transport).connection();
    ASSERT_NE(dialer_conn, nullptr);
    dialer_conn->on_datagram(reset.data(), reset.size(), acceptor_at, p.clock.now);
    p.dialer->flush_batch();
    p.dialer->service();
    EXPECT_EQ(dialer_conn->state(), UdpConnection::State::Closed);
    EXPECT_EQ(dialer_conn->close_reason(), CloseReason::PeerReset);
    EXPECT_NE(log.text().find("reset by " + acceptor_at.to_string()), std::string::npos);
}

// Two nodes' reactors driving their multiplexers: the dial is reported
// connected on both sides, and stopping one reactor closes its links with
// code 0, so that the peer records an orderly close and does not redial.
struct ReactorCase {
    const char* name;
    bool noise;
};

class ReactorTest : public ::testing::TestWithParam<ReactorCase> {};

TEST_P(ReactorTest, StoppedReactorsPeersSeePeerClosed) {
    auto a_security = make_provider(GetParam().noise);
    auto b_security = make_provider(GetParam().noise);
    RecordingDelegate a_events, b_events;
    Reactor a(0, &a_events, a_security.get());
    Reactor b(0, &b_events, b_security.get());
    SOCKET b_socket = loopback_socket();
    const uint16_t b_port = get_local_port(b_socket);
    a.set_udp_mux(std::make_unique<UdpMultiplexer>(loopback_socket(), SocketFamily::IPv4, a, *a_security,
                                                   UdpTransportConfig{}, 0));
    b.set_udp_mux(
        std::make_unique<UdpMultiplexer>(b_socket, SocketFamily::IPv4, b, *b_security, UdpTransportConfig{}, 0));
    a.start();
    b.start();
    const uint64_t id = a.start_dial("127.0.0.1", b_port, TransportKind::udp, UdpDialOptions{});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(a_events.wait_for_count(DelegateEvent::Connected, id, 1));
    uint64_t accepted = 0;
    for (int i = 0; i < 200 && accepted == 0; ++i) {
        for (const DelegateEvent& e : b_events.events()) {
            if (e.kind == DelegateEvent::Connected) accepted = e.id;
        }
        if (accepted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(accepted, 0u);
    a.stop();
    EXPECT_EQ(a_events.wait_closed(id), CloseReason::ReactorShutdown);
    EXPECT_EQ(b_events.wait_closed(accepted), CloseReason::PeerClosed);
    b.stop();
}

INSTANTIATE_TEST_SUITE_P(Mux, ReactorTest,
                         ::testing::Values(ReactorCase{"Plaintext", false}, ReactorCase{"Noise", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace libkvel

namespace libkvel {
namespace {

using namespace libkvel::testing;

// While closed, holds every thread but the loop's that seals packets
// (crypto workers stopped in the middle of a batch), and has the loop's own
// sealing wait until one is held, so that the workers do have runs of the
// batch however late they wake.
struct SealGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int inside = 0;
    int loop_passed = 0;  // pieces the loop sealed itself while held
    std::thread::id loop;

    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!held) return;
        if (std::this_thread::get_id() == loop) {
            ++loop_passed;
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return inside > 0; });
            return;
        }
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        --inside;
    }
    void hold(std::thread::id loop_thread) {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        loop = loop_thread;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }
    bool wait_inside(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return inside > 0; });
    }
};

struct GatedSession final : Session {
    std::unique_ptr<Session> inner;
    SealGate& gate;
    GatedSession(std::unique_ptr<Session> s, SealGate& g) : inner(std::move(s)), gate(g) {}
    size_t overhead() const override { return inner->overhead(); }
    void seal(uint64_t n, ByteView h, uint8_t* d, size_t l) const override { inner->seal(n, h, d, l); }
    void seal_into(uint64_t n, ByteView h, const uint8_t* p, size_t l, uint8_t* out) const override {
        inner->seal_into(n, h, p, l, out);
    }
    std::optional<size_t> open(uint64_t n, ByteView h, uint8_t* d, size_t l) const override {
        return inner->open(n, h, d, l);
    }
    void header_mask(bool s, const uint8_t sample[16], uint8_t mask[5]) const override {
        inner->header_mask(s, sample, mask);
    }
    void header_masks(bool s, const uint8_t* const* samples, uint8_t (*masks)[5], size_t n) const override {
        inner->header_masks(s, samples, masks, n);
    }
    void seal_packets(PacketSeal* packets, size_t count) const override {
        gate.pass();
        inner->seal_packets(packets, count);
    }
    void open_packets(PacketOpen* packets, size_t count) const override { inner->open_packets(packets, count); }
    PeerId peer_id() const override { return inner->peer_id(); }
    bool encrypted() const override { return inner->encrypted(); }
};

struct GatedHandshaker final : Handshaker {
    std::unique_ptr<Handshaker> inner;
    SealGate& gate;
    GatedHandshaker(std::unique_ptr<Handshaker> h, SealGate& g) : inner(std::move(h)), gate(g) {}
    bool start(Bytes& out) override { return inner->start(out); }
    HandshakeResult on_message(ByteView message, Bytes& out) override {
        HandshakeResult r = inner->on_message(message, out);
        if (r.session) r.session = std::make_unique<GatedSession>(std::move(r.session), gate);
        return r;
    }
};

struct GatedSecurity final : SecurityProvider {
    std::unique_ptr<SecurityProvider> inner = make_provider(true);
    SealGate& gate;
    explicit GatedSecurity(SealGate& g) : gate(g) {}
    std::unique_ptr<Handshaker> create_handshaker(HandshakeRole role) const override {
        return std::make_unique<GatedHandshaker>(inner->create_handshaker(role), gate);
    }
    PeerId local_peer_id() const override { return inner->local_peer_id(); }
};

// With crypto workers a pump's runs of packets go to them as they are
// built. The workers stop in the middle of sealing them: the pass that
// built them still ends (the loop would otherwise sit out the workers'
// stall), and once the workers go on the batch leaves, whole and in order.
TEST(MuxPipelined, APassEndsWhileWorkersHoldItsBatchMidSealAndTheBatchLeavesWholeOnceTheyGoOn) {
    if (shared_crypto_pool(2).workers() == 0) GTEST_SKIP() << "this process's crypto pool was made without workers";
    UdpTransportConfig config;
    config.crypto_workers = 2;
    SealGate gate;
    VirtualClock clock;
    GatedSecurity dialer_security(gate);
    const auto acceptor_security = make_provider(true);
    std::unique_ptr<UdpMultiplexer> dialer, acceptor;
    // Transports go before their multiplexers, as in a reactor.
    HoldingDelegate dialer_side, acceptor_side;
    dialer = loopback_mux(dialer_side, dialer_security, clock, config);
    acceptor = loopback_mux(acceptor_side, *acceptor_security, clock, config);
    const uint64_t id =
        dialer_side.hold(dialer->dial(loopback(get_local_port(acceptor->socket())), UdpDialOptions{}));
    pump({dialer.get(), acceptor.get()});
    ASSERT_TRUE(dialer_side.held[id].sink->established);
    ASSERT_NE(acceptor_side.only_accepted(), nullptr);
    Transport& sender = *dialer_side.held[id].transport;
    RecordingSink& far = *acceptor_side.only_accepted()->sink;

    // A warm-up first, so that the window takes several runs in one pump.
    const Bytes warm_up = test_support::seeded_bytes(512 * 1024, 2);
    ASSERT_TRUE(sender.send(make_frame_word(1, 0, 0), warm_up, 0, 0, 0));
    for (int i = 0; i < 2000 && far.frames.empty(); ++i) {
        clock.advance_ms(1);
        pump({dialer.get(), acceptor.get()}, 1);
    }
    ASSERT_EQ(far.frames.size(), 1u);
    far.frames.clear();

    const Bytes message = test_support::seeded_bytes(24 * 1024, 3);
    std::promise<void> pass_ended;
    std::future<void> ended = pass_ended.get_future();
    std::thread loop([&] {
        gate.hold(std::this_thread::get_id());
        sender.send(make_frame_word(1, 0, 0), message, 0, 0, 0);
        sender.flush();
        // Long enough for the pacer to let the whole message go in one pump.
        clock.advance_ms(50);
        dialer->service();
        dialer->flush_batch();
        pass_ended.set_value();
    });
    const bool worker_held = gate.wait_inside(std::chrono::seconds(5));
    const bool ended_while_held = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    gate.open();
    loop.join();
    // A loaded machine (a sanitizer's, say) can make the workers cost the
    // loop more than they save it; the ledger then keeps the next rounds on
    // the loop, and nothing is left to pipeline.
    if (!worker_held && gate.loop_passed > 0)
        GTEST_SKIP() << "the workers did not pay on this machine, so the loop sealed the batch itself";
    ASSERT_TRUE(worker_held) << "no worker took a run of the batch";
    EXPECT_TRUE(ended_while_held) << "the pass waited for the workers";

    for (int i = 0; i < 50 && far.frames.empty(); ++i) {
        clock.advance_ms(1);
        pump({dialer.get(), acceptor.get()}, 2);
    }
    ASSERT_EQ(far.frames.size(), 1u);
    EXPECT_EQ(far.frames[0], message);
}

}  // namespace
}  // namespace libkvel
