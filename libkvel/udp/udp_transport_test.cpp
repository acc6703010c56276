// Two reactors over loopback UDP with Noise: reliable messages on several
// streams, the message size limit, class order, live messages with repair
// through a lossy host, idle close and keep-alive, a peer that moves, and
// the face of a relayed connection.

#include "libkvel/udp/udp_transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"
#include "libkvel/udp/lossy_path_testing.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/udp_connection.h"
#include "libkvel/udp/udp_multiplexer.h"

namespace libkvel {
namespace {

using testing::DelegateEvent;
using testing::on_loop;
using testing::RecordingDelegate;
using testing::wait_until;

using test_support::seeded_bytes;

// Keeps what arrives, per frame type, in order.
class Collector : public RecordingDelegate {
public:
    Collector() {
        frame_hook = [this](Connection&, const Frame& f) {
            std::lock_guard lock(mutex_);
            received_[f.type].push_back(Bytes(f.payload.begin(), f.payload.end()));
            order_.push_back(f.type);
        };
    }
    std::vector<Bytes> of(uint8_t type) const {
        std::lock_guard lock(mutex_);
        auto it = received_.find(type);
        return it == received_.end() ? std::vector<Bytes>{} : it->second;
    }
    size_t total() const {
        std::lock_guard lock(mutex_);
        return order_.size();
    }
    std::vector<uint8_t> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint8_t, std::vector<Bytes>> received_;
    std::vector<uint8_t> order_;
};

using UdpNode = testing::UdpNode<Collector>;

class UdpLink : public ::testing::Test {
protected:
    void start(const UdpTransportConfig& config = {}) {
        server_ = std::make_unique<UdpNode>(0, config);
        client_ = std::make_unique<UdpNode>(1, config);
        server_->reactor.start();
        client_->reactor.start();
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
    }

    // Dials the server (at `port`, the server's own by default) and waits
    // until both ends are up: (client id, server id).
    std::pair<uint64_t, uint64_t> connect(uint16_t port = 0, const std::string& host = "127.0.0.1") {
        const uint64_t id = client_->reactor.start_dial(host, port != 0 ? port : server_->port, TransportKind::udp,
                                                        UdpDialOptions{3, 500, true});
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(client_->delegate.wait_for_count(DelegateEvent::Connected, id, 1));
        uint64_t server_id = 0;
        EXPECT_TRUE(wait_until([&] { return (server_id = server_->delegate.first_connected()) != 0; },
                               std::chrono::seconds(10)));
        return {id, server_id};
    }
    // The server on the rig's public side, the client behind its router 0.
    std::pair<uint64_t, uint64_t> connect_behind(const NatRig& nat) {
        server_ = nat.make_inside<UdpNode>(
            NatRig::kPublic, [] { return std::make_unique<UdpNode>(0, UdpTransportConfig{}, "0.0.0.0"); });
        client_ = nat.make_inside<UdpNode>(
            nat.lan(0), [] { return std::make_unique<UdpNode>(1, UdpTransportConfig{}, "0.0.0.0"); });
        if (!server_ || !client_) return {0, 0};
        server_->reactor.start();
        client_->reactor.start();
        return connect(0, nat.public_address(0));
    }
    // Connection::send answers false once the queue passes the pause mark
    // too; what matters here is that the frame was taken: the connection is
    // still there and its queue grew.
    bool send(UdpNode& node, uint64_t id, FrameWord word, const Bytes& payload, uint64_t deadline = 0,
              uint64_t tag = 0) {
        return on_loop(node.reactor, [&] {
            Connection* c = node.reactor.lookup_connection(id);
            if (c == nullptr) return false;
            const uint64_t before = c->transport().buffered_bytes();
            return c->send(word, payload, deadline, tag, 0) || c->transport().buffered_bytes() > before;
        });
    }
    PathStats stats(UdpNode& node, uint64_t id) {
        return on_loop(node.reactor, [&] {
            Connection* c = node.reactor.lookup_connection(id);
            return c != nullptr ? c->transport().path_stats() : PathStats{};
        });
    }

