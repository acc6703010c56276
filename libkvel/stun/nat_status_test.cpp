#include "libkvel/stun/nat_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

// The host a vote comes from: peer n votes from 198.51.100.n unless a row
// names another host.
IpAddress host(uint8_t n) { return *IpAddress::parse("198.51.100." + std::to_string(n)); }

struct Vote {
    uint8_t peer;
    Address address;
    bool own = false;
    std::optional<IpAddress> voter = std::nullopt;  // none: host(peer)
};

void add_votes(NatStatus& status, const std::vector<Vote>& votes) {
    for (const Vote& v : votes) status.add_vote(peer(v.peer), v.voter ? *v.voter : host(v.peer), v.address, v.own);
}

// The same hosts throughout: a liar's identities all vote from one of them.
const IpAddress kLiarHost = *IpAddress::parse("192.0.2.66");
const IpAddress kLiarV6Host = *IpAddress::parse("2001:db8:66::1");
const IpAddress kLiarV6Neighbour = *IpAddress::parse("2001:db8:66::ffff:2");

TEST(NatStatusTest, MappingFromTheVotes) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    const Address c = at("203.0.113.6", 40000);
    const Address d = at("203.0.113.7", 40000);
    const Address local = at("192.168.1.20", 7700);
    struct Row {
        const char* name;
        std::vector<Vote> votes;
        std::optional<Address> stun;
        NatMapping mapping;
    } rows[] = {
        {"no_vote", {}, std::nullopt, NatMapping::Undetermined},
        {"one_translated", {{1, a}}, std::nullopt, NatMapping::Undetermined},
        {"three_equal", {{1, a}, {2, a}, {3, a}}, std::nullopt, NatMapping::EndpointIndependent},
        // Two hosts that differ are what a per-destination NAT shows; so is
        // every host seeing another port.
        {"two_hosts_differ", {{1, a}, {2, c}}, std::nullopt, NatMapping::PerDestination},
        {"ports_all_differ", {{1, a}, {2, b}, {3, c}}, std::nullopt, NatMapping::PerDestination},
        {"no_majority", {{1, a}, {2, a}, {3, b}, {4, c}}, std::nullopt, NatMapping::PerDestination},
        {"own_only", {{1, local, true}, {2, local, true}}, std::nullopt, NatMapping::Untranslated},
        {"own_and_one_translated", {{1, local, true}, {2, a}}, std::nullopt, NatMapping::Undetermined},
        {"own_and_two_equal", {{1, local, true}, {2, a}, {3, a}}, std::nullopt, NatMapping::EndpointIndependent},
        // A peer's new vote replaces its old one: one peer is one vote.
        {"one_peer_twice", {{1, a}, {1, b}}, std::nullopt, NatMapping::Undetermined},
        {"replaced_vote_agrees", {{1, b}, {2, a}, {1, a}}, std::nullopt, NatMapping::EndpointIndependent},
        {"empty_port_zero_and_no_voter_are_no_votes",
         {{1, Address{}}, {2, at("203.0.113.5", 0)}, {4, b, false, IpAddress{}}, {3, a}},
         std::nullopt,
         NatMapping::Undetermined},
        // One host is one observer, however many identities it votes with.
        {"identities_of_one_host_differ", {{1, a, false, kLiarHost}, {2, c, false, kLiarHost}}, std::nullopt,
         NatMapping::Undetermined},
        {"ipv6_hosts_count_by_their_64",
         {{1, a, false, kLiarV6Host}, {2, c, false, kLiarV6Neighbour}},
         std::nullopt,
         NatMapping::Undetermined},
        {"ipv4_mapped_host_is_its_ipv4",
         {{1, a, false, kLiarHost}, {2, c, false, *IpAddress::parse("::ffff:192.0.2.66")}},
         std::nullopt,
         NatMapping::Undetermined},
        {"liars_on_one_host_against_two_honest",
         {{1, a}, {2, a}, {3, c, false, kLiarHost}, {4, d, false, kLiarHost}, {5, c, false, kLiarHost}},
         std::nullopt,
         NatMapping::EndpointIndependent},
        // The node's STUN answer is one more observer, no peer's word.
        {"stun_alone", {}, a, NatMapping::Undetermined},
        {"stun_and_an_honest_peer", {{1, a}}, a, NatMapping::EndpointIndependent},
        {"stun_differs_from_a_peer", {{1, b}}, a, NatMapping::PerDestination},
        {"liar_against_stun_and_an_honest_peer", {{1, a}, {2, c}}, a, NatMapping::EndpointIndependent},
        {"stun_and_peers_all_differ", {{1, b}, {2, c}}, a, NatMapping::PerDestination},
        {"stun_at_a_local_address", {}, local, NatMapping::Untranslated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NatStatus status;
        add_votes(status, row.votes);
        if (row.stun) status.confirm(*row.stun, *row.stun == local);
        EXPECT_EQ(status.mapping(), row.mapping);
    }
}

