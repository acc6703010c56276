// A DHT of our own nodes on the simulated network: it forms from one seed,
// and an announce by one node is found by another's lookup. Per-hop delays of
// 20-200 ms and 5% loss; the larger run is swarm_large_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/dht/krpc.h"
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

// A forged source address that no host holds, each n in its own /24.
Address forged_address(uint32_t n) {
    Address address = public_address(n, static_cast<uint16_t>(1024 + n % 50'000));
    address.ip.bytes[0] = static_cast<uint8_t>(address.ip.bytes[0] + 130);  // clear of the swarm's hosts
    return address;
}

// Lookups by `finder` for the hashes [first, last), each announced before.
Spread lookup_times(Swarm& swarm, size_t finder, const std::vector<NodeId>& hashes, size_t first, size_t last) {
    std::vector<double> done;
    for (size_t i = first; i < last; ++i) {
        const LookupRecord record = swarm.find_peers(finder, hashes[i], kMinute);
        EXPECT_TRUE(record.finished);
        EXPECT_EQ(record.peers.size(), 1u);
        done.push_back(static_cast<double>(record.elapsed) / kMs);
    }
    return spread(done);
}

// A storm of get_peers from forged sources, each a new address with a new
// id, must not leave the node's lookups asking hosts that never answer.
TEST(Swarm, LookupsRecoverWithinSecondsOfAQueryStorm) {
    LoggerTestAccess::Restore restore;
    Logger::instance().set_level(LogLevel::Warn);
    NetworkConfig config;
    config.seed = 23;
    Network network(config);
    Swarm swarm(network, 200, 7);
    swarm.bootstrap_from_first(100 * kMs);
    network.run_until(network.now() + 8 * kMinute);

    constexpr size_t kVictim = 42;
    constexpr size_t kLookups = 20;
    std::mt19937 random(5);
    std::vector<NodeId> hashes(2 * kLookups);
    for (size_t i = 0; i < hashes.size(); ++i) {
        for (uint8_t& b : hashes[i].bytes) b = static_cast<uint8_t>(random());
        size_t announcer = random() % swarm.size();
        if (announcer == kVictim) ++announcer;
        ASSERT_TRUE(swarm.announce(announcer, hashes[i], static_cast<uint16_t>(20'000 + i), kMinute).finished);
    }
    const Spread before = lookup_times(swarm, kVictim, hashes, 0, kLookups);

    // 2.4 s of 10,000 queries a second.
    constexpr uint32_t kStorm = 24'000;
    const int64_t storm_start = network.now();
    const uint64_t unreachable_before = network.stats().unreachable;
    const Address victim = swarm.node(kVictim).address();
    for (uint32_t n = 0; n < kStorm; ++n) {
        network.at(storm_start + static_cast<int64_t>(n) * 100'000, [&network, &random, victim, n] {
            NodeId id;
            NodeId hash;
            for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(random());
            for (uint8_t& b : hash.bytes) b = static_cast<uint8_t>(random());
            network.send(forged_address(n), victim, krpc::encode(krpc::make_get_peers_query("sp", id, hash)));
        });
    }
    network.run_until(storm_start + 2400 * kMs + 3 * kSecond);
    // What went to the forged sources: an answer each, and the few pings of
    // the rounds that ran meanwhile.
    const uint64_t to_forged = network.stats().unreachable - unreachable_before;
    EXPECT_GE(to_forged, kStorm);
    EXPECT_LE(to_forged - kStorm, 6 * DhtNode::kQuerierPingsPerRound);
    const auto& table = swarm.node(kVictim).dht().table();
    size_t unconfirmed = 0;
    size_t forged = 0;
    for (const Bucket& bucket : table.buckets())
        for (const Contact& c : bucket.live) {
            unconfirmed += c.confirmed() ? 0 : 1;
            forged += c.address.ip.bytes[0] >= 150 ? 1 : 0;
        }
    EXPECT_EQ(forged, 0u) << "no forged source is a live contact";
    const Spread after = lookup_times(swarm, kVictim, hashes, kLookups, 2 * kLookups);
    std::cout << "lookup time before a storm of " << kStorm << " forged get_peers: median " << before.median
              << " ms, p95 " << before.p95 << " ms; 3 s after it: median " << after.median << " ms, p95 "
              << after.p95 << " ms; " << unconfirmed << " unconfirmed live contact(s), "
              << to_forged - kStorm << " ping(s) to forged sources\n";
    // Without loss a lookup waits on no timeout, so none takes the 2 s a
    // silent contact costs.
    EXPECT_LT(before.p95, 2000.0);
    EXPECT_LT(after.p95, 2000.0);
    EXPECT_LT(after.median, 1.5 * before.median);
}

}  // namespace
}  // namespace libkvel::dht::testing
