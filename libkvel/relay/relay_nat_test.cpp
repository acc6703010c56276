// Relay circuits across NATs: in the shared NAT rig the requester R sits
// behind router 0 and its targets behind router 1, each a per-destination
// NAT, and the relays X and X2 on the public side. R and the targets reach
// the relays but not each other, so every path between them runs through a
// relay.

#include "libkvel/relay/relay.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/relay/relay_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::carrier_config;
using testing::client_config;
using testing::RawPeer;
using testing::RelayNode;
using relay::Kind;

constexpr const char* kChannel = "test/nat-relayed";

NodeConfig config_at(const std::string& address) {
    NodeConfig config = testing::loopback_node_config();
    config.bind_address = address;
    return config;
}

struct Host {
    Host(RelayConfig config, const std::string& address) : relay(config, config_at(address)) {
        relay.node.frame_dispatcher().add_channel(kChannel, [this](const Peer&, ByteView p) { inbox.add(p); });
    }
    testing::Inbox inbox;
    RelayNode relay;
    Node& node() { return relay.node; }
    PeerId id() const { return relay.id(); }
};

class RelayNatTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = rig_.set_up({RouterMapping::PerDestination, RouterMapping::PerDestination});
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // A host made and started inside namespace `ns`, so its sockets and threads live there.
    std::unique_ptr<Host> host(const std::string& ns, RelayConfig config, const std::string& address) {
        auto made = std::make_unique<Host>(config, address);
        bool started = false;
        rig_.namespaces().run_inside(ns, [&] { started = made->node().start(); });
        EXPECT_TRUE(started);
        return made;
    }
    std::unique_ptr<RawPeer> raw(const std::string& ns, const std::string& address) {
        auto made = std::make_unique<RawPeer>(config_at(address));
        bool started = false;
        rig_.namespaces().run_inside(ns, [&] { started = made->node.start(); });
        EXPECT_TRUE(started);
        return made;
    }
    static bool connect(Node& from, Node& to, const std::string& to_address, TransportKind kind) {
        if (!from.dial(Address::from_host_port(to_address, to.listen_port()), kind, UdpDialOptions{})) return false;
        return testing::wait_until([&] { return from.find_peer(to.local_id()) && to.find_peer(from.local_id()); },
                                   std::chrono::seconds(10));
    }
    static bool relayed(Node& node, const PeerId& peer) {
        const std::optional<PeerInfo> info = node.find_peer(peer);
        return info && info->transport == static_cast<uint32_t>(TransportKind::relay);
    }
    static bool relayed_both(Host& a, Host& b) {
        return testing::wait_until([&] { return relayed(a.node(), b.id()) && relayed(b.node(), a.id()); },
                                   std::chrono::seconds(10));
    }
    // `count` messages of `size` bytes each way.
    static void exchange(Host& a, Host& b, size_t count, size_t size) {
        const size_t a_before = a.inbox.intact();
        const size_t b_before = b.inbox.intact();
        for (size_t i = 0; i < count; ++i) {
            const Bytes m = testing::message(static_cast<uint8_t>(i), size);
            a.node().send_on_channel(b.id(), kChannel, m, {});
            b.node().send_on_channel(a.id(), kChannel, m, {});
        }
        EXPECT_TRUE(testing::wait_until(
            [&] { return a.inbox.intact() == a_before + count && b.inbox.intact() == b_before + count; },
            std::chrono::seconds(30)))
            << a.inbox.intact() << " and " << b.inbox.intact();
        EXPECT_EQ(a.inbox.broken() + b.inbox.broken(), 0u);
    }

    NatRig rig_;
    const std::string x_address_ = rig_.public_address(0);
    const std::string x2_address_ = rig_.public_address(1);
};

TEST_F(RelayNatTest, ReachBringsUpARelayedPeerOverTcpAndUdpAndMovesOnWhenTheRelayDies) {
    for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        SCOPED_TRACE(transport_kind_name(kind));
        LoggerTestAccess::Restore restore;
        LogCapture capture(LogLevel::Info);
        auto x = host(NatRig::kPublic, carrier_config(), x_address_);
        auto x2 = host(NatRig::kPublic, carrier_config(), x2_address_);
        auto r = host(rig_.lan(0), client_config(), rig_.lan_address(0));
        auto t = host(rig_.lan(1), client_config(), rig_.lan_address(1));
        ASSERT_TRUE(connect(r->node(), x->node(), x_address_, kind));
        ASSERT_TRUE(connect(t->node(), x->node(), x_address_, kind));
        EXPECT_EQ(x->node().find_peer(r->id())->address->ip.to_string(), rig_.router_address(0))
            << "X sees R through its NAT";

        ASSERT_TRUE(r->relay.relay->reach(t->id()));
        ASSERT_TRUE(relayed_both(*r, *t)) << "T comes up at R as a relayed peer, and R at T";
        EXPECT_EQ(x->relay.relay->circuits_relayed(), 1u);
        const bool datagrams = capture.text().find("Carrying a circuit from " + r->id().short_hex() + " to " +
                                                   t->id().short_hex() + " (forwarding datagrams)") !=
                               std::string::npos;
        EXPECT_EQ(datagrams, kind == TransportKind::udp) << "udp links run the circuit as forwarded datagrams";
        exchange(*r, *t, 12, 50000);
        EXPECT_GE(x->relay.relay->bytes_relayed(), 2u * 12 * 50000);
        EXPECT_TRUE(r->relay.punch->punched.wait_for_count(1, std::chrono::seconds(5)))
            << "hole punching is asked for a direct path";
        EXPECT_EQ(r->relay.punch->punched.calls().front(), t->id());

        ASSERT_TRUE(connect(r->node(), x2->node(), x2_address_, kind));
        ASSERT_TRUE(connect(t->node(), x2->node(), x2_address_, kind));
        x->node().stop();
        EXPECT_TRUE(testing::wait_until([&] { return !r->node().find_peer(t->id()) && !t->node().find_peer(r->id()); },
                                        std::chrono::seconds(10)))
            << "both ends' circuits are reset";
        ASSERT_TRUE(testing::wait_until([&] { return r->relay.relay->reach(t->id()); }));
        ASSERT_TRUE(relayed_both(*r, *t)) << "the new search goes through X2";
        EXPECT_EQ(x2->relay.relay->circuits_relayed(), 1u);
        exchange(*r, *t, 8, 2000);
    }
}

