// A crowd of nodes dialing one listener at the same moment, as the clients of
// a server do when it comes back: every one of them must end connected, over
// each transport. On loopback they all come from one source address, as a
// crowd behind one NAT would. Every byte stays on loopback.

#include "libkvel/node/node.h"

#include "libkvel/node/node_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::loopback_node_config;
using testing::wait_until;

struct CrowdCase {
    const char* name;
    TransportKind kind;
    size_t dialers;
};

class NodeCrowdTest : public ::testing::TestWithParam<CrowdCase> {};

// The dials go out back to back from one thread, so their first handshake
// messages reach the listener's socket together. A dial refused or dropped
// in the rush must come back on its own schedule and get in: the wait is
// longer than one dial's whole retry schedule, and no dial is repeated here.
TEST_P(NodeCrowdTest, EveryDialerOfABurstEndsConnected) {
    const CrowdCase& c = GetParam();
    Node listener(loopback_node_config());
    ASSERT_TRUE(listener.start());
    const Address at = Address::from_host_port("127.0.0.1", listener.listen_port());

    std::vector<std::unique_ptr<Node>> crowd;
    for (size_t i = 0; i < c.dialers; ++i) {
        NodeConfig config = loopback_node_config();
        config.enable_listen = false;
        crowd.push_back(std::make_unique<Node>(config));
        ASSERT_TRUE(crowd.back()->start());
    }
    for (auto& node : crowd) ASSERT_TRUE(node->dial(at, c.kind, UdpDialOptions{}));

    const auto reached = [&] {
        return static_cast<size_t>(std::count_if(crowd.begin(), crowd.end(), [&](const std::unique_ptr<Node>& n) {
            return n->find_peer(listener.local_id()).has_value();
        }));
    };
    EXPECT_TRUE(wait_until([&] { return reached() == c.dialers && listener.peer_count() == c.dialers; },
                           std::chrono::seconds(20)))
        << reached() << " of " << c.dialers << " dialers reached the listener, which holds "
        << listener.peer_count() << " peers";

    for (auto& node : crowd) node->stop();
    listener.stop();
}

INSTANTIATE_TEST_SUITE_P(Bursts, NodeCrowdTest,
                         ::testing::Values(CrowdCase{"udp", TransportKind::udp, 200},
                                           CrowdCase{"tcp", TransportKind::tcp, 200}),
                         [](const ::testing::TestParamInfo<CrowdCase>& row) { return row.param.name; });

}  // namespace
}  // namespace libkvel
