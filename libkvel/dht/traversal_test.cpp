#include "libkvel/dht/traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int64_t kStart = 1'000 * kSecond;

const NodeId kTarget = id_sharing(NodeId{}, 0, 0x7A);
const NodeId kOwn = id_sharing(kTarget, 0, 0x01);

// An id sharing `bits` leading bits with the target: more bits, nearer.
NodeId near(int bits, uint32_t seed) { return id_sharing(kTarget, bits, seed); }

// Private addresses: the per-IP and per-network rules of the table and of
// the traversal leave them alone, so a test can have as many as it likes.
Address lan(uint32_t n) {
    Address address;
    address.ip.family = IpFamily::IPv4;
    address.ip.bytes = {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    address.port = 6881;
    return address;
}

struct Rig {
    FakeTransport transport;
    RoutingTable table{kOwn, true};
    RpcManager rpc{transport};
    std::vector<std::vector<Address>> batches;
    std::vector<std::vector<Address>> done;
    int64_t now = kStart;

    // A confirmed contact of the table.
    Address contact(const NodeId& id, uint32_t n) {
        EXPECT_TRUE(table.node_seen(id, lan(n), 50, true));
        return lan(n);
    }

    PeersCallback on_peers() {
        return [this](const std::vector<Address>& batch) { batches.push_back(batch); };
    }
    PeersCallback on_done() {
        return [this](const std::vector<Address>& all) { done.push_back(all); };
    }
    std::unique_ptr<FindPeers> find_peers() {
        return std::make_unique<FindPeers>(table, rpc, kOwn, kTarget, on_peers(), on_done());
    }
    std::unique_ptr<Announce> announce(uint16_t port, bool implied) {
        return std::make_unique<Announce>(table, rpc, kOwn, kTarget, port, implied, on_peers(), on_done());
    }

    // Answers the last query sent to `to`, as node `responder`.
    bool answer(const Address& to, const NodeId& responder, std::vector<krpc::NodeInfo> nodes = {},
                std::vector<Address> values = {}, std::string token = {}) {
        const auto query = transport.last_to(to);
        if (query == nullptr) return false;
        krpc::Message reply =
            krpc::make_get_peers_values_response(query->transaction_id, responder, std::move(values), std::move(token));
        reply.nodes = std::move(nodes);
        return rpc.match_reply(reply, to, now);
    }

    std::vector<krpc::Message> sent(krpc::Method method) const {
        std::vector<krpc::Message> out;
        for (krpc::Message& m : transport.decoded())
            if (m.type == krpc::MessageType::query && m.method == method) out.push_back(m);
        return out;
    }
};

const Observer* candidate_at(const Traversal& t, const Address& address) {
    for (const auto& c : t.candidates())
        if (c->address == address) return c.get();
    return nullptr;
}

TEST(Traversal, EmptyTableAndNoSeedsConvergesAtOnce) {
    Rig rig;
    LogCapture log;
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    EXPECT_TRUE(lookup->finished());
    EXPECT_TRUE(rig.transport.sent.empty());
    ASSERT_EQ(rig.done.size(), 1u);
    EXPECT_TRUE(rig.done[0].empty());
    EXPECT_NE(log.text().find("find_peers L" + std::to_string(lookup->sequence()) + " " + kTarget.short_hex() +
                              " converged in 0 round(s): 0 alive / 0 queried, 0 candidate(s)"),
              std::string::npos);
}

// Eight contacts that answer without new nodes: three at a time, each answer
// frees a slot, convergence at the eighth; then one announce to each.
TEST(Traversal, AnnounceAsksThreeAtATimeAndAnnouncesToTheEightThatGaveTokens) {
    Rig rig;
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < 8; ++i) {
        ids.push_back(near(10 + static_cast<int>(i), i));
        rig.contact(ids.back(), i);
    }
    LogCapture log;
    auto lookup = rig.announce(7000, false);
    lookup->start(rig.now);
    ASSERT_EQ(rig.sent(krpc::Method::get_peers).size(), 3u);
    EXPECT_EQ(lookup->in_flight(), 3);
    EXPECT_NE(log.text().find("announce L" + std::to_string(lookup->sequence()) + " " + kTarget.short_hex() +
                              " round 1: +3 sent, 3 in-flight, 0/8 alive, branch=3, closest +17b"),
              std::string::npos);
    for (size_t k = 0; k < 8; ++k) {
        ASSERT_FALSE(lookup->finished()) << k;
        const Address to = rig.transport.sent[k].to;
        const uint32_t n = to.ip.bytes[3];
        ASSERT_TRUE(rig.answer(to, ids[n], {}, {}, "token-" + std::to_string(n)));
        EXPECT_EQ(rig.sent(krpc::Method::get_peers).size(), std::min<size_t>(8, k + 4)) << k;
    }
    ASSERT_TRUE(lookup->finished());
    EXPECT_EQ(lookup->tokens().size(), 8u);
    const std::vector<krpc::Message> announces = rig.sent(krpc::Method::announce_peer);
    ASSERT_EQ(announces.size(), 8u);
    for (size_t i = 0; i < announces.size(); ++i) {
        const Address to = rig.transport.sent[8 + i].to;
        EXPECT_EQ(announces[i].token, "token-" + std::to_string(to.ip.bytes[3]));
        EXPECT_EQ(announces[i].info_hash, kTarget);
        EXPECT_EQ(announces[i].id, kOwn);
        EXPECT_EQ(announces[i].port, 7000);
        EXPECT_FALSE(announces[i].implied_port);
    }
    // Closest first.
    EXPECT_EQ(rig.transport.sent[8].to, lan(7));
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    EXPECT_EQ(rig.done.size(), 1u);
}

