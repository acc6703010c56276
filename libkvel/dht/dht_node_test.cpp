#include "libkvel/dht/dht_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libkvel/core/bencode.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/bep42.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int64_t kStart = 1'000'000 * kSecond;

const NodeId kOwn = id_sharing(NodeId{}, 0, 0xABC);
const NodeId kHash = id_sharing(kOwn, 4, 0x4A5);

Address at(const char* ip, uint16_t port = 6881) { return Address::from_host_port(ip, port); }

struct Rig {
    FakeTransport transport;
    DhtNode node;
    int64_t now = kStart;

    explicit Rig(bool v6 = false) : node(transport, kOwn, v6) {}

    void receive(const krpc::Message& message, const Address& from) {
        node.dispatch(krpc::encode(message), from, now);
    }
    // What the node last sent to `to`.
    std::unique_ptr<krpc::Message> last(const Address& to) const { return transport.last_to(to); }

    // `count` confirmed contacts at public addresses, nearest the own id last.
    std::vector<Contact> contacts(uint32_t count, uint32_t first = 0) {
        for (uint32_t i = first; i < first + count; ++i)
            EXPECT_TRUE(node.table().node_seen(id_sharing(kOwn, static_cast<int>(i % 20), i), public_address(i), 40,
                                               false));
        return node.table().closest(kHash, 8, false);
    }

    // Answers the last query the node sent to `to`.
    void answer(const Address& to, krpc::Message reply) {
        const auto query = last(to);
        ASSERT_NE(query, nullptr);
        reply.transaction_id = query->transaction_id;
        receive(reply, to);
    }

    std::vector<krpc::Message> queries(krpc::Method method, size_t from = 0) const {
        std::vector<krpc::Message> out;
        for (size_t i = from; i < transport.sent.size(); ++i) {
            auto m = krpc::decode(transport.sent[i].bytes);
            if (m && m->type == krpc::MessageType::query && m->method == method) out.push_back(*m);
        }
        return out;
    }

    // The token the node hands `from` for `hash`.
    std::string token_for(const Address& from, const NodeId& hash) {
        receive(krpc::make_get_peers_query("gp", id_sharing(kOwn, 9, from.port), hash), from);
        return last(from)->token;
    }
};

std::vector<NodeId> ids_of(const std::vector<krpc::NodeInfo>& nodes) {
    std::vector<NodeId> ids;
    for (const auto& n : nodes) ids.push_back(n.id);
    return ids;
}

std::vector<NodeId> ids_of(const std::vector<Contact>& contacts) {
    std::vector<NodeId> ids;
    for (const auto& c : contacts) ids.push_back(c.id);
    return ids;
}

bool in_table(const DhtNode& node, const Address& address) {
    for (const Bucket& bucket : node.table().buckets())
        for (const std::vector<Contact>* list : {&bucket.live, &bucket.replacements})
            for (const Contact& c : *list)
                if (c.address == address) return true;
    return false;
}

