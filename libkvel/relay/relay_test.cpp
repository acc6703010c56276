// The relay service against scripted peers over loopback: plain nodes write
// the relay frames a requester, a relay or a target would (or a hostile one
// might) and the test reads what the service answers.

#include "libkvel/relay/relay.h"

#include "libkvel/core/byte_order.h"
#include "libkvel/relay/relay_state.h"
#include "libkvel/relay/relay_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::carrier_config;
using testing::carried;
using testing::client_config;
using testing::data_frame;
using testing::GreedyEnd;
using testing::HeardFrame;
using testing::RawPeer;
using testing::refused_at_limit;
using testing::RelayNode;
using relay::Kind;

uint32_t u32_at(const Bytes& payload, size_t at) { return byte_order::load32_be(payload.data() + at); }

PeerId peer_at(const Bytes& payload) { return *PeerId::from_bytes(ByteView(payload).first(32)); }

TEST(RelayCircuitIds, AllocationWalksItsParityAndGivesUpRatherThanReuse) {
    using State = Relay::State;
    {
        SCOPED_TRACE("the lower id starts at 2, the higher at 3");
        State::PeerRecord lower, higher;
        std::vector<uint32_t> got_lower, got_higher;
        for (int i = 0; i < 3; ++i) {
            got_lower.push_back(*State::next_free_id(lower, 2));
            got_higher.push_back(*State::next_free_id(higher, 3));
        }
        EXPECT_EQ(got_lower, (std::vector<uint32_t>{2, 4, 6}));
        EXPECT_EQ(got_higher, (std::vector<uint32_t>{3, 5, 7}));
    }
    {
        SCOPED_TRACE("the last id below the ceiling, then base again");
        State::PeerRecord record;
        record.next_circuit_id = 0xFFFFFF00u - 2;
        EXPECT_EQ(*State::next_free_id(record, 2), 0xFFFFFF00u - 2);
        EXPECT_EQ(*State::next_free_id(record, 2), 2u);
    }
    struct Row {
        const char* name;
        uint32_t used;  // ids in use from 2 on, every second one
        std::optional<uint32_t> expected;
    };
    const std::vector<Row> rows = {
        {"63 in use: the 64th try finds a free id", 63, 2 + 2 * 63},
        {"64 in use: no id rather than one in use", 64, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        State::PeerRecord record;
        for (uint32_t i = 0; i < row.used; ++i) {
            if (i % 2 == 0) {
                record.endpoints[2 + 2 * i];
            } else {
                record.forwarded[2 + 2 * i];
            }
        }
        EXPECT_EQ(State::next_free_id(record, 2), row.expected);
    }
}

// A relay X with a requester A and a target T, both scripted.
struct CarrierRig {
    explicit CarrierRig(RelayConfig config = carrier_config(), TransportKind kind = TransportKind::tcp) : x(config) {
        EXPECT_TRUE(x.node.start());
        EXPECT_TRUE(a.node.start());
        EXPECT_TRUE(t.node.start());
        EXPECT_TRUE(testing::connect_nodes(a.node, x.node, kind));
        EXPECT_TRUE(testing::connect_nodes(t.node, x.node, kind));
    }
    // A opens circuit `id` to T; the incoming frame T got, or none.
    std::optional<HeardFrame> open(uint32_t id, uint32_t window = 5000, size_t skip = 0) {
        a.send(x.id(), relay::write_open(id, t.id(), window, false));
        return t.heard.wait_for(Kind::Incoming, x.id(), skip);
    }
    RelayNode x;
    RawPeer a;
    RawPeer t;
};

TEST(RelayCarrierTest, AnAcceptedCircuitPassesEveryFrameToTheOtherEndUnderItsId) {
    CarrierRig rig;
    EXPECT_TRUE(rig.a.heard.wait_for(Kind::Offer, rig.x.id())) << "the relay says it relays";
    const std::optional<HeardFrame> incoming = rig.open(7, 5000);
    ASSERT_TRUE(incoming);
    const uint32_t b = incoming->circuit;
    EXPECT_NE(b, 0u);
    EXPECT_EQ(peer_at(incoming->payload), rig.a.id());
    EXPECT_EQ(u32_at(incoming->payload, 32), 5000u) << "the requester's window, unchanged";
    EXPECT_EQ(incoming->payload.size(), 36u) << "no datagram id over tcp";
    EXPECT_EQ(rig.x.relay->circuits_relayed(), 1u) << "one pair, not one per end";

    rig.t.send(rig.x.id(), relay::write_accept(b, 20000, 0));
    const std::optional<HeardFrame> accept = rig.a.heard.wait_for(Kind::Accept, rig.x.id());
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->circuit, 7u);
    EXPECT_EQ(u32_at(accept->payload, 0), 20000u);

    rig.a.send(rig.x.id(), data_frame(7, 16384));
    rig.t.send(rig.x.id(), data_frame(b, 300, 0x17));
    const std::optional<HeardFrame> at_t = rig.t.heard.wait_for(Kind::Data, rig.x.id());
    const std::optional<HeardFrame> at_a = rig.a.heard.wait_for(Kind::Data, rig.x.id());
    ASSERT_TRUE(at_t && at_a);
    EXPECT_EQ(at_t->circuit, b);
    EXPECT_EQ(at_t->payload, Bytes(16384, 0x42));
    EXPECT_EQ(at_a->circuit, 7u);
    EXPECT_EQ(at_a->payload, Bytes(300, 0x17));
    EXPECT_EQ(rig.x.relay->bytes_relayed(), 16384u + 300u);

    rig.t.send(rig.x.id(), relay::write_window(b, 1234));
    const std::optional<HeardFrame> window = rig.a.heard.wait_for(Kind::Window, rig.x.id());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->circuit, 7u);
    EXPECT_EQ(u32_at(window->payload, 0), 1234u);

    rig.t.send(rig.x.id(), relay::write_close(b, true));
    const std::optional<HeardFrame> close = rig.a.heard.wait_for(Kind::Close, rig.x.id());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, Bytes{0}) << "a clean close stays clean";
    EXPECT_TRUE(testing::wait_until([&] { return rig.x.relay->circuits_relayed() == 0; }));
    EXPECT_EQ(rig.t.heard.count(Kind::Close), 0u) << "the closing end hears nothing back";

    ASSERT_TRUE(rig.open(9, 5000, 1));
    const uint32_t b2 = rig.t.heard.wait_for(Kind::Incoming, rig.x.id(), 1)->circuit;
    rig.a.send(rig.x.id(), relay::write_frame(Kind::Close, 9, 0));
    const std::optional<HeardFrame> reset = rig.t.heard.wait_for(Kind::Close, rig.x.id());
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->circuit, b2);
    EXPECT_EQ(reset->payload, Bytes{1}) << "a close without its byte is a reset";
}

