// A hostile peer's identifies against real nodes on loopback: what lying
// about where it saw the node buys it in the NAT status, and what
// re-identifying in a loop makes the node do. Each node sits on a loopback
// address of its own, so the node it dials tells the hosts apart.

#include "libkvel/node/node.h"

#include "libkvel/node/identify.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/security/test_support.h"
#include "libkvel/stun/stun_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using test_support::bytes_of;
using testing::connect_nodes;
using testing::loopback_node_config;
using testing::wait_until;

constexpr uint8_t kIdentify = frame_type_byte(NodeFrameType::Identify);
constexpr uint8_t kGreeting = 4;

std::unique_ptr<Node> started_at(const std::string& ip) {
    NodeConfig config = loopback_node_config();
    config.bind_address = ip;
    auto node = std::make_unique<Node>(config);
    if (!node->start()) return nullptr;
    return node;
}

// What `from` told `to` of itself when its link came up.
IdentifyMessage identify_of(Node& from, Node& to, TransportKind kind) {
    IdentifyMessage message;
    message.listen_port = from.listen_port();
    message.transports = from.transports();
    message.addresses = from.local_addresses();
    message.observed = Address::from_host_port("127.0.0.1", kind == TransportKind::udp ? to.listen_port() : 0);
    return message;
}

// `from` identifies to `to` with `message`, twice; true once `to` took it:
// the second is a repeat, counted only after the first was handled.
bool identify_twice(Node& from, Node& to, const IdentifyMessage& message) {
    const uint64_t before = to.repeated_identifies();
    const Bytes payload = IdentifyMessage::encode(message);
    for (int i = 0; i < 2; ++i) from.send(to.local_id(), kIdentify, ByteView(payload), {});
    return wait_until([&] { return to.repeated_identifies() > before; });
}

// The node voted on: its loopback address counts as no local one of its
// own, so that its peers' votes for it are translated ones.
struct VotedNode {
    std::unique_ptr<Node> node = started_at("127.0.0.1");
    NatStatus& nat() { return NodeTestAccess::nat_status(*node); }
    Address seen() const { return Address::from_host_port("127.0.0.1", node->listen_port()); }

    VotedNode() {
        if (node) node->set_local_addresses({"192.0.2.9"});
    }
    // A node on `ip` that connected over UDP and whose true vote was taken.
    std::unique_ptr<Node> honest_voter(const std::string& ip) {
        std::unique_ptr<Node> voter = started_at(ip);
        if (!voter || !connect_nodes(*voter, *node, TransportKind::udp) ||
            !identify_twice(*voter, *node, identify_of(*voter, *node, TransportKind::udp))) {
            return nullptr;
        }
        return voter;
    }
    // A node on `ip` that connected over UDP and claims to have seen this one at `claim`.
    std::unique_ptr<Node> claiming(const std::string& ip, const Address& claim) {
        std::unique_ptr<Node> voter = started_at(ip);
        if (!voter || !connect_nodes(*voter, *node, TransportKind::udp)) return nullptr;
        IdentifyMessage message = identify_of(*voter, *node, TransportKind::udp);
        message.observed = claim;
        if (!identify_twice(*voter, *node, message)) return nullptr;
        return voter;
    }
};

Address invented(int i) { return Address::from_host_port("192.0.2." + std::to_string(100 + i), uint16_t(5000 + i)); }

// Two honest hosts agree on where they saw the node; four identities on a
// third host each name another address. The host counts once and is
// outvoted: the node still advertises what the honest ones saw and still
// punches holes.
TEST(NodeIdentifyVotesTest, LiarsOnOneHostMoveNeitherTheMappingNorTheLeadingEndpoint) {
    VotedNode target;
    ASSERT_TRUE(target.node);
    std::vector<std::unique_ptr<Node>> voters;
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
        voters.push_back(target.honest_voter(ip));
        ASSERT_TRUE(voters.back()) << ip;
    }
    ASSERT_EQ(target.nat().mapping(), NatMapping::EndpointIndependent);
    for (int i = 0; i < 4; ++i) {
        voters.push_back(target.claiming("127.0.0.4", invented(i)));
        ASSERT_TRUE(voters.back()) << i;
    }
    EXPECT_EQ(target.nat().mapping(), NatMapping::EndpointIndependent);
    const std::vector<Address> endpoints = target.nat().external_addresses();
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints.front(), target.seen());
    EXPECT_EQ(endpoints.size(), 2u) << "the liars' host has one vote, its first identity's";
}

