#include "libkvel/dht/external_address.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/bep42.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }
Address voter(uint32_t n) { return public_address(n, static_cast<uint16_t>(1000 + n)); }

// A node's id, table and outside-address state, as the DHT node holds them.
struct Node {
    explicit Node(bool is_v6 = false, NodeId id = id_sharing(NodeId{}, 0, 5))
        : own_id(id), table(own_id, false), external(own_id, table, is_v6) {}
    NodeId own_id;
    RoutingTable table;
    ExternalAddress external;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ExternalAddress, FiveVotersAdoptTheAddressAndTheIdFollows) {
    Node node;
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_TRUE(node.table.node_seen(id_sharing(node.own_id, static_cast<int>(i % 3), i), voter(100 + i), 20, false));
    const NodeId before = node.own_id;
    const IpAddress outside = ip("124.31.75.21");
    ASSERT_FALSE(bep42_id_valid(before, outside));

    LogCapture capture(LogLevel::Debug);
    for (uint32_t i = 0; i < 4; ++i) node.external.vote(outside, voter(i));
    EXPECT_EQ(node.external.external_ip(), IpAddress{});
    EXPECT_NE(capture.text().find("[DEBUG] [dht] external IP vote: 124.31.75.21 (4/5, from 20.0.3.1)"),
              std::string::npos)
        << capture.text();
    node.external.vote(outside, voter(4));
    EXPECT_EQ(node.external.external_ip(), outside);
    EXPECT_NE(node.own_id, before);
    EXPECT_TRUE(bep42_id_valid(node.own_id, outside));
    EXPECT_EQ(node.table.own_id(), node.own_id);
    EXPECT_EQ(node.table.size(), 6u);
    EXPECT_NE(capture.text().find("[INFO ] [dht] external address is 124.31.75.21, regenerated node id " +
                                  node.own_id.short_hex() + " (BEP 42)"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(node.external.voter_count(), 0u);

    // The adopted address wins nothing more: votes for it are ignored, and
    // adopting it again changes and logs nothing.
    const NodeId adopted = node.own_id;
    const std::string log_before = capture.text();
    for (uint32_t i = 10; i < 20; ++i) node.external.vote(outside, voter(i));
    node.external.adopt(outside);
    EXPECT_EQ(node.own_id, adopted);
    EXPECT_EQ(node.external.voter_count(), 0u);
    EXPECT_EQ(capture.text(), log_before);
}

// One host, or one network with many hosts, is one voter.
TEST(ExternalAddress, EachSourceNetworkVotesOnceBetweenAdoptions) {
    struct Case {
        const char* name;
        bool v6;
        const char* voted;
        std::vector<const char*> voters;
        size_t counted;
    };
    const Case cases[] = {
        {"one IPv4 host, ten ports", false, "124.31.75.21", {}, 1},
        {"five hosts of one /24", false, "124.31.75.21",
         {"203.0.113.1", "203.0.113.2", "203.0.113.77", "203.0.113.200", "203.0.113.254"}, 1},
        {"five hosts of one /64", true, "2001:db8:1::5",
         {"2001:db8:2::1", "2001:db8:2::2", "2001:db8:2:0:ffff::1", "2001:db8:2:0:1::9", "2001:db8:2::ff"}, 1},
        {"five /64s", true, "2001:db8:1::5",
         {"2001:db8:2::1", "2001:db8:2:1::1", "2001:db8:2:2::1", "2001:db8:2:3::1", "2001:db8:2:4::1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(c.v6);
        if (c.voters.empty()) {
            for (uint16_t port = 1; port <= 10; ++port) node.external.vote(ip(c.voted), Address{voter(1).ip, port});
        } else {
            for (const char* text : c.voters) node.external.vote(ip(c.voted), Address{ip(text), 6881});
        }
        // Five networks adopt, which clears the voters.
        EXPECT_EQ(node.external.external_ip() == ip(c.voted), c.counted == 0);
        EXPECT_EQ(node.external.voter_count(), c.counted);
    }
}

TEST(ExternalAddress, VotesThatCannotCount) {
    Node v4;
    for (const char* text : {"2001:db8::1", "10.0.0.1", "192.168.1.1", "127.0.0.1"})
        for (uint32_t i = 0; i < 5; ++i) v4.external.vote(ip(text), voter(i));
    EXPECT_EQ(v4.external.external_ip(), IpAddress{});
    EXPECT_EQ(v4.external.voter_count(), 0u);
    v4.external.adopt(ip("2001:db8::1"));
    v4.external.adopt(ip("10.0.0.1"));
    EXPECT_EQ(v4.external.external_ip(), IpAddress{});

    Node v6(true);
    for (uint32_t i = 0; i < 5; ++i) v6.external.vote(ip("124.31.75.21"), voter(i));
    EXPECT_EQ(v6.external.external_ip(), IpAddress{});
    for (uint32_t i = 0; i < 5; ++i) v6.external.vote(ip("2001:db8::1"), voter(i));
    EXPECT_EQ(v6.external.external_ip(), ip("2001:db8::1"));
}

TEST(ExternalAddress, AWinClearsTheVotesOfTheLosers) {
    Node node;
    for (uint32_t i = 0; i < 4; ++i) node.external.vote(ip("198.51.100.1"), voter(i));
    for (uint32_t i = 10; i < 15; ++i) node.external.vote(ip("198.51.100.2"), voter(i));
    EXPECT_EQ(node.external.external_ip(), ip("198.51.100.2"));
    // The four earlier votes are gone: four more are not enough.
    for (uint32_t i = 20; i < 24; ++i) node.external.vote(ip("198.51.100.1"), voter(i));
    EXPECT_EQ(node.external.external_ip(), ip("198.51.100.2"));
    node.external.vote(ip("198.51.100.1"), voter(24));
    EXPECT_EQ(node.external.external_ip(), ip("198.51.100.1"));
}

TEST(ExternalAddress, AFittingIdIsKept) {
    std::mt19937 generator(3);
    const IpAddress outside = ip("21.75.31.124");
    Node node(false, *make_bep42_node_id(outside, generator));
    const NodeId fitting = node.own_id;
    LogCapture capture(LogLevel::Debug);
    node.external.adopt(outside);
    EXPECT_EQ(node.own_id, fitting);
    EXPECT_EQ(node.external.external_ip(), outside);
    EXPECT_NE(capture.text().find("[INFO ] [dht] external address is 21.75.31.124 (node id already BEP 42-compliant)"),
              std::string::npos)
        << capture.text();
}

// Replies come from anywhere, with any source address: a crowd of forged
// voters must not grow the tables, nor stop five honest ones from winning.
TEST(ExternalAddress, AFloodOfForgedVotersStaysBounded) {
    Node node;
    LogCapture capture(LogLevel::Info);
    for (uint32_t i = 0; i < 100'000; ++i) {
        node.external.vote(public_address(i).ip, voter(200'000 + i));
        ASSERT_LE(node.external.voter_count(), ExternalAddress::kMaxVoters);
        ASSERT_LE(node.external.candidate_count(), ExternalAddress::kMaxVoters);
    }
    EXPECT_EQ(node.external.external_ip(), IpAddress{});
    for (uint32_t i = 0; i < 5; ++i) node.external.vote(ip("124.31.75.21"), voter(i));
    EXPECT_EQ(node.external.external_ip(), ip("124.31.75.21"));

    // Forged replies flipping the address back and forth cannot fill the log.
    for (uint32_t round = 0; round < 200; ++round)
        for (uint32_t i = 0; i < 5; ++i)
            node.external.vote(public_address(1000 + round % 2).ip, voter(300'000 + 5 * round + i));
    EXPECT_LE(count(capture.text(), "external address is"), 2u * LogRateLimit::kDefaultBurst);
}

}  // namespace
}  // namespace libkvel::dht
