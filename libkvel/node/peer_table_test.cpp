#include "libkvel/node/peer_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

constexpr uint32_t kTcp = 0, kUdp = 1, kRelay = 2;
constexpr uint32_t kIn = 0, kOut = 1;

PeerId peer(uint8_t first) {
    PeerId id;
    id.bytes[0] = first;
    id.bytes[31] = 0x5a;
    return id;
}

PeerInfo info(const PeerId& id, uint32_t transport, uint32_t direction) {
    PeerInfo i;
    i.id = id;
    i.transport = transport;
    i.direction = direction;
    return i;
}

TEST(TieBitTest, IsOneWhenTheLocalIdIsSmallerAtTheFirstDifferingByte) {
    PeerId a = peer(1);
    PeerId b = peer(1);
    b.bytes[17] = 1;
    EXPECT_EQ(tie_bit(a, b), 1);
    EXPECT_EQ(tie_bit(b, a), 0);
    EXPECT_EQ(tie_bit(a, a), 0);
    EXPECT_EQ(tie_bit(peer(0x80), peer(0x7f)), 0) << "bytes compare unsigned";
}

struct PreferCase {
    const char* name;
    uint32_t candidate_transport, candidate_direction;
    uint32_t current_transport, current_direction;
    uint8_t tie;
    bool candidate_wins;
};

TEST(PreferLinkTest, FollowsTheRelayThenDirectionThenTransportRules) {
    const std::vector<PreferCase> cases = {
        {"a relay never beats a direct tcp link", kRelay, kOut, kTcp, kOut, 1, false},
        {"a relay never beats a direct udp link, whatever the tie", kRelay, kOut, kUdp, kIn, 1, false},
        {"a tcp link beats a relay", kTcp, kOut, kRelay, kOut, 0, true},
        {"a udp link beats a relay of the other direction", kUdp, kIn, kRelay, kOut, 1, true},
        {"two relays go by the other rules", kRelay, kIn, kRelay, kIn, 0, true},
        {"opposite directions: an outbound candidate wins with tie 1", kTcp, kOut, kUdp, kIn, 1, true},
        {"opposite directions: an outbound candidate loses with tie 0", kUdp, kOut, kTcp, kIn, 0, false},
        {"opposite directions: an inbound candidate wins with tie 0", kTcp, kIn, kUdp, kOut, 0, true},
        {"opposite directions: an inbound candidate loses with tie 1", kUdp, kIn, kTcp, kOut, 1, false},
        {"same direction and transport: the newcomer wins", kTcp, kIn, kTcp, kIn, 0, true},
        {"same direction: udp beats tcp", kUdp, kIn, kTcp, kIn, 0, true},
        {"same direction: tcp loses to udp", kTcp, kOut, kUdp, kOut, 1, false},
        {"same direction: an unknown kind loses to tcp", 7, kOut, kTcp, kOut, 1, false},
        {"same direction: tcp beats an unknown kind", kTcp, kOut, 7, kOut, 1, true},
    };
    for (const PreferCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerInfo candidate = info(peer(9), c.candidate_transport, c.candidate_direction);
        const PeerInfo current = info(peer(9), c.current_transport, c.current_direction);
        EXPECT_EQ(prefer_link(candidate, current, c.tie), c.candidate_wins);
    }
}

struct InsertCase {
    const char* name;
    uint32_t first_transport, first_direction;
    uint32_t second_transport, second_direction;
    bool same_link;
    InsertKind kind;
    bool second_holds;  // the second link is current afterwards
};

TEST(PeerTableTest, InsertOutcomes) {
    const std::vector<InsertCase> cases = {
        {"the same link twice", kTcp, kIn, kTcp, kIn, true, InsertKind::SameLink, true},
        {"udp replaces an inbound tcp link of the same direction", kTcp, kIn, kUdp, kIn, false, InsertKind::Replaced,
         true},
        {"a relay link is kept out by tcp", kTcp, kIn, kRelay, kIn, false, InsertKind::Kept, false},
        {"a relay link is kept out by udp", kUdp, kOut, kRelay, kOut, false, InsertKind::Kept, false},
        {"tcp replaces a relay link", kRelay, kOut, kTcp, kOut, false, InsertKind::Replaced, true},
        {"tcp loses to udp of the same direction", kUdp, kOut, kTcp, kOut, false, InsertKind::Kept, false},
    };
    const PeerId id = peer(3);
    const LinkHandle first_link{0, 10};
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTable table;
        const LinkHandle second_link = c.same_link ? first_link : LinkHandle{1, 20};
        EXPECT_EQ(table.insert(info(id, c.first_transport, c.first_direction), first_link, 1).kind, InsertKind::New);
        PeerInfo second = info(id, c.second_transport, c.second_direction);
        second.link_hint = 3;
        const InsertOutcome outcome = table.insert(second, second_link, 1);
        EXPECT_EQ(outcome.kind, c.kind);
        switch (c.kind) {
            case InsertKind::SameLink: EXPECT_FALSE(outcome.other); break;
            case InsertKind::Replaced: EXPECT_EQ(outcome.other, first_link); break;
            case InsertKind::Kept: EXPECT_EQ(outcome.other, second_link); break;
            case InsertKind::New: ADD_FAILURE(); break;
        }
        EXPECT_EQ(table.size(), 1u);
        EXPECT_EQ(table.connection_of(id), c.second_holds ? second_link : first_link);
        EXPECT_EQ(table.find(id)->link_hint, c.second_holds ? 3u : 0u) << "the current link's info is held";
    }
}

