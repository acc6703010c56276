#include "libkvel/dht/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

// Contact ids come from small seeds; this one stays clear of them.
NodeId own_id() { return id_sharing(NodeId{}, 0, 0xC0FFEE); }

Address at(const char* ip, uint16_t port = 6881) { return Address::from_host_port(ip, port); }

const Contact* find(const RoutingTable& table, const NodeId& id, bool live = true) {
    for (const Bucket& bucket : table.buckets())
        for (const Contact& c : live ? bucket.live : bucket.replacements)
            if (c.id == id) return &c;
    return nullptr;
}

size_t replacements(const RoutingTable& table) {
    size_t total = 0;
    for (const Bucket& bucket : table.buckets()) total += bucket.replacements.size();
    return total;
}

// A bucket 0 of eight confirmed contacts that cannot split: they all differ
// from the own id in bit 0, as any newcomer of bucket 0 does.
std::vector<NodeId> fill_unsplittable(RoutingTable& table, uint32_t first = 0) {
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < 8; ++i) {
        ids.push_back(id_sharing(table.own_id(), 0, 100 + first + i));
        EXPECT_TRUE(table.node_seen(ids.back(), public_address(first + i), 50, false));
    }
    return ids;
}

// Every case of the table, each on a table of its own.
TEST(RoutingTable, Cases) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const NodeId self = own_id();
    const Case cases[] = {
        {"refuses its own id, port 0, an all-zero address and no family",
         [&] {
             RoutingTable table(self, true);
             const NodeId other = id_sharing(self, 3, 7);
             EXPECT_FALSE(table.node_seen(self, at("203.0.113.1"), 10, false));
             EXPECT_FALSE(table.node_seen(other, at("203.0.113.1", 0), 10, false));
             EXPECT_FALSE(table.node_seen(other, at("0.0.0.0"), 10, false));
             EXPECT_FALSE(table.node_seen(other, at("::"), 10, false));
             Address unset;
             unset.port = 6881;
             EXPECT_FALSE(table.node_seen(other, unset, 10, false));
             table.heard_about(self, at("203.0.113.2"), false);
             table.node_failed(self, at("203.0.113.2"));
             EXPECT_EQ(table.size(), 0u);
             EXPECT_EQ(replacements(table), 0u);
         }},
        {"bucket 0 takes 128 before it splits; then bucket 1 keeps 64 and 8 waiting",
         [&] {
             RoutingTable table(self, true);
             std::vector<NodeId> deep;  // go to bucket 1 and beyond at the split
             for (uint32_t i = 0; i < 28; ++i)
                 ASSERT_TRUE(table.node_seen(id_sharing(self, 0, i), public_address(i), 50, false));
             for (uint32_t i = 0; i < 100; ++i) {
                 deep.push_back(id_sharing(self, 1 + static_cast<int>(i % 5), 1000 + i));
                 ASSERT_TRUE(table.node_seen(deep.back(), public_address(100 + i), 50, false));
             }
             EXPECT_EQ(table.size(), 128u);
             EXPECT_EQ(table.buckets().size(), 1u);
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 500), public_address(500), 50, false));
             ASSERT_EQ(table.buckets().size(), 2u);
             EXPECT_EQ(table.buckets()[0].live.size(), 29u);
             EXPECT_EQ(table.buckets()[1].live.size(), 64u);
             EXPECT_EQ(table.buckets()[1].replacements.size(), 8u);
             // Of equals the first go: 36 to the waiting list, the first 28 of them out.
             EXPECT_EQ(find(table, deep[0]), nullptr);
             EXPECT_EQ(find(table, deep[0], false), nullptr);
             EXPECT_NE(find(table, deep[28], false), nullptr);
             EXPECT_NE(find(table, deep[36]), nullptr);
             // The contacts that went no longer hold their IPs.
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 501), public_address(100), 50, false));
         }},
        {"an unconfirmed contact never splits a bucket or displaces a live one",
         [&] {
             RoutingTable table(self, false);
             for (uint32_t i = 0; i < 8; ++i)
                 ASSERT_TRUE(table.node_seen(id_sharing(self, static_cast<int>(i % 2), i), public_address(i), 50, false));
             table.heard_about(id_sharing(self, 0, 50), public_address(50), false);
             EXPECT_EQ(table.buckets().size(), 1u);
             EXPECT_EQ(table.size(), 8u);
             EXPECT_EQ(replacements(table), 1u);
             // A confirmed one does split it.
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 51), public_address(51), 50, false));
             EXPECT_EQ(table.buckets().size(), 2u);
         }},
        {"one contact per public IP; the same address under a new id replaces the old",
         [&] {
             RoutingTable table(self, false);
             const NodeId a = id_sharing(self, 0, 1);
             ASSERT_TRUE(table.node_seen(a, at("198.51.100.7", 6881), 50, false));
             EXPECT_FALSE(table.node_seen(id_sharing(self, 2, 2), at("198.51.100.7", 6882), 50, false));
             table.heard_about(id_sharing(self, 0, 3), at("198.51.100.7", 6881), false);
             EXPECT_NE(find(table, a), nullptr);
             const NodeId d = id_sharing(self, 0, 4);
             EXPECT_FALSE(table.node_seen(d, at("198.51.100.7", 6881), 50, false));
             EXPECT_EQ(table.size(), 0u);
             EXPECT_TRUE(table.node_seen(d, at("198.51.100.7", 6881), 50, false));

             // Where the old entry was live, a waiting contact takes its place.
             RoutingTable full(self, false);
             const std::vector<NodeId> ids = fill_unsplittable(full);
             const NodeId spare = id_sharing(self, 0, 400);
             full.heard_about(spare, public_address(400), false);
             EXPECT_FALSE(full.node_seen(id_sharing(self, 0, 401), public_address(0), 50, false));
             EXPECT_EQ(find(full, ids[0]), nullptr);
             EXPECT_NE(find(full, spare), nullptr);
             EXPECT_EQ(full.size(), 8u);
         }},
        {"one contact per /24 or /64 in a bucket, live or waiting",
         [&] {
             RoutingTable table(self, false);
             for (uint32_t i = 0; i < 8; ++i)
                 ASSERT_TRUE(table.node_seen(id_sharing(self, i < 4 ? 0 : 1, i), public_address(i), 50, false));
             ASSERT_TRUE(table.node_seen(id_sharing(self, 0, 8), public_address(8), 50, false));
             ASSERT_EQ(table.buckets().size(), 2u);  // bucket 0 holds 5, bucket 1 holds 4
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 10), at("203.0.113.1"), 50, false));
             EXPECT_FALSE(table.node_seen(id_sharing(self, 0, 11), at("203.0.113.2"), 50, false));
             EXPECT_TRUE(table.node_seen(id_sharing(self, 1, 12), at("203.0.113.3"), 50, false));
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 13), at("2001:db8:1:2::1"), 50, false));
             EXPECT_FALSE(table.node_seen(id_sharing(self, 0, 14), at("2001:db8:1:2::99"), 50, false));
             EXPECT_TRUE(table.node_seen(id_sharing(self, 0, 15), at("2001:db8:1:3::1"), 50, false));
             ASSERT_EQ(table.buckets()[0].live.size(), 8u);
             table.heard_about(id_sharing(self, 0, 16), at("192.0.2.1"), false);
             ASSERT_EQ(table.buckets()[0].replacements.size(), 1u);
             const NodeId neighbour = id_sharing(self, 0, 17);
             table.heard_about(neighbour, at("192.0.2.2"), false);
             EXPECT_EQ(find(table, neighbour, false), nullptr);
         }},
        {"private, loopback and link-local addresses are exempt from both rules",
         [&] {
             RoutingTable table(self, false);
             const char* addresses[] = {"192.168.1.5", "192.168.1.5", "10.0.0.1", "10.0.0.2",
                                        "127.0.0.1",   "127.0.0.1",   "fe80::1",  "fe80::2"};
             for (uint32_t i = 0; i < 8; ++i)
                 EXPECT_TRUE(table.node_seen(id_sharing(self, 0, i), at(addresses[i], static_cast<uint16_t>(1000 + i)),
                                             50, false))
                     << addresses[i];
             EXPECT_EQ(table.size(), 8u);
         }},
        {"a failing live contact gives way to a confirmed newcomer first",
         [&] {
             RoutingTable table(self, false);
             const std::vector<NodeId> ids = fill_unsplittable(table);
             table.node_failed(ids[3], public_address(3));
             ASSERT_EQ(find(table, ids[3])->fails, 1);
             const NodeId newcomer = id_sharing(self, 0, 77);
             EXPECT_TRUE(table.node_seen(newcomer, public_address(77), 90, false));
             EXPECT_EQ(find(table, ids[3]), nullptr);
             EXPECT_NE(find(table, newcomer), nullptr);
             EXPECT_EQ(table.size(), 8u);
             // Its IP went with it.
             EXPECT_TRUE(table.node_seen(id_sharing(self, 5, 78), public_address(3), 50, false));
         }},
        {"a full bucket makes room for id bits it lacks, else only for a better contact",
         [&] {
             RoutingTable table(self, false);
             // Groups by bits 1 and 2 (bit 0 is the same for all): 00 x3, 01 x3, 10 x2, 11 none.
             const int groups[] = {0, 0, 0, 1, 1, 1, 2, 2};
             const uint16_t rtts[] = {10, 20, 30, 40, 80, 60, 70, 50};
             std::vector<NodeId> ids;
             const auto in_group = [&](int group, uint32_t seed) {
                 NodeId id = id_sharing(self, 0, seed);
                 set_id_bit(id, 1, (group & 2) != 0);
                 set_id_bit(id, 2, (group & 1) != 0);
                 return id;
             };
             for (uint32_t i = 0; i < 8; ++i) {
                 ids.push_back(in_group(groups[i], i));
                 ASSERT_TRUE(table.node_seen(ids.back(), public_address(i), rtts[i], false));
             }
             const NodeId missing_bits = in_group(3, 100);
             EXPECT_TRUE(table.node_seen(missing_bits, public_address(100), 90, false));
             EXPECT_EQ(find(table, ids[4]), nullptr);  // the slowest of all
             const NodeId slower = in_group(0, 101);
             EXPECT_FALSE(table.node_seen(slower, public_address(101), 35, false));
             EXPECT_NE(find(table, slower, false), nullptr);
             const NodeId quicker = in_group(0, 102);
             EXPECT_TRUE(table.node_seen(quicker, public_address(102), 25, false));
             EXPECT_EQ(find(table, ids[2]), nullptr);  // group 00's slowest
             EXPECT_EQ(table.size(), 8u);
         }},
        {"below the last bucket the groups are the bits after its prefix",
         [&] {
             RoutingTable table(self, false);
             for (uint32_t i = 0; i < 4; ++i)
                 ASSERT_TRUE(table.node_seen(id_sharing(self, 1, 900 + i), public_address(900 + i), 50, false));
             // Groups by bits 1 to 3: 000 x3, 001 x3, 010 x2.
             const int groups[] = {0, 0, 0, 1, 1, 1, 2, 2};
             const uint16_t rtts[] = {10, 20, 30, 40, 80, 60, 70, 50};
             const auto in_group = [&](int group, uint32_t seed) {
                 NodeId id = id_sharing(self, 0, seed);
                 for (int bit = 0; bit < 3; ++bit) set_id_bit(id, 1 + bit, (group >> (2 - bit) & 1) != 0);
                 return id;
             };
             std::vector<NodeId> ids;
             for (uint32_t i = 0; i < 8; ++i) {
                 ids.push_back(in_group(groups[i], i));
                 ASSERT_TRUE(table.node_seen(ids.back(), public_address(i), rtts[i], false));
             }
             ASSERT_EQ(table.buckets().size(), 2u);
             ASSERT_EQ(table.buckets()[0].live.size(), 8u);
             // Group 011 is empty there, though bits 0 to 2 would call it full.
             EXPECT_TRUE(table.node_seen(in_group(3, 100), public_address(100), 90, false));
             EXPECT_EQ(find(table, ids[4]), nullptr);
         }},
        {"waiting list: eight at most, a better one pushes out the worst, the same id updates",
         [&] {
             RoutingTable table(self, false);
             fill_unsplittable(table);
             std::vector<NodeId> waiting;
             for (uint32_t i = 0; i < 8; ++i) {
                 waiting.push_back(id_sharing(self, 0, 200 + i));
                 table.heard_about(waiting.back(), public_address(200 + i), false);
             }
             ASSERT_EQ(replacements(table), 8u);
             const NodeId plain = id_sharing(self, 0, 300);
             table.heard_about(plain, public_address(300), false);
             EXPECT_EQ(find(table, plain, false), nullptr);
             const NodeId fits = id_sharing(self, 0, 301);
             table.heard_about(fits, public_address(301), true);
             EXPECT_NE(find(table, fits, false), nullptr);
             EXPECT_EQ(find(table, waiting[0], false), nullptr);
             table.heard_about(waiting[1], public_address(201), false);  // already waiting
             EXPECT_EQ(replacements(table), 8u);
         }},
        {"a querier waits among the replacements until it answers; only room makes it worth a ping",
         [&] {
             RoutingTable table(self, false);
             const NodeId querier = id_sharing(self, 0, 500);
             table.add_querier(querier, public_address(500), false);
             EXPECT_EQ(table.size(), 0u);
             ASSERT_NE(find(table, querier, false), nullptr);
             ASSERT_EQ(table.unconfirmed_waiting().size(), 1u);
             EXPECT_EQ(table.unconfirmed_waiting()[0].id, querier);
             table.add_querier(querier, public_address(500), true);  // again: still one, waiting
             EXPECT_EQ(replacements(table), 1u);
             EXPECT_EQ(table.size(), 0u);
             // Its answer moves it into the room it waited for.
             EXPECT_TRUE(table.node_seen(querier, public_address(500), 30, false, 77));
             EXPECT_EQ(replacements(table), 0u);
             ASSERT_NE(find(table, querier), nullptr);
             EXPECT_EQ(find(table, querier)->fails, 0);
             EXPECT_EQ(find(table, querier)->last_seen, 77);
             // A query from a live contact changes nothing.
             table.add_querier(querier, public_address(500), false);
             EXPECT_EQ(find(table, querier)->fails, 0);
             EXPECT_EQ(replacements(table), 0u);

             // A full bucket has no room: its queriers wait unpinged.
             RoutingTable full(self, false);
             fill_unsplittable(full);
             full.add_querier(id_sharing(self, 0, 501), public_address(501), false);
             EXPECT_EQ(replacements(full), 1u);
             EXPECT_TRUE(full.unconfirmed_waiting().empty());
             // A ping that goes unanswered drops it.
             RoutingTable room(self, false);
             room.add_querier(querier, public_address(500), false);
             room.node_failed(querier, public_address(500));
             EXPECT_EQ(replacements(room), 0u);
         }},
        {"re-keying keeps a querier waiting",
         [&] {
             RoutingTable table(self, false);
             const NodeId querier = id_sharing(self, 0, 600);
             table.add_querier(querier, public_address(600), false);
             table.reset_id(id_sharing(self, 0, 601));
             EXPECT_EQ(table.size(), 0u);
             EXPECT_NE(find(table, querier, false), nullptr);
         }},
        {"failures: out at once with a replacement waiting, else at the fifth; a reply resets",
         [&] {
             RoutingTable table(self, false);
             const std::vector<NodeId> ids = fill_unsplittable(table);
             const NodeId spare = id_sharing(self, 0, 400);
             table.heard_about(spare, public_address(400), false);
             table.node_failed(ids[0], public_address(1));  // not where it lives: nothing
             ASSERT_NE(find(table, ids[0]), nullptr);
             EXPECT_EQ(find(table, ids[0])->fails, 0);
             table.node_failed(ids[0], public_address(0));
             EXPECT_EQ(find(table, ids[0]), nullptr);
             ASSERT_NE(find(table, spare), nullptr);
             EXPECT_EQ(find(table, spare)->fails, Contact::kUnconfirmed);
             for (int i = 0; i < 4; ++i) table.node_failed(ids[1], public_address(1));
             EXPECT_EQ(find(table, ids[1])->fails, 4);
             table.node_seen(ids[1], public_address(1), 50, false);
             EXPECT_EQ(find(table, ids[1])->fails, 0);
             for (int i = 0; i < 4; ++i) table.node_failed(ids[1], public_address(1));
             EXPECT_NE(find(table, ids[1]), nullptr);
             table.node_failed(ids[1], public_address(1));
             EXPECT_EQ(find(table, ids[1]), nullptr);
             // An unconfirmed one, live or waiting, goes at its first failure.
             table.node_failed(spare, public_address(400));
             EXPECT_EQ(find(table, spare), nullptr);
             EXPECT_EQ(table.size(), 6u);
         }},
        {"a reply from a new address moves the contact and its IP",
         [&] {
             RoutingTable table(self, false);
             const NodeId a = id_sharing(self, 0, 1);
             ASSERT_TRUE(table.node_seen(a, at("203.0.113.1", 1), 50, false));
             // Unconfirmed news changes only the flag, not the address nor the standing.
             table.heard_about(a, at("203.0.113.77", 9), true);
             EXPECT_TRUE(find(table, a)->bep42);
             EXPECT_EQ(find(table, a)->address, at("203.0.113.1", 1));
             const NodeId rumour = id_sharing(self, 2, 9);
             table.heard_about(rumour, at("192.0.2.1"), false);
             table.heard_about(rumour, at("192.0.2.1"), false);
             EXPECT_EQ(find(table, rumour)->fails, Contact::kUnconfirmed);
             EXPECT_TRUE(table.node_seen(a, at("198.51.100.9", 2), 50, false));
             EXPECT_EQ(find(table, a)->address, at("198.51.100.9", 2));
             EXPECT_TRUE(table.node_seen(id_sharing(self, 3, 2), at("203.0.113.1", 1), 50, false));
             EXPECT_FALSE(table.node_seen(id_sharing(self, 3, 3), at("198.51.100.9", 3), 50, false));
         }},
        {"closest: confirmed only unless asked, nearest first, across buckets",
         [&] {
             RoutingTable table(self, false);
             const NodeId near = id_sharing(self, 9, 1);
             const NodeId middle = id_sharing(self, 4, 2);
             const NodeId far = id_sharing(self, 0, 3);
             const NodeId unconfirmed = id_sharing(self, 6, 4);
             const NodeId failing = id_sharing(self, 2, 5);
             table.node_seen(far, public_address(3), 50, false);
             table.node_seen(near, public_address(1), 50, false);
             table.node_seen(middle, public_address(2), 50, false);
             table.heard_about(unconfirmed, public_address(4), false);
             table.node_seen(failing, public_address(5), 50, false);
             table.node_failed(failing, public_address(5));
             const auto ids_of = [](const std::vector<Contact>& contacts) {
                 std::vector<NodeId> ids;
                 for (const Contact& c : contacts) ids.push_back(c.id);
                 return ids;
             };
             EXPECT_EQ(ids_of(table.closest(self, 8, false)), (std::vector<NodeId>{near, middle, far}));
             EXPECT_EQ(ids_of(table.closest(self, 8, true)),
                       (std::vector<NodeId>{near, unconfirmed, middle, failing, far}));
             EXPECT_EQ(ids_of(table.closest(self, 2, false)), (std::vector<NodeId>{near, middle}));
             EXPECT_EQ(ids_of(table.closest(far, 1, false)), std::vector<NodeId>{far});
             EXPECT_TRUE(table.closest(self, 0, true).empty());

             // Over many buckets the answer is the true nearest, wherever they sit.
             RoutingTable big(self, false);
             std::vector<NodeId> all;
             for (uint32_t i = 0; i < 300; ++i) {
                 all.push_back(id_sharing(self, static_cast<int>(i % 12), 5000 + i));
                 big.node_seen(all.back(), public_address(1000 + i), 50, false);
             }
             ASSERT_GT(big.buckets().size(), 4u);
             const std::vector<Contact> live = big.closest(self, 1000, true);
             // More than one bucket holds, so the walk must reach beyond the target's.
             for (const NodeId& target : {id_sharing(self, 3, 9), id_sharing(self, 0, 10), self}) {
                 std::vector<NodeId> expected = ids_of(live);
                 std::sort(expected.begin(), expected.end(),
                           [&](const NodeId& a, const NodeId& b) { return closer_to(target, a, b); });
                 expected.resize(20);
                 EXPECT_EQ(ids_of(big.closest(target, 20, false)), expected);
             }
         }},
        {"reset_id re-buckets every contact the rules still admit around the new id",
         [&] {
             RoutingTable table(self, false);
             std::vector<NodeId> near_old;  // differ from the own id in bit 0
             std::vector<NodeId> far_old;
             for (uint32_t i = 0; i < 6; ++i) near_old.push_back(id_sharing(self, 0, i));
             for (uint32_t i = 0; i < 6; ++i) far_old.push_back(id_sharing(self, 1 + static_cast<int>(i % 3), 50 + i));
             for (const auto* ids : {&near_old, &far_old})
                 for (const NodeId& id : *ids)
                     ASSERT_TRUE(table.node_seen(id, public_address(static_cast<uint32_t>(table.size())), 50, false));
             const NodeId unconfirmed = id_sharing(self, 2, 99);
             table.heard_about(unconfirmed, public_address(99), false);
             ASSERT_EQ(table.size(), 13u);
             ASSERT_EQ(table.buckets().size(), 2u);
             table.reset_id(self);  // the same id: nothing moves
             EXPECT_EQ(table.buckets()[0].live.front().id, near_old[0]);

             // Flipping bit 0 swaps the halves: who was far is now in bucket 0.
             NodeId moved = self;
             set_id_bit(moved, 0, !id_bit(self, 0));
             table.reset_id(moved);
             EXPECT_EQ(table.own_id(), moved);
             EXPECT_EQ(table.size(), 13u);
             const size_t last = table.buckets().size() - 1;
             for (size_t i = 0; i < table.buckets().size(); ++i)
                 for (const Contact& c : table.buckets()[i].live) {
                     const size_t shared = static_cast<size_t>(common_prefix_bits(c.id, moved));
                     EXPECT_TRUE(i == last ? shared >= i : shared == i) << i;
                 }
             for (const NodeId& id : far_old) EXPECT_EQ(common_prefix_bits(id, moved), 0);
             ASSERT_NE(find(table, unconfirmed), nullptr);
             EXPECT_EQ(find(table, unconfirmed)->fails, Contact::kUnconfirmed);
         }},
        {"refresh_candidate: the contact heard from longest ago, never-confirmed first",
         [&] {
             RoutingTable table(self, false);
             EXPECT_FALSE(table.refresh_candidate(0).has_value());
             const NodeId seen = id_sharing(self, 0, 1);
             const NodeId never = id_sharing(self, 2, 2);
             table.node_seen(seen, public_address(1), 50, false);
             table.heard_about(never, public_address(2), false);
             // Contacts are seen on the steady clock; the pings come later.
             const int64_t later = steady_now_ns() + 1'000'000'000;
             const std::optional<Contact> first = table.refresh_candidate(later);
             ASSERT_TRUE(first.has_value());
             EXPECT_EQ(first->id, never);
             EXPECT_EQ(find(table, never)->last_seen, later);
             EXPECT_EQ(table.refresh_candidate(later + 1)->id, seen);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

TEST(RoutingTable, DumpText) {
    const NodeId self = own_id();
    EXPECT_EQ(RoutingTable(self, false).dump(),
              "routing table: 0 node(s) / 1 bucket(s)  self " + self.short_hex() +
                  "\n  # 0  0/8    repl  0  [..........]  (empty)");

    RoutingTable table(self, true);
    const NodeId quick = id_sharing(self, 0, 1);
    const NodeId slow = id_sharing(self, 0, 2);
    const NodeId heard = id_sharing(self, 3, 3);
    table.node_seen(quick, at("203.0.113.1"), 42, true);
    table.node_seen(slow, at("2001:db8::5"), Contact::kUnknownRtt, false);
    table.node_failed(slow, at("2001:db8::5"));
    table.node_failed(slow, at("2001:db8::5"));
    table.heard_about(heard, at("198.51.100.3", 7), false);
    EXPECT_EQ(table.dump(), "routing table: 3 node(s) / 1 bucket(s)  self " + self.short_hex() +
                                "\n  # 0  3/128  repl  0  [..........]  best " + quick.short_hex() +
                                " 203.0.113.1:6881 42ms v  worst " + heard.short_hex() + " 198.51.100.3:7 -ms ?");

    RoutingTable full(self, false);
    for (uint32_t i = 0; i < 8; ++i) full.node_seen(id_sharing(self, 0, i), public_address(i), 10, false);
    const NodeId failing = id_sharing(self, 0, 2);
    full.node_failed(failing, public_address(2));
    const std::string dump = full.dump();
    EXPECT_NE(dump.find("\n  # 0  8/8    repl  0  [##########]  best "), std::string::npos) << dump;
    EXPECT_NE(dump.find("  worst " + failing.short_hex() + " " + public_address(2).to_string() + " 10ms !1"),
              std::string::npos)
        << dump;
}

TEST(RoutingTable, RoundTripSmoothing) {
    Contact contact;
    contact.touch(Contact::kUnknownRtt, 1234);
    EXPECT_EQ(contact.rtt, Contact::kUnknownRtt);
    EXPECT_EQ(contact.fails, 0);
    EXPECT_EQ(contact.last_seen, 1234);
    contact.touch(90, 0);
    EXPECT_EQ(contact.rtt, 90);
    contact.touch(30, 0);
    EXPECT_EQ(contact.rtt, 70);  // 60 + 10
    contact.touch(Contact::kUnknownRtt, 0);
    EXPECT_EQ(contact.rtt, 70);
    contact.rtt = 65'534;
    contact.touch(65'534, 0);
    EXPECT_EQ(contact.rtt, 65'533);
}

}  // namespace
}  // namespace libkvel::dht
