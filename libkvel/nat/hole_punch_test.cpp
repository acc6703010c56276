// Hole punching between real nodes on loopback (loopback endpoints allowed
// by the config switch), with plain nodes standing in for introducers and
// forgers where a test needs a peer that says what it likes.

#include "libkvel/nat/hole_punch.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/nat/punch_message.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/udp/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace libkvel {
namespace {

using test_support::logged;
using testing::connect_for_punch;
using testing::direct_udp;
using testing::loopback_node_config;
using testing::PunchNode;
using testing::start_punch_node;
using testing::wait_until;

HolePunchConfig loopback_punch() {
    HolePunchConfig config;
    config.allow_loopback = true;
    config.tick_interval_ms = 20;
    return config;
}

// A UDP socket where a peer's endpoint list points: a datagram arriving here
// is a handshake the node under test was made to send. A thread drains it
// from the start, so that a flood is counted whole; the opening handshakes
// of one dial share the dialer's connection id, so distinct ids are dials.
class Sink {
public:
    Sink() : socket_(create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4)), thread_([this] { run(); }) {}
    ~Sink() {
        stop_ = true;
        thread_.join();
        close_socket(socket_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    Address address() const { return Address::from_host_port("127.0.0.1", get_local_port(socket_)); }
    // Whether a datagram came since the last call, or comes within `ms`.
    bool hears_within(int32_t ms) {
        std::unique_lock lock(mutex_);
        const bool heard = changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return datagrams_ > seen_; });
        seen_ = datagrams_;
        return heard;
    }
    size_t datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    size_t dials() const {
        std::lock_guard lock(mutex_);
        return dialers_.size();
    }

private:
    void run() {
        while (!stop_) {
            Address from;
            const Bytes got = receive_udp_data(socket_, 2048, from, 50);
            if (got.empty()) continue;
            udp::LongHeader header;
            {
                std::lock_guard lock(mutex_);
                ++datagrams_;
                if (udp::read_long_header(got.data(), got.size(), header) && header.type == udp::LongPacketType::Initial) {
                    dialers_.insert(header.source_id);
                }
            }
            changed_.notify_all();
        }
    }

    SOCKET socket_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t datagrams_ = 0;
    size_t seen_ = 0;
    std::unordered_set<uint64_t> dialers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once everything above is made
};

PeerId forged_peer(uint8_t n) {
    PeerId id;
    id.bytes.fill(0xE0);
    id.bytes[31] = n;
    return id;
}

Bytes offer_of(const std::vector<Address>& endpoints) { return encode_endpoint_list(PunchRole::Offer, endpoints); }
Bytes answer_of(const std::vector<Address>& endpoints) { return encode_endpoint_list(PunchRole::Answer, endpoints); }

// The answers `from` sent through `introducer` for `target` (for anyone
// without one): frames asking the introducer to pass an answer on.
size_t answers_for(const PunchNode& introducer, const PeerId& from, const std::optional<PeerId>& target) {
    size_t n = 0;
    for (const PunchNode::Received& r : introducer.frames()) {
        const std::optional<PunchFrame> frame = decode_punch_frame(r.body);
        if (!frame || r.from != from || frame->kind != PunchFrameKind::ToIntroducer) continue;
        if (target && frame->peer != *target) continue;
        const std::optional<EndpointList> list = decode_endpoint_list(frame->message);
        if (list && list->role == PunchRole::Answer) ++n;
    }
    return n;
}

// The node under test and plain peers connected to it over UDP (so that it
// has an endpoint to advertise). No node when one would not start or connect.
struct Around {
    PunchNode r;
    std::vector<PunchNode> peers;
};
Around punch_node_with_peers(const HolePunchConfig& config, size_t count) {
    Around made;
    made.r = start_punch_node(loopback_node_config(), config);
    for (size_t i = 0; i < count && made.r.node; ++i) {
        made.peers.push_back(start_punch_node(loopback_node_config(), std::nullopt));
        if (!made.peers.back().node || !connect_for_punch(made.r, made.peers.back(), "127.0.0.1")) made.r.node.reset();
    }
    return made;
}