// Two nodes dialed each other at once: on each side the link the smaller id
// dialed wins, whichever arrives first, over any mix of direct transports.
TEST(PeerTableTest, BothEndsKeepTheLinkTheSmallerIdDialed) {
    const PeerId a = peer(0x10);  // smaller
    const PeerId b = peer(0x20);
    for (uint32_t a_kind : {kTcp, kUdp}) {
        for (uint32_t b_kind : {kTcp, kUdp}) {
            for (bool a_first : {true, false}) {
                SCOPED_TRACE("a dials over " + std::to_string(a_kind) + ", b over " + std::to_string(b_kind) +
                             (a_first ? ", a's link first" : ", b's link first"));
                // On each side: (the link a dialed, the link b dialed).
                const LinkHandle on_a_dialed_by_a{0, 1}, on_a_dialed_by_b{0, 2};
                const LinkHandle on_b_dialed_by_a{0, 7}, on_b_dialed_by_b{0, 8};
                PeerTable at_a, at_b;
                auto insert_at_a = [&](bool dialed_by_a) {
                    at_a.insert(info(b, dialed_by_a ? a_kind : b_kind, dialed_by_a ? kOut : kIn),
                                dialed_by_a ? on_a_dialed_by_a : on_a_dialed_by_b, tie_bit(a, b));
                };
                auto insert_at_b = [&](bool dialed_by_a) {
                    at_b.insert(info(a, dialed_by_a ? a_kind : b_kind, dialed_by_a ? kIn : kOut),
                                dialed_by_a ? on_b_dialed_by_a : on_b_dialed_by_b, tie_bit(b, a));
                };
                insert_at_a(a_first);
                insert_at_a(!a_first);
                insert_at_b(a_first);
                insert_at_b(!a_first);
                EXPECT_EQ(at_a.connection_of(b), on_a_dialed_by_a);
                EXPECT_EQ(at_b.connection_of(a), on_b_dialed_by_a);
            }
        }
    }
}

TEST(PeerTableTest, ChangesFromALinkThatIsNotCurrentLeaveTheEntryAlone) {
    PeerTable table;
    const PeerId id = peer(4);
    const LinkHandle current{0, 1};
    const LinkHandle stale{0, 2};
    table.insert(info(id, kUdp, kOut), current, 1);
    PathStats sample;
    sample.established = true;
    sample.smoothed_rtt_us = 900;

    EXPECT_FALSE(table.remove(id, stale));
    EXPECT_FALSE(table.set_path_stats(id, stale, sample));
    EXPECT_FALSE(table.replace_link(id, stale, info(id, kTcp, kIn), LinkHandle{0, 3}));
    EXPECT_TRUE(table.add_addresses(id, stale, {Address::from_host_port("192.0.2.1", 1)}).empty());
    table.set_writable(id, stale, false);
    table.set_link_hint(id, stale, 3);
    table.set_remote_address(id, stale, Address::from_host_port("192.0.2.9", 9));

    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.connection_of(id), current);
    EXPECT_TRUE(table.all_writable());
    EXPECT_FALSE(table.path_stats(id));
    const PeerInfo held = *table.find(id);
    EXPECT_TRUE(held.addresses.empty());
    EXPECT_EQ(held.link_hint, 0u);
    EXPECT_FALSE(held.address);

    table.set_link_hint(id, current, 3);
    table.set_remote_address(id, current, Address::from_host_port("192.0.2.9", 9));
    EXPECT_EQ(table.find(id)->link_hint, 3u);
    EXPECT_EQ(table.find(id)->address, Address::from_host_port("192.0.2.9", 9));
    EXPECT_TRUE(table.remove(id, current));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.contains(id));
}