TEST(Traversal, OneCandidatePerPublicNetwork) {
    Rig rig;
    auto lookup = rig.find_peers();
    struct Case {
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {"203.0.113.5", true},       {"203.0.113.77", false},  // one public /24
        {"203.0.114.5", true},       {"192.168.1.5", true},    // private: no limit
        {"192.168.1.6", true},       {"2a00:1450:4001:81b::5", true},
        {"2a00:1450:4001:81b:1::5", false},                    // one public /64
        {"2a00:1450:4001:81c::5", true},
    };
    uint32_t seed = 0;
    for (const Case& c : cases) {
        const Address address = Address::from_host_port(c.address, 6881);
        lookup->add_candidate(near(30, ++seed), address, 0);
        EXPECT_EQ(candidate_at(*lookup, address) != nullptr, c.admitted) << c.address;
    }
    // The same id at another address is not a second candidate.
    const size_t before = lookup->candidates().size();
    lookup->add_candidate(near(30, 1), lan(1), 0);
    EXPECT_EQ(lookup->candidates().size(), before);
}

// A request still unanswered at 2 s lets one more go out; its late answer
// takes that slot back.
TEST(Traversal, ShortTimeoutWidensTheBranchUntilTheLateAnswer) {
    Rig rig;
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < 6; ++i) {
        ids.push_back(near(30 - static_cast<int>(i), i));
        rig.contact(ids.back(), i);
    }
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    ASSERT_EQ(rig.sent(krpc::Method::get_peers).size(), 3u);
    rig.now = kStart + 100 * kMs;
    ASSERT_TRUE(rig.answer(lan(2), ids[2]));
    rig.now = kStart + 150 * kMs;
    ASSERT_TRUE(rig.answer(lan(1), ids[1]));
    // In flight: 0, 3, 4; 5 waits for a slot.
    EXPECT_EQ(rig.transport.last_to(lan(5)), nullptr);
    rig.now = kStart + 2 * kSecond;
    rig.rpc.expire(rig.now);
    EXPECT_EQ(lookup->branch(), 4);
    EXPECT_EQ(lookup->in_flight(), 4);
    EXPECT_NE(rig.transport.last_to(lan(5)), nullptr);
    rig.now = kStart + 3 * kSecond;
    ASSERT_TRUE(rig.answer(lan(0), ids[0]));
    EXPECT_EQ(lookup->branch(), 3);
    EXPECT_EQ(lookup->in_flight(), 3);
    EXPECT_FALSE(lookup->finished());
}

// The last request 2 s late no longer holds the traversal up: it converges
// then and lets that call go.
TEST(Traversal, ALateLastRequestNoLongerHoldsConvergence) {
    Rig rig;
    rig.contact(near(30, 1), 1);
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    rig.rpc.expire(rig.now + 1999 * kMs);
    EXPECT_FALSE(lookup->finished());
    rig.rpc.expire(rig.now + 2 * kSecond);
    ASSERT_TRUE(lookup->finished());
    EXPECT_NE(lookup->candidates()[0]->flags & Observer::kAbandoned, 0);
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    EXPECT_EQ(rig.done.size(), 1u);
}

// An error reply is a final failure: the candidate is written off and its
// contact counts one failure.
TEST(Traversal, AnErrorReplyFailsTheCandidateAndCountsAgainstItsContact) {
    Rig rig;
    const NodeId refusing = near(30, 1);
    const NodeId answering = near(20, 2);
    rig.contact(refusing, 1);
    rig.contact(answering, 2);
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    const auto query = rig.transport.last_to(lan(1));
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(rig.rpc.match_reply(krpc::make_error(query->transaction_id, 202, "Server Error"), lan(1), rig.now));
    EXPECT_NE(candidate_at(*lookup, lan(1))->flags & Observer::kFailed, 0);
    EXPECT_EQ(lookup->in_flight(), 1);
    for (const Contact& c : rig.table.closest(kTarget, 8, true))
        EXPECT_EQ(c.fails, c.id == refusing ? 1 : 0);
    EXPECT_FALSE(lookup->finished());
    ASSERT_TRUE(rig.answer(lan(2), answering));
    EXPECT_TRUE(lookup->finished());
}