TEST(DhtNode, GetPeersAnswersNodesAndOnceAnnouncedTheValuesToo) {
    Rig rig;
    rig.contacts(12);
    // Never-confirmed contacts are never handed out.
    rig.node.table().heard_about(id_sharing(kHash, 150, 1), public_address(500), false);
    const std::vector<Contact> closest = rig.node.table().closest(kHash, 8, false);
    ASSERT_EQ(closest.size(), 8u);

    const Address querier = at("198.51.100.7", 4000);
    rig.receive(krpc::make_get_peers_query("q1", id_sharing(kOwn, 3, 77), kHash), querier);
    auto answer = rig.last(querier);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->type, krpc::MessageType::response);
    EXPECT_EQ(answer->transaction_id, "q1");
    EXPECT_EQ(answer->responder_id, kOwn);
    EXPECT_EQ(ids_of(answer->nodes), ids_of(closest));
    EXPECT_TRUE(answer->values.empty());
    EXPECT_FALSE(answer->token.empty());
    ASSERT_TRUE(answer->external_address.has_value());
    EXPECT_EQ(*answer->external_address, querier);

    rig.receive(krpc::make_announce_peer_query("q2", id_sharing(kOwn, 3, 77), kHash, 7001, answer->token, false),
                querier);
    answer = rig.last(querier);
    ASSERT_EQ(answer->type, krpc::MessageType::response);
    EXPECT_EQ(answer->transaction_id, "q2");
    EXPECT_EQ(*answer->external_address, querier);

    const Address asker = at("198.51.100.8", 4001);
    rig.receive(krpc::make_get_peers_query("q3", id_sharing(kOwn, 3, 78), kHash), asker);
    answer = rig.last(asker);
    EXPECT_EQ(answer->values, (std::vector<Address>{at("198.51.100.7", 7001)}));
    // The values come with the nodes, confirmed ones only.
    EXPECT_EQ(ids_of(answer->nodes), ids_of(closest));
    EXPECT_FALSE(answer->token.empty());
}

TEST(DhtNode, PingAndFindNodeAnswersTellTheQuerierHowItWasSeen) {
    Rig rig;
    rig.contacts(10);
    const Address querier = at("198.51.100.9", 51413);
    rig.receive(krpc::make_ping_query("p", id_sharing(kOwn, 2, 1)), querier);
    auto answer = rig.last(querier);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->responder_id, kOwn);
    EXPECT_EQ(answer->external_address, querier);

    krpc::Message find = krpc::make_ping_query("f", id_sharing(kOwn, 2, 1));
    find.method = krpc::Method::find_node;
    find.target = kHash;
    rig.receive(find, querier);
    answer = rig.last(querier);
    EXPECT_EQ(answer->external_address, querier);
    EXPECT_EQ(ids_of(answer->nodes), ids_of(rig.node.table().closest(kHash, 8, false)));
    // The querier is in the table now, but only as heard of.
    ASSERT_TRUE(in_table(rig.node, querier));
    for (const Contact& c : rig.node.table().closest(id_sharing(kOwn, 2, 1), 200, true))
        EXPECT_TRUE(!(c.address == querier) || c.fails == Contact::kUnconfirmed);
}

// Anyone can forge a query's source: a querier waits among the replacements,
// one of them is pinged a second, and only an answer makes one live.
TEST(DhtNode, QueriersWaitUntilTheyAnswerOurPing) {
    Rig rig;
    std::vector<Address> queriers;
    for (uint32_t i = 0; i < 20; ++i) {
        queriers.push_back(public_address(i));
        rig.receive(krpc::make_ping_query("q", id_sharing(kOwn, 0, i)), queriers.back());
    }
    EXPECT_EQ(rig.transport.sent.size(), 20u) << "every query is answered";
    EXPECT_EQ(rig.node.table().size(), 0u);
    ASSERT_EQ(rig.node.table().buckets()[0].replacements.size(), RoutingTable::kMaxReplacements);

    const auto pinged_since = [&rig](size_t from) {
        std::vector<Address> to;
        for (size_t i = from; i < rig.transport.sent.size(); ++i) {
            const auto m = krpc::decode(rig.transport.sent[i].bytes);
            if (m && m->type == krpc::MessageType::query && m->method == krpc::Method::ping)
                to.push_back(rig.transport.sent[i].to);
        }
        return to;
    };
    size_t mark = rig.transport.sent.size();
    rig.node.tick(rig.now);
    const std::vector<Address> first = pinged_since(mark);
    EXPECT_EQ(first.size(), DhtNode::kQuerierPingsPerRound);
    mark = rig.transport.sent.size();
    rig.node.tick(rig.now + 500 * kMs);
    EXPECT_TRUE(pinged_since(mark).empty()) << "one round a second";
    mark = rig.transport.sent.size();
    rig.now += kSecond;
    rig.node.tick(rig.now);
    const std::vector<Address> second = pinged_since(mark);
    ASSERT_EQ(second.size(), DhtNode::kQuerierPingsPerRound);
    for (const Address& a : second) EXPECT_EQ(std::count(first.begin(), first.end(), a), 0) << "pinged once";

    // The one that answers is live and confirmed; the silent ones go at 15 s.
    rig.answer(second[0], krpc::make_response("", id_sharing(kOwn, 0, second[0].ip.bytes[2])));
    ASSERT_EQ(rig.node.table().size(), 1u);
    EXPECT_EQ(rig.node.table().good_contacts()[0].address, second[0]);
    rig.now += 16 * kSecond;
    rig.node.tick(rig.now);
    EXPECT_EQ(rig.node.table().size(), 1u);
    for (const Address& a : first) EXPECT_FALSE(in_table(rig.node, a)) << "silent for 15 s: dropped";
    EXPECT_EQ(rig.node.table().buckets()[0].replacements.size(),
              RoutingTable::kMaxReplacements - first.size() - second.size());
}

