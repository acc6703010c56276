#include "libkvel/stun/nat_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace libkvel {
namespace {

PeerId peer(uint8_t n) {
    PeerId id;
    id.bytes[0] = n;
    id.bytes[31] = 0xA5;
    return id;
}

Address at(const char* ip, uint16_t port) { return Address::from_host_port(ip, port); }

struct Vote {
    uint8_t peer;
    Address address;
    bool own;
};

void add_votes(NatStatus& status, const std::vector<Vote>& votes) {
    for (const Vote& v : votes) status.add_vote(peer(v.peer), v.address, v.own);
}

TEST(NatStatusTest, MappingFromTheVotes) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    const Address c = at("203.0.113.6", 40000);
    const Address local = at("192.168.1.20", 7700);
    struct Row {
        const char* name;
        std::vector<Vote> votes;
        NatMapping mapping;
    } rows[] = {
        {"no_vote", {}, NatMapping::Undetermined},
        {"one_translated", {{1, a, false}}, NatMapping::Undetermined},
        {"three_equal", {{1, a, false}, {2, a, false}, {3, a, false}}, NatMapping::EndpointIndependent},
        {"ports_differ", {{1, a, false}, {2, a, false}, {3, b, false}}, NatMapping::PerDestination},
        {"addresses_differ", {{1, a, false}, {2, c, false}}, NatMapping::PerDestination},
        {"own_only", {{1, local, true}, {2, local, true}}, NatMapping::Untranslated},
        {"own_and_one_translated", {{1, local, true}, {2, a, false}}, NatMapping::Undetermined},
        {"own_and_two_equal", {{1, local, true}, {2, a, false}, {3, a, false}}, NatMapping::EndpointIndependent},
        // A peer's new vote replaces its old one: one peer is one vote.
        {"one_peer_twice", {{1, a, false}, {1, b, false}}, NatMapping::Undetermined},
        {"replaced_vote_agrees", {{1, b, false}, {2, a, false}, {1, a, false}}, NatMapping::EndpointIndependent},
        {"empty_and_port_zero_are_no_votes", {{1, Address{}, false}, {2, at("203.0.113.5", 0), false}, {3, a, false}},
         NatMapping::Undetermined},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NatStatus status;
        add_votes(status, row.votes);
        EXPECT_EQ(status.mapping(), row.mapping);
    }
}

TEST(NatStatusTest, ExternalAddressesNewestFirstEachOnce) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    const Address v6 = at("2001:db8::5", 40000);
    NatStatus status;
    add_votes(status, {{1, a, false}, {2, b, false}, {3, a, false}, {4, v6, true}});
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{v6, a, b}));
    // Peer 2's new vote moves its address to the front.
    status.add_vote(peer(2), b, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{b, v6, a}));
    status.forget_peer(peer(2));
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{v6, a}));
}

TEST(NatStatusTest, AtMostThirtyTwoPeersVote) {
    // Peers choose what they report, so a crowd of them gets no more entries:
    // the 33rd peer's vote is dropped until another is forgotten.
    const Address a = at("203.0.113.5", 40000);
    const Address planted = at("198.51.100.66", 6666);
    NatStatus status;
    for (uint8_t i = 0; i < NatStatus::kMaxVotes; ++i) status.add_vote(peer(i), a, false);
    status.add_vote(peer(200), planted, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a}));
    EXPECT_EQ(status.mapping(), NatMapping::EndpointIndependent);

    // Those who vote already may still change their vote while the table is full.
    status.add_vote(peer(0), at("203.0.113.5", 40002), false);
    EXPECT_EQ(status.mapping(), NatMapping::PerDestination);

    status.forget_peer(peer(1));
    status.add_vote(peer(200), planted, false);
    EXPECT_EQ(status.external_addresses().front(), planted);
}

TEST(NatStatusTest, ResetForgetsEveryVote) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    NatStatus status;
    add_votes(status, {{1, a, false}, {2, a, false}});
    status.reset();
    EXPECT_EQ(status.mapping(), NatMapping::Undetermined);
    EXPECT_TRUE(status.external_addresses().empty());
    // And the order starts again from the votes that follow.
    status.add_vote(peer(1), b, false);
    status.add_vote(peer(2), a, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, b}));
}

}  // namespace
}  // namespace libkvel
