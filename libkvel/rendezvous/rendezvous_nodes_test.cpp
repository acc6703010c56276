// Rendezvous between real nodes: over loopback, and through the NAT rig's
// routers for a client whose public address changes.

#include "libkvel/rendezvous/rendezvous.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_test_doubles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::wait_until;

constexpr auto kMeetPatience = std::chrono::seconds(20);

// A node with its rendezvous service and, for clients, a stand-in relay.
struct Member {
    std::unique_ptr<Node> node;
    Rendezvous* service = nullptr;
    testing::FakeRelayService* relay = nullptr;

    PeerId id() const { return node->local_id(); }
    bool connected_to(const Member& other) const { return node->find_peer(other.id()).has_value(); }
};

RendezvousConfig server_config() {
    RendezvousConfig config;
    config.server = true;
    return config;
}

RendezvousConfig client_config(std::vector<uint16_t> server_ports, std::vector<std::string> keys,
                               const std::string& host = "127.0.0.1") {
    RendezvousConfig config;
    for (uint16_t port : server_ports) config.servers.push_back(ServerSpec{host, port});
    config.keys = std::move(keys);
    // Quick re-registration so that a told-of list missed while a link was
    // still identifying comes again soon.
    config.reregister_ms = 1000;
    return config;
}

std::unique_ptr<Member> make_member(NodeConfig node_config, RendezvousConfig config,
                                    const std::function<void(Node&, Rendezvous&)>& before_start = {}) {
    auto member = std::make_unique<Member>();
    member->node = std::make_unique<Node>(node_config);
    auto service = std::make_unique<Rendezvous>(std::move(config));
    member->service = service.get();
    if (before_start) before_start(*member->node, *service);
    auto relay = std::make_unique<testing::FakeRelayService>();
    member->relay = relay.get();
    member->node->add_subsystem(std::move(service));
    member->node->add_subsystem(std::move(relay));
    if (!member->node->start()) return nullptr;
    return member;
}

TEST(RendezvousNodesTest, OneServerAndThreeClientsSharingARoomKeyAllConnect) {
    std::unique_ptr<Member> server = make_member(testing::loopback_node_config(), server_config());
    ASSERT_NE(server, nullptr);
    std::vector<std::unique_ptr<Member>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(make_member(testing::loopback_node_config(),
                                      client_config({server->node->listen_port()}, {"room"})));
        ASSERT_NE(clients.back(), nullptr);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        for (size_t j = 0; j < clients.size(); ++j) {
            if (i == j) continue;
            EXPECT_TRUE(wait_until([&] { return clients[i]->connected_to(*clients[j]); }, kMeetPatience))
                << i << " never met " << j;
        }
    }
    EXPECT_EQ(server->service->registrations(), 3u);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(clients[i]->service->is_server(server->id()));
        EXPECT_FALSE(clients[i]->service->is_server(clients[(i + 1) % 3]->id())) << "told of, not a server";
        EXPECT_TRUE(server->service->shares_key(clients[i]->id(), clients[(i + 1) % 3]->id()));
        EXPECT_TRUE(clients[i]->relay->reached.calls().empty()) << "every dial came up";
    }
}

// A watcher with two servers: one counts one holder of the key, the other
// two; the larger stands until its server goes.
TEST(RendezvousNodesTest, HolderCountsFromTwoServersCombine) {
    std::unique_ptr<Member> one = make_member(testing::loopback_node_config(), server_config());
    std::unique_ptr<Member> two = make_member(testing::loopback_node_config(), server_config());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    const uint16_t p1 = one->node->listen_port();
    const uint16_t p2 = two->node->listen_port();
    std::mutex heard_mutex;
    std::vector<uint64_t> heard;
    RendezvousConfig watching = client_config({p1, p2}, {});
    watching.watch = {"room"};
    std::unique_ptr<Member> watcher =
        make_member(testing::loopback_node_config(), watching, [&](Node&, Rendezvous& service) {
            service.add_watch_handler([&](const std::string& key, uint64_t holders) {
                std::lock_guard lock(heard_mutex);
                if (key == "room") heard.push_back(holders);
            });
        });
    std::unique_ptr<Member> a = make_member(testing::loopback_node_config(), client_config({p1, p2}, {"room"}));
    std::unique_ptr<Member> b = make_member(testing::loopback_node_config(), client_config({p2}, {"room"}));
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(wait_until([&] { return watcher->service->key_holder("room") == 2; }, kMeetPatience));
    EXPECT_EQ(one->service->registrations(), 1u);
    two->node->stop();
    EXPECT_TRUE(wait_until([&] { return watcher->service->key_holder("room") == 1; }, kMeetPatience));
    std::lock_guard lock(heard_mutex);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), 1u);
    EXPECT_NE(std::find(heard.begin(), heard.end(), 2u), heard.end());
}