TEST(DhtNode, AnnouncePortIsTheSourcePortWhenImplied) {
    struct Case {
        const char* name;
        bool implied;
        uint16_t port_argument;
        uint16_t stored;
    };
    const Case cases[] = {
        {"implied: the datagram's source port", true, 7001, 4000},
        {"explicit: the port argument", false, 7001, 7001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const Address querier = at("198.51.100.7", 4000);
        const std::string token = rig.token_for(querier, kHash);
        rig.receive(krpc::make_announce_peer_query("a", id_sharing(kOwn, 3, 1), kHash, c.port_argument, token,
                                                   c.implied),
                    querier);
        EXPECT_EQ(rig.node.peers().get(kHash, 128), (std::vector<Address>{at("198.51.100.7", c.stored)}));
    }
}

TEST(DhtNode, AnnounceWithSomeoneElsesTokenIsRefused) {
    Rig rig;
    LogCapture log;
    const std::string token = rig.token_for(at("198.51.100.1", 4000), kHash);
    const Address thief = at("198.51.100.2", 4000);
    rig.receive(krpc::make_announce_peer_query("a", id_sharing(kOwn, 3, 2), kHash, 7001, token, false), thief);
    const auto answer = rig.last(thief);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->type, krpc::MessageType::error);
    EXPECT_EQ(answer->error_code, 203);
    EXPECT_EQ(answer->error_message, "Invalid token");
    EXPECT_EQ(rig.node.peers().hash_count(), 0u);
    EXPECT_FALSE(in_table(rig.node, thief));
    EXPECT_NE(log.text().find("announce_peer from 198.51.100.2:4000 rejected: invalid token"), std::string::npos);
}