// The start set: confirmed contacts, however far, before nearer ones that
// never answered us or stopped answering; those only fill it up to eight.
TEST(Traversal, StartsFromConfirmedContactsAndFillsUpWithTheOthers) {
    struct Case {
        const char* name;
        uint32_t confirmed;
        size_t others_taken;
    };
    const Case cases[] = {
        {"ten confirmed: only they", 10, 0},
        {"five confirmed: three others fill up", 5, 3},
        {"none confirmed: the eight nearest others", 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<Address> confirmed;
        for (uint32_t i = 0; i < c.confirmed; ++i) confirmed.push_back(rig.contact(near(2, i), i));
        // Nearer to the target than every confirmed one: heard of, or failing.
        for (uint32_t i = 0; i < 6; ++i) rig.table.heard_about(near(40 + static_cast<int>(i), 100 + i), lan(100 + i), true);
        for (uint32_t i = 0; i < 6; ++i) {
            rig.contact(near(60 + static_cast<int>(i), 200 + i), 200 + i);
            rig.table.node_failed(near(60 + static_cast<int>(i), 200 + i), lan(200 + i));
        }
        auto lookup = rig.find_peers();
        lookup->start(rig.now);
        size_t taken = 0;
        size_t others = 0;
        for (const auto& candidate : lookup->candidates()) {
            ++taken;
            if (std::find(confirmed.begin(), confirmed.end(), candidate->address) == confirmed.end()) ++others;
        }
        EXPECT_EQ(taken, std::min<size_t>(c.confirmed, 8) + c.others_taken);
        EXPECT_EQ(others, c.others_taken);
    }
}

// A node list that takes the candidates past 100 drops the farthest, and
// its call when it is in flight.
TEST(Traversal, TheHundredCandidateCutAbandonsTheFarthest) {
    Rig rig;
    const NodeId a = near(2, 1);
    const NodeId b = near(1, 2);
    const NodeId far = near(0, 3);
    rig.contact(a, 1);
    rig.contact(b, 2);
    rig.contact(far, 3);
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    ASSERT_EQ(lookup->in_flight(), 3);
    std::vector<krpc::NodeInfo> nodes;
    for (uint32_t k = 0; k < 97; ++k) nodes.push_back({near(20, 1000 + k), lan(1000 + k)});
    ASSERT_TRUE(rig.answer(lan(1), a, nodes));
    EXPECT_EQ(lookup->candidates().size(), 100u);
    ASSERT_NE(candidate_at(*lookup, lan(3)), nullptr);
    const size_t pending = rig.rpc.pending_count();
    ASSERT_TRUE(rig.answer(lan(2), b, {{near(30, 5000), lan(5000)}}));
    EXPECT_EQ(lookup->candidates().size(), 100u);
    EXPECT_EQ(lookup->sorted_count(), 100u);
    EXPECT_EQ(candidate_at(*lookup, lan(3)), nullptr);
    EXPECT_EQ(lookup->in_flight(), 3);
    // b answered (-1), the farthest was abandoned (-1), two new went out (+2).
    EXPECT_EQ(rig.rpc.pending_count(), pending);
    EXPECT_FALSE(rig.answer(lan(3), far)) << "the abandoned call is gone";
}

TEST(Traversal, SeedsLearnTheirIdFromTheAnswerOrFailQuietly) {
    Rig rig;
    auto lookup = rig.find_peers();
    lookup->add_seed(lan(1));
    lookup->add_seed(lan(2));
    lookup->start(rig.now);
    ASSERT_EQ(lookup->candidates().size(), 2u);
    EXPECT_EQ(lookup->sorted_count(), 0u);
    EXPECT_EQ(rig.sent(krpc::Method::get_peers).size(), 2u);
    const NodeId learnt = near(12, 1);
    ASSERT_TRUE(rig.answer(lan(1), learnt, {{near(5, 9), lan(9)}}));
    // In the sorted part at its distance: ahead of the node it told of.
    ASSERT_EQ(lookup->sorted_count(), 2u);
    EXPECT_EQ(lookup->candidates()[0]->id, learnt);
    EXPECT_EQ(lookup->candidates()[0]->address, lan(1));
    EXPECT_EQ(lookup->candidates()[1]->address, lan(9));
    EXPECT_EQ(lookup->candidates()[2]->address, lan(2));
    const std::vector<Contact> confirmed = rig.table.closest(kTarget, 8, false);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].id, learnt);
    ASSERT_TRUE(rig.answer(lan(9), near(5, 9)));
    rig.now += 15 * kSecond;
    rig.rpc.expire(rig.now);
    ASSERT_TRUE(lookup->finished());
    EXPECT_NE(candidate_at(*lookup, lan(2))->flags & Observer::kFailed, 0);
    EXPECT_EQ(rig.table.size(), 2u) << "the silent seed left the table as it was";
}

