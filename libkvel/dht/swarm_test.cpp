// A DHT of our own nodes on the simulated network: it forms from one seed,
// and an announce by one node is found by another's lookup. Per-hop delays of
// 20-200 ms and 5% loss; the larger run is swarm_large_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/testing/swarm.h"

namespace libkvel::dht::testing {
namespace {

NetworkConfig lossy() {
    NetworkConfig config;
    config.min_delay = 20 * kMs;
    config.max_delay = 200 * kMs;
    config.loss_ppm = 50'000;
    config.seed = 11;
    return config;
}

// Every node has at least a bucket's worth of contacts, and not all of them
// are the seed's doing: the seed's own table is bounded by its buckets.
void expect_formed(Swarm& swarm) {
    size_t smallest = SIZE_MAX;
    size_t total = 0;
    for (size_t i = 0; i < swarm.size(); ++i) {
        const size_t live = swarm.node(i).dht().table().good_contacts().size();
        smallest = std::min(smallest, live);
        total += live;
    }
    std::cout << swarm.size() << " nodes: confirmed contacts per table: smallest " << smallest << ", mean "
              << total / swarm.size() << "\n";
    EXPECT_GE(smallest, 8u);
}

TEST(SimNetwork, DelaysStayInRangeThePairsWayAndLossIsAsAsked) {
    Network network(lossy());
    const Address a = Swarm::address_of(1);
    const Address b = Swarm::address_of(2);
    std::vector<int64_t> arrivals;
    network.attach(b, [&arrivals](ByteView, const Address& from, int64_t now) {
        EXPECT_EQ(from, Swarm::address_of(1));
        arrivals.push_back(now);
    });
    const int64_t sent_at = network.now();
    for (int i = 0; i < 20'000; ++i) network.send(a, b, ByteView());
    network.run_until(sent_at + kSecond);
    ASSERT_FALSE(arrivals.empty());
    EXPECT_TRUE(std::all_of(arrivals.begin(), arrivals.end(),
                            [&](int64_t t) { return t == sent_at + network.delay(a, b); }));
    EXPECT_EQ(network.delay(a, b), network.delay(b, a));
    // 5% of 20,000 is 1,000; the binomial spread is about 31.
    EXPECT_NEAR(static_cast<double>(network.stats().lost), 1000.0, 150.0);
    EXPECT_EQ(network.stats().delivered + network.stats().lost, 20'000u);
    for (size_t i = 0; i < 1000; ++i) {
        const int64_t d = network.delay(Swarm::address_of(i), Swarm::address_of(i + 1));
        EXPECT_GE(d, 20 * kMs);
        EXPECT_LE(d, 200 * kMs);
    }
}

TEST(Swarm, TwoHundredNodesFormFromOneSeedAndFindEachOthersAnnounces) {
    LoggerTestAccess::Restore restore;
    Logger::instance().set_level(LogLevel::Warn);
    Network network(lossy());
    Swarm swarm(network, 200, 5);
    swarm.bootstrap_from_first(100 * kMs);
    // Past every node's second self-lookup.
    network.run_until(network.now() + 8 * kMinute);
    expect_formed(swarm);

    const NodeId topic = NodeId::from_string("tolvenbridge/servers");
    const LookupRecord announced = swarm.announce(17, topic, 7777, kMinute);
    ASSERT_TRUE(announced.finished);
    const LookupRecord found = swarm.find_peers(150, topic, kMinute);
    ASSERT_TRUE(found.finished);
    EXPECT_EQ(found.done_calls, 1u);
    Address announcer = swarm.node(17).address();
    announcer.port = 7777;
    EXPECT_NE(std::find(found.peers.begin(), found.peers.end(), announcer), found.peers.end());
    // Every peer came in exactly one batch, in the order of the final list.
    EXPECT_EQ(found.batched, found.peers);
    EXPECT_GE(found.batches, 1u);

    const LookupFigure figure = measure_lookups(swarm, 40, 3);
    std::cout << "200 nodes, 20-200 ms per hop, 5% loss: " << describe(figure) << "\n";
    EXPECT_EQ(figure.finished, figure.lookups);
    EXPECT_EQ(figure.found, figure.lookups);
}

}  // namespace
}  // namespace libkvel::dht::testing
