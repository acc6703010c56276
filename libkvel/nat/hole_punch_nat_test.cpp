// Hole punching through real NATs: the shared rig's routers (nftables
// masquerade, endpoint-independent or random per destination), an
// introducer on the public bridge and a client behind each router. Skipped
// without root, nft or conntrack.

#include "libkvel/nat/hole_punch.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel {
namespace {

using test_support::logged;
using testing::direct_udp;
using testing::PunchNode;
using testing::PunchWorld;
using testing::wait_until;

TEST(HolePunchNatTest, BehindEndpointIndependentRoutersThePeersGoDirectThroughTheIntroducer) {
    PunchWorld world;
    const std::string why = world.set_up(RouterMapping::EndpointIndependent, RouterMapping::EndpointIndependent,
                                         false, HolePunchConfig{});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(world.problem, "");
    PunchNode& a = world.clients[0];
    PunchNode& b = world.clients[1];
    ASSERT_FALSE(a.node->find_peer(b.id()));
    LogCapture log(LogLevel::Debug);

    ASSERT_TRUE(a.punch->punch(b.id()));
    ASSERT_TRUE(wait_until([&] { return direct_udp(a, b); })) << "no direct link" << log.text();
    const std::optional<PeerInfo> seen = a.node->find_peer(b.id());
    ASSERT_TRUE(seen && seen->address);
    EXPECT_EQ(seen->address->ip.to_string(), world.rig.router_address(1)) << "through b's router, not a relay";
    EXPECT_GE(world.hub.punch->relayed(), 3u);
    EXPECT_TRUE(a.relay->reached.calls().empty());
    EXPECT_TRUE(b.relay->reached.calls().empty());
}

// Behind routers that pick a new port per destination the endpoints a peer
// learns are wrong for anyone else: with the refusal on, a client that has
// seen two peers disagree hands the peer to the relay at once; without it,
// the punch is tried, fails, and ends with the relay too.
TEST(HolePunchNatTest, BehindPerDestinationRoutersThePeerGoesToTheRelay) {
    struct Case {
        const char* name;
        bool refuse_symmetric;
    };
    for (const Case& c : {Case{"refused at once", true}, Case{"tried and given up", false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogLevel::Debug);
        HolePunchConfig config;
        config.refuse_symmetric = c.refuse_symmetric;
        config.tries = 1;
        config.try_ms = 2500;
        PunchWorld world;
        const std::string why =
            world.set_up(RouterMapping::PerDestination, RouterMapping::PerDestination, true, config);
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(world.problem, "");
        PunchNode& a = world.clients[0];
        PunchNode& b = world.clients[1];
        ASSERT_EQ(NodeTestAccess::nat_status(*a.node).mapping(), NatMapping::PerDestination);

        EXPECT_EQ(a.punch->punch(b.id()), !c.refuse_symmetric);
        ASSERT_TRUE(a.relay->reached.wait_for_count(1, std::chrono::seconds(10)));
        EXPECT_EQ(a.relay->reached.calls(), std::vector<PeerId>{b.id()});
        EXPECT_FALSE(a.node->find_peer(b.id())) << "no direct link through these NATs";
        if (c.refuse_symmetric) {
            EXPECT_TRUE(logged(log, "Not punching to " + b.id().short_hex() +
                                        ": our own mapping is per-destination (symmetric NAT)"));
        } else {
            EXPECT_TRUE(logged(log, "Giving up on " + b.id().short_hex() + " for now"));
        }
    }
}

}  // namespace
}  // namespace libkvel