// Two clients that share no transport (one runs only UDP, the other only
// TCP) are told of each other, dial in vain, and each hands the other to its
// relay once the wait is over.
TEST(RendezvousNodesTest, ToldOfPeersThatCannotBeDialedGoToTheRelay) {
    std::unique_ptr<Member> server = make_member(testing::loopback_node_config(), server_config());
    ASSERT_NE(server, nullptr);
    NodeConfig udp_only = testing::loopback_node_config();
    udp_only.enable_tcp = false;
    NodeConfig tcp_only = testing::loopback_node_config();
    tcp_only.enable_udp = false;
    RendezvousConfig config = client_config({server->node->listen_port()}, {"room"});
    config.told_wait_ms = 500;
    std::unique_ptr<Member> a = make_member(udp_only, config);
    std::unique_ptr<Member> b = make_member(tcp_only, config);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->relay->reached.wait_for_count(1, kMeetPatience));
    EXPECT_TRUE(b->relay->reached.wait_for_count(1, kMeetPatience));
    EXPECT_FALSE(a->connected_to(*b));
    for (const PeerId& reached : a->relay->reached.calls()) EXPECT_EQ(reached, b->id());
    for (const PeerId& reached : b->relay->reached.calls()) EXPECT_EQ(reached, a->id());
}

// In the NAT rig: the server and one client on the public side, another
// client behind a router. When the router forgets its mappings, the client's
// packets come from a new public port; the server tells the other client,
// which dials the new address, and the two keep talking.
TEST(RendezvousNodesTest, AClientWhoseAddressChangesIsToldToTheOthersAndTheyReconnect) {
    NatRig nat;
    const std::string why = nat.set_up({RouterMapping::PerDestination});
    if (!why.empty()) GTEST_SKIP() << why;
    LogCapture log(LogLevel::Info);
    NodeConfig node_config;
    node_config.watch_network = false;
    std::unique_ptr<Member> server =
        nat.make_inside<Member>(NatRig::kPublic, [&] { return make_member(node_config, server_config()); });
    ASSERT_NE(server, nullptr);
    const RendezvousConfig config =
        client_config({server->node->listen_port()}, {"room"}, nat.public_address(0));
    std::unique_ptr<Member> outside =
        nat.make_inside<Member>(NatRig::kPublic, [&] { return make_member(node_config, config); });
    std::atomic<int> pings{0};
    std::unique_ptr<Member> behind = nat.make_inside<Member>(nat.lan(0), [&] {
        return make_member(node_config, config, [&](Node& node, Rendezvous&) {
            node.frame_dispatcher().add_channel("test/ping", [&](const Peer&, ByteView) { ++pings; });
        });
    });
    ASSERT_NE(outside, nullptr);
    ASSERT_NE(behind, nullptr);
    ASSERT_TRUE(wait_until([&] { return outside->connected_to(*behind) && behind->connected_to(*outside); },
                           kMeetPatience));
    const auto seen_by_server = [&]() -> std::optional<Address> {
        const std::optional<PeerInfo> info = server->node->find_peer(behind->id());
        return info ? info->address : std::nullopt;
    };
    const std::optional<Address> before = seen_by_server();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->ip.to_string(), nat.router_address(0));

    ASSERT_TRUE(nat.forget_mappings(0));
    // Re-registration keeps the moved client sending to the server.
    ASSERT_TRUE(wait_until([&] { return seen_by_server() && *seen_by_server() != *before; }, kMeetPatience));
    const Address after = *seen_by_server();
    const std::string told = "Told of " + behind->id().short_hex() + ", moved, at " + after.to_string();
    EXPECT_TRUE(wait_until([&] { return log.text().find(told) != std::string::npos; }, kMeetPatience))
        << log.text();
    EXPECT_TRUE(wait_until([&] { return outside->connected_to(*behind) && behind->connected_to(*outside); },
                           kMeetPatience));
    // The link carries frames again after the move.
    const int before_pings = pings.load();
    EXPECT_TRUE(wait_until(
        [&] {
            outside->node->send_on_channel(behind->id(), "test/ping", ByteView(), {});
            return pings.load() > before_pings;
        },
        kMeetPatience));
}

}  // namespace
}  // namespace libkvel
