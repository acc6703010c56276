// Peer exchange on real nodes over loopback. Plain nodes (no exchange of
// their own) stand in for peers that ask, answer or lie; dials that the
// node under test starts are seen through the hole-punch stand-in, which a
// failed dial to a discovered peer calls with that peer's id.

#include "libkvel/peers/peer_exchange.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_test_doubles.h"
#include "libkvel/peers/peer_exchange_message.h"
#include "libkvel/peers/peers_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::connect_nodes;
using testing::FakeHolePunchService;
using testing::loopback_node_config;
using testing::wait_until;

constexpr uint8_t kPex = frame_type_byte(NodeFrameType::PeerExchange);

// The nodes of these tests meet on one host.
PeerExchangeConfig loopback_pex() {
    PeerExchangeConfig config;
    config.allow_loopback = true;
    return config;
}

// A node with peer exchange, or (without a config) a plain one that keeps
// the peer-exchange frames it gets.
struct PexNode {
    std::unique_ptr<Node> node;
    PeerExchange* exchange = nullptr;
    FakeHolePunchService* punch = nullptr;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<PexMessage>> received = std::make_shared<std::vector<PexMessage>>();

    PeerId id() const { return node->local_id(); }
    std::vector<PexMessage> of_kind(PexKind kind) const {
        std::lock_guard lock(*mutex);
        std::vector<PexMessage> out;
        for (const PexMessage& m : *received) {
            if (m.kind == kind) out.push_back(m);
        }
        return out;
    }
    bool send(const PexNode& to, const Bytes& payload) const {
        return node->send(to.id(), kPex, ByteView(payload), {});
    }
    // Whether the node holds `other` with an address it learned.
    bool knows_address_of(const PexNode& other) const {
        const std::optional<PeerInfo> info = node->find_peer(other.id());
        return info && !info->addresses.empty();
    }
};

// Over TCP alone, so that a dial to a port nobody holds fails at once.
NodeConfig tcp_only(bool listen = true) {
    NodeConfig config = loopback_node_config();
    config.enable_udp = false;
    config.enable_listen = listen;
    return config;
}

PexNode start_pex(NodeConfig node_config, std::optional<PeerExchangeConfig> pex) {
    PexNode made;
    made.node = std::make_unique<Node>(std::move(node_config));
    if (pex) {
        auto punch = std::make_unique<FakeHolePunchService>();
        made.punch = punch.get();
        made.node->add_subsystem(std::move(punch));
        auto exchange = std::make_unique<PeerExchange>(*pex);
        made.exchange = exchange.get();
        made.node->add_subsystem(std::move(exchange));
    } else {
        made.node->add_frame_handler(kPex, [mutex = made.mutex, received = made.received](const Peer&, ByteView p) {
            if (std::optional<PexMessage> m = decode_pex_message(p)) {
                std::lock_guard lock(*mutex);
                received->push_back(*m);
            }
        });
    }
    if (!made.node->start()) made.node.reset();
    return made;
}

// `from` dials `to` and waits until `to` has learned where `from` listens.
bool join(PexNode& from, PexNode& to) {
    return connect_nodes(*from.node, *to.node, TransportKind::tcp) && wait_until([&] {
               return to.knows_address_of(from);
           });
}

PeerId numbered(uint8_t n) {
    PeerId id;
    id.bytes.fill(0xA0);
    id.bytes[31] = n;
    return id;
}

// A port on loopback that nobody listens on: a dial there is refused.
Address dead_address(uint16_t n) { return Address::from_host_port("127.0.0.1", static_cast<uint16_t>(1 + n)); }

TEST(PeerExchangeTest, ThreeNodesThatMeetAtAHubBecomeAFullMesh) {
    PexNode hub = start_pex(loopback_node_config(), loopback_pex());
    PexNode clients[3] = {start_pex(loopback_node_config(), loopback_pex()),
                          start_pex(loopback_node_config(), loopback_pex()),
                          start_pex(loopback_node_config(), loopback_pex())};
    ASSERT_TRUE(hub.node);
    for (PexNode& c : clients) {
        ASSERT_TRUE(c.node);
        ASSERT_TRUE(join(c, hub));
    }
    EXPECT_TRUE(wait_until([&] {
        for (const PexNode& c : clients) {
            if (c.node->peer_count() != 3) return false;
        }
        return true;
    })) << "every client holds the hub and both other clients";
    for (const PexNode& c : clients) {
        for (const PexNode& d : clients) {
            if (&c != &d) {
                EXPECT_TRUE(c.node->find_peer(d.id()));
            }
        }
    }
}

