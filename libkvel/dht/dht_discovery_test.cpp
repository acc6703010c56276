// The discovery service against stand-ins of the node (topics, the
// addresses lookups return, their dials and bounds), then real nodes that
// find each other through a private DHT of our own clients on loopback.

#include "libkvel/dht/dht_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/service_test_doubles.h"

namespace libkvel {
namespace {

using dht::PrivateDht;

using testing::wait_until;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'000 * kSec;

Address at(const char* ip, uint16_t port) { return Address::from_host_port(ip, port); }

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at_ = text.find(needle); at_ != std::string::npos; at_ = text.find(needle, at_ + 1)) ++n;
    return n;
}

// A discovery service attached to stand-ins of the node, never started: the
// test calls what the DHT clients' loops and the discovery thread would.
struct DiscoveryRig {
    void make(DhtDiscoveryConfig config = {}) {
        services_.add<DialService>(&dial_);
        network_.set_listen_port(7700);
        discovery_ = std::make_unique<DhtDiscovery>(std::move(config));
        NodeContext context{network_, events_, services_};
        discovery_->attach(context);
        discovery_->refresh_local_addresses();
    }
    dht::NodeId hash_of(const std::string& text) { return DhtDiscovery::topic_hash(text); }
    void found(const std::vector<Address>& addresses, int64_t now, const std::string& topic = "room") {
        discovery_->on_peers_found(addresses, hash_of(topic), now);
    }
    DhtDiscoveryConfig with_topic(const std::string& topic = "room") {
        DhtDiscoveryConfig config;
        config.topic = topic;
        return config;
    }

    testing::StubPeerNetwork network_;
    testing::RecordingDialService dial_;
    EventBus events_;
    ServiceRegistry services_;
    std::unique_ptr<DhtDiscovery> discovery_;
};

class DiscoveryTest : public ::testing::Test, public DiscoveryRig {};

TEST_F(DiscoveryTest, TopicTable) {
    // No topic configured: the node's protocol label.
    make();
    ASSERT_EQ(discovery_->topics().size(), 1u);
    EXPECT_EQ(discovery_->topics()[0].hash, hash_of(network_.protocol()));
    EXPECT_EQ(discovery_->topics()[0].mode, DhtDiscovery::kBoth);
    EXPECT_EQ(services_.find<DhtService>(), discovery_.get());

    // Repeats collapse; modes given apart join.
    discovery_->update_topics({{"a", DhtDiscovery::kAnnounce}, {"a", DhtDiscovery::kSearch}, {"b", 3}, {"b", 3}});
    std::vector<DhtDiscovery::Topic> topics = discovery_->topics();
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(topics[0].hash, hash_of("a"));
    EXPECT_EQ(topics[0].mode, DhtDiscovery::kBoth);
    EXPECT_EQ(topics[1].hash, hash_of("b"));

    discovery_->set_topics({});
    EXPECT_TRUE(discovery_->topics().empty());

    // A configured topic is kept even though the node has a label.
    DiscoveryRig other;
    other.make(with_topic("label/servers"));
    ASSERT_EQ(other.discovery_->topics().size(), 1u);
    EXPECT_EQ(other.discovery_->topics()[0].hash, hash_of("label/servers"));
}

TEST_F(DiscoveryTest, OnlyUsableAddressesAreDialled) {
    struct Row {
        const char* name;
        Address address;
        bool dialled;                 // with the default configuration
        bool dialled_allowing_private;
    } rows[] = {
        {"public", at("203.0.113.5", 6000), true, true},
        {"public IPv6", at("2001:db8::5", 6000), true, true},
        {"private", at("192.168.1.5", 6000), false, true},
        {"loopback", at("127.0.0.2", 6000), false, true},
        {"link-local", at("169.254.1.1", 6000), false, true},
        {"carrier-grade NAT", at("100.64.0.1", 6000), false, true},
        {"IPv4-mapped private", at("::ffff:10.0.0.1", 6000), false, true},
        {"IPv6 unique local", at("fd00::1", 6000), false, true},
        {"port 0", at("203.0.113.6", 0), false, false},
        {"unspecified", at("0.0.0.0", 6000), false, false},
        {"multicast", at("224.0.0.251", 5353), false, false},
        {"broadcast", at("255.255.255.255", 6000), false, false},
        {"own loopback listener", at("127.0.0.1", 7700), false, false},
        {"no family", Address{}, false, false},
    };
    for (bool allow : {false, true}) {
        DiscoveryRig fixture;
        DhtDiscoveryConfig config = with_topic();
        config.allow_private_addresses = allow;
        fixture.make(config);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (allow ? " (private allowed)" : ""));
            const size_t before = fixture.network_.dials().size();
            fixture.found({row.address}, kT0);
            const bool dialled = fixture.network_.dials().size() > before;
            EXPECT_EQ(dialled, allow ? row.dialled_allowing_private : row.dialled);
        }
    }
}