// Node lists of incoming messages keep only entries a node of our family can
// use: its family, a port, an address that is not all zero.
TEST(DhtNode, NodeListsKeepOnlyUsableEntriesOfTheNodesFamily) {
    struct Case {
        bool v6;
        const char* seed;
        std::vector<const char*> kept;
    };
    const Case cases[] = {
        {false, "192.168.5.1", {"192.168.5.2"}},
        {true, "fd00::1", {"fd00::2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v6 ? "IPv6 node" : "IPv4 node");
        Rig rig(c.v6);
        const Address seed = at(c.seed);
        rig.node.start_bootstrap({seed}, rig.now);
        krpc::Message reply = krpc::make_find_node_response("", id_sharing(kOwn, 1, 1),
                                                            {
                                                                {id_sharing(kOwn, 5, 1), at("192.168.5.2")},
                                                                {id_sharing(kOwn, 5, 2), at("fd00::2")},
                                                                {id_sharing(kOwn, 5, 3), at("192.168.5.3", 0)},
                                                                {id_sharing(kOwn, 5, 4), at("fd00::3", 0)},
                                                                {id_sharing(kOwn, 5, 5), at("0.0.0.0")},
                                                                {id_sharing(kOwn, 5, 6), at("::")},
                                                            });
        rig.answer(seed, reply);
        ASSERT_EQ(rig.node.lookups().size(), 1u);
        std::vector<Address> candidates;
        for (const auto& candidate : rig.node.lookups()[0]->candidates())
            if (!(candidate->address == seed)) candidates.push_back(candidate->address);
        std::vector<Address> kept;
        for (const char* ip : c.kept) kept.push_back(at(ip));
        EXPECT_EQ(candidates, kept);
        EXPECT_EQ(rig.node.table().size(), 1 + kept.size()) << "the seed and what it told of";
    }
}

TEST(DhtNode, APingRecordsWhicheverIdAnswersAndAnUnansweredOneFailsAt15s) {
    Rig rig;
    const Address moved = at("192.168.1.10");
    const NodeId old_id = id_sharing(kOwn, 3, 1);
    const NodeId new_id = id_sharing(kOwn, 3, 2);
    rig.node.ping(old_id, moved, rig.now);
    rig.answer(moved, krpc::make_response("", new_id));
    const std::vector<Contact> seen = rig.node.table().closest(new_id, 8, false);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, new_id);
    EXPECT_EQ(seen[0].address, moved);

    const Address silent = at("192.168.1.11");
    const NodeId silent_id = id_sharing(kOwn, 6, 3);
    ASSERT_TRUE(rig.node.table().node_seen(silent_id, silent, 30, true));
    rig.node.ping(silent_id, silent, rig.now);
    rig.node.tick(rig.now + 14 * kSecond);
    const auto fails = [&rig, &silent_id] {
        for (const Contact& c : rig.node.table().closest(silent_id, 8, true))
            if (c.id == silent_id) return static_cast<int>(c.fails);
        return -1;
    };
    EXPECT_EQ(fails(), 0);
    rig.node.tick(rig.now + 15 * kSecond);
    EXPECT_EQ(fails(), 1);
}

// Left alone and ticked every second: one refresh ping every 6 s, and a
// self-lookup every 6 minutes, or at the first tick after a running lookup.
TEST(DhtNode, TicksPingEverySixSecondsAndLookUpSelfEverySixMinutes) {
    Rig rig;
    rig.contacts(10);
    std::vector<int64_t> pings;
    std::vector<int64_t> self_lookups;
    uint32_t last_sequence = 0;
    bool any = false;
    size_t seen = 0;
    for (int64_t t = 0; t <= 1080 * kSecond; t += kSecond) {
        rig.now = kStart + t;
        rig.node.tick(rig.now);
        // Every ping is answered, so the contacts stay; lookups go unanswered.
        for (; seen < rig.transport.sent.size(); ++seen) {
            const auto& datagram = rig.transport.sent[seen];
            const auto m = krpc::decode(datagram.bytes);
            if (m->method != krpc::Method::ping) continue;
            pings.push_back(t);
            for (const Contact& c : rig.node.table().closest(kOwn, 200, true))
                if (c.address == datagram.to) {
                    krpc::Message reply = krpc::make_response(m->transaction_id, c.id);
                    rig.node.dispatch(krpc::encode(reply), datagram.to, rig.now + 50 * kMs);
                }
        }
        if (!rig.node.lookups().empty()) {
            const Traversal& newest = *rig.node.lookups().back();
            if ((!any || newest.sequence() != last_sequence) && newest.target() == kOwn)
                self_lookups.push_back(t);
            any = true;
            last_sequence = newest.sequence();
        }
        if (t == 719 * kSecond) {
            // Still running at the 720 s tick, which must leave the self-lookup for later.
            rig.node.start_find_peers(kHash, nullptr, nullptr, rig.now + 500 * kMs);
            last_sequence = rig.node.lookups().back()->sequence();
            any = true;
        }
    }
    ASSERT_FALSE(pings.empty());
    for (size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pings[i], static_cast<int64_t>(6 * i) * kSecond) << i;
    // 0 and 360 s; at 720 s the find_peers started at 719.5 s still runs (its
    // silent candidates hold it a few seconds), so the self-lookup follows at
    // the first tick after it left the list; the next one is due past 1080 s.
    ASSERT_EQ(self_lookups.size(), 3u);
    EXPECT_EQ(self_lookups[0], 0);
    EXPECT_EQ(self_lookups[1], 360 * kSecond);
    EXPECT_GT(self_lookups[2], 722 * kSecond);
    EXPECT_LE(self_lookups[2], 740 * kSecond);
}

TEST(DhtNode, LookupsOfAThinTableAlsoAskTheSeeds) {
    struct Case {
        const char* name;
        uint32_t contacts;
        bool bootstrap;
        size_t seeds;
    };
    const Case cases[] = {
        {"find_peers, 2 contacts: the seeds too", 2, false, 2},
        {"find_peers, 3 contacts: no seeds", 3, false, 0},
        {"bootstrap, 3 contacts: the seeds it is given", 3, true, 1},
    };
    const std::vector<Address> seeds{at("192.168.9.1"), at("192.168.9.2")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.contacts(c.contacts);
        rig.node.set_seeds(seeds);
        if (c.bootstrap)
            rig.node.start_bootstrap({at("192.168.9.3")}, rig.now);
        else
            rig.node.start_find_peers(kHash, nullptr, nullptr, rig.now);
        size_t flagged = 0;
        for (const auto& candidate : rig.node.lookups().back()->candidates())
            if (candidate->flags & Observer::kSeed) ++flagged;
        EXPECT_EQ(flagged, c.seeds);
    }
}

TEST(DhtNode, GetPeersQueriesWantTheNodesFamily) {
    for (const bool v6 : {false, true}) {
        Rig rig(v6);
        rig.node.start_find_peers(kHash, nullptr, nullptr, rig.now);
        rig.node.start_bootstrap({at(v6 ? "fd00::9" : "192.168.9.9")}, rig.now);
        const auto sent = rig.queries(krpc::Method::get_peers);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].want, std::vector<std::string>{v6 ? "n6" : "n4"});
    }
}