TEST(RelayCarrierTest, OpensItCannotCarryAreRefusedWithTheirReason) {
    struct Row {
        const char* name;
        bool offer;
        int target;  // 0 T, 1 the relay itself, 2 the requester, 3 a stranger
        bool short_payload;
        uint8_t reason;
    };
    const std::vector<Row> rows = {
        {"relaying is not offered", false, 0, false, 1},
        {"a payload short of 36 bytes", true, 0, true, 1},
        {"the target is the relay", true, 1, false, 0},
        {"the target is the requester", true, 2, false, 0},
        {"the target is not connected", true, 3, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelayConfig config = carrier_config();
        config.offer_relaying = row.offer;
        CarrierRig rig(config);
        const PeerId target = row.target == 0   ? rig.t.id()
                              : row.target == 1 ? rig.x.id()
                              : row.target == 2 ? rig.a.id()
                                                : testing::peer_with_first_byte(0x77);
        Bytes open = relay::write_open(5, target, 1000, false);
        if (row.short_payload) open.resize(relay::kHeaderSize + 35);
        rig.a.send(rig.x.id(), open);
        const std::optional<HeardFrame> refuse = rig.a.heard.wait_for(Kind::Refuse, rig.x.id());
        ASSERT_TRUE(refuse);
        EXPECT_EQ(refuse->circuit, 5u);
        EXPECT_EQ(refuse->payload, Bytes{row.reason});
        EXPECT_EQ(rig.t.heard.count(Kind::Incoming), 0u);
        EXPECT_EQ(rig.x.relay->circuits_relayed(), 0u);
    }
}

TEST(RelayCarrierTest, ARequesterGetsTwoCircuitsAndEightRequestsPerWindow) {
    RelayConfig config = carrier_config();
    // The count of 8 is the default; a long window keeps a slow run inside one.
    config.request_window_ms = 60000;
    CarrierRig rig(config);
    ASSERT_TRUE(rig.open(2));
    ASSERT_TRUE(rig.open(4, 5000, 1));
    rig.a.send(rig.x.id(), relay::write_open(6, rig.t.id(), 5000, false));
    std::optional<HeardFrame> refuse = rig.a.heard.wait_for(Kind::Refuse, rig.x.id());
    ASSERT_TRUE(refuse) << "the third at once";
    EXPECT_EQ(refuse->circuit, 6u);
    EXPECT_EQ(refuse->payload, Bytes{2});

    rig.a.send(rig.x.id(), relay::write_close(2, true));
    ASSERT_TRUE(rig.t.heard.wait_for(Kind::Close, rig.x.id()));
    rig.a.send(rig.x.id(), relay::write_open(4, rig.t.id(), 5000, false));  // a repeat: no answer
    ASSERT_TRUE(rig.open(8, 5000, 2)) << "a closed one makes room";
    EXPECT_EQ(rig.t.heard.count(Kind::Incoming), 3u);

    // Five requests so far (four opens and the repeat); three way queries fill the window.
    for (int i = 0; i < 3; ++i) rig.a.send(rig.x.id(), relay::write_way_query(rig.t.id()));
    ASSERT_TRUE(rig.a.heard.wait_for(Kind::WayAnswer, rig.x.id(), 2));
    rig.a.send(rig.x.id(), relay::write_way_query(rig.t.id()));
    rig.a.send(rig.x.id(), relay::write_close(8, true));
    ASSERT_TRUE(rig.t.heard.wait_for(Kind::Close, rig.x.id(), 1));
    rig.a.send(rig.x.id(), relay::write_open(10, rig.t.id(), 5000, false));
    refuse = rig.a.heard.wait_for(Kind::Refuse, rig.x.id(), 1);
    ASSERT_TRUE(refuse) << "the tenth request, though a circuit is free";
    EXPECT_EQ(refuse->circuit, 10u);
    EXPECT_EQ(refuse->payload, Bytes{2});
    EXPECT_EQ(rig.a.heard.count(Kind::WayAnswer), 3u) << "the ninth, a way query, went unanswered";
    EXPECT_EQ(rig.a.heard.count(Kind::Refuse), 2u) << "the repeated open got no answer at all";
}

TEST(RelayCarrierTest, WayQueriesAreAnsweredOnlyForATargetTheRelayHolds) {
    CarrierRig rig;
    rig.a.send(rig.x.id(), relay::write_way_query(testing::peer_with_first_byte(0x33)));
    rig.a.send(rig.x.id(), relay::write_way_query(rig.a.id()));
    rig.a.send(rig.x.id(), relay::write_way_query(rig.x.id()));
    rig.a.send(rig.x.id(), relay::write_frame(Kind::WayQuery, 0, 0));
    rig.a.send(rig.x.id(), relay::write_way_query(rig.t.id()));
    const std::optional<HeardFrame> answer = rig.a.heard.wait_for(Kind::WayAnswer, rig.x.id());
    ASSERT_TRUE(answer);
    EXPECT_EQ(peer_at(answer->payload), rig.t.id());
    EXPECT_EQ(rig.a.heard.count(Kind::WayAnswer), 1u);
}

// The allowance acts on credit: data always goes through, and the window
// update that would let the sender go on waits until the allowance refilled.
TEST(RelayCarrierTest, RateAndBurstHoldWindowCreditBackAndReleaseItAsOneUpdate) {
    RelayConfig config = carrier_config();
    config.rate_bits_per_second = 8000;  // 1000 bytes a second
    config.burst_ms = 2000;              // 2000 bytes deep
    CarrierRig rig(config);
    const uint32_t b = rig.open(3)->circuit;
    rig.t.send(rig.x.id(), relay::write_accept(b, 10000, 0));
    ASSERT_TRUE(rig.a.heard.wait_for(Kind::Accept, rig.x.id()));
    rig.a.send(rig.x.id(), data_frame(3, 1500));
    rig.a.send(rig.x.id(), data_frame(3, 1500));  // 1000 bytes past the allowance
    ASSERT_TRUE(rig.t.heard.wait_for(Kind::Data, rig.x.id(), 1)) << "data is never held";
    rig.t.send(rig.x.id(), relay::write_window(b, 100));
    rig.t.send(rig.x.id(), relay::write_window(b, 50));
    rig.t.send(rig.x.id(), data_frame(b, 10));  // a marker behind the updates
    ASSERT_TRUE(rig.a.heard.wait_for(Kind::Data, rig.x.id()));
    EXPECT_EQ(rig.a.heard.count(Kind::Window), 0u) << "the updates were held back";
    const std::optional<HeardFrame> released =
        rig.a.heard.wait_for(Kind::Window, rig.x.id(), 0, std::chrono::seconds(5));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->circuit, 3u);
    EXPECT_EQ(u32_at(released->payload, 0), 150u) << "the held credit goes as one update";

    // T's own direction has its full allowance: A's update passes at once.
    rig.a.send(rig.x.id(), relay::write_window(3, 70));
    const std::optional<HeardFrame> at_t = rig.t.heard.wait_for(Kind::Window, rig.x.id());
    ASSERT_TRUE(at_t);
    EXPECT_EQ(u32_at(at_t->payload, 0), 70u);
}