TEST_F(DiscoveryTest, OwnAddressesAreNotDialled) {
    make(with_topic());
    // STUN said the outside is 198.51.100.9:40000 (port from the node's socket).
    discovery_->update_topics({{"room", 3}});
    struct Row {
        const char* name;
        Address address;
        bool self;
    } rows[] = {
        {"loopback on the listen port", at("127.0.0.1", 7700), true},
        {"loopback on another port", at("127.0.0.1", 7701), false},
        {"public address on the listen port, not ours", at("203.0.113.1", 7700), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(discovery_->is_self(row.address), row.self);
    }
    // A port mapping names an outside address and port that are ours too.
    events_.publish(PortMapped{0, "198.51.100.9", 40000});
    EXPECT_TRUE(discovery_->is_self(at("198.51.100.9", 40000)));
    EXPECT_FALSE(discovery_->is_self(at("198.51.100.9", 40001)));
    EXPECT_EQ(discovery_->announce_port(false), 40000);
    EXPECT_EQ(discovery_->announce_port(true), 7700);
    // A datagram mapping is not this node's while it runs no datagram listener.
    events_.publish(PortMapped{1, "198.51.100.9", 50000});
    EXPECT_EQ(discovery_->announce_port(false), 40000);
    events_.publish(NetworkChanged{});
    EXPECT_EQ(discovery_->announce_port(false), 7700);
}

TEST_F(DiscoveryTest, RediallingFollowsTheTimetable) {
    make(with_topic());
    const Address peer = at("203.0.113.5", 6000);
    LogCapture log(LogLevel::Debug);
    struct Step {
        const char* name;
        int64_t at;     // since first sight
        size_t dials;   // PeerNetwork::dial so far
        size_t punches; // datagram dials so far
    } steps[] = {
        {"first sight dials at once", 0, 1, 0},
        {"seen again 3 s later", 3 * kSec, 1, 0},
        {"seen 5 s after the attempt", 5 * kSec, 1, 1},
        {"seen 1 s later", 6 * kSec, 1, 1},
        {"after the window, 5 s is too soon", 130 * kSec, 1, 2},
        {"after the window, 25 s later", 155 * kSec, 1, 3},
        {"after the window, 20 s later", 175 * kSec, 1, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        found({peer}, kT0 + step.at);
        EXPECT_EQ(network_.dials().size(), step.dials);
        EXPECT_EQ(dial_.dials().size(), step.punches);
    }
    // 130 s: 125 s after the last attempt, so one punch; 135 s would be too soon.
    ASSERT_FALSE(dial_.dials().empty());
    const testing::RecordingDialService::Call punch = dial_.dials().front();
    EXPECT_EQ(punch.kind, TransportKind::udp);
    EXPECT_EQ(punch.options.attempts, 8u);
    EXPECT_EQ(punch.options.interval_ms, 200u);
    EXPECT_FALSE(punch.options.backoff);
    EXPECT_EQ(count_of(log.text(), "Dialing discovered peer 203.0.113.5:6000"), 1u);
    EXPECT_EQ(count_of(log.text(), "Punching discovered peer 203.0.113.5:6000"), 3u);

    // A dial service that refuses falls back to the plain dial.
    dial_.set_answer(false);
    found({peer}, kT0 + 200 * kSec);
    EXPECT_EQ(network_.dials().size(), 2u);
}

TEST_F(DiscoveryTest, RetriesInsideTheWindowAndForgetsStaleEntries) {
    make(with_topic());
    const Address peer = at("203.0.113.5", 6000);
    found({peer}, kT0);
    discovery_->retry_discovered(kT0 + 4 * kSec);
    EXPECT_TRUE(dial_.dials().empty());
    discovery_->retry_discovered(kT0 + 5 * kSec);
    EXPECT_EQ(dial_.dials().size(), 1u);
    EXPECT_EQ(discovery_->upkeep(kT0 + 5 * kSec), kT0 + 10 * kSec);
    // Past the window only a new sighting re-dials it.
    discovery_->retry_discovered(kT0 + 121 * kSec);
    EXPECT_EQ(dial_.dials().size(), 1u);
    EXPECT_EQ(discovery_->upkeep(kT0 + 121 * kSec), std::nullopt);
    EXPECT_EQ(discovery_->discovered_count(), 1u);
    discovery_->upkeep(kT0 + 601 * kSec);
    EXPECT_EQ(discovery_->discovered_count(), 0u);
}

TEST_F(DiscoveryTest, ConnectedAddressesAreDroppedAndRedialledWhenFoundAnew) {
    make(with_topic());
    const Address peer = at("203.0.113.5", 6000);
    found({peer}, kT0);
    PeerInfo info;
    info.id = testing::peer_with_first_byte(7);
    info.address = at("203.0.113.5", 6000);
    network_.bring_up(info);
    EXPECT_EQ(discovery_->discovered_count(), 0u);
    found({peer}, kT0 + 10 * kSec);
    EXPECT_EQ(network_.dials().size(), 1u);
    network_.drop_all();
    found({peer}, kT0 + 20 * kSec);
    EXPECT_EQ(network_.dials().size(), 2u);
}

TEST_F(DiscoveryTest, AnnounceOnlyTopicResultsAreIgnored) {
    make();
    discovery_->update_topics({{"quiet", DhtDiscovery::kAnnounce}});
    found({at("203.0.113.5", 6000)}, kT0, "quiet");
    found({at("203.0.113.6", 6000)}, kT0, "not ours");
    EXPECT_TRUE(network_.dials().empty());
    EXPECT_EQ(discovery_->discovered_count(), 0u);
}

TEST_F(DiscoveryTest, HostileLookupsCannotGrowTheTableOrTheDialsPastTheCap) {
    // Whoever answers a lookup picks the addresses: a flood of distinct ones
    // buys at most kMaxDiscovered entries and as many dials.
    make(with_topic());
    std::vector<Address> flood;
    for (uint32_t i = 0; i < 3 * DhtDiscovery::kMaxDiscovered; ++i) {
        flood.push_back(at(("203.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)).c_str(),
                           static_cast<uint16_t>(1000 + i % 7)));
    }
    found(flood, kT0);
    found(flood, kT0 + kSec);
    EXPECT_EQ(discovery_->discovered_count(), DhtDiscovery::kMaxDiscovered);
    EXPECT_EQ(network_.dials().size(), DhtDiscovery::kMaxDiscovered);
    // Retries stay within the table too.
    discovery_->retry_discovered(kT0 + 5 * kSec);
    EXPECT_EQ(dial_.dials().size(), DhtDiscovery::kMaxDiscovered);
    // Room again once entries are forgotten.
    discovery_->upkeep(kT0 + 700 * kSec);
    found({at("203.0.113.200", 9)}, kT0 + 700 * kSec);
    EXPECT_EQ(discovery_->discovered_count(), 1u);
}

TEST_F(DiscoveryTest, TopicHookHearsOncePerConnectionOfPeersFoundOnATopic) {
    std::mutex mutex;
    std::vector<std::pair<PeerId, std::string>> heard;
    DhtDiscoveryConfig config;
    config.topics = {"label/servers", "room"};
    config.on_topic_peer = [&](const PeerId& peer, const std::string& topic) {
        std::lock_guard lock(mutex);
        heard.emplace_back(peer, topic);
    };
    make(config);
    auto heard_now = [&] {
        std::lock_guard lock(mutex);
        return heard;
    };
    const Address server_address = at("203.0.113.5", 7700);
    found({server_address}, kT0, "label/servers");
    PeerInfo stranger;  // connected, but never found by a lookup
    stranger.id = testing::peer_with_first_byte(1);
    stranger.address = at("203.0.113.99", 5000);
    network_.bring_up(stranger);
    EXPECT_TRUE(heard_now().empty());

    // The dial found it: the hook hears once, whatever else reports it.
    PeerInfo server;
    server.id = testing::peer_with_first_byte(2);
    server.addresses = {server_address};
    network_.bring_up(server);
    found({server_address}, kT0 + kSec, "label/servers");
    ASSERT_EQ(heard_now().size(), 1u);
    EXPECT_EQ(heard_now()[0], std::make_pair(server.id, std::string("label/servers")));

    // Found on a second topic: heard for that topic too.
    found({server_address}, kT0 + kSec, "room");
    EXPECT_EQ(heard_now().size(), 2u);

    // A peer that connected before a lookup found it (it dialled us first).
    found({*stranger.address}, kT0 + 2 * kSec, "label/servers");
    ASSERT_EQ(heard_now().size(), 3u);
    EXPECT_EQ(heard_now()[2].first, stranger.id);

    // After it disconnected, a new connection is heard again.
    network_.drop_all();
    network_.bring_up(server);
    found({server_address}, kT0 + 3 * kSec, "label/servers");
    EXPECT_EQ(heard_now().size(), 4u);
}

// --- Real nodes over loopback ---

DhtDiscoveryConfig loopback_discovery(const std::vector<dht::Seed>& seeds, const std::string& topic) {
    DhtDiscoveryConfig config;
    config.bind = "127.0.0.1";
    config.ipv6 = false;
    config.topic = topic;
    config.seeds = seeds;
    config.stun = false;
    config.search_interval = 1000;
    config.allow_private_addresses = true;
    return config;
}

class DiscoveryOnLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_socket_library()); }
};