TEST(DhtNode, HasActiveLookupIsOnlyForUnfinishedOnesOfThatKind) {
    Rig rig;
    const Address contact = at("192.168.1.20");
    const NodeId id = id_sharing(kOwn, 2, 5);
    ASSERT_TRUE(rig.node.table().node_seen(id, contact, 30, true));
    rig.node.start_announce(kHash, 7000, true, nullptr, nullptr, rig.now);
    EXPECT_TRUE(rig.node.has_active_lookup(kHash, true));
    EXPECT_FALSE(rig.node.has_active_lookup(kHash, false));
    EXPECT_FALSE(rig.node.has_active_lookup(kOwn, true));
    rig.answer(contact, krpc::make_response("", id));
    ASSERT_TRUE(rig.node.lookups()[0]->finished());
    EXPECT_EQ(rig.node.lookups().size(), 1u) << "still listed until the next tick";
    EXPECT_FALSE(rig.node.has_active_lookup(kHash, true));
    rig.node.tick(rig.now + kSecond);
    EXPECT_TRUE(std::none_of(rig.node.lookups().begin(), rig.node.lookups().end(),
                             [](const auto& l) { return l->target() == kHash; }));
}

TEST(DhtNode, FormatAddresses) {
    std::vector<Address> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back(at(("192.0.2." + std::to_string(i)).c_str(), 80));
    EXPECT_EQ(format_addresses(eight, 6),
              "192.0.2.1:80, 192.0.2.2:80, 192.0.2.3:80, 192.0.2.4:80, 192.0.2.5:80, 192.0.2.6:80 (+2 more)");
    EXPECT_EQ(format_addresses({eight[0], eight[1]}, 6), "192.0.2.1:80, 192.0.2.2:80");
    EXPECT_EQ(format_addresses({}, 6), "");
}