    std::unique_ptr<UdpNode> server_;
    std::unique_ptr<UdpNode> client_;
};

TEST_F(UdpLink, ReliableMessagesOnSeveralStreamsArriveWholeAndInOrder) {
    start();
    auto [client_id, server_id] = connect();
    std::map<uint8_t, std::vector<Bytes>> sent;
    std::mt19937 rng(11);
    size_t count = 0;
    for (int i = 0; i < 24; ++i) {
        const uint8_t type = std::array<uint8_t, 4>{1, 4, 8, 12}[i % 4];
        Bytes payload = seeded_bytes(std::uniform_int_distribution<size_t>(0, 3 * 1024 * 1024)(rng), i);
        // Keep under the connection's queue limit: wait while much is queued.
        ASSERT_TRUE(wait_until([&] { return stats(*client_, client_id).queued < 4 * 1024 * 1024; },
                               std::chrono::seconds(20)));
        ASSERT_TRUE(send(*client_, client_id, make_frame_word(type, 0, 0), payload));
        sent[type].push_back(std::move(payload));
        ++count;
    }
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == count; }, std::chrono::seconds(30)));
    for (auto& [type, list] : sent) EXPECT_EQ(server_->delegate.of(type), list) << int{type};
    (void)server_id;
}

// With crypto workers each read batch is opened on them before its frames
// are handled. Two clients stream at one server at once, and the server
// answers each, so batches on both sides hold several connections' packets
// (and acknowledgements): every message must arrive, once and in its
// connection's order.
TEST_F(UdpLink, WithCryptoWorkersBatchesOfSeveralConnectionsArriveWholeAndInOrder) {
    UdpTransportConfig config;
    config.crypto_workers = 2;
    start(config);
    if (shared_crypto_pool(2).workers() == 0) GTEST_SKIP() << "this process's crypto pool was made without workers";
    UdpNode second(2, config);
    second.reactor.start();
    auto [first_id, first_server_id] = connect();
    const uint64_t second_id =
        second.reactor.start_dial("127.0.0.1", server_->port, TransportKind::udp, UdpDialOptions{3, 500, true});
    ASSERT_TRUE(second.delegate.wait_for_count(DelegateEvent::Connected, second_id, 1));
    uint64_t second_server_id = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const DelegateEvent& e : server_->delegate.events())
                if (e.kind == DelegateEvent::Connected && e.id != first_server_id) second_server_id = e.id;
            return second_server_id != 0;
        },
        std::chrono::seconds(10)));

    // Sizes from one byte (many messages to a packet) to several hundred
    // KiB (many packets to a message); each sender its own frame type.
    struct Sender {
        UdpNode* node;
        uint64_t id;
        uint8_t type;
        std::vector<Bytes> sent;
    };
    std::vector<Sender> senders = {{client_.get(), first_id, 1, {}},
                                   {&second, second_id, 4, {}},
                                   {server_.get(), first_server_id, 8, {}},
                                   {server_.get(), second_server_id, 12, {}}};
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        for (Sender& s : senders) {
            const size_t size = i % 50 == 0 ? std::uniform_int_distribution<size_t>(65536, 600000)(rng)
                                            : std::uniform_int_distribution<size_t>(1, 3000)(rng);
            Bytes payload = seeded_bytes(size, static_cast<uint32_t>(i * 16 + s.type));
            ASSERT_TRUE(wait_until([&] { return stats(*s.node, s.id).queued < 2 * 1024 * 1024; },
                                   std::chrono::seconds(20)));
            ASSERT_TRUE(send(*s.node, s.id, make_frame_word(s.type, 0, 0), payload));
            s.sent.push_back(std::move(payload));
        }
    }
    const auto arrived = [&](Collector& at, const Sender& s) { return at.of(s.type).size() == s.sent.size(); };
    ASSERT_TRUE(wait_until(
        [&] {
            return arrived(server_->delegate, senders[0]) && arrived(server_->delegate, senders[1]) &&
                   arrived(client_->delegate, senders[2]) && arrived(second.delegate, senders[3]);
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(server_->delegate.of(1), senders[0].sent);
    EXPECT_EQ(server_->delegate.of(4), senders[1].sent);
    EXPECT_EQ(client_->delegate.of(8), senders[2].sent);
    EXPECT_EQ(second.delegate.of(12), senders[3].sent);
    // Nothing crossed over to the other connection.
    EXPECT_TRUE(client_->delegate.of(12).empty());
    EXPECT_TRUE(second.delegate.of(8).empty());
}

TEST_F(UdpLink, AMessageAtTheSizeLimitArrives) {
    // The whole message (64 MiB with its prefix and header) is held before
    // it is handed on, far past what the receive window starts with.
    start();
    auto [client_id, server_id] = connect();
    const size_t limit = 67108860;
    const Bytes payload = seeded_bytes(limit, 5);
    EXPECT_FALSE(send(*client_, client_id, make_frame_word(4, 0, 0), Bytes(limit + 1, 0)));
    ASSERT_TRUE(send(*client_, client_id, make_frame_word(4, 0, 0), payload));
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(server_->delegate.of(4).front() == payload);
    (void)server_id;
}

TEST_F(UdpLink, EarlierClassesOvertakeLaterOnes) {
    start();
    auto [client_id, server_id] = connect();
    on_loop(client_->reactor, [&] {
        Connection* c = client_->reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        // Sent in one go, before any of it can leave; past the pause mark
        // the connection answers false but keeps what it was given.
        c->send(make_frame_word(4, 0, 0), seeded_bytes(1024 * 1024, 1), 0, 0, 0);  // class 4
        c->send(make_frame_word(1, 0, 0), seeded_bytes(1000, 2), 0, 0, 0);         // class 3
        c->send(make_frame_word(2, 0, 0), seeded_bytes(1000, 3), 0, 0, 0);         // class 0
    });
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(server_->delegate.order(), (std::vector<uint8_t>{2, 1, 4}));
    (void)server_id;
}

TEST_F(UdpLink, AClosedConnectionStillDeliversWhatItQueued) {
    start();
    auto [client_id, server_id] = connect();
    const Bytes payload = seeded_bytes(4 * 1024 * 1024, 8);
    on_loop(client_->reactor, [&] {
        Connection* c = client_->reactor.lookup_connection(client_id);
        ASSERT_NE(c, nullptr);
        c->send(make_frame_word(1, 0, 0), payload, 0, 0, 0);
        client_->reactor.close_connection(client_id, CloseReason::LocalClose);
    });
    EXPECT_EQ(server_->delegate.wait_closed(server_id), CloseReason::PeerClosed);
    ASSERT_EQ(server_->delegate.of(1).size(), 1u);
    EXPECT_TRUE(server_->delegate.of(1)[0] == payload);
}

TEST_F(UdpLink, AStoppedReactorsPeersSeeAGracefulClose) {
    start();
    auto [client_id, server_id] = connect();
    client_->reactor.stop();
    EXPECT_EQ(server_->delegate.wait_closed(server_id), CloseReason::PeerClosed);
    (void)client_id;
}

TEST_F(UdpLink, LiveMessagesWithRepairSurviveALossyPath) {
    start();
    udp::LossyPath lossy(server_->port, {0.05, 10000, 3000, 7});
    auto [client_id, server_id] = connect(lossy.front_port());
    // Let the loss estimate form: repair follows the loss it has seen.
    const Bytes warm = seeded_bytes(2 * 1024 * 1024, 9);
    ASSERT_TRUE(send(*client_, client_id, make_frame_word(1, 0, 0), warm));
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == 1; }, std::chrono::seconds(20)));
    const int messages = 90;
    std::mt19937 rng(4);
    for (int i = 0; i < messages; ++i) {
        const Bytes payload = seeded_bytes(std::uniform_int_distribution<size_t>(10000, 50000)(rng), 100 + i);
        ASSERT_TRUE(send(*client_, client_id, make_frame_word(11, 0, static_cast<uint16_t>(i)), payload,
                         static_cast<uint64_t>(steady_now_ns() + 300'000'000), static_cast<uint64_t>(i + 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t delivered = server_->delegate.of(11).size();
    EXPECT_GE(delivered, static_cast<size_t>(messages * 9 / 10));
    EXPECT_GT(lossy.dropped(), 0u);
    EXPECT_GT(stats(*client_, client_id).repair, 0u);
    EXPECT_EQ(client_->delegate.count(DelegateEvent::Report, client_id), static_cast<size_t>(messages));
    (void)server_id;
}

TEST_F(UdpLink, KeepAlivesHoldAnIdleLinkAndSilenceClosesIt) {
    UdpTransportConfig config;
    config.idle_timeout_ms = 1200;
    start(config);
    udp::LossyPath lossy(server_->port, {0, 0, 0, 1});
    auto [client_id, server_id] = connect(lossy.front_port());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(client_->delegate.count(DelegateEvent::Closed, client_id), 0u);
    EXPECT_EQ(server_->delegate.count(DelegateEvent::Closed, server_id), 0u);
    lossy.set_loss(1.0);
    EXPECT_EQ(client_->delegate.wait_closed(client_id), CloseReason::IdleTimeout);
    EXPECT_EQ(server_->delegate.wait_closed(server_id), CloseReason::IdleTimeout);
}

TEST_F(UdpLink, APeerBehindARebindingNatIsFollowedWithoutLoss) {
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    start();
    udp::LossyPath nat(server_->port, {0, 0, 0, 1});
    auto [client_id, server_id] = connect(nat.front_port());
    const uint16_t old_port = nat.back_port();
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) nat.rebind();
        sent.push_back(seeded_bytes(200000, 300 + i));
        ASSERT_TRUE(send(*client_, client_id, make_frame_word(1, 0, 0), sent.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == sent.size(); }, std::chrono::seconds(20)));
    EXPECT_EQ(server_->delegate.of(1), sent);
    const std::string text = log.text();
    EXPECT_NE(text.find("peer moved from 127.0.0.1:" + std::to_string(old_port) + " to 127.0.0.1:" +
                        std::to_string(nat.back_port())),
              std::string::npos);
    EXPECT_NE(text.find("peer proven at 127.0.0.1:" + std::to_string(nat.back_port())), std::string::npos);
    EXPECT_GE(server_->delegate.count(DelegateEvent::PathChanged, server_id), 1u);
    const std::optional<Address> now_at = on_loop(server_->reactor, [&] {
        Connection* c = server_->reactor.lookup_connection(server_id);
        return c != nullptr ? c->transport().remote_address() : std::nullopt;
    });
    EXPECT_EQ(now_at, std::optional<Address>(Address::from_host_port("127.0.0.1", nat.back_port())));
}

TEST_F(UdpLink, LosingTheNatMappingMidTransferMovesThePeerWithoutLoss) {
    NatRig nat;
    const std::string why = nat.set_up({RouterMapping::PerDestination});
    if (!why.empty()) GTEST_SKIP() << why;
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    auto [client_id, server_id] = connect_behind(nat);
    ASSERT_NE(server_id, 0u);
    const std::optional<Address> before = on_loop(server_->reactor, [&] {
        return server_->reactor.lookup_connection(server_id)->transport().remote_address();
    });
    ASSERT_TRUE(before.has_value());
    std::vector<Bytes> sent;
    for (int i = 0; i < 30; ++i) {
        if (i == 15) {
            ASSERT_TRUE(nat.forget_mappings(0));
        }
        sent.push_back(seeded_bytes(100000, 700 + i));
        ASSERT_TRUE(send(*client_, client_id, make_frame_word(1, 0, 0), sent.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == sent.size(); }, std::chrono::seconds(20)));
    EXPECT_EQ(server_->delegate.of(1), sent);
    const std::optional<Address> after = on_loop(server_->reactor, [&] {
        return server_->reactor.lookup_connection(server_id)->transport().remote_address();
    });
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->port, before->port);
    const std::string text = log.text();
    EXPECT_NE(text.find("peer moved from " + before->to_string() + " to " + after->to_string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("peer proven at " + after->to_string()), std::string::npos);
}

TEST_F(UdpLink, AChallengeLostBehindTheNatFallsBackAndTheTransferStillCompletes) {
    NatRig nat;
    const std::string why = nat.set_up({RouterMapping::PerDestination});
    if (!why.empty()) GTEST_SKIP() << why;
    LoggerTestAccess::Restore restore;
    LogCapture log(LogLevel::Debug);
    auto [client_id, server_id] = connect_behind(nat);
    ASSERT_NE(server_id, 0u);
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) {
            ASSERT_TRUE(nat.block_answers(0, true));
            ASSERT_TRUE(nat.forget_mappings(0));
        }
        sent.push_back(seeded_bytes(50000, 900 + i));
        ASSERT_TRUE(send(*client_, client_id, make_frame_word(1, 0, 0), sent.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(wait_until([&] { return log.text().find("never answered its challenge") != std::string::npos; },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(nat.block_answers(0, false));
    ASSERT_TRUE(wait_until([&] { return server_->delegate.total() == sent.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(server_->delegate.of(1), sent);
    // Data from the new, unproven path may finish the transfer before the
    // answered challenge is logged.
    const std::string proven = "peer proven at " + nat.router_address(0) + ":";
    EXPECT_TRUE(wait_until([&] { return log.text().find(proven) != std::string::npos; }, std::chrono::seconds(10)));
    (void)server_id;
}

TEST(UdpTransportFace, ARelayedConnectionReportsKindRelayAndNoAddress) {
    auto provider = testing::make_provider(true);
    testing::HoldingDelegate delegate;
    UdpMultiplexer mux(testing::loopback_socket(), SocketFamily::IPv4, delegate, *provider, UdpTransportConfig{}, 0);
    std::unique_ptr<Transport> relayed = mux.dial_over_circuit(testing::loopback(9), 64, ForwardedCircuit{});
    ASSERT_NE(relayed, nullptr);
    EXPECT_EQ(relayed->kind(), TransportKind::relay);
    EXPECT_FALSE(relayed->remote_address().has_value());
    std::unique_ptr<Transport> direct = mux.dial(testing::loopback(9), UdpDialOptions{3, 500, true});
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->kind(), TransportKind::udp);
    EXPECT_EQ(direct->remote_address(), std::optional<Address>(testing::loopback(9)));
    EXPECT_EQ(direct->max_payload(), 67108860u);
    EXPECT_EQ(direct->socket(), INVALID_SOCKET);
}


TEST(UdpTransportFace, ALargeSendGoesOutAtOnceASmallOneWaitsForTheFlush) {
    testing::VirtualClock clock;
    auto dialer_security = testing::make_provider(true);
    auto acceptor_security = testing::make_provider(true);
    std::unique_ptr<UdpMultiplexer> dialer;
    std::unique_ptr<UdpMultiplexer> acceptor;
    // Declared after the multiplexers: the transports they hold go first.
    testing::HoldingDelegate dialer_side;
    testing::HoldingDelegate acceptor_side;
    dialer = testing::loopback_mux(dialer_side, *dialer_security, clock, UdpTransportConfig{});
    acceptor = testing::loopback_mux(acceptor_side, *acceptor_security, clock, UdpTransportConfig{});
    const uint64_t id = dialer_side.hold(
        dialer->dial(testing::loopback(get_local_port(acceptor->socket())), UdpDialOptions{}));
    testing::pump({dialer.get(), acceptor.get()});
    Transport& t = *dialer_side.held[id].transport;
    ASSERT_TRUE(dialer_side.held[id].sink->established);

    ASSERT_TRUE(t.send(make_frame_word(1, 0, 0), Bytes(1000, 1), 0, 0, 0));
    EXPECT_EQ(t.buffered_bytes(), 1000u + 4 + 2);  // its length prefix and header too
    ASSERT_TRUE(t.flush());
    EXPECT_EQ(t.buffered_bytes(), 0u);

    // Past 65535 queued bytes the send flushes itself: a full packet of it
    // leaves before send returns, and a flush at the same instant finds
    // pacing spent and nothing more to do.
    ASSERT_TRUE(t.send(make_frame_word(1, 0, 0), Bytes(70000, 2), 0, 0, 0));
    const uint64_t after_send = t.buffered_bytes();
    EXPECT_LE(after_send, 70000u + 4 + 4 - 1100);
    ASSERT_TRUE(t.flush());
    EXPECT_EQ(t.buffered_bytes(), after_send);
}

}  // namespace
}  // namespace libkvel
