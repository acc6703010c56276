// The discovery service's outside address against an independent STUN
// server: coturn on loopback, and behind a per-destination NAT in the
// namespaces of the NAT rig with two STUN addresses.

#include "libkvel/dht/dht_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/stun/reflexive_probe.h"
#include "libkvel/stun/stun_testing.h"

namespace libkvel {
namespace {

using testing::wait_until;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Stands in the node's registry for its reflexive probe and passes every
// probe on to it, noting which server each one asked and what it learnt.
class CountingProbe final : public ReflexiveAddressService {
public:
    explicit CountingProbe(ReflexiveAddressService& inner) : inner_(inner) {}

    std::optional<Address> probe(const Address& server, int64_t limit_ms) override {
        std::optional<Address> answer = inner_.probe(server, limit_ms);
        std::lock_guard lock(mutex_);
        asked_.push_back(server);
        answers_.push_back(answer);
        return answer;
    }
    std::vector<Address> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::optional<Address>> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    ReflexiveAddressService& inner_;
    mutable std::mutex mutex_;
    std::vector<Address> asked_;
    std::vector<std::optional<Address>> answers_;
};

// A port on 127.0.0.1 where nothing listens: seeds that never answer, so
// that no test reaches a public router.
uint16_t silent_loopback_port() {
    const SOCKET probe = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    const uint16_t port = get_local_port(probe);
    close_socket(probe);
    return port;
}

DhtDiscoveryConfig stun_discovery(const std::string& bind, std::vector<dht::Seed> seeds,
                                  std::vector<dht::Seed> stun_servers) {
    DhtDiscoveryConfig config;
    config.bind = bind;
    config.ipv6 = false;
    config.topic = "room";
    config.seeds = std::move(seeds);
    config.stun_servers = std::move(stun_servers);
    // Long enough that only the start and network changes probe.
    config.stun_interval = 600'000;
    config.stun_timeout = 5'000;  // a loaded machine may answer late; a miss waits ten intervals
    config.allow_private_addresses = true;
    return config;
}

// A node with discovery whose reflexive probes are counted.
struct ProbedNode {
    std::unique_ptr<Node> node;
    std::unique_ptr<CountingProbe> probe;
    DhtDiscovery* discovery = nullptr;

    ProbedNode(NodeConfig node_config, DhtDiscoveryConfig config) {
        node = std::make_unique<Node>(std::move(node_config));
        probe = std::make_unique<CountingProbe>(*node->services().find<ReflexiveAddressService>());
        node->services().add<ReflexiveAddressService>(probe.get());
        auto owned = std::make_unique<DhtDiscovery>(std::move(config));
        discovery = owned.get();
        node->add_subsystem(std::move(owned));
    }
    // The node goes first: its services probe until they stop.
    ~ProbedNode() { node.reset(); }
};

class DiscoveryStunTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_socket_library()); }
};