TEST(DhtNode, LookupLogLines) {
    LogCapture log;
    Rig rig;
    const Address contact = at("192.168.1.20");
    const NodeId id = id_sharing(kOwn, 2, 5);
    ASSERT_TRUE(rig.node.table().node_seen(id, contact, 30, true));
    std::vector<std::vector<Address>> found;
    rig.node.start_find_peers(kHash, nullptr, [&found](const auto& all) { found.push_back(all); }, rig.now);
    const uint32_t find_sequence = rig.node.lookups().back()->sequence();
    rig.now += 250 * kMs;
    rig.answer(contact, krpc::make_get_peers_nodes_response("", id, {}, "t"));
    ASSERT_EQ(found.size(), 1u);
    rig.node.tick(rig.now);
    rig.node.start_announce(kHash, 7000, true, nullptr, nullptr, rig.now);
    const uint32_t announce_sequence = rig.node.lookups().back()->sequence();
    const Address peer = at("198.51.100.3", 9000);
    rig.now += 40 * kMs;
    rig.answer(contact, krpc::make_get_peers_values_response("", id, {peer}, "t"));
    rig.node.start_bootstrap({}, rig.now);
    const uint32_t bootstrap_sequence = rig.node.lookups().back()->sequence();
    rig.answer(contact, krpc::make_response("", id));
    const std::string h = kHash.short_hex();
    for (const std::string& line : {
             "[dht.find] find_peers " + h + " L" + std::to_string(find_sequence) + " started (table=1)",
             "[dht.find] find_peers " + h + " \u2192 0 peer(s) in 250ms\n",
             "[dht.find] announce " + h + " L" + std::to_string(announce_sequence) +
                 " on port 7000 (implied) started (table=1)",
             "[dht.find] announce " + h + ": +1 peer(s): 198.51.100.3:9000",
             "[dht.find] announce " + h + " complete in 40ms (1 peer(s) seen)",
             "[dht.find] bootstrap lookup L" + std::to_string(bootstrap_sequence) + ": 0 seed(s), table=1",
             std::string("[dht.find] bootstrap complete \u2014 routing table: 1 node(s), 1 bucket(s)"),
             // The first tick: its refresh ping and its self-lookup are out.
             std::string("[dht] activity: 1 lookup(s), 2 rpc in-flight, 0 stored hash(es)"),
         })
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
}