TEST_F(DiscoveryOnLoopbackTest, TwoNodesOnOneTopicFindAndConnect) {
    PrivateDht dht(3);
    ASSERT_TRUE(dht.started());
    std::mutex mutex;
    std::vector<PeerId> servers_heard;
    auto make_node = [&](bool with_hook) {
        auto node = std::make_unique<Node>(testing::loopback_node_config());
        DhtDiscoveryConfig config = loopback_discovery(dht.seeds(), "test/servers");
        if (with_hook) {
            config.on_topic_peer = [&](const PeerId& peer, const std::string&) {
                std::lock_guard lock(mutex);
                servers_heard.push_back(peer);
            };
        }
        node->add_subsystem(std::make_unique<DhtDiscovery>(config));
        EXPECT_TRUE(node->start());
        return node;
    };
    auto a = make_node(true);
    auto b = make_node(false);
    EXPECT_TRUE(wait_until([&] { return a->find_peer(b->local_id()) && b->find_peer(a->local_id()); },
                           std::chrono::seconds(20)));
    // Only the other node was dialled: neither holds a link to itself.
    EXPECT_EQ(a->peer_count(), 1u);
    EXPECT_EQ(b->peer_count(), 1u);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return std::find(servers_heard.begin(), servers_heard.end(), b->local_id()) != servers_heard.end();
    }));
    ASSERT_NE(a->services().find<DhtService>(), nullptr);
    EXPECT_NE(a->services().find<DhtService>()->client(), nullptr);
}