TEST(HolePunchTest, TwoPeersOfAnIntroducerEndOnADirectUdpLink) {
    struct Case {
        const char* name;
        bool both_at_once;
    };
    for (const Case& c : {Case{"one side punches", false}, Case{"both sides punch at once", true}}) {
        SCOPED_TRACE(c.name);
        PunchNode hub = start_punch_node(loopback_node_config(), loopback_punch());
        PunchNode a = start_punch_node(loopback_node_config(), loopback_punch());
        PunchNode b = start_punch_node(loopback_node_config(), loopback_punch());
        ASSERT_TRUE(hub.node && a.node && b.node);
        ASSERT_TRUE(connect_for_punch(a, hub, "127.0.0.1"));
        ASSERT_TRUE(connect_for_punch(b, hub, "127.0.0.1"));
        ASSERT_FALSE(a.node->find_peer(b.id()));

        EXPECT_TRUE(a.punch->punch(b.id()));
        if (c.both_at_once) b.punch->punch(a.id());
        EXPECT_TRUE(wait_until([&] { return direct_udp(a, b); })) << "no direct link";
        EXPECT_GE(hub.punch->relayed(), 3u) << "offer, answer and go pass the introducer";
        EXPECT_TRUE(a.relay->reached.calls().empty()) << "the relay was not needed";
        EXPECT_TRUE(b.relay->reached.calls().empty());
        EXPECT_FALSE(a.punch->punch(b.id())) << "a direct peer needs no punch";
    }
}

// An answer counts only from an introducer the offer went to, and the offer
// goes to the peers that offer relaying first.
TEST(HolePunchTest, AnAnswerCountsOnlyFromAnIntroducerTheOfferWentTo) {
    HolePunchConfig config = loopback_punch();
    config.max_introducers = 1;
    Around around = punch_node_with_peers(config, 2);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& p = around.peers[0];
    PunchNode& q = around.peers[1];
    // The peer the plain order would ask second is the relay, so it is asked.
    const std::vector<PeerId> order = r.node->peer_ids();
    ASSERT_EQ(order.size(), 2u);
    PunchNode& asked = order[1] == p.id() ? p : q;
    PunchNode& other = order[1] == p.id() ? q : p;
    r.relay->set_relay(asked.id());

    const PeerId target = forged_peer(1);
    ASSERT_TRUE(r.punch->punch(target));
    ASSERT_TRUE(wait_until([&] { return asked.count_of(PunchMessageKind::Endpoints) == 1; }));
    EXPECT_EQ(other.frames().size(), 0u);

    Sink sink;
    ASSERT_TRUE(other.pass(r.id(), target, answer_of({sink.address()})));
    EXPECT_FALSE(sink.hears_within(500)) << "an answer through a peer never asked was taken";
    EXPECT_EQ(other.count_of(PunchMessageKind::Go), 0u);

    ASSERT_TRUE(asked.pass(r.id(), target, answer_of({sink.address()})));
    EXPECT_TRUE(sink.hears_within(3000)) << "the real introducer's answer starts the dials";
    EXPECT_TRUE(wait_until([&] { return asked.count_of(PunchMessageKind::Go) == 1; }));
}

// A forged go from a third peer does nothing; the go of the introducer the
// offer came through starts the dials.
TEST(HolePunchTest, AGoCountsOnlyFromTheAttemptsIntroducer) {
    Around around = punch_node_with_peers(loopback_punch(), 2);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& introducer = around.peers[0];
    PunchNode& forger = around.peers[1];

    Sink sink;
    const PeerId origin = forged_peer(2);
    ASSERT_TRUE(introducer.pass(r.id(), origin, offer_of({sink.address()})));
    ASSERT_TRUE(wait_until([&] { return answers_for(introducer, r.id(), origin) == 1; }));

    ASSERT_TRUE(forger.pass(r.id(), origin, encode_go()));
    EXPECT_FALSE(sink.hears_within(500)) << "a third peer's go made the node dial";
    ASSERT_TRUE(introducer.pass(r.id(), origin, encode_go()));
    EXPECT_TRUE(sink.hears_within(3000));
}