// Only answers to our own calls vote, one voter per /24: five forged
// responses, unsolicited or from another address than the one asked, or
// five answers from hosts of one network, move neither the address nor the id.
TEST(DhtNode, RepliesVoteForTheExternalAddress) {
    const IpAddress outside = *IpAddress::parse("198.51.100.200");
    enum class Sent { unsolicited, answering_another_address, answering };
    struct Case {
        const char* name;
        Sent sent;
        bool one_network;
        bool adopted;
    };
    const Case cases[] = {
        {"unsolicited, five forged sources", Sent::unsolicited, false, false},
        {"our calls' ids, forged sources", Sent::answering_another_address, false, false},
        {"answers to our pings, five hosts of one /24", Sent::answering, true, false},
        {"answers to our pings, five networks", Sent::answering, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (uint32_t i = 0; i < 5; ++i) {
            Address asked = public_address(c.one_network ? 0 : i);
            if (c.one_network) asked.ip.bytes[3] = static_cast<uint8_t>(10 + i);
            const NodeId id = id_sharing(kOwn, 1, i);
            krpc::Message reply = krpc::make_response("zz", id);
            reply.external_address = Address{outside, 6881};
            if (c.sent == Sent::unsolicited) {
                rig.receive(reply, asked);
                continue;
            }
            rig.node.ping(id, asked, rig.now);
            reply.transaction_id = rig.last(asked)->transaction_id;
            rig.receive(reply, c.sent == Sent::answering ? asked : public_address(100 + i));
        }
        EXPECT_EQ(rig.node.external_ip() == outside, c.adopted);
        EXPECT_EQ(rig.node.own_id() != kOwn, c.adopted);
        EXPECT_EQ(rig.node.table().own_id(), rig.node.own_id());
    }
}

// Malformed values inside a reply cost only that value: the reply still
// answers its call and gives what is sound in it.
TEST(DhtNode, HostileValuesInAReplyAreCheckedOneByOne) {
    Rig rig;
    const Address contact = at("192.168.1.20");
    const NodeId id = id_sharing(kOwn, 2, 5);
    ASSERT_TRUE(rig.node.table().node_seen(id, contact, 30, true));
    std::vector<Address> found;
    rig.node.start_find_peers(kHash, nullptr, [&found](const auto& all) { found = all; }, rig.now);
    const auto query = rig.last(contact);
    ASSERT_NE(query, nullptr);

    BencodeValue root(BencodeValue::Dictionary{});
    BencodeValue& r = root["r"] = BencodeValue(BencodeValue::Dictionary{});
    r["id"] = BencodeValue(std::string("short"));          // 5 bytes: zero-padded
    r["nodes"] = BencodeValue(std::string(27, 'x'));       // not a multiple of 26: dropped
    r["nodes6"] = BencodeValue(std::string(38 + 1, 'y'));  // nor of 38
    BencodeValue::List values;
    values.emplace_back(std::string("\xC6\x33\x64\x05\x1F\x90", 6));  // 198.51.100.5:8080
    values.emplace_back(std::string(7, 'z'));                           // dropped
    values.emplace_back(std::string());                                 // nothing
    r["values"] = BencodeValue(std::move(values));
    r["token"] = BencodeValue(std::string(600, 'T'));
    root["ip"] = BencodeValue(std::string(5, 'i'));  // not an address: no vote
    root["t"] = BencodeValue(std::string(query->transaction_id));
    root["y"] = "r";
    rig.node.dispatch(root.encode(), contact, rig.now);

    ASSERT_EQ(rig.node.lookups().size(), 1u);
    const auto& lookup = static_cast<const FindPeers&>(*rig.node.lookups()[0]);
    ASSERT_TRUE(lookup.finished()) << "the call was answered";
    EXPECT_EQ(found, (std::vector<Address>{at("198.51.100.5", 8080)}));
    ASSERT_EQ(lookup.tokens().size(), 1u);
    EXPECT_EQ(lookup.tokens().begin()->first, NodeId::from_string("short"));
    EXPECT_EQ(lookup.candidates().size(), 1u);
    EXPECT_TRUE(rig.node.external_ip().family == IpFamily::Unset);
}

TEST(DhtNode, AFloodFromOneAddressIsCutOffBeforeDecoding) {
    Rig rig;
    const Address flooder = at("198.51.100.66", 4000);
    for (int i = 0; i < 60; ++i) rig.receive(krpc::make_ping_query("p" + std::to_string(i), kHash), flooder);
    size_t answers = 0;
    for (const auto& d : rig.transport.sent) answers += d.to == flooder ? 1 : 0;
    EXPECT_EQ(answers, static_cast<size_t>(RateLimiter::kMaxPerWindow));
}

TEST(DhtNode, DefaultRouters) {
    const std::vector<Seed> routers = DhtNode::default_routers();
    ASSERT_EQ(routers.size(), 5u);
    for (size_t i = 0; i < routers.size(); ++i) {
        EXPECT_FALSE(routers[i].host.empty());
        EXPECT_EQ(routers[i].port, i == 3 ? 25401 : 6881);
    }
}

}  // namespace
}  // namespace libkvel::dht