// Tokens: the first of a node stays, an empty one is none. Peers: each once,
// in batches of what is new, then all of them.
TEST(Traversal, TokensAndPeersFromTheReplies) {
    Rig rig;
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < 3; ++i) {
        ids.push_back(near(20 - static_cast<int>(i), i));
        rig.contact(ids.back(), i);
    }
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    const NodeId responder = near(40, 77);
    const Address p1 = Address::from_host_port("198.51.100.1", 1001);
    const Address p2 = Address::from_host_port("198.51.100.2", 1002);
    const Address p3 = Address::from_host_port("198.51.100.2", 1003);
    ASSERT_TRUE(rig.answer(lan(0), responder, {}, {p1, p2}, ""));
    EXPECT_TRUE(lookup->tokens().empty());
    ASSERT_TRUE(rig.answer(lan(1), responder, {}, {p2, p3}, "first"));
    ASSERT_TRUE(rig.answer(lan(2), responder, {}, {p1}, "second"));
    ASSERT_TRUE(lookup->finished());
    ASSERT_EQ(lookup->tokens().size(), 1u);
    EXPECT_EQ(lookup->tokens().at(responder), "first");
    ASSERT_EQ(rig.batches.size(), 2u);
    EXPECT_EQ(rig.batches[0], (std::vector<Address>{p1, p2}));
    EXPECT_EQ(rig.batches[1], (std::vector<Address>{p3}));
    ASSERT_EQ(rig.done.size(), 1u);
    EXPECT_EQ(rig.done[0], (std::vector<Address>{p1, p2, p3}));
}

TEST(Traversal, AnnounceWithoutTokensSendsNothingAndStillFinishes) {
    Rig rig;
    const NodeId id = near(20, 1);
    rig.contact(id, 1);
    auto lookup = rig.announce(7000, true);
    lookup->start(rig.now);
    ASSERT_TRUE(rig.answer(lan(1), id));
    ASSERT_TRUE(lookup->finished());
    EXPECT_TRUE(rig.sent(krpc::Method::announce_peer).empty());
    EXPECT_EQ(rig.done.size(), 1u);
}

TEST(Traversal, QueriesCarryTheWantList) {
    Rig rig;
    rig.contact(near(20, 1), 1);
    auto lookup = rig.find_peers();
    lookup->set_want({"n6"});
    lookup->start(rig.now);
    const auto sent = rig.sent(krpc::Method::get_peers);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].want, (std::vector<std::string>{"n6"}));
    EXPECT_EQ(sent[0].info_hash, kTarget);
    EXPECT_EQ(sent[0].id, kOwn);
}

TEST(Traversal, DestroyingItCancelsItsPendingCalls) {
    Rig rig;
    for (uint32_t i = 0; i < 5; ++i) rig.contact(near(20, i), i);
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    ASSERT_EQ(rig.rpc.pending_count(), 3u);
    lookup.reset();
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    rig.rpc.expire(rig.now + 20 * kSecond);  // nothing may reach the destroyed traversal
}

// Answering nodes choose their "values": however many they send, a lookup
// keeps a bounded number, each reported once.
TEST(Traversal, HostileValuesAreBoundedPerLookup) {
    Rig rig;
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < 4; ++i) {
        ids.push_back(near(20 - static_cast<int>(i), i));
        rig.contact(ids.back(), i);
    }
    auto lookup = rig.find_peers();
    lookup->start(rig.now);
    for (uint32_t i = 0; i < 4; ++i) {
        std::vector<Address> values;
        for (uint32_t k = 0; k < 1000; ++k)
            values.push_back(Address::from_host_port("198.51.100.9", static_cast<uint16_t>(i * 1000 + k + 1)));
        ASSERT_TRUE(rig.answer(lan(i), ids[i], {}, values, "t"));
    }
    ASSERT_TRUE(lookup->finished());
    EXPECT_EQ(lookup->peers().size(), FindPeers::kMaxPeers);
    size_t batched = 0;
    for (const auto& batch : rig.batches) batched += batch.size();
    EXPECT_EQ(batched, FindPeers::kMaxPeers);
    ASSERT_EQ(rig.done.size(), 1u);
    EXPECT_EQ(rig.done[0].size(), FindPeers::kMaxPeers);
}

}  // namespace
}  // namespace libkvel::dht