TEST(NatStatusTest, ExternalAddressesByDistinctHostsThenAge) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    const Address c = at("203.0.113.6", 40000);
    const Address v6 = at("2001:db8::5", 40000);
    NatStatus status;
    // b first, then a from two hosts: a leads on count, b on age among the rest.
    add_votes(status, {{1, b}, {2, c}, {3, a}, {4, v6, true}, {5, a}});
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, b, c, v6}));

    // Neither a repeated vote nor a changed one jumps ahead by being newer.
    const Address e = at("203.0.113.8", 40000);
    status.add_vote(peer(4), host(4), v6, true);
    status.add_vote(peer(1), host(1), e, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, c, v6, e}));

    // A liar's identities from one host count once, and its host keeps the
    // word of its first identity.
    const Address lie = at("192.0.2.99", 9999);
    status.add_vote(peer(10), kLiarHost, lie, false);
    status.add_vote(peer(11), kLiarHost, at("192.0.2.98", 9998), false);
    status.add_vote(peer(12), kLiarHost, lie, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, c, v6, e, lie}));
    status.forget_peer(peer(3));
    status.forget_peer(peer(5));
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{c, v6, e, lie}));
}

TEST(NatStatusTest, AStunAnswerLeadsItsFamily) {
    const Address a = at("203.0.113.5", 40000);
    const Address stun = at("203.0.113.5", 41000);
    const Address v6 = at("2001:db8::5", 40000);
    const Address v6_stun = at("2001:db8::5", 41000);
    NatStatus status;
    add_votes(status, {{1, a}, {2, a}, {3, a}, {4, v6}, {5, v6}, {6, v6}, {7, v6}});
    status.confirm(stun, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{v6, stun, a}))
        << "ahead of every IPv4 vote, not of the IPv6 ones";

    // An answer for an address peers voted too is one entry; a mapped answer
    // is its IPv4 address; a later answer of a family replaces the earlier.
    status.confirm(at("::ffff:203.0.113.5", 40000), false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, v6}));
    status.confirm(v6_stun, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, v6_stun, v6}));
    status.confirm(Address{}, false);
    status.confirm(at("203.0.113.9", 0), false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a, v6_stun, v6}));

    // Liars from more hosts than agree with the answer still do not lead.
    for (uint8_t i = 20; i < 26; ++i) status.add_vote(peer(i), host(i), at("192.0.2.99", 9999), false);
    EXPECT_EQ(status.external_addresses().front(), a);
}

TEST(NatStatusTest, TheTableIsBoundedInAllAndPerHost) {
    // Peers choose what they report, so a crowd of them gets no more entries:
    // the 33rd peer's vote is dropped until another is forgotten.
    const Address a = at("203.0.113.5", 40000);
    const Address planted = at("198.51.100.66", 6666);
    NatStatus status;
    for (uint8_t i = 0; i < NatStatus::kMaxVotes; ++i) status.add_vote(peer(i), host(i), a, false);
    status.add_vote(peer(200), host(200), planted, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{a}));
    EXPECT_EQ(status.mapping(), NatMapping::EndpointIndependent);

    // Those who vote already may still change their vote while the table is full.
    status.add_vote(peer(0), host(0), at("203.0.113.5", 40002), false);
    EXPECT_EQ(status.external_addresses().size(), 2u);

    status.forget_peer(peer(1));
    status.add_vote(peer(200), host(200), planted, false);
    EXPECT_EQ(status.external_addresses().back(), planted);

    // One host cannot fill the table and shut the others out.
    NatStatus crowded;
    for (uint8_t i = 0; i < NatStatus::kMaxVotes; ++i) crowded.add_vote(peer(i), kLiarHost, planted, false);
    crowded.add_vote(peer(100), host(100), a, false);
    crowded.add_vote(peer(101), host(101), a, false);
    EXPECT_EQ(crowded.external_addresses(), (std::vector<Address>{a, planted}));
    EXPECT_EQ(crowded.mapping(), NatMapping::EndpointIndependent);
    // The host's later identities took no place: once its first few go, it has no vote left.
    for (uint8_t i = 0; i < NatStatus::kMaxVotesPerVoter; ++i) crowded.forget_peer(peer(i));
    EXPECT_EQ(crowded.external_addresses(), (std::vector<Address>{a}));
    // Nor does a peer that moves onto a full host keep a place there.
    for (uint8_t i = 0; i < NatStatus::kMaxVotesPerVoter; ++i) crowded.add_vote(peer(i), kLiarHost, planted, false);
    crowded.add_vote(peer(100), kLiarHost, a, false);
    crowded.forget_peer(peer(101));
    EXPECT_EQ(crowded.external_addresses(), (std::vector<Address>{planted}));
}

TEST(NatStatusTest, ResetForgetsEveryVoteAndAnswer) {
    const Address a = at("203.0.113.5", 40000);
    const Address b = at("203.0.113.5", 40001);
    NatStatus status;
    add_votes(status, {{1, a}, {2, a}});
    status.confirm(b, false);
    status.reset();
    EXPECT_EQ(status.mapping(), NatMapping::Undetermined);
    EXPECT_TRUE(status.external_addresses().empty());
    // And the ages start again from the votes that follow.
    status.add_vote(peer(1), host(1), b, false);
    status.add_vote(peer(2), host(2), a, false);
    EXPECT_EQ(status.external_addresses(), (std::vector<Address>{b, a}));
}

}  // namespace
}  // namespace libkvel