TEST_F(DiscoveryStunTest, ProbeThroughTheNodesSocketOnLoopback) {
    testing::Coturn server;
    if (!server.why_not().empty()) GTEST_SKIP() << server.why_not();
    LogCapture log(LogLevel::Info);
    const dht::Seed stun{"127.0.0.1", server.port()};
    ProbedNode probed(testing::loopback_node_config(),
                      stun_discovery("127.0.0.1", {{"127.0.0.1", silent_loopback_port()}}, {stun, stun}));
    ASSERT_TRUE(probed.node->start());
    const uint16_t listen = probed.node->listen_port();
    const Address seen = Address::from_host_port("127.0.0.1", listen);

    // The first probe asks both servers, one after the other, each allowed
    // its whole timeout: the same mapping, so no warning.
    ASSERT_TRUE(wait_until([&] { return probed.probe->answers().size() == 2; }, std::chrono::seconds(15)));
    for (const std::optional<Address>& answer : probed.probe->answers()) EXPECT_EQ(answer, seen);
    EXPECT_EQ(NodeTestAccess::nat_status(*probed.node).external_addresses(), std::vector<Address>{seen})
        << "what the server saw leads the node's endpoints too";
    EXPECT_TRUE(wait_until([&] {
        return log.text().find("STUN reflexive address " + seen.to_string() + " (via 127.0.0.1:" +
                               std::to_string(server.port()) + ")") != std::string::npos;
    }));
    EXPECT_EQ(probed.discovery->announce_port(), listen);

    // After a network change one server is asked.
    probed.node->events().publish(NetworkChanged{});
    ASSERT_TRUE(wait_until([&] { return probed.probe->answers().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probed.probe->answers().size(), 3u);
    EXPECT_EQ(count_of(log.text(), "maps our socket"), 0u);
}

TEST_F(DiscoveryStunTest, StandaloneClientWithoutADatagramListener) {
    testing::Coturn server;
    if (!server.why_not().empty()) GTEST_SKIP() << server.why_not();
    LogCapture log(LogLevel::Info);
    NodeConfig tcp_only = testing::loopback_node_config();
    tcp_only.enable_udp = false;
    ProbedNode probed(tcp_only, stun_discovery("127.0.0.1", {{"127.0.0.1", silent_loopback_port()}},
                                               {{"127.0.0.1", server.port()}}));
    ASSERT_TRUE(probed.node->start());
    EXPECT_TRUE(wait_until([&] {
        return log.text().find("STUN reflexive address 127.0.0.1 (via 127.0.0.1:" + std::to_string(server.port()) +
                               ")") != std::string::npos;
    })) << log.text();
    EXPECT_TRUE(probed.probe->asked().empty());
    EXPECT_EQ(probed.discovery->announce_port(), probed.node->listen_port());
}

TEST_F(DiscoveryStunTest, PerDestinationNatIsReportedOnce) {
    NatRig rig;
    const std::string why = rig.set_up({RouterMapping::PerDestination});
    if (!why.empty()) GTEST_SKIP() << why;
    constexpr uint16_t kStunPort = 3478;
    testing::Coturn server(testing::CoturnPlace{{rig.public_address(0), rig.public_address(1)}, kStunPort,
                                                rig.namespaces().full_name(NatRig::kPublic)});
    if (!server.why_not().empty()) GTEST_SKIP() << server.why_not();

    LogCapture log(LogLevel::Info);
    NodeConfig node_config;
    node_config.watch_network = false;
    DhtDiscoveryConfig config =
        stun_discovery("", {{rig.public_address(0), 6881}},
                       {{rig.public_address(0), kStunPort}, {rig.public_address(1), kStunPort}});
    // Built and started inside the LAN, so that every socket and thread lives there.
    auto probed = rig.make_inside<ProbedNode>(rig.lan(0), [&] {
        auto made = std::make_unique<ProbedNode>(node_config, config);
        EXPECT_TRUE(made->node->start());
        return made;
    });
    ASSERT_NE(probed, nullptr);
    ASSERT_TRUE(wait_until([&] { return probed->probe->answers().size() == 2; }, std::chrono::seconds(15)));
    const std::vector<std::optional<Address>> answers = probed->probe->answers();
    ASSERT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(answers[0]->ip.to_string(), rig.router_address(0));
    ASSERT_NE(answers[0]->port, answers[1]->port);
    const std::string warning = "The NAT maps our socket to another port for each destination (" +
                                std::to_string(answers[0]->port) + ", " + std::to_string(answers[1]->port) +
                                "): peers cannot dial it";
    EXPECT_TRUE(wait_until([&] { return log.text().find(warning) != std::string::npos; })) << log.text();
    // The IPv4 announce carries the port the first server saw.
    EXPECT_EQ(probed->discovery->announce_port(), answers[0]->port);

    // The check runs once in the service's life: the next probe asks one server.
    probed->node->events().publish(NetworkChanged{});
    ASSERT_TRUE(wait_until([&] { return probed->probe->answers().size() == 3; }, std::chrono::seconds(15)));
    EXPECT_TRUE(wait_until([&] { return probed->discovery->announce_port() != probed->node->listen_port(); }));
    EXPECT_EQ(count_of(log.text(), "maps our socket to another port"), 1u);
}

}  // namespace
}  // namespace libkvel