// The asker hears of the peers it does not hold; the peers not listed to it
// hear of the asker, once while it stays.
TEST(PeerExchangeTest, AnAnswerListsTheOthersAndIntroducesTheAskerOnce) {
    PexNode n = start_pex(loopback_node_config(), loopback_pex());
    PexNode b = start_pex(loopback_node_config(), std::nullopt);
    PexNode c = start_pex(loopback_node_config(), std::nullopt);
    // D listens nowhere: N has no address of it to list, but can tell it of B.
    PexNode d = start_pex(tcp_only(false), std::nullopt);
    ASSERT_TRUE(n.node && b.node && c.node && d.node);
    ASSERT_TRUE(join(b, n));
    ASSERT_TRUE(join(c, n));
    ASSERT_TRUE(connect_nodes(*d.node, *n.node, TransportKind::tcp));
    EXPECT_TRUE(wait_until([&] { return b.of_kind(PexKind::Request).size() == 1; })) << "asked on connect";

    ASSERT_TRUE(b.send(n, encode_pex_request(0)));
    ASSERT_TRUE(b.send(n, encode_pex_request(32)));
    ASSERT_TRUE(wait_until([&] { return b.of_kind(PexKind::Answer).size() == 1; }));
    const PexMessage answer = b.of_kind(PexKind::Answer)[0];
    ASSERT_EQ(answer.entries.size(), 1u) << "C alone: not B itself, not D without an address";
    EXPECT_EQ(answer.entries[0].peer, c.id());
    EXPECT_EQ(answer.entries[0].address, Address::from_host_port("127.0.0.1", c.node->listen_port()));

    ASSERT_TRUE(wait_until([&] { return d.of_kind(PexKind::Answer).size() == 1; }));
    const PexMessage introduction = d.of_kind(PexKind::Answer)[0];
    ASSERT_EQ(introduction.entries.size(), 1u);
    EXPECT_EQ(introduction.entries[0].peer, b.id());

    ASSERT_TRUE(b.send(n, encode_pex_request(32)));
    ASSERT_TRUE(wait_until([&] { return b.of_kind(PexKind::Answer).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(d.of_kind(PexKind::Answer).size(), 1u) << "introduced once";
    EXPECT_EQ(c.of_kind(PexKind::Answer).size(), 0u) << "C was listed to B, so it hears nothing of B";
}

TEST(PeerExchangeTest, ANodeWhoseOnlyPeerIsTheAskerSendsNothing) {
    PexNode n = start_pex(loopback_node_config(), loopback_pex());
    PexNode b = start_pex(loopback_node_config(), std::nullopt);
    ASSERT_TRUE(n.node && b.node);
    ASSERT_TRUE(join(b, n));
    ASSERT_TRUE(b.send(n, encode_pex_request(32)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(b.of_kind(PexKind::Answer).size(), 0u);
}

// What a peer's answers can make the node dial. Each dial goes to a port
// nobody holds, so each shows up as one punch request for the named peer.
TEST(PeerExchangeTest, WhatAnAnswerMakesTheNodeDialIsBounded) {
    struct Case {
        const char* name;
        std::function<void(PeerExchangeConfig&)> tune;
        // The answers the liar sends, given the node's and the liar's ids.
        std::function<std::vector<Bytes>(const PeerId& self, const PeerId& liar)> answers;
        size_t dials;
    };
    auto many = [](int n) {
        std::vector<PexEntry> entries;
        for (int i = 0; i < n; ++i) entries.push_back({dead_address(static_cast<uint16_t>(i)), numbered(static_cast<uint8_t>(i))});
        return encode_pex_answer(entries);
    };
    const Case cases[] = {
        {"40 new peers: at most 32 dials", {}, [&](const PeerId&, const PeerId&) { return std::vector<Bytes>{many(40)}; },
         32},
        {"a full recent-dial table admits nothing more",
         [](PeerExchangeConfig& c) { c.max_recent_dials = 4; },
         [&](const PeerId&, const PeerId&) { return std::vector<Bytes>{many(10)}; }, 4},
        {"an entry of length 6 after two good ones",
         {},
         [&](const PeerId&, const PeerId&) {
             Bytes payload = many(2);
             payload[3] = 3;
             payload.insert(payload.end(), {6, 1, 2, 3, 4, 5, 6, 0, 80});
             payload.insert(payload.end(), 32, 0x11);
             return std::vector<Bytes>{payload};
         },
         2},
        {"the node itself and a connected peer",
         {},
         [&](const PeerId& self, const PeerId& liar) {
             return std::vector<Bytes>{encode_pex_answer({{dead_address(1), self}, {dead_address(2), liar}})};
         },
         0},
        {"addresses nobody can dial",
         {},
         [&](const PeerId&, const PeerId&) {
             return std::vector<Bytes>{encode_pex_answer({{Address::from_host_port("127.0.0.1", 0), numbered(1)},
                                                          {Address::from_host_port("0.0.0.0", 7700), numbered(2)},
                                                          {Address::from_host_port("::", 7700), numbered(3)}})};
         },
         0},
        {"the same address in two answers",
         {},
         [&](const PeerId&, const PeerId&) {
             return std::vector<Bytes>{encode_pex_answer({{dead_address(5), numbered(1)}}),
                                       encode_pex_answer({{dead_address(5), numbered(2)}})};
         },
         1},
        {"answers while at the peer limit", [](PeerExchangeConfig& c) { c.max_peers = 1; },
         [&](const PeerId&, const PeerId&) { return std::vector<Bytes>{many(3)}; }, 0},
        {"a request, an unknown kind and another version",
         {},
         [&](const PeerId&, const PeerId&) {
             Bytes other_kind = many(1);
             other_kind[1] = 2;
             Bytes other_version = many(1);
             other_version[0] = 2;
             return std::vector<Bytes>{encode_pex_request(5), other_kind, other_version, Bytes{1}};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerExchangeConfig config = loopback_pex();
        if (c.tune) c.tune(config);
        PexNode n = start_pex(tcp_only(), config);
        PexNode liar = start_pex(loopback_node_config(), std::nullopt);
        ASSERT_TRUE(n.node && liar.node);
        ASSERT_TRUE(join(liar, n));
        for (const Bytes& payload : c.answers(n.id(), liar.id())) ASSERT_TRUE(liar.send(n, payload));
        if (c.dials > 0) {
            EXPECT_TRUE(n.punch->punched.wait_for_count(c.dials, std::chrono::seconds(10)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(n.punch->punched.calls().size(), c.dials);
    }
}

// A failed dial to a discovered peer asks for one punch; the same address
// failing again, with no new dial from an answer, asks for none.
TEST(PeerExchangeTest, AFailedDiscoveredDialAsksForOnePunch) {
    PexNode n = start_pex(tcp_only(), loopback_pex());
    PexNode liar = start_pex(loopback_node_config(), std::nullopt);
    ASSERT_TRUE(n.node && liar.node);
    ASSERT_TRUE(join(liar, n));
    ASSERT_TRUE(liar.send(n, encode_pex_answer({{dead_address(7), numbered(7)}})));
    ASSERT_TRUE(n.punch->punched.wait_for_count(1, std::chrono::seconds(5)));
    EXPECT_EQ(n.punch->punched.calls(), std::vector<PeerId>{numbered(7)});

    n.node->dial(dead_address(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(n.punch->punched.calls().size(), 1u);
}

// A peer that floods the node with answers of 1,000 peers it never dialed:
// once the recent-dial table is full nothing more is read, and an answer is
// never read further than a few times what it may make the node dial. A
// peer asking in the middle of it is still answered.
TEST(PeerExchangeTest, AFloodOfLongAnswersIsReadOnlyAsFarAsItCanDial) {
    PeerExchangeConfig config = loopback_pex();
    config.max_recent_dials = 256;
    PexNode n = start_pex(tcp_only(), config);
    PexNode liar = start_pex(loopback_node_config(), std::nullopt);
    PexNode asker = start_pex(loopback_node_config(), std::nullopt);
    ASSERT_TRUE(n.node && liar.node && asker.node);
    ASSERT_TRUE(join(liar, n));
    ASSERT_TRUE(join(asker, n));

    constexpr uint32_t kAnswers = 40;
    constexpr uint32_t kEntries = 1000;
    uint32_t next = 0;
    for (uint32_t a = 0; a < kAnswers; ++a) {
        std::vector<PexEntry> entries;
        for (uint32_t i = 0; i < kEntries; ++i, ++next) {
            // All distinct, all on loopback at a port nobody holds.
            IpAddress ip = *IpAddress::parse("127.1.0.0");
            ip.bytes[2] = static_cast<uint8_t>(next >> 8);
            ip.bytes[3] = static_cast<uint8_t>(next);
            PeerId id = numbered(0);
            id.bytes[29] = static_cast<uint8_t>(next >> 16);
            id.bytes[30] = static_cast<uint8_t>(next >> 8);
            id.bytes[31] = static_cast<uint8_t>(next);
            entries.push_back({Address{ip, 1}, id});
        }
        ASSERT_TRUE(liar.send(n, encode_pex_answer(entries)));
    }
    // The liar's frames are read in order: its request is answered after all of them.
    ASSERT_TRUE(liar.send(n, encode_pex_request(32)));
    ASSERT_TRUE(asker.send(n, encode_pex_request(32)));
    EXPECT_TRUE(wait_until([&] { return !asker.of_kind(PexKind::Answer).empty(); }, std::chrono::seconds(30)))
        << "the asker was answered";
    ASSERT_TRUE(wait_until([&] { return !liar.of_kind(PexKind::Answer).empty(); }, std::chrono::seconds(30)));

    EXPECT_EQ(n.exchange->recent_dials(), config.max_recent_dials);
    // Eight answers fill the table with 32 dials each; each may be read to
    // four times that, and nothing after the table is full.
    EXPECT_LE(n.exchange->entries_read(), 8 * 4 * config.max_entries + 4 * config.max_entries);
}

// Peer exchange on a stand-in network, as node numbered(0xEE).
struct StubbedPex : testing::StubbedPeerExchange {
    explicit StubbedPex(PeerExchangeConfig config) : StubbedPeerExchange(config, numbered(0xEE)) {}
    // An answer from a peer that need not be connected.
    void answer(const std::vector<PexEntry>& entries) { receive(numbered(0xDD), ByteView(encode_pex_answer(entries))); }
};

Address at(const char* host, uint16_t port = 7700) { return Address::from_host_port(host, port); }

PeerExchangeConfig with_loopback(bool allow) {
    PeerExchangeConfig config;
    config.allow_loopback = allow;
    return config;
}

// Peers named where the node must not dial (at itself, a group, a
// broadcast, nowhere) are neither dialed, from an answer or an introduction
// (an answer of one), nor listed to others; loopback ones only where nodes
// meet on one host.
TEST(PeerExchangeTest, PeersNamedWhereTheNodeMustNotDialAreSkipped) {
    const std::vector<Address> named = {at("127.0.0.1"), at("::1"),          at("::ffff:127.0.0.1"),
                                        at("224.0.0.1"), at("ff02::1"),      at("255.255.255.255"),
                                        at("0.0.0.0"),   at("192.0.2.7", 0), at("192.0.2.7")};
    struct Case {
        bool allow_loopback;
        std::vector<Address> dialed;
    } cases[] = {
        {false, {at("192.0.2.7")}},
        {true, {at("127.0.0.1"), at("::1"), at("::ffff:127.0.0.1"), at("192.0.2.7")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allow_loopback ? "loopback allowed" : "loopback refused");
        StubbedPex dialer(with_loopback(c.allow_loopback));
        std::vector<PexEntry> entries;
        for (size_t i = 0; i < named.size(); ++i) entries.push_back({named[i], numbered(static_cast<uint8_t>(i))});
        dialer.answer(entries);
        EXPECT_EQ(dialer.network.dials(), c.dialed) << "from one answer";
        StubbedPex introduced(with_loopback(c.allow_loopback));
        for (size_t i = 0; i < named.size(); ++i) introduced.answer({{named[i], numbered(static_cast<uint8_t>(i))}});
        EXPECT_EQ(introduced.network.dials(), c.dialed) << "from introductions";

        // Asked for its peers, it lists one under the first address a receiver may dial.
        StubbedPex lister(with_loopback(c.allow_loopback));
        PeerInfo listed;
        listed.id = numbered(1);
        listed.addresses = named;
        lister.network.bring_up(listed);
        PeerInfo asker;
        asker.id = numbered(2);
        lister.network.bring_up(asker);
        lister.receive(asker.id, ByteView(encode_pex_request(32)));
        std::optional<PexMessage> reply;
        for (const testing::StubPeerNetwork::Sent& sent : lister.network.sends()) {
            if (sent.peer == asker.id && sent.type == kPex) reply = decode_pex_message(sent.payload);
        }
        ASSERT_TRUE(reply && reply->kind == PexKind::Answer);
        ASSERT_EQ(reply->entries.size(), 1u);
        EXPECT_EQ(reply->entries[0].address, c.dialed.front());
    }
}

// The recent-dial table frees its oldest addresses first, once their
// cool-down has passed; until then a full table admits nothing.
TEST(PeerExchangeTest, RecentDialsAgeOutOldestFirst) {
    PeerExchangeConfig config;
    config.max_recent_dials = 2;
    config.dial_cooldown_ms = 500;
    StubbedPex n(config);
    n.answer({{at("192.0.2.1"), numbered(1)}, {at("192.0.2.2"), numbered(2)}, {at("192.0.2.3"), numbered(3)}});
    n.answer({{at("192.0.2.4"), numbered(4)}});
    EXPECT_EQ(n.network.dials(), (std::vector<Address>{at("192.0.2.1"), at("192.0.2.2")}));
    EXPECT_EQ(n.exchange.recent_dials(), 2u);

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    n.answer({{at("192.0.2.1"), numbered(1)}, {at("192.0.2.3"), numbered(3)}, {at("192.0.2.4"), numbered(4)}});
    EXPECT_EQ(n.network.dials(),
              (std::vector<Address>{at("192.0.2.1"), at("192.0.2.2"), at("192.0.2.1"), at("192.0.2.3")}));
    EXPECT_EQ(n.exchange.recent_dials(), 2u);
}

}  // namespace
}  // namespace libkvel