TEST(PeerTableTest, AddressesAreCappedAndNeverListedTwice) {
    PeerTable table;
    const PeerId id = peer(5);
    const LinkHandle link{0, 1};
    PeerInfo first = info(id, kUdp, kOut);
    first.addresses.push_back(Address::from_host_port("192.0.2.1", 7700));
    table.insert(first, link, 1);

    std::vector<Address> offered;
    for (uint16_t port = 1; port <= 40; ++port) offered.push_back(Address::from_host_port("192.0.2.2", port));
    offered.insert(offered.begin(), Address::from_host_port("192.0.2.1", 7700));
    offered.insert(offered.begin() + 1, Address::from_host_port("192.0.2.2", 1));
    const std::vector<Address> appended = table.add_addresses(id, link, offered);
    ASSERT_EQ(appended.size(), kMaxPeerAddresses - 1) << "one slot was taken by the dialed address";
    EXPECT_EQ(appended.front(), Address::from_host_port("192.0.2.2", 1));
    EXPECT_EQ(appended.back(), Address::from_host_port("192.0.2.2", 31));
    EXPECT_EQ(table.find(id)->addresses.size(), kMaxPeerAddresses);
    EXPECT_TRUE(table.add_addresses(id, link, {Address::from_host_port("198.51.100.1", 1)}).empty())
        << "the 33rd address is not added";
}

TEST(PeerTableTest, SendStateAndPathStatsFollowTheCurrentLink) {
    PeerTable table;
    const PeerId id = peer(6);
    const LinkHandle first{0, 1};
    const LinkHandle second{1, 2};
    EXPECT_TRUE(table.all_writable()) << "an empty table";
    EXPECT_FALSE(table.send_state(id));
    table.insert(info(id, kTcp, kOut), first, 1);

    const PeerSendState state = *table.send_state(id);
    EXPECT_EQ(state.link, first);
    EXPECT_TRUE(state.writable);
    state.queued->fetch_add(100);
    EXPECT_EQ(table.send_state(id)->queued->load(), 100u) << "senders share one counter per link";

    PathStats sample;
    sample.established = false;
    sample.smoothed_rtt_us = 1;
    EXPECT_TRUE(table.set_path_stats(id, first, sample));
    EXPECT_FALSE(table.path_stats(id)) << "a sample of a path that is not established is absent";
    sample.established = true;
    EXPECT_TRUE(table.set_path_stats(id, first, sample));
    EXPECT_EQ(table.path_stats(id)->smoothed_rtt_us, 1u);
    table.set_writable(id, first, false);
    EXPECT_FALSE(table.all_writable());

    EXPECT_TRUE(table.replace_link(id, first, info(id, kUdp, kOut), second));
    const PeerSendState moved = *table.send_state(id);
    EXPECT_EQ(moved.link, second);
    EXPECT_TRUE(moved.writable);
    EXPECT_EQ(moved.queued->load(), 0u) << "a new link gets a new counter";
    EXPECT_NE(moved.queued, state.queued);
    EXPECT_FALSE(table.path_stats(id)) << "the old link's sample is gone";
    EXPECT_EQ(table.connections(), std::vector<LinkHandle>{second});
    ASSERT_EQ(table.snapshot().size(), 1u);
    EXPECT_EQ(table.snapshot()[0].transport, kUdp);
}

// Readers and writers on several threads at once (the ThreadSanitizer build
// runs this): each writer churns its own peers through every change, the
// readers take every kind of snapshot, and the count matches the entries
// at the end.
TEST(PeerTableTest, ReadersAndWritersOnSeveralThreads) {
    PeerTable table;
    constexpr int kWriters = 4;
    constexpr int kPeersEach = 8;
    constexpr int kRounds = 301;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> oversized{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                for (int p = 0; p < kPeersEach; ++p) {
                    const PeerId id = peer(static_cast<uint8_t>(w * kPeersEach + p));
                    const LinkHandle link{static_cast<uint8_t>(w), static_cast<uint64_t>(round * 2 + 1)};
                    const LinkHandle next{static_cast<uint8_t>(w), static_cast<uint64_t>(round * 2 + 2)};
                    table.insert(info(id, kTcp, kOut), link, 1);
                    table.add_addresses(id, link, {Address::from_host_port("192.0.2.1", static_cast<uint16_t>(p + 1))});
                    PathStats sample;
                    sample.established = true;
                    table.set_path_stats(id, link, sample);
                    table.set_writable(id, link, round % 2 == 0);
                    table.replace_link(id, link, info(id, kUdp, kOut), next);
                    if (auto state = table.send_state(id)) state->queued->fetch_add(1);
                    if (round % 3 != 0) table.remove(id, next);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!done.load()) {
                if (table.snapshot().size() > kWriters * kPeersEach) oversized.fetch_add(1);
                if (table.connections().size() > kWriters * kPeersEach) oversized.fetch_add(1);
                table.all_writable();
                table.path_stats(peer(3));
                table.find(peer(5));
                if (table.size() > kWriters * kPeersEach) oversized.fetch_add(1);
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
    for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(oversized.load(), 0u);
    EXPECT_EQ(table.size(), table.snapshot().size());
    // The last round (300) is a multiple of 3: every peer stayed.
    EXPECT_EQ(table.size(), static_cast<size_t>(kWriters * kPeersEach));
}

}  // namespace
}  // namespace libkvel
