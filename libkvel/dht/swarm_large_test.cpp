// The DHT of swarm_test at a thousand nodes, and the lookup figure measured
// on it: per-hop delays of 20-200 ms, with 5% loss and, for reference,
// without. Labelled slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/testing/swarm.h"

namespace libkvel::dht::testing {
namespace {

LookupFigure thousand_nodes(uint32_t loss_ppm) {
    NetworkConfig config;
    config.min_delay = 20 * kMs;
    config.max_delay = 200 * kMs;
    config.loss_ppm = loss_ppm;
    config.seed = 29;
    Network network(config);
    Swarm swarm(network, 1000, 13);
    swarm.bootstrap_from_first(50 * kMs);
    network.run_until(network.now() + 8 * kMinute);

    size_t smallest = SIZE_MAX;
    size_t total = 0;
    for (size_t i = 0; i < swarm.size(); ++i) {
        const size_t confirmed = swarm.node(i).dht().table().good_contacts().size();
        smallest = std::min(smallest, confirmed);
        total += confirmed;
    }
    std::cout << "1000 nodes: confirmed contacts per table: smallest " << smallest << ", mean "
              << total / swarm.size() << "\n";
    EXPECT_GE(smallest, 8u);

    const NodeId topic = NodeId::from_string("tolvenbridge/servers");
    EXPECT_TRUE(swarm.announce(999, topic, 7777, kMinute).finished);
    const LookupRecord found = swarm.find_peers(1, topic, kMinute);
    EXPECT_TRUE(found.finished);
    EXPECT_EQ(found.done_calls, 1u);
    EXPECT_EQ(found.batched, found.peers);
    Address announcer = swarm.node(999).address();
    announcer.port = 7777;
    EXPECT_NE(std::find(found.peers.begin(), found.peers.end(), announcer), found.peers.end());

    return measure_lookups(swarm, 200, 17);
}

TEST(SwarmLarge, AThousandNodesFormFromOneSeedAndTheirLookupsConverge) {
    LoggerTestAccess::Restore restore;
    Logger::instance().set_level(LogLevel::Warn);
    const LookupFigure lossy = thousand_nodes(50'000);
    std::cout << "1000 nodes, 20-200 ms per hop, 5% loss: " << describe(lossy) << "\n";
    EXPECT_EQ(lossy.finished, lossy.lookups);
    EXPECT_EQ(lossy.found, lossy.lookups);
    const LookupFigure clean = thousand_nodes(0);
    std::cout << "1000 nodes, 20-200 ms per hop, no loss: " << describe(clean) << "\n";
    EXPECT_EQ(clean.found, clean.lookups);
}

}  // namespace
}  // namespace libkvel::dht::testing