TEST_F(DiscoveryOnLoopbackTest, NetworkChangeReannouncesEveryTopic) {
    PrivateDht dht(2);
    ASSERT_TRUE(dht.started());
    LogCapture log(LogLevel::Debug);
    DhtDiscoveryConfig config = loopback_discovery(dht.seeds(), "");
    config.topics = {"one", "two"};
    config.search_interval = 60'000;
    Node node(testing::loopback_node_config());
    node.add_subsystem(std::make_unique<DhtDiscovery>(config));
    ASSERT_TRUE(node.start());
    const std::string one = "announce " + DhtDiscovery::topic_hash("one").short_hex() + " L";
    const std::string two = "announce " + DhtDiscovery::topic_hash("two").short_hex() + " L";
    // The change comes as soon as the first announces started: one that still
    // runs has the repeat follow it.
    ASSERT_TRUE(wait_until([&] { return count_of(log.text(), one) == 1 && count_of(log.text(), two) == 1; }))
        << log.text();
    EXPECT_NE(log.text().find("Started (IPv4), 2 key(s)"), std::string::npos);
    node.events().publish(NetworkChanged{});
    EXPECT_TRUE(wait_until([&] { return count_of(log.text(), one) == 2 && count_of(log.text(), two) == 2; }))
        << log.text();
    EXPECT_NE(log.text().find("Network changed \u2014 re-probing STUN and re-announcing"), std::string::npos);
}

TEST_F(DiscoveryOnLoopbackTest, ClientWhoseSeedsWereDownBootstrapsAgain) {
    // The seed is not up when the node starts: the first bootstrap goes
    // unanswered, and a later one must still bring the client in.
    const SOCKET probe = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t seed_port = get_local_port(probe);
    close_socket(probe);
    LogCapture log(LogLevel::Info);
    Node node(testing::loopback_node_config());
    auto owned = std::make_unique<DhtDiscovery>(loopback_discovery({{"127.0.0.1", seed_port}}, "room"));
    DhtDiscovery* discovery = owned.get();
    node.add_subsystem(std::move(owned));
    ASSERT_TRUE(node.start());
    dht::DhtClient* client = discovery->client();
    ASSERT_NE(client, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client->node_count(), 0u);
    dht::DhtClient seed(seed_port, "127.0.0.1", "", false);
    ASSERT_TRUE(seed.start());
    ASSERT_EQ(seed.local_port(), seed_port);
    EXPECT_TRUE(wait_until([&] { return client->node_count() > 0; }, std::chrono::seconds(15))) << log.text();
    EXPECT_NE(log.text().find("IPv4 DHT has no contacts; bootstrapping again"), std::string::npos);
}

}  // namespace
}  // namespace libkvel