TEST(RelayCarrierTest, AnEndThatDisconnectsResetsTheOtherEnd) {
    CarrierRig rig;
    const uint32_t b = rig.open(5)->circuit;
    ASSERT_EQ(rig.x.relay->circuits_relayed(), 1u);
    rig.t.node.stop();
    const std::optional<HeardFrame> close = rig.a.heard.wait_for(Kind::Close, rig.x.id());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->circuit, 5u);
    EXPECT_EQ(close->payload, Bytes{1});
    EXPECT_EQ(rig.x.relay->circuits_relayed(), 0u);
    (void)b;
}

// The relay passes what each end was granted and no more: an end that
// sends past the other's window (or before the target accepted) loses the
// circuit at both ends instead of filling the relay's queue.
TEST(RelayCarrierTest, AnEndSendingPastItsGrantedWindowIsResetAtBothEnds) {
    struct Row {
        const char* name;
        bool accepted;
        bool from_requester;
        size_t within;  // sent first, inside the window
        size_t past;    // then this
    };
    const std::vector<Row> rows = {
        {"the requester, exactly its window then a byte", true, true, 3000, 1},
        {"the requester, before the target accepted", false, true, 0, 1},
        {"the target, past the requester's window", true, false, 5000, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CarrierRig rig;
        const uint32_t b = rig.open(3, 5000)->circuit;
        if (row.accepted) {
            rig.t.send(rig.x.id(), relay::write_accept(b, 3000, 0));
            ASSERT_TRUE(rig.a.heard.wait_for(Kind::Accept, rig.x.id()));
        }
        RawPeer& sender = row.from_requester ? rig.a : rig.t;
        RawPeer& receiver = row.from_requester ? rig.t : rig.a;
        const uint32_t id = row.from_requester ? 3 : b;
        if (row.within > 0) sender.send(rig.x.id(), data_frame(id, row.within));
        sender.send(rig.x.id(), data_frame(id, row.past));
        ASSERT_TRUE(receiver.heard.wait_for(Kind::Close, rig.x.id()));
        ASSERT_TRUE(sender.heard.wait_for(Kind::Close, rig.x.id()));
        EXPECT_EQ(receiver.heard.count(Kind::Data), row.within > 0 ? 1u : 0u) << "only what was granted passed";
        EXPECT_EQ(rig.x.relay->circuits_relayed(), 0u);
        EXPECT_EQ(rig.x.relay->bytes_relayed(), row.within);
    }
}

TEST(RelayCarrierTest, APairThatOutlivesItsLifetimeIsResetAtBothEnds) {
    RelayConfig config = carrier_config();
    config.max_lifetime_s = 1;
    CarrierRig rig(config);
    const uint32_t b = rig.open(5)->circuit;
    const std::optional<HeardFrame> at_a = rig.a.heard.wait_for(Kind::Close, rig.x.id());
    const std::optional<HeardFrame> at_t = rig.t.heard.wait_for(Kind::Close, rig.x.id());
    ASSERT_TRUE(at_a && at_t);
    EXPECT_EQ(at_a->circuit, 5u);
    EXPECT_EQ(at_t->circuit, b);
    EXPECT_EQ(at_a->payload, Bytes{1});
    EXPECT_EQ(at_t->payload, Bytes{1});
    EXPECT_EQ(rig.x.relay->circuits_relayed(), 0u);
}

// Frames for circuits the relay does not carry, kinds meant for an end and
// garbage go nowhere and open nothing.
TEST(RelayCarrierTest, StrayAndMalformedFramesAreDropped) {
    CarrierRig rig;
    rig.a.send(rig.x.id(), data_frame(99, 10));
    rig.a.send(rig.x.id(), relay::write_window(99, 0xFFFFFFFF));
    rig.a.send(rig.x.id(), relay::write_accept(99, 1, 0));
    rig.a.send(rig.x.id(), relay::write_close(99, false));
    rig.a.send(rig.x.id(), relay::write_open(0, rig.t.id(), 1, false));
    rig.a.send(rig.x.id(), Bytes{2, 1, 0, 0, 0, 7});  // version 2
    rig.a.send(rig.x.id(), data_frame(99, relay::kMaxPayload + 1));
    ASSERT_TRUE(rig.open(4));  // frames are handled in order: everything above was seen
    for (const HeardFrame& f : rig.t.heard.all()) {
        EXPECT_TRUE(f.kind == Kind::Offer || (f.kind == Kind::Incoming && f.circuit != 0))
            << "kind " << static_cast<int>(f.kind);
    }
    EXPECT_EQ(rig.t.heard.count(Kind::Incoming), 1u);
    EXPECT_EQ(rig.a.heard.count(Kind::Refuse), 0u);
    EXPECT_EQ(rig.x.relay->circuits_relayed(), 1u);
}

struct UdpCarrierRig : CarrierRig {
    UdpCarrierRig() : CarrierRig(carrier_config(), TransportKind::udp) {}
};

// Both ends on udp: the relay has the node forward their datagrams under an
// even id it draws, and counts every byte once, whether it came in a data
// frame or a datagram, before and after the forwarding ends.
TEST(RelayCarrierTest, DatagramForwardingIsSetUpOverUdpAndBytesCountOnce) {
    UdpCarrierRig rig;
    rig.a.send(rig.x.id(), relay::write_open(3, rig.t.id(), 5000, true));
    const std::optional<HeardFrame> incoming = rig.t.heard.wait_for(Kind::Incoming, rig.x.id());
    ASSERT_TRUE(incoming);
    ASSERT_EQ(incoming->payload.size(), 44u) << "with a datagram id";
    const uint64_t datagram_id = uint64_t{u32_at(incoming->payload, 36)} << 32 | u32_at(incoming->payload, 40);
    EXPECT_NE(datagram_id, 0u);
    EXPECT_EQ(datagram_id % 2, 0u);
    rig.t.send(rig.x.id(), relay::write_accept(incoming->circuit, 7000, datagram_id));
    const std::optional<HeardFrame> accept = rig.a.heard.wait_for(Kind::Accept, rig.x.id());
    ASSERT_TRUE(accept);
    ASSERT_EQ(accept->payload.size(), 12u);
    EXPECT_EQ(uint64_t{u32_at(accept->payload, 4)} << 32 | u32_at(accept->payload, 8), datagram_id);

    rig.a.send(rig.x.id(), data_frame(3, 1000));
    ASSERT_TRUE(rig.t.heard.wait_for(Kind::Data, rig.x.id()));
    EXPECT_EQ(rig.x.relay->bytes_relayed(), 1000u);
    rig.a.send(rig.x.id(), relay::write_close(3, true));
    ASSERT_TRUE(rig.t.heard.wait_for(Kind::Close, rig.x.id()));
    EXPECT_EQ(rig.x.relay->bytes_relayed(), 1000u) << "the end of forwarding adds no byte twice";

    // A target that accepts without the id turns the circuit into a stream one.
    rig.a.send(rig.x.id(), relay::write_open(5, rig.t.id(), 5000, true));
    const std::optional<HeardFrame> second = rig.t.heard.wait_for(Kind::Incoming, rig.x.id(), 1);
    ASSERT_TRUE(second);
    rig.t.send(rig.x.id(), relay::write_accept(second->circuit, 7000, 0));
    const std::optional<HeardFrame> plain = rig.a.heard.wait_for(Kind::Accept, rig.x.id(), 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->payload.size(), 4u);
}

// The rate holds credit back; a window declared at the open or the accept
// is credit too, so the relay passes at most a few receive windows of it
// and keeps the rest for the allowance to release. Whatever the two ends
// declare, each direction moves at most that cap, the burst and the rate.
TEST(RelayCarrierTest, APairDeclaringTheLargestWindowsMovesNoMoreThanItsRateBurstAndCap) {
    RelayConfig config = carrier_config();
    config.rate_bits_per_second = 8000000;  // 1 MB a second each way
    config.burst_ms = 500;
    RelayNode x(config);
    GreedyEnd a;
    GreedyEnd t;
    for (Node* node : {&x.node, &a.node, &t.node}) ASSERT_TRUE(node->start());
    ASSERT_TRUE(testing::connect_nodes(a.node, x.node, TransportKind::tcp));
    ASSERT_TRUE(testing::connect_nodes(t.node, x.node, TransportKind::tcp));
    ASSERT_TRUE(testing::open_greedy_pair(a, t, x.id()));
    testing::expect_greedy_pair_bounded(a, t, x.id(), config, std::chrono::seconds(2));
}

// Peers on loopback addresses of their own, all over udp, so the relay tells
// their hosts apart.
struct AddressRig {
    explicit AddressRig(RelayConfig config) : x(config) { EXPECT_TRUE(x.node.start()); }
    RawPeer& add(const std::string& address) {
        NodeConfig node_config = testing::loopback_node_config();
        node_config.bind_address = address;
        peers.push_back(std::make_unique<RawPeer>(node_config));
        RawPeer& peer = *peers.back();
        EXPECT_TRUE(peer.node.start());
        EXPECT_TRUE(testing::connect_nodes(peer.node, x.node, TransportKind::udp));
        const std::optional<PeerInfo> seen = x.node.find_peer(peer.id());
        EXPECT_TRUE(seen && seen->address && seen->address->ip.to_string() == address) << address;
        return peer;
    }
    // An open of `from` to `to`: the incoming frame `to` heard, or the refusal `from` heard.
    std::optional<HeardFrame> open(RawPeer& from, uint32_t id, RawPeer& to) {
        return testing::open_through(x.id(), from, id, to);
    }
    RelayNode x;
    std::vector<std::unique_ptr<RawPeer>> peers;
};

// Requesters that open circuits toward targets that never accept: the relay
// holds few such pairs per target and per requesting address, and resets
// those whose accept has not come in time, so an honest open is carried at
// once or, when the silent pairs came from many hosts, once they are gone.
TEST(RelayCarrierTest, UnacceptedPairsAreBoundedAndEndedSoAnHonestOpenIsCarried) {
    struct Row {
        const char* name;
        std::vector<std::string> attackers;  // one identity per entry, at that address
        size_t silent_targets;               // the attackers' opens go round these
        bool carried_at_once;
    };
    const std::vector<Row> rows = {
        {"four hosts toward one silent target", {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}, 1, true},
        {"four identities of one host toward four silent targets",
         {"127.0.0.11", "127.0.0.11", "127.0.0.11", "127.0.0.11"}, 4, true},
        {"two hosts toward two silent targets fill the table", {"127.0.0.11", "127.0.0.12"}, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelayConfig config = carrier_config();
        config.max_carried = 4;
        config.max_carried_per_requester = 2;
        config.max_accepted = 2;  // what a target takes at once: the bound toward one target
        config.search_timeout_ms = 500;
        AddressRig rig(config);
        std::vector<RawPeer*> silent;
        for (size_t i = 0; i < row.silent_targets; ++i) silent.push_back(&rig.add("127.0.0.21"));
        std::vector<RawPeer*> attackers;
        for (const std::string& address : row.attackers) attackers.push_back(&rig.add(address));
        RawPeer& requester = rig.add("127.0.0.31");
        RawPeer& target = rig.add("127.0.0.32");

        size_t held = 0;
        for (size_t i = 0; i < attackers.size(); ++i) {
            for (uint32_t j = 0; j < 2; ++j) {
                held += carried(rig.open(*attackers[i], 2 + 2 * j, *silent[(i + j) % silent.size()])) ? 1 : 0;
            }
        }
        std::printf("[ figure ] %s: %zu silent pairs held of %zu\n", row.name, held, 2 * attackers.size());
        const std::optional<HeardFrame> first = rig.open(requester, 2, target);
        if (row.carried_at_once) {
            EXPECT_TRUE(carried(first)) << "the silent pairs did not fill the table";
            continue;
        }
        EXPECT_TRUE(refused_at_limit(first));
        for (RawPeer* attacker : attackers) {
            for (size_t j = 0; j < 2; ++j) {
                const std::optional<HeardFrame> reset = attacker->heard.wait_for(Kind::Close, rig.x.id(), j);
                ASSERT_TRUE(reset) << "the relay resets a pair its target never accepted";
                EXPECT_EQ(reset->payload, Bytes{1});
            }
        }
        for (RawPeer* end : silent) {
            const std::optional<HeardFrame> reset = end->heard.wait_for(Kind::Close, rig.x.id());
            ASSERT_TRUE(reset) << "at both ends";
            EXPECT_EQ(reset->payload, Bytes{1});
        }
        EXPECT_TRUE(testing::wait_until([&] { return rig.x.relay->circuits_relayed() == 0; }));
        EXPECT_TRUE(carried(rig.open(requester, 4, target)));
    }
}

// The requesters of one host share a budget of carried circuits; another
// host's open is carried all the same, and a closed circuit frees a place.
TEST(RelayCarrierTest, OneHostsRequestersShareABudgetOfCarriedCircuits) {
    struct Row {
        const char* name;
        uint64_t per_address;
        bool fourth_carried;
    };
    const std::vector<Row> rows = {
        {"three per address", 3, false},
        {"no limit, the library's default", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelayConfig config = carrier_config();
        config.max_carried = 8;
        config.max_carried_per_requester = 2;
        config.max_carried_per_address = row.per_address;
        AddressRig rig(config);
        RawPeer& target = rig.add("127.0.0.32");
        RawPeer& first = rig.add("127.0.0.11");
        RawPeer& second = rig.add("127.0.0.11");
        RawPeer& third = rig.add("127.0.0.11");
        RawPeer& elsewhere = rig.add("127.0.0.12");
        // Each circuit is accepted at once: only the budget of carried ones counts.
        auto open_accepted = [&](RawPeer& from, uint32_t id) {
            const size_t accepts = from.heard.count(Kind::Accept);
            const std::optional<HeardFrame> heard = rig.open(from, id, target);
            if (carried(heard)) {
                target.send(rig.x.id(), relay::write_accept(heard->circuit, 5000, 0));
                EXPECT_TRUE(from.heard.wait_for(Kind::Accept, rig.x.id(), accepts));
            }
            return heard;
        };
        ASSERT_TRUE(carried(open_accepted(first, 2)));
        ASSERT_TRUE(carried(open_accepted(first, 4)));
        ASSERT_TRUE(carried(open_accepted(second, 2)));
        const std::optional<HeardFrame> fourth = open_accepted(second, 4);
        if (row.fourth_carried) {
            EXPECT_TRUE(carried(fourth));
            continue;
        }
        EXPECT_TRUE(refused_at_limit(fourth)) << "the host's fourth";
        EXPECT_TRUE(carried(open_accepted(elsewhere, 2))) << "another host's first";
        first.send(rig.x.id(), relay::write_close(2, true));
        ASSERT_TRUE(target.heard.wait_for(Kind::Close, rig.x.id()));
        EXPECT_TRUE(carried(open_accepted(second, 6))) << "a closed circuit frees the host's place";
        EXPECT_TRUE(refused_at_limit(open_accepted(third, 2)));
        first.node.stop();
        ASSERT_TRUE(testing::wait_until([&] { return rig.x.relay->circuits_relayed() == 3; }));
        EXPECT_TRUE(carried(open_accepted(third, 4))) << "so does a requester that goes";
    }
}

// ---- The requester --------------------------------------------------------

struct RequesterRig {
    explicit RequesterRig(RelayConfig config = client_config(), int relays = 1) : r(config) {
        EXPECT_TRUE(r.node.start());
        for (int i = 0; i < relays; ++i) {
            hosts.push_back(std::make_unique<RawPeer>());
            EXPECT_TRUE(hosts.back()->node.start());
            EXPECT_TRUE(testing::connect_nodes(r.node, hosts.back()->node, TransportKind::tcp));
        }
    }
    RawPeer& h(size_t i) { return *hosts.at(i); }
    RelayNode r;
    std::vector<std::unique_ptr<RawPeer>> hosts;
    const PeerId target = testing::peer_with_first_byte(0x99);
};

TEST(RelayRequesterTest, ReachAsksPeersAndOpensThroughTheOneThatAnswers) {
    RelayConfig config = client_config();
    RequesterRig rig(config);
    EXPECT_FALSE(rig.r.relay->reach(rig.r.id())) << "not itself";
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    EXPECT_FALSE(rig.r.relay->reach(rig.target)) << "a search already runs";
    const std::optional<HeardFrame> query = rig.h(0).heard.wait_for(Kind::WayQuery, rig.r.id());
    ASSERT_TRUE(query);
    EXPECT_EQ(peer_at(query->payload), rig.target);
    rig.h(0).send(rig.r.id(), relay::write_way_answer(rig.target));
    const std::optional<HeardFrame> open = rig.h(0).heard.wait_for(Kind::Open, rig.r.id());
    ASSERT_TRUE(open);
    const uint32_t expected_parity = rig.r.id().bytes >= rig.h(0).id().bytes ? 1 : 0;
    EXPECT_EQ(open->circuit % 2, expected_parity);
    EXPECT_EQ(peer_at(open->payload), rig.target);
    EXPECT_EQ(u32_at(open->payload, 32), 262144u);
    EXPECT_EQ(open->payload.at(36), 0) << "no datagrams over tcp";

    // The accept makes the node run a stream connection over the circuit:
    // the handshake's first bytes come back as data.
    rig.h(0).send(rig.r.id(), relay::write_accept(open->circuit, 65536, 0));
    const std::optional<HeardFrame> data = rig.h(0).heard.wait_for(Kind::Data, rig.r.id());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->circuit, open->circuit);
}

TEST(RelayRequesterTest, ASearchAsksPeersThatOfferRelayingFirstThenOthersInTheNodesOrder) {
    RequesterRig rig(client_config(), 4);
    rig.h(3).send(rig.r.id(), relay::write_offer());
    ASSERT_TRUE(testing::wait_until([&] { return rig.r.relay->is_relay(rig.h(3).id()); }));
    std::vector<PeerId> expected = {rig.h(3).id()};
    for (const PeerInfo& info : rig.r.node.peers()) {
        if (info.id != rig.h(3).id() && expected.size() < 3) expected.push_back(info.id);
    }
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    for (size_t i = 0; i < 4; ++i) {
        const bool asked = std::find(expected.begin(), expected.end(), rig.h(i).id()) != expected.end();
        if (asked) {
            EXPECT_TRUE(rig.h(i).heard.wait_for(Kind::WayQuery, rig.r.id())) << i;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t queried = 0;
    for (size_t i = 0; i < 4; ++i) queried += rig.h(i).heard.count(Kind::WayQuery);
    EXPECT_EQ(queried, 3u) << "ask_peers of them";
}

// A way answer is news only from a peer the search asked: an answer from
// anyone else neither opens a circuit through it nor takes an asked peer's place.
TEST(RelayRequesterTest, WayAnswersFromPeersNeverAskedChangeNothing) {
    RelayConfig config = client_config();
    config.ask_peers = 1;
    RequesterRig rig(config, 2);
    rig.h(0).send(rig.r.id(), relay::write_offer());
    ASSERT_TRUE(testing::wait_until([&] { return rig.r.relay->is_relay(rig.h(0).id()); }));
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    ASSERT_TRUE(rig.h(0).heard.wait_for(Kind::WayQuery, rig.r.id()));
    rig.h(1).send(rig.r.id(), relay::write_way_answer(rig.target));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rig.h(0).send(rig.r.id(), relay::write_way_answer(rig.target));
    EXPECT_TRUE(rig.h(0).heard.wait_for(Kind::Open, rig.r.id(), 0, std::chrono::seconds(3)))
        << "the asked peer's answer is taken";
    EXPECT_EQ(rig.h(1).heard.count(Kind::WayQuery), 0u);
    EXPECT_EQ(rig.h(1).heard.count(Kind::Open), 0u) << "no circuit through a peer never asked";
}

TEST(RelayRequesterTest, SearchesAndOpensMoveOnWhenARelayRefusesOrGoes) {
    RequesterRig rig(client_config(), 3);
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.h(i).heard.wait_for(Kind::WayQuery, rig.r.id()));
    rig.h(0).send(rig.r.id(), relay::write_way_answer(rig.target));
    const std::optional<HeardFrame> first = rig.h(0).heard.wait_for(Kind::Open, rig.r.id());
    ASSERT_TRUE(first);
    // Answers on different links have no order of their own: they get one in time.
    rig.h(1).send(rig.r.id(), relay::write_way_answer(rig.target));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rig.h(2).send(rig.r.id(), relay::write_way_answer(rig.target));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    // An empty refusal: the newest answer is tried next, at once.
    rig.h(0).send(rig.r.id(), relay::write_frame(Kind::Refuse, first->circuit, 0));
    const std::optional<HeardFrame> second = rig.h(2).heard.wait_for(Kind::Open, rig.r.id());
    ASSERT_TRUE(second);
    EXPECT_EQ(rig.h(1).heard.count(Kind::Open), 0u);

    // The relay holding the open goes: the last candidate is tried.
    rig.h(2).node.stop();
    EXPECT_TRUE(rig.h(1).heard.wait_for(Kind::Open, rig.r.id()));
}

TEST(RelayRequesterTest, AnUnansweredOpenIsResetAndTheSearchBacksOff) {
    RelayConfig config = client_config();
    config.search_timeout_ms = 300;
    RequesterRig rig(config);
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    ASSERT_TRUE(rig.h(0).heard.wait_for(Kind::WayQuery, rig.r.id()));
    rig.h(0).send(rig.r.id(), relay::write_way_answer(rig.target));
    const std::optional<HeardFrame> open = rig.h(0).heard.wait_for(Kind::Open, rig.r.id());
    ASSERT_TRUE(open);
    const std::optional<HeardFrame> close = rig.h(0).heard.wait_for(Kind::Close, rig.r.id());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->circuit, open->circuit);
    EXPECT_EQ(close->payload, Bytes{1});
    ASSERT_TRUE(testing::wait_until([&] { return !rig.r.relay->reach(rig.target); }));
    EXPECT_EQ(rig.h(0).heard.count(Kind::WayQuery), 1u) << "no new search while it backs off";
}

// A hostile relay answers an open over tcp with a datagram id: the node
// cannot run a datagram connection through a tcp link and drops the handle,
// which closes the circuit cleanly; a second accept for it is ignored.
TEST(RelayRequesterTest, AnAcceptTheNodeCannotTakeClosesTheCircuit) {
    RequesterRig rig;
    ASSERT_TRUE(rig.r.relay->reach(rig.target));
    ASSERT_TRUE(rig.h(0).heard.wait_for(Kind::WayQuery, rig.r.id()));
    rig.h(0).send(rig.r.id(), relay::write_way_answer(rig.target));
    const std::optional<HeardFrame> open = rig.h(0).heard.wait_for(Kind::Open, rig.r.id());
    ASSERT_TRUE(open);
    rig.h(0).send(rig.r.id(), relay::write_accept(open->circuit, 1000, 0x1234));
    const std::optional<HeardFrame> close = rig.h(0).heard.wait_for(Kind::Close, rig.r.id());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->circuit, open->circuit);
    EXPECT_EQ(close->payload, Bytes{0});
    rig.h(0).send(rig.r.id(), relay::write_accept(open->circuit, 1000, 0));
    rig.h(0).send(rig.r.id(), relay::write_accept(open->circuit + 2, 1000, 0));
    rig.h(0).send(rig.r.id(), relay::write_way_answer(testing::peer_with_first_byte(0x55)));
    rig.h(0).send(rig.r.id(), relay::write_way_query(rig.target));  // answered by silence: not a relay
    ASSERT_TRUE(testing::wait_until([&] { return rig.r.node.peer_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.h(0).heard.count(Kind::Data), 0u) << "no connection runs over the closed circuit";
    EXPECT_EQ(rig.h(0).heard.count(Kind::Open), 1u);
}

// ---- The target -----------------------------------------------------------

struct TargetRig {
    explicit TargetRig(RelayConfig config = client_config()) : t(config) {
        EXPECT_TRUE(t.node.start());
        EXPECT_TRUE(x.node.start());
        EXPECT_TRUE(testing::connect_nodes(x.node, t.node, TransportKind::tcp));
    }
    RelayNode t;
    RawPeer x;
    const PeerId requester = testing::peer_with_first_byte(0x44);
};

TEST(RelayTargetTest, IncomingCircuitsAreAcceptedOrRefusedWithTheirReason) {
    struct Row {
        const char* name;
        bool accept_relayed;
        uint64_t max_accepted;
        int requester;  // 0 a stranger, 1 the target itself, 2 all zero, 3 the relay (a live direct peer)
        bool short_payload;
        std::optional<uint8_t> refusal;
    };
    const std::vector<Row> rows = {
        {"a stranger's circuit is accepted", true, 16, 0, false, std::nullopt},
        {"not accepting relayed circuits", false, 16, 0, false, 3},
        {"the requester is the target", true, 16, 1, false, 3},
        {"no requester", true, 16, 2, false, 3},
        {"a short payload", true, 16, 0, true, 3},
        {"the requester is reached directly", true, 16, 3, false, 3},
        {"at the limit of accepted circuits", true, 0, 0, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelayConfig config = client_config();
        config.accept_relayed = row.accept_relayed;
        config.max_accepted = row.max_accepted;
        TargetRig rig(config);
        const PeerId requester = row.requester == 0   ? rig.requester
                                 : row.requester == 1 ? rig.t.id()
                                 : row.requester == 3 ? rig.x.id()
                                                      : PeerId{};
        Bytes incoming = relay::write_incoming(6, requester, 4000, 0);
        if (row.short_payload) incoming.resize(relay::kHeaderSize + 35);
        rig.x.send(rig.t.id(), incoming);
        if (row.refusal) {
            const std::optional<HeardFrame> refuse = rig.x.heard.wait_for(Kind::Refuse, rig.t.id());
            ASSERT_TRUE(refuse);
            EXPECT_EQ(refuse->circuit, 6u);
            EXPECT_EQ(refuse->payload, Bytes{*row.refusal});
        } else {
            const std::optional<HeardFrame> accept = rig.x.heard.wait_for(Kind::Accept, rig.t.id());
            ASSERT_TRUE(accept);
            EXPECT_EQ(accept->circuit, 6u);
            EXPECT_EQ(accept->payload.size(), 4u);
            EXPECT_EQ(u32_at(accept->payload, 0), 262144u);
        }
    }
}

// A relay that feeds an accepted circuit garbage: the connection over it
// fails its handshake and closes the circuit with a reset, and the circuit's
// place among the accepted ones is free again.
TEST(RelayTargetTest, GarbageOnACircuitClosesItAndFreesItsPlace) {
    RelayConfig config = client_config();
    config.max_accepted = 1;
    TargetRig rig(config);
    rig.x.send(rig.t.id(), relay::write_incoming(6, rig.requester, 4000, 0));
    ASSERT_TRUE(rig.x.heard.wait_for(Kind::Accept, rig.t.id()));
    rig.x.send(rig.t.id(), relay::write_incoming(8, rig.requester, 4000, 0));
    const std::optional<HeardFrame> full = rig.x.heard.wait_for(Kind::Refuse, rig.t.id());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->payload, Bytes{2});
    rig.x.send(rig.t.id(), data_frame(6, 16384, 0xEE));
    const std::optional<HeardFrame> close = rig.x.heard.wait_for(Kind::Close, rig.t.id());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->circuit, 6u);
    EXPECT_EQ(close->payload, Bytes{1});
    ASSERT_TRUE(testing::wait_until([&] {
        rig.x.send(rig.t.id(), relay::write_incoming(10, rig.requester, 4000, 0));
        return rig.x.heard.wait_for(Kind::Accept, rig.t.id(), 1, std::chrono::milliseconds(50)).has_value();
    }));
}

TEST(RelayServiceTest, StopForgetsCircuitsKeepsOfferersAndDropsFramesUntilStart) {
    TargetRig rig;
    rig.x.send(rig.t.id(), relay::write_offer());
    ASSERT_TRUE(testing::wait_until([&] { return rig.t.relay->is_relay(rig.x.id()); }));
    rig.x.send(rig.t.id(), relay::write_incoming(6, rig.requester, 4000, 0));
    ASSERT_TRUE(rig.x.heard.wait_for(Kind::Accept, rig.t.id()));
    rig.t.relay->stop();
    EXPECT_TRUE(rig.t.relay->is_relay(rig.x.id()));
    rig.x.send(rig.t.id(), relay::write_incoming(8, rig.requester, 4000, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.x.heard.count(Kind::Accept), 1u) << "dropped while stopped";
    EXPECT_EQ(rig.x.heard.count(Kind::Refuse), 0u);
    rig.t.relay->start();
    rig.x.send(rig.t.id(), relay::write_incoming(10, rig.requester, 4000, 0));
    EXPECT_TRUE(rig.x.heard.wait_for(Kind::Accept, rig.t.id(), 1));
}

}  // namespace
}  // namespace libkvel