// With the library's defaults a relay carries two circuits for one requester:
// R's third target is refused with reason 2 and stays out of reach, and a
// requester's ninth request in one window goes unanswered.
TEST_F(RelayNatTest, ARequesterMeetsTheRelaysLimits) {
    LoggerTestAccess::Restore restore;
    LogCapture capture(LogLevel::Debug);
    RelayConfig x_config = carrier_config();
    x_config.max_carried_per_requester = RelayConfig{}.max_carried_per_requester;
    x_config.requests_per_window = RelayConfig{}.requests_per_window;
    auto x = host(NatRig::kPublic, x_config, x_address_);
    auto r = host(rig_.lan(0), client_config(), rig_.lan_address(0));
    std::vector<std::unique_ptr<Host>> targets;
    for (int i = 0; i < 3; ++i) {
        targets.push_back(host(rig_.lan(1), client_config(), rig_.lan_address(1)));
        ASSERT_TRUE(connect(targets.back()->node(), x->node(), x_address_, TransportKind::tcp));
    }
    ASSERT_TRUE(connect(r->node(), x->node(), x_address_, TransportKind::tcp));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(r->relay.relay->reach(targets[i]->id()));
        ASSERT_TRUE(relayed_both(*r, *targets[i]));
    }
    // The window of requests restarts after its second: the third reach starts a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(r->relay.relay->reach(targets[2]->id()));
    EXPECT_TRUE(testing::wait_until([&] {
        return capture.text().find("Circuit through " + x->id().short_hex() + " refused: the relay is at its limit") !=
               std::string::npos;
    }));
    EXPECT_FALSE(r->node().find_peer(targets[2]->id()));
    EXPECT_EQ(x->relay.relay->circuits_relayed(), 2u);

    auto a = raw(rig_.lan(0), rig_.lan_address(0));
    ASSERT_TRUE(connect(a->node, x->node(), x_address_, TransportKind::tcp));
    for (int i = 0; i < 9; ++i) a->send(x->id(), relay::write_way_query(targets[0]->id()));
    ASSERT_TRUE(a->heard.wait_for(Kind::WayAnswer, x->id(), 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a->heard.count(Kind::WayAnswer), 8u) << "the ninth is refused by silence";
}

// A carried circuit moves at its rate once the burst is spent: the relay
// holds the receiver's window credit back, so a transfer past the burst and
// the window takes at least the time the rate allows.
TEST_F(RelayNatTest, RateAndBurstHoldACircuitToItsRate) {
    RelayConfig x_config = carrier_config();
    x_config.rate_bits_per_second = 800000;  // 100 kB/s
    x_config.burst_ms = 1000;                // 100 kB deep
    auto x = host(NatRig::kPublic, x_config, x_address_);
    auto r = host(rig_.lan(0), client_config(), rig_.lan_address(0));
    auto t = host(rig_.lan(1), client_config(), rig_.lan_address(1));
    ASSERT_TRUE(connect(r->node(), x->node(), x_address_, TransportKind::tcp));
    ASSERT_TRUE(connect(t->node(), x->node(), x_address_, TransportKind::tcp));
    ASSERT_TRUE(r->relay.relay->reach(t->id()));
    ASSERT_TRUE(relayed_both(*r, *t));
    constexpr size_t kMessages = 20;
    constexpr size_t kSize = 30000;  // 600 kB: past the burst and the 256 kB window
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kMessages; ++i) {
        r->node().send_on_channel(t->id(), kChannel, testing::message(static_cast<uint8_t>(i), kSize), {});
    }
    ASSERT_TRUE(testing::wait_until([&] { return t->inbox.intact() == kMessages; }, std::chrono::seconds(30)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // What may pass without credit coming back: the window, the burst's worth
    // of released credit; the rest waits for the allowance at 100 kB/s.
    const double floor = (kMessages * kSize - 262144.0 - 100000.0) / 100000.0;
    EXPECT_GE(seconds, floor * 0.9) << "took " << seconds << " s";
}

}  // namespace
}  // namespace libkvel