// Endpoints a peer names are screened before any dial (multicast and
// broadcast never, loopback only with the test switch), then cut to
// max_endpoints; a list left empty is not answered at all.
TEST(HolePunchTest, EndpointsAreScreenedAndCutBeforeAnyDial) {
    struct Case {
        const char* name;
        bool allow_loopback;
        size_t dialed;  // of the six sinks, the first this many
    };
    for (const Case& c : {Case{"loopback refused", false, 0}, Case{"loopback allowed", true, 4}}) {
        SCOPED_TRACE(c.name);
        HolePunchConfig config = loopback_punch();
        config.allow_loopback = c.allow_loopback;
        Around around = punch_node_with_peers(config, 1);
        ASSERT_TRUE(around.r.node);
        PunchNode& r = around.r;
        PunchNode& introducer = around.peers[0];

        Sink sinks[6];
        const uint16_t port = sinks[0].address().port;
        std::vector<Address> endpoints = {Address::from_host_port("224.0.0.1", port),
                                          Address::from_host_port("255.255.255.255", port)};
        for (const Sink& sink : sinks) endpoints.push_back(sink.address());
        const PeerId origin = forged_peer(3);
        ASSERT_TRUE(introducer.pass(r.id(), origin, offer_of(endpoints)));
        if (c.dialed == 0) {
            // The go of the right introducer, so that only the screening can stop the dial.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(introducer.pass(r.id(), origin, encode_go()));
            EXPECT_EQ(answers_for(introducer, r.id(), origin), 0u) << "nothing left to punch to, nothing to answer";
        } else {
            ASSERT_TRUE(wait_until([&] { return answers_for(introducer, r.id(), origin) == 1; }));
            ASSERT_TRUE(introducer.pass(r.id(), origin, encode_go()));
        }
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(sinks[i].hears_within(i < c.dialed ? 3000 : 300), i < c.dialed) << "sink " << i;
        }
    }
}