// The node's own STUN answer and one honest host agree; a liar on another
// host names a third address. Two observers against one: the mapping is as
// STUN and the honest host say, and the STUN answer leads.
TEST(NodeIdentifyVotesTest, ALiarAgainstTheStunAnswerMovesNothing) {
    testing::ScriptedServer stun(testing::answer_with_sender());
    VotedNode target;
    ASSERT_TRUE(target.node);
    ReflexiveAddressService* probe = target.node->services().find<ReflexiveAddressService>();
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(probe->probe(stun.address(), 5000), target.seen());

    std::unique_ptr<Node> honest = target.honest_voter("127.0.0.2");
    ASSERT_TRUE(honest);
    std::unique_ptr<Node> liar = target.claiming("127.0.0.4", invented(0));
    ASSERT_TRUE(liar);
    EXPECT_EQ(target.nat().mapping(), NatMapping::EndpointIndependent);
    EXPECT_EQ(target.nat().external_addresses(), (std::vector<Address>{target.seen(), invented(0)}));
}

// Two honest hosts that saw the node at different ports mean what they
// always meant: a NAT that maps per destination.
TEST(NodeIdentifyVotesTest, TwoHostsThatDisagreeStillMeanPerDestination) {
    VotedNode target;
    ASSERT_TRUE(target.node);
    std::unique_ptr<Node> first = target.honest_voter("127.0.0.2");
    ASSERT_TRUE(first);
    Address other_port = target.seen();
    other_port.port = static_cast<uint16_t>(other_port.port + 1);
    std::unique_ptr<Node> second = target.claiming("127.0.0.3", other_port);
    ASSERT_TRUE(second);
    EXPECT_EQ(target.nat().mapping(), NatMapping::PerDestination);
}

// What a server does for a peer that identified: greet it.
struct GreetingNode {
    std::unique_ptr<Node> node;
    std::shared_ptr<std::atomic<int>> identified = std::make_shared<std::atomic<int>>(0);

    explicit GreetingNode(const std::string& ip) {
        NodeConfig config = loopback_node_config();
        config.bind_address = ip;
        node = std::make_unique<Node>(config);
        node->add_identified_handler([count = identified, self = node.get()](const Peer& peer) {
            count->fetch_add(1);
            self->send(peer.id, kGreeting, ByteView(bytes_of("hello")), {});
        });
        if (!node->start()) node.reset();
    }
};

// A peer repeats its identify word for word, thousands of times: the node
// greets it once per link. Only what the peer announces anew (its addresses
// or transports) is news again; a new view of where it saw the node moves the
// vote without bothering the services.
TEST(NodeIdentifyRepeatTest, APeerIdentifyingInALoopIsAnsweredOnce) {
    constexpr uint64_t kRepeats = 2000;
    for (TransportKind kind : {TransportKind::udp, TransportKind::tcp}) {
        SCOPED_TRACE(transport_kind_name(kind));
        GreetingNode server("127.0.0.1");
        ASSERT_TRUE(server.node);
        std::unique_ptr<Node> hostile = started_at("127.0.0.5");
        ASSERT_TRUE(hostile);
        auto greetings = std::make_shared<std::atomic<int>>(0);
        hostile->add_frame_handler(kGreeting, [greetings](const Peer&, ByteView) { greetings->fetch_add(1); });
        ASSERT_TRUE(connect_nodes(*hostile, *server.node, kind));
        ASSERT_TRUE(wait_until([&] { return greetings->load() == 1; }));

        IdentifyMessage same = identify_of(*hostile, *server.node, kind);
        const Bytes payload = IdentifyMessage::encode(same);
        for (uint64_t i = 0; i < kRepeats; ++i) {
            hostile->send(server.node->local_id(), kIdentify, ByteView(payload), {});
        }
        ASSERT_TRUE(wait_until([&] { return server.node->repeated_identifies() == kRepeats; }))
            << server.node->repeated_identifies() << " of " << kRepeats << " repeats counted, "
            << server.identified->load() << " identified";
        EXPECT_EQ(server.identified->load(), 1);

        // Announcing a new address is news: one more greeting.
        same.addresses.push_back(Address::from_host_port("192.0.2.44", 7000));
        ASSERT_TRUE(identify_twice(*hostile, *server.node, same));
        EXPECT_EQ(server.identified->load(), 2);
        const std::optional<PeerInfo> info = server.node->find_peer(hostile->local_id());
        ASSERT_TRUE(info);
        EXPECT_NE(std::find(info->addresses.begin(), info->addresses.end(), same.addresses.back()),
                  info->addresses.end());

        // So are new transports; a new view of where it saw the node is not.
        same.transports = 1;
        ASSERT_TRUE(identify_twice(*hostile, *server.node, same));
        EXPECT_EQ(server.identified->load(), 3);
        same.observed = Address::from_host_port("127.0.0.1", 9);
        ASSERT_TRUE(identify_twice(*hostile, *server.node, same));
        EXPECT_EQ(server.identified->load(), 3);
        if (kind == TransportKind::udp) {
            EXPECT_EQ(NodeTestAccess::nat_status(*server.node).external_addresses(), std::vector<Address>{*same.observed})
                << "the vote moved all the same";
        }

        EXPECT_TRUE(wait_until([&] { return greetings->load() == 3; }));
    }
}

}  // namespace
}  // namespace libkvel