// One introducer's offers hold at most its share of the attempts table, so
// another introducer still gets answers.
TEST(HolePunchTest, OneIntroducerHoldsNoMoreThanItsShareOfAttempts) {
    HolePunchConfig config = loopback_punch();
    config.max_attempts_per_introducer = 4;
    Around around = punch_node_with_peers(config, 2);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& flooder = around.peers[0];
    PunchNode& honest = around.peers[1];

    Sink sink;
    for (uint8_t n = 0; n < 40; ++n) ASSERT_TRUE(flooder.pass(r.id(), forged_peer(n), offer_of({sink.address()})));
    const PeerId origin = forged_peer(200);
    ASSERT_TRUE(honest.pass(r.id(), origin, offer_of({sink.address()})));
    ASSERT_TRUE(wait_until([&] { return answers_for(honest, r.id(), origin) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(flooder.count_of(PunchMessageKind::Endpoints), 4u);
}

// A connected peer posing as introducer repeats offers and gos under origin
// ids it made up, all naming endpoints of its choice: the node dials each
// endpoint once per try however often the offer comes (an offer never
// re-arms an attempt that has its introducer), and never while an earlier
// dial to it is still sending, whichever attempt asks.
TEST(HolePunchTest, APeerPosingAsIntroducerGetsOneDialPerEndpoint) {
    struct Case {
        const char* name;
        uint8_t origins;
        int rounds;  // of an offer and a go from every origin
        int pause_ms;  // between rounds
        UdpDialOptions dial;
    };
    const Case cases[] = {
        // Each round comes after the last dial has ended, within one try.
        {"offer and go repeated past each dial", 1, 5, 300, UdpDialOptions{2, 100, false}},
        // Back to back, well inside the first dial's life.
        {"fresh origins at the same endpoints", 4, 1, 0, UdpDialOptions{4, 500, false}},
        {"a flood of both with the default dial", 4, 25, 0, HolePunchConfig{}.dial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HolePunchConfig config = loopback_punch();
        config.dial = c.dial;
        Around around = punch_node_with_peers(config, 1);
        ASSERT_TRUE(around.r.node);
        PunchNode& r = around.r;
        PunchNode& attacker = around.peers[0];

        Sink sinks[4];
        std::vector<Address> endpoints;
        for (const Sink& sink : sinks) endpoints.push_back(sink.address());
        size_t frames = 0;
        for (int round = 0; round < c.rounds; ++round) {
            if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            for (uint8_t n = 0; n < c.origins; ++n) {
                const PeerId origin = forged_peer(static_cast<uint8_t>(40 + n));
                ASSERT_TRUE(attacker.pass(r.id(), origin, offer_of(endpoints)));
                ASSERT_TRUE(attacker.pass(r.id(), origin, encode_go()));
                frames += 2;
            }
        }
        // Every dial the frames started has sent its last handshake.
        const uint32_t life_ms = c.dial.attempts * c.dial.interval_ms;
        ASSERT_TRUE(wait_until([&] { return sinks[3].dials() > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(life_ms + 500));
        size_t datagrams = 0;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sinks[i].dials(), 1u) << "sink " << i;
            // One dial's handshakes and no more, whatever the frames asked.
            EXPECT_LE(sinks[i].datagrams(), c.dial.attempts) << "sink " << i;
            datagrams += sinks[i].datagrams();
        }
        std::printf("[%s] %zu frames made %zu handshake datagrams: %.2f a frame\n", c.name, frames, datagrams,
                    static_cast<double>(datagrams) / static_cast<double>(frames));
    }
}

// A responder attempt that ends without a link backs off its origin through
// that introducer only: the same origin through another introducer, and
// another origin through the same one, are still answered.
TEST(HolePunchTest, AFailedResponderAttemptBacksOffTheOriginAndIntroducerPair) {
    HolePunchConfig config = loopback_punch();
    config.try_ms = 200;
    Around around = punch_node_with_peers(config, 2);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& first = around.peers[0];
    PunchNode& second = around.peers[1];
    const Address nowhere = Address::from_host_port("127.0.0.1", 9);
    const PeerId origin = forged_peer(60);
    const PeerId other = forged_peer(61);

    ASSERT_TRUE(first.pass(r.id(), origin, offer_of({nowhere})));
    ASSERT_TRUE(wait_until([&] { return answers_for(first, r.id(), origin) == 1; }));
    // No go: the try runs out and the attempt ends without a link.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    ASSERT_TRUE(first.pass(r.id(), origin, offer_of({nowhere})));
    ASSERT_TRUE(first.pass(r.id(), other, offer_of({nowhere})));
    // Frames of one link are handled in order: the second answer means the
    // repeated offer was read before it.
    ASSERT_TRUE(wait_until([&] { return answers_for(first, r.id(), other) == 1; }))
        << "the introducer alone is not backed off";
    EXPECT_EQ(answers_for(first, r.id(), origin), 1u) << "the same origin through the same introducer was answered";
    ASSERT_TRUE(second.pass(r.id(), origin, offer_of({nowhere})));
    EXPECT_TRUE(wait_until([&] { return answers_for(second, r.id(), origin) == 1; }))
        << "the origin alone is not backed off";
}

// An honest initiator whose try found the way shut tries again a try's
// length later through the same introducer: each of its tries is answered
// once, a repeat within a try never, and none past its number of tries.
TEST(HolePunchTest, EachOfTheInitiatorsTriesIsAnsweredOnce) {
    HolePunchConfig config = loopback_punch();
    config.try_ms = 600;
    config.tries = 3;
    Around around = punch_node_with_peers(config, 1);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& introducer = around.peers[0];
    const Address nowhere = Address::from_host_port("127.0.0.1", 9);
    const PeerId origin = forged_peer(70);

    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(introducer.pass(r.id(), origin, offer_of({nowhere})));
        ASSERT_TRUE(wait_until([&] { return answers_for(introducer, r.id(), origin) == attempt; }));
        ASSERT_TRUE(introducer.pass(r.id(), origin, offer_of({nowhere})));  // a repeat within the try
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(answers_for(introducer, r.id(), origin), attempt) << "a repeat re-armed the try";
    }
    ASSERT_TRUE(introducer.pass(r.id(), origin, offer_of({nowhere})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(answers_for(introducer, r.id(), origin), 3u) << "an offer past the initiator's tries was answered";
}

// Attempts one introducer opens are counted over a minute as well as at
// once: when its attempts end it cannot open new ones past that count,
// while another introducer still can.
TEST(HolePunchTest, AnIntroducerOpensABoundedNumberOfAttemptsPerMinute) {
    HolePunchConfig config = loopback_punch();
    config.try_ms = 200;
    config.max_attempts_per_introducer = 4;
    config.responder_attempts_per_minute = 6;
    Around around = punch_node_with_peers(config, 2);
    ASSERT_TRUE(around.r.node);
    PunchNode& r = around.r;
    PunchNode& flooder = around.peers[0];
    PunchNode& honest = around.peers[1];
    const Address nowhere = Address::from_host_port("127.0.0.1", 9);

    uint8_t next = 0;
    for (int wave = 0; wave < 4; ++wave) {
        // Each wave comes after the last one's attempts ran out.
        if (wave > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(flooder.pass(r.id(), forged_peer(next++), offer_of({nowhere})));
        if (wave == 0) {
            ASSERT_TRUE(wait_until([&] { return answers_for(flooder, r.id(), std::nullopt) == 4; }));
        }
    }
    const PeerId origin = forged_peer(200);
    ASSERT_TRUE(honest.pass(r.id(), origin, offer_of({nowhere})));
    ASSERT_TRUE(wait_until([&] { return answers_for(honest, r.id(), origin) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answers_for(flooder, r.id(), std::nullopt), 6u);
}

// As introducer the node passes on at most the budget per sender and
// window, and only to a connected peer other than the sender.
TEST(HolePunchTest, AnIntroducerPassesOnAtMostItsBudgetPerSender) {
    HolePunchConfig config = loopback_punch();
    config.relay_window_ms = 1500;
    PunchNode hub = start_punch_node(loopback_node_config(), config);
    PunchNode sender = start_punch_node(loopback_node_config(), std::nullopt);
    PunchNode target = start_punch_node(loopback_node_config(), std::nullopt);
    ASSERT_TRUE(hub.node && sender.node && target.node);
    ASSERT_TRUE(connect_for_punch(sender, hub, "127.0.0.1"));
    ASSERT_TRUE(connect_for_punch(target, hub, "127.0.0.1"));

    const Bytes offer = offer_of({Address::from_host_port("192.0.2.1", 7700)});
    ASSERT_TRUE(sender.ask(hub.id(), forged_peer(9), offer)) << "for a peer the hub does not hold";
    ASSERT_TRUE(sender.ask(hub.id(), sender.id(), offer)) << "back to the sender";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender.ask(hub.id(), target.id(), offer));
    ASSERT_TRUE(wait_until([&] { return target.frames().size() == 12; }));
    EXPECT_EQ(hub.punch->relayed(), 12u);
    EXPECT_EQ(sender.frames().size(), 0u);
    for (const PunchNode::Received& r : target.frames()) {
        const std::optional<PunchFrame> frame = decode_punch_frame(r.body);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, PunchFrameKind::FromIntroducer);
        EXPECT_EQ(frame->peer, sender.id()) << "the introducer names the true sender";
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_TRUE(sender.ask(hub.id(), target.id(), offer));
    EXPECT_TRUE(wait_until([&] { return target.frames().size() == 13; })) << "a new window, a new budget";
    // The asks over budget were all read by the hub well before the window
    // ended, so none of them slipped through late.
    EXPECT_EQ(hub.punch->relayed(), 13u);
}

// An initiator whose tries all go unanswered gives up, backs the peer off
// and hands it to the relay; a relay that takes the peer lifts the back-off.
TEST(HolePunchTest, UnansweredTriesEndWithTheRelay) {
    struct Case {
        const char* name;
        bool relay_takes_it;
    };
    for (const Case& c : {Case{"the relay takes the peer", true}, Case{"the relay declines", false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogLevel::Info);
        HolePunchConfig config = loopback_punch();
        config.tries = 2;
        config.try_ms = 300;
        Around around = punch_node_with_peers(config, 1);
        ASSERT_TRUE(around.r.node);
        PunchNode& r = around.r;
        PunchNode& silent = around.peers[0];
        r.relay->set_reach_answer(c.relay_takes_it);

        const PeerId target = forged_peer(4);
        ASSERT_TRUE(r.punch->punch(target));
        ASSERT_TRUE(r.relay->reached.wait_for_count(1, std::chrono::seconds(5)));
        EXPECT_EQ(r.relay->reached.calls(), std::vector<PeerId>{target});
        EXPECT_EQ(silent.count_of(PunchMessageKind::Endpoints), 2u) << "one offer per try";
        EXPECT_TRUE(logged(log, "Giving up on " + target.short_hex() + " for now"));
        // The relay hears of the peer just before the back-off is lifted.
        if (c.relay_takes_it) {
            EXPECT_TRUE(wait_until([&] { return r.punch->punch(target); })) << "the relay took it: no back-off";
        } else {
            EXPECT_FALSE(r.punch->punch(target)) << "backed off";
        }
    }
}

TEST(HolePunchTest, APunchThatCannotStartGoesToTheRelayAtOnce) {
    struct Case {
        const char* name;
        bool introducer;  // a connected peer to pass the offer on
    };
    for (const Case& c : {Case{"no endpoint to advertise", true}, Case{"no introducer", false}}) {
        SCOPED_TRACE(c.name);
        PunchNode r = start_punch_node(loopback_node_config(), loopback_punch());
        PunchNode other = start_punch_node(loopback_node_config(), std::nullopt);
        ASSERT_TRUE(r.node && other.node);
        if (c.introducer) {
            // Over TCP a peer names no port of ours: there is no endpoint.
            ASSERT_TRUE(testing::connect_nodes(*r.node, *other.node, TransportKind::tcp));
        } else {
            // An endpoint to advertise, but no peer to pass the offer on.
            NodeTestAccess::nat_status(*r.node).add_vote(forged_peer(6), *IpAddress::parse("127.0.0.1"),
                                                         Address::from_host_port("127.0.0.1", 7700), false);
        }
        const PeerId target = forged_peer(5);
        EXPECT_FALSE(r.punch->punch(target));
        EXPECT_EQ(r.relay->reached.calls(), std::vector<PeerId>{target});
    }
}

TEST(HolePunchTest, AStoppedServiceNeitherPunchesNorPassesOn) {
    PunchNode hub = start_punch_node(loopback_node_config(), loopback_punch());
    PunchNode sender = start_punch_node(loopback_node_config(), std::nullopt);
    PunchNode target = start_punch_node(loopback_node_config(), std::nullopt);
    ASSERT_TRUE(hub.node && sender.node && target.node);
    ASSERT_TRUE(connect_for_punch(sender, hub, "127.0.0.1"));
    ASSERT_TRUE(connect_for_punch(target, hub, "127.0.0.1"));
    hub.punch->stop();
    EXPECT_FALSE(hub.punch->punch(target.id()));
    ASSERT_TRUE(sender.ask(hub.id(), target.id(), offer_of({Address::from_host_port("192.0.2.1", 7700)})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(target.frames().size(), 0u);
}

}  // namespace
}  // namespace libkvel
