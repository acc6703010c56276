// What the node does with the connections its reactors report: the peer
// table, the handlers, the peer limit and frame routing, first over links a
// test drives, then between real nodes over loopback.

#include "libkvel/node/node.h"

#include "libkvel/node/identify.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/udp/lossy_path_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

namespace libkvel {
namespace {

using test_support::bytes_of;
using test_support::logged;
using test_support::text_of;
using testing::add_fake_link;
using testing::deliver_frame;
using testing::loopback_node_config;
using testing::on_loop;
using testing::RecordingService;
using testing::ServiceJournal;
using testing::TransportProbe;
using testing::wait_until;

constexpr uint64_t kMiB = 1024 * 1024;

// What a node's handlers heard, from any reactor thread.
class Heard {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    bool wait_for(const std::string& event) const {
        return wait_until([&] { return count(event) > 0; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

PeerId remote_peer(uint8_t first) {
    PeerId id;
    id.bytes[0] = first;
    id.bytes[1] = 0x77;
    return id;
}

// Registers, as a service does in attach, handlers that tell `heard` what ran.
void listen_to(Node& node, Heard& heard, std::shared_ptr<ServiceJournal> journal) {
    node.add_subsystem(std::make_unique<RecordingService>("handlers", std::move(journal), [&node, &heard](NodeContext& context) {
        PeerNetwork& network = context.network;
        network.add_connected_handler([&heard](const Peer& p) { heard.add("connected " + p.id.short_hex()); });
        network.add_closed_handler([&heard](const PeerId& id, CloseReason reason) {
            heard.add("closed " + id.short_hex() + " " + std::string(close_reason_name(reason)));
        });
        network.add_link_replaced_handler([&heard](const Peer& p) { heard.add("replaced " + p.id.short_hex()); });
        network.add_writable_handler([&heard](const Peer& p) { heard.add("writable " + p.id.short_hex()); });
        network.add_identified_handler([&node, &heard](const Peer& p) {
            const bool on_its_reactor = NodeTestAccess::reactor(node, p.link.reactor).on_loop_thread();
            heard.add("identified " + p.id.short_hex() + (on_its_reactor ? "" : " off its reactor"));
        });
        network.add_frame_handler(2, [&heard](const Peer&, ByteView) { heard.add("type 2 handler"); });
        network.add_frame_handler(1, [&heard](const Peer&, ByteView) { heard.add("type 1 handler"); });
        network.add_frame_handler(4, [&node, &heard](const Peer& p, ByteView payload) {
            heard.add("type 4 '" + text_of(payload) + "' from " + p.id.short_hex() + " on " +
                      std::to_string(p.link.connection) + (p.node == &node ? "" : " of another node"));
        });
    }));
}

class NodeLinksTest : public ::testing::Test {
protected:
    void start(NodeConfig config = loopback_node_config()) {
        node.emplace(config);
        listen_to(*node, heard, journal);
        ASSERT_TRUE(node->start());
    }
    void TearDown() override {
        if (node) node->stop();
    }

    Reactor& reactor() { return NodeTestAccess::reactor(*node, 0); }
    // The reason the node closed a fake link with, waiting for the close.
    std::optional<CloseReason> closed_with(const std::shared_ptr<TransportProbe>& probe) {
        if (!wait_until([&] { return probe->closes.load() > 0; })) return std::nullopt;
        return probe->closed_with.load();
    }

    std::shared_ptr<ServiceJournal> journal = std::make_shared<ServiceJournal>();
    Heard heard;
    std::optional<Node> node;
};

TEST_F(NodeLinksTest, APeerIsConnectedOnceAndClosedWhenItsLinkGoes) {
    start();
    const PeerId x = remote_peer(0x30);
    auto probe = std::make_shared<TransportProbe>();
    const LinkHandle link = add_fake_link(*node, 0, probe, false, x);
    EXPECT_EQ(heard.all(), std::vector<std::string>{"connected " + x.short_hex()});
    const std::optional<PeerInfo> info = node->find_peer(x);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->direction, 0u);
    EXPECT_EQ(info->transport, static_cast<uint32_t>(TransportKind::tcp));
    EXPECT_EQ(node->peer_count(), 1u);
    EXPECT_EQ(node->peer_ids(), std::vector<PeerId>{x});

    NatStatus& nat = NodeTestAccess::nat_status(*node);
    nat.add_vote(x, *IpAddress::parse("198.51.100.30"), Address::from_host_port("203.0.113.5", 40000), false);
    reactor().close_connection(link.connection, CloseReason::PeerClosed);
    EXPECT_TRUE(heard.wait_for("closed " + x.short_hex() + " PeerClosed"));
    EXPECT_TRUE(nat.external_addresses().empty()) << "a gone peer's vote goes with it";
    EXPECT_FALSE(node->find_peer(x));
    EXPECT_EQ(node->peer_count(), 0u);
    EXPECT_EQ(heard.count("connected " + x.short_hex()), 1u);
}

TEST_F(NodeLinksTest, ALinkToItselfIsClosed) {
    start();
    auto probe = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, probe, true, node->local_id());
    EXPECT_EQ(closed_with(probe), CloseReason::LocalClose);
    EXPECT_EQ(node->peer_count(), 0u);
    EXPECT_TRUE(heard.all().empty());
}

// A second link of the same kind replaces the first (the newcomer wins); one
// that loses on the tie bit is held as the standby. Losers are closed when
// their standby time runs out, and never reach the closed handlers.
TEST_F(NodeLinksTest, ADuplicateLinkIsSettledWithoutClosedHandlers) {
    start();
    const PeerId x = remote_peer(0x31);
    const bool x_dials_winner = tie_bit(node->local_id(), x) == 0;  // the link x dialed wins
    auto first = std::make_shared<TransportProbe>();
    auto second = std::make_shared<TransportProbe>();
    const LinkHandle first_link = add_fake_link(*node, 0, first, !x_dials_winner, x);
    const LinkHandle second_link = add_fake_link(*node, 0, second, !x_dials_winner, x);
    EXPECT_EQ(closed_with(first), CloseReason::DuplicateConn);
    EXPECT_EQ(node->find_peer(x)->direction, x_dials_winner ? 0u : 1u);
    EXPECT_EQ(NodeTestAccess::peers(*node).connection_of(x), second_link);
    EXPECT_NE(first_link, second_link);

    // A link in the losing direction waits as a standby until its time runs
    // out, then goes.
    auto loser = std::make_shared<TransportProbe>();
    const int64_t held_at = steady_now_ns();
    add_fake_link(*node, 0, loser, x_dials_winner, x);
    EXPECT_EQ(closed_with(loser), CloseReason::DuplicateConn);
    EXPECT_GE(steady_now_ns() - held_at, int64_t{5'000'000'000}) << "a standby lives 5 s";
    EXPECT_EQ(loser->sends.load(), 0) << "a standby is not identified on";
    EXPECT_EQ(NodeTestAccess::peers(*node).connection_of(x), second_link);
    on_loop(reactor(), [] {});
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"connected " + x.short_hex(), "replaced " + x.short_hex()}));
}

TEST_F(NodeLinksTest, InboundPeersPastTheLimitAreRefusedButDialsStillConnect) {
    NodeConfig config = loopback_node_config();
    config.max_peers = 2;
    start(config);
    LogCapture capture;
    for (uint8_t i = 0; i < 2; ++i) add_fake_link(*node, 0, std::make_shared<TransportProbe>(), false, remote_peer(i + 1));
    EXPECT_FALSE(node->admits_inbound());
    auto third = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, third, false, remote_peer(3));
    EXPECT_EQ(closed_with(third), CloseReason::PeerLimit);
    EXPECT_TRUE(logged(capture, "[DEBUG] [node] Rejecting inbound peer " + remote_peer(3).short_hex() +
                                    "; peer limit (2) reached"))
        << capture.text();
    auto again = std::make_shared<TransportProbe>();
    const LinkHandle again_link = add_fake_link(*node, 0, again, false, remote_peer(1));
    EXPECT_EQ(NodeTestAccess::peers(*node).connection_of(remote_peer(1)), again_link)
        << "a peer already connected passes the limit";
    auto dialed = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, dialed, true, remote_peer(4));
    EXPECT_TRUE(node->find_peer(remote_peer(4)));
    EXPECT_EQ(node->peer_count(), 3u);
}

// One host (an IPv4 address, an IPv6 /64) takes at most its share of the
// inbound places, whatever identities it brings; other hosts, a peer already
// connected, dials and a host whose peer left still get in.
TEST_F(NodeLinksTest, InboundPeersPastTheirAddressShareAreRefused) {
    NodeConfig config = loopback_node_config();
    config.max_peers = 16;
    config.max_peers_per_address = 2;
    start(config);
    uint8_t next = 1;
    const auto link_from = [&](const char* host, bool outbound = false, std::optional<PeerId> as = std::nullopt) {
        auto probe = std::make_shared<TransportProbe>();
        probe->remote_address = Address::from_host_port(host, 4000);
        const PeerId id = as.value_or(remote_peer(next++));
        const LinkHandle link = add_fake_link(*node, 0, probe, outbound, id);
        return std::make_tuple(probe, id, link);
    };
    const auto admitted = [&](const PeerId& id) { return node->find_peer(id).has_value(); };
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        const char* third;    // same host as the first two: refused
        const char* another;  // another host: admitted
    } cases[] = {
        {"IPv4 address", "127.0.0.5", "127.0.0.5", "127.0.0.5", "127.0.0.6"},
        {"IPv6 /64", "2001:db8::1", "2001:db8::2", "2001:db8::ffff:3", "2001:db8:0:1::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [p1, id1, link1] = link_from(c.first);
        const auto [p2, id2, link2] = link_from(c.second);
        EXPECT_TRUE(admitted(id1));
        EXPECT_TRUE(admitted(id2));
        const auto [p3, id3, link3] = link_from(c.third);
        EXPECT_EQ(closed_with(p3), CloseReason::PeerLimit);
        EXPECT_FALSE(admitted(id3));
        const auto [p4, id4, link4] = link_from(c.another);
        EXPECT_TRUE(admitted(id4));
        const auto [again, id_again, link_again] = link_from(c.second, false, id1);
        EXPECT_EQ(NodeTestAccess::peers(*node).connection_of(id1), link_again) << "a peer already connected passes";
        const auto [dialed, id_dialed, link_dialed] = link_from(c.first, true);
        EXPECT_TRUE(admitted(id_dialed)) << "dials are not bounded by the share";
        on_loop(reactor(), [&, link = link2] { reactor().close_connection(link.connection, CloseReason::PeerClosed); });
        ASSERT_TRUE(wait_until([&, id = id2] { return !admitted(id); }));
        on_loop(reactor(), [&, link = link_dialed] { reactor().close_connection(link.connection, CloseReason::PeerClosed); });
        ASSERT_TRUE(wait_until([&, id = id_dialed] { return !admitted(id); }));
        const auto [p5, id5, link5] = link_from(c.third);
        EXPECT_TRUE(admitted(id5)) << "a place its host's peer left is free again";
    }
}

TEST_F(NodeLinksTest, TheConfiguredSendQueueLimitReachesEachConnection) {
    for (uint64_t limit : {uint64_t{0}, 1 * kMiB}) {
        SCOPED_TRACE(limit);
        NodeConfig config = loopback_node_config();
        config.send_queue_limit = limit;
        start(config);
        const LinkHandle link = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), false, remote_peer(9));
        const auto [queue_limit, mark] = on_loop(reactor(), [&] {
            Connection* c = reactor().lookup_connection(link.connection);
            return std::make_pair(c->send_queue_limit(), c->pause_mark());
        });
        EXPECT_EQ(queue_limit, limit == 0 ? Connection::kSlowConsumerLimit : limit);
        EXPECT_EQ(mark, limit == 0 ? Connection::kResumeMark : limit / 4);
        node->stop();
        node.reset();
    }
}

TEST_F(NodeLinksTest, FramesReachTheHandlerOfTheirTypeAndIdentifyNone) {
    start();
    LogCapture capture;
    const PeerId x = remote_peer(0x40);
    const LinkHandle link = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), false, x);
    const Bytes payload = bytes_of("hello");
    auto frame = [&](uint8_t type, uint16_t channel) {
        Frame f;
        f.type = type;
        f.channel = channel;
        f.payload = payload;
        return f;
    };
    EXPECT_TRUE(deliver_frame(*node, link, frame(4, 0)));
    EXPECT_TRUE(deliver_frame(*node, link, frame(2, 0)));
    EXPECT_TRUE(deliver_frame(*node, link, frame(1, 999)));
    EXPECT_TRUE(deliver_frame(*node, link, frame(3, 0)));
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"connected " + x.short_hex(),
                                                      "type 4 'hello' from " + x.short_hex() + " on " +
                                                          std::to_string(link.connection)}));
    EXPECT_TRUE(logged(capture, "[DEBUG] [node] No handler for frame from " + x.short_hex() + " (type 1, channel 999)"));
    EXPECT_TRUE(logged(capture, "[DEBUG] [node] No handler for frame from " + x.short_hex() + " (type 3, channel 0)"));
    EXPECT_FALSE(logged(capture, "(type 2")) << "identify is the node's own, never dispatched";
    EXPECT_TRUE(logged(capture, "[DEBUG] [node] Ignoring malformed identify from " + x.short_hex()));
    EXPECT_EQ(node->peer_count(), 1u) << "an unhandled frame leaves the link open";
}

// A hostile peer floods frames of every type nobody handles: the link stays
// open, and the log gets a few lines, not one per frame.
TEST_F(NodeLinksTest, AFloodOfUnhandledFramesLogsAFewLinesAndKeepsTheLink) {
    start();
    LogCapture capture;
    const PeerId x = remote_peer(0x41);
    const LinkHandle link = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), false, x);
    on_loop(reactor(), [&] {
        for (int i = 0; i < 20000; ++i) {
            Frame f;
            f.type = static_cast<uint8_t>(i % 256 == 4 ? 5 : i % 256);
            f.channel = static_cast<uint16_t>(i);
            reactor().lookup_connection(link.connection)->on_frame(f);
        }
    });
    const std::string text = capture.text();
    size_t lines = 0;
    for (size_t at = text.find("No handler for frame"); at != std::string::npos;
         at = text.find("No handler for frame", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u);
    EXPECT_TRUE(node->find_peer(x)) << "the link stays open";
}

Frame identify_frame(const Bytes& payload) {
    Frame f;
    f.type = 2;
    f.payload = payload;
    return f;
}

// A hostile peer's identifies: garbage is dropped with a few lines and the
// link stays; oversized lists are refused whole; a stream of full, distinct
// lists buys at most 32 addresses for the peer and 16 observed own addresses
// for the node; each that announced something new runs the identified
// handlers.
TEST_F(NodeLinksTest, HostileIdentifiesAreBounded) {
    start();
    LogCapture capture;
    const PeerId x = remote_peer(0x60);
    const LinkHandle link = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), false, x);

    Bytes oversized{1, 0, 0, 200};
    for (int i = 0; i < 200; ++i) oversized.insert(oversized.end(), {4, 10, 0, 0, uint8_t(i), 0, 80});
    oversized.insert(oversized.end(), {0, 3});
    EXPECT_TRUE(deliver_frame(*node, link, identify_frame(oversized)));
    on_loop(reactor(), [&] {
        Connection* connection = reactor().lookup_connection(link.connection);
        for (int i = 0; i < 5000; ++i) {
            const Bytes garbage{1, uint8_t(i), uint8_t(i >> 8), uint8_t(i % 40), 4, 1};
            connection->on_frame(identify_frame(garbage));
        }
    });
    const std::string text = capture.text();
    size_t lines = 0;
    for (size_t at = text.find("Ignoring malformed identify from " + x.short_hex()); at != std::string::npos;
         at = text.find("Ignoring malformed identify", at + 1)) {
        ++lines;
    }
    // The line itself is checked where it comes first in this program; here
    // earlier floods may have used the call site's burst.
    EXPECT_LE(lines, 5u);
    EXPECT_TRUE(node->find_peer(x)->addresses.empty()) << "nothing of a refused identify is learned";
    EXPECT_EQ(node->find_peer(x)->link_hint, 0u);

    for (int round = 0; round < 40; ++round) {
        IdentifyMessage message;
        message.listen_port = 0;
        for (int i = 0; i < 32; ++i) {
            message.addresses.push_back(Address::from_host_port("10.1." + std::to_string(round) + "." + std::to_string(i), 7700));
        }
        message.addresses[0] = Address::from_host_port("0.0.0.0", 7700);
        message.addresses[1] = Address::from_host_port("10.0.0.1", 0);
        message.observed = Address::from_host_port("203.0.113." + std::to_string(round + 1), 4000);
        message.transports = 2;
        EXPECT_TRUE(deliver_frame(*node, link, identify_frame(IdentifyMessage::encode(message))));
    }
    const PeerInfo info = *node->find_peer(x);
    EXPECT_EQ(info.addresses.size(), kMaxPeerAddresses);
    EXPECT_EQ(info.addresses.front(), Address::from_host_port("10.1.0.2", 7700)) << "unusable entries are not learned";
    EXPECT_EQ(info.link_hint, 2u);
    const std::vector<Address> observed = node->observed_addresses();
    ASSERT_EQ(observed.size(), Node::kMaxObservedAddresses);
    EXPECT_EQ(observed.front(), Address::from_host_port("203.0.113.1", node->listen_port()))
        << "the observed IP with this node's own listen port";
    EXPECT_EQ(heard.count("identified " + x.short_hex()), 40u);
    EXPECT_EQ(NodeTestAccess::nat_status(*node).external_addresses().size(), 0u) << "no vote over tcp";
}

// The identified handlers hear a link once however often its peer repeats
// itself, again for news on it, and again on a link that replaced it; a
// standby's identify reaches them once the standby took over.
TEST_F(NodeLinksTest, IdentifiedHandlersHearEachLinkOnceAndNewsAgain) {
    start();
    const PeerId x = remote_peer(0x62);
    const std::string identified = "identified " + x.short_hex();
    const bool x_dials_winner = tie_bit(node->local_id(), x) == 0;
    IdentifyMessage message;
    message.listen_port = 7700;
    message.transports = 1;
    const Bytes same = IdentifyMessage::encode(message);
    message.transports = 3;
    const Bytes news = IdentifyMessage::encode(message);
    auto identify = [&](LinkHandle link, const Bytes& payload, int times) {
        for (int i = 0; i < times; ++i) EXPECT_TRUE(deliver_frame(*node, link, identify_frame(payload)));
    };

    const LinkHandle first = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), !x_dials_winner, x);
    identify(first, same, 3);
    EXPECT_EQ(heard.count(identified), 1u);
    EXPECT_EQ(node->repeated_identifies(), 2u);

    const LinkHandle second = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), !x_dials_winner, x);
    ASSERT_EQ(NodeTestAccess::peers(*node).connection_of(x), second);
    identify(second, same, 2);
    EXPECT_EQ(heard.count(identified), 2u) << "a new link is identified anew, in the same words";
    EXPECT_EQ(node->repeated_identifies(), 3u);
    identify(second, news, 2);
    EXPECT_EQ(heard.count(identified), 3u);
    EXPECT_EQ(node->repeated_identifies(), 4u);

    // A link in the losing direction waits as the standby, once the replaced
    // one has gone.
    reactor().close_connection(first.connection, CloseReason::PeerClosed);
    ASSERT_TRUE(wait_until([&] { return !NodeTestAccess::standby_of(*node, x); }));
    const LinkHandle standby = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), x_dials_winner, x);
    ASSERT_EQ(NodeTestAccess::standby_of(*node, x), standby);
    identify(standby, news, 2);
    EXPECT_EQ(heard.count(identified), 3u) << "a standby is not the peer's link";
    EXPECT_EQ(node->repeated_identifies(), 5u);
    reactor().close_connection(second.connection, CloseReason::PeerReset);
    ASSERT_TRUE(wait_until([&] { return heard.count("replaced " + x.short_hex()) == 2; }));
    ASSERT_EQ(NodeTestAccess::peers(*node).connection_of(x), standby);
    identify(standby, news, 2);
    EXPECT_EQ(heard.count(identified), 4u);
    EXPECT_EQ(node->repeated_identifies(), 6u);
}

// What this node says of itself on a new link, read back as the peer would.
TEST_F(NodeLinksTest, TheIdentifySentOnANewLinkNamesTheListenerAndTheLocalAddresses) {
    start();
    node->set_local_addresses({"192.0.2.9", "0.0.0.0", "", "2001:db8::9"});
    auto probe = std::make_shared<TransportProbe>();
    Bytes sent;
    probe->on_send = [&sent](FrameWord word, ByteView data) {
        if ((word & 0xFF) == 2) sent.assign(data.begin(), data.end());
    };
    add_fake_link(*node, 0, probe, true, remote_peer(0x61));
    const std::optional<IdentifyMessage> message = IdentifyMessage::decode(sent);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->listen_port, node->listen_port());
    EXPECT_EQ(message->transports, node->transports());
    EXPECT_EQ(message->addresses, (std::vector<Address>{Address::from_host_port("192.0.2.9", node->listen_port()),
                                                       Address::from_host_port("2001:db8::9", node->listen_port())}));
    EXPECT_FALSE(message->observed) << "the link names no remote address";
}

// A losing link of a connected peer is held as a standby: it takes over,
// with the link-replaced handlers and no closed ones, when the current link
// goes unanswered or breaks under the peer; a clean close drops it with the
// peer.
TEST_F(NodeLinksTest, AStandbyTakesOverWhenTheCurrentLinkFails) {
    enum class Failure { Unanswered, Reset, IdleTimeout, PeerClosed };
    for (Failure failure : {Failure::Unanswered, Failure::Reset, Failure::IdleTimeout, Failure::PeerClosed}) {
        SCOPED_TRACE(static_cast<int>(failure));
        start();
        const PeerId x = remote_peer(0x70 + static_cast<uint8_t>(failure));
        const bool x_dials_winner = tie_bit(node->local_id(), x) == 0;
        auto current = std::make_shared<TransportProbe>();
        auto standby = std::make_shared<TransportProbe>();
        const LinkHandle current_link = add_fake_link(*node, 0, current, !x_dials_winner, x);
        const LinkHandle standby_link = add_fake_link(*node, 0, standby, x_dials_winner, x);
        ASSERT_EQ(NodeTestAccess::peers(*node).connection_of(x), current_link);
        EXPECT_EQ(standby->closes.load(), 0) << "held, not closed";

        const bool moves = failure != Failure::PeerClosed;
        if (failure == Failure::Unanswered) {
            std::lock_guard lock(current->stats_mutex);
            current->stats.established = true;
            current->stats.smoothed_rtt_us = 100'000;
            current->stats.unanswered_since = static_cast<uint64_t>(steady_now_ns() - 1'100'000'000);
        } else {
            const CloseReason reason = failure == Failure::Reset         ? CloseReason::PeerReset
                                       : failure == Failure::IdleTimeout ? CloseReason::IdleTimeout
                                                                         : CloseReason::PeerClosed;
            reactor().close_connection(current_link.connection, reason);
        }
        if (moves) {
            EXPECT_TRUE(heard.wait_for("replaced " + x.short_hex()));
            EXPECT_EQ(NodeTestAccess::peers(*node).connection_of(x), standby_link);
            EXPECT_TRUE(wait_until([&] { return standby->sends.load() == 1; })) << "identified on";
            EXPECT_TRUE(wait_until([&] { return current->closes.load() > 0; }));
            EXPECT_EQ(heard.count("closed " + x.short_hex() + " PeerReset") +
                          heard.count("closed " + x.short_hex() + " IdleTimeout"),
                      0u);
        } else {
            EXPECT_EQ(closed_with(standby), CloseReason::DuplicateConn);
            EXPECT_TRUE(heard.wait_for("closed " + x.short_hex() + " PeerClosed"));
            EXPECT_FALSE(node->find_peer(x));
        }
        node->stop();
        node.reset();
    }
}

// Of two standby candidates the preferred one is held and the other closed.
TEST_F(NodeLinksTest, ALaterStandbyCandidateReplacesTheEarlierOne) {
    start();
    const PeerId x = remote_peer(0x7A);
    const bool x_dials_winner = tie_bit(node->local_id(), x) == 0;
    add_fake_link(*node, 0, std::make_shared<TransportProbe>(), !x_dials_winner, x);
    auto first = std::make_shared<TransportProbe>();
    auto second = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, first, x_dials_winner, x);
    add_fake_link(*node, 0, second, x_dials_winner, x);
    EXPECT_EQ(closed_with(first), CloseReason::DuplicateConn);
    EXPECT_EQ(second->closes.load(), 0);
}

// A send the link cannot take yet pauses the peer; the drained link resumes it
// and the writable handlers run.
TEST_F(NodeLinksTest, SendsFollowTheLinksWritability) {
    start();
    const PeerId x = remote_peer(0x50);
    auto probe = std::make_shared<TransportProbe>();
    const LinkHandle link = add_fake_link(*node, 0, probe, false, x);
    ASSERT_EQ(probe->sends.load(), 1) << "the identify";
    const uint64_t identify_bytes = probe->sent_bytes.load();
    EXPECT_FALSE(node->send(remote_peer(0x51), 4, bytes_of("nobody"), {})) << "not connected";
    EXPECT_TRUE(node->can_send(x));

    probe->buffered = 3 * kMiB;
    EXPECT_TRUE(node->send(x, 4, bytes_of("one"), {})) << "writable when it was sent";
    ASSERT_TRUE(wait_until([&] { return !node->can_send(x); }));
    EXPECT_FALSE(node->send(x, 4, bytes_of("two"), {}));
    EXPECT_FALSE(node->broadcast(4, bytes_of("all"), {}));
    ASSERT_TRUE(wait_until([&] { return probe->sends.load() == 4; }));
    EXPECT_EQ(probe->sent_bytes.load(), identify_bytes + 3u + 3u + 3u);

    probe->buffered = 0;
    on_loop(reactor(), [&] { reactor().lookup_connection(link.connection)->flush(); });
    EXPECT_TRUE(heard.wait_for("writable " + x.short_hex()));
    EXPECT_TRUE(node->can_send(x));
    EXPECT_TRUE(node->broadcast(4, bytes_of("all"), {}));
}

// A rate cap stays with the peer: applied to its link now, to a later link of
// the peer when it connects, and gone when the peer disconnects.
TEST_F(NodeLinksTest, ASendRateFollowsThePeerAcrossItsLinks) {
    start();
    const PeerId x = remote_peer(0x60);
    const bool outbound_wins = tie_bit(node->local_id(), x) == 1;
    auto first = std::make_shared<TransportProbe>();
    const LinkHandle first_link = add_fake_link(*node, 0, first, outbound_wins, x);
    node->set_send_rate(x, 8000000);
    ASSERT_TRUE(wait_until([&] { return first->peer_rate.load() == 8000000; }));
    auto second = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, second, outbound_wins, x);
    EXPECT_EQ(second->peer_rate.load(), 8000000u) << "the new current link got the stored cap";

    node->set_send_rate(x, 0);
    ASSERT_TRUE(wait_until([&] { return second->peer_rate.load() == 0; })) << "0 reaches the transport too";
    auto third = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, third, outbound_wins, x);
    EXPECT_EQ(third->peer_rate.load(), 0u) << "and is not stored";

    node->set_send_rate(x, 1000);
    ASSERT_TRUE(wait_until([&] { return third->peer_rate.load() == 1000; }));
    reactor().close_connection(NodeTestAccess::peers(*node).connection_of(x)->connection, CloseReason::PeerClosed);
    ASSERT_TRUE(heard.wait_for("closed " + x.short_hex() + " PeerClosed"));
    auto later = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, later, outbound_wins, x);
    EXPECT_EQ(later->peer_rate.load(), 0u) << "the cap went with the peer";
    EXPECT_NE(first_link.connection, 0u);
}

// What a relay service's carrier is told: the circuits the node gave up on.
class RecordingCarrier final : public CircuitCarrier {
public:
    bool write(uint32_t, const ByteView*, size_t) override { return true; }
    void window_update(uint32_t, uint32_t) override {}
    void close(uint32_t id, CloseReason) override { closed.push_back(id); }
    void forget(uint32_t id) override { forgotten.push_back(id); }
    std::vector<uint32_t> closed, forgotten;
};

// A stream circuit with nothing to say.
class QuietLink final : public testing::InMemoryLink {
public:
    LinkResult read(MutableByteView) override { return {0, LinkStatus::WouldBlock}; }
    LinkResult write(const ByteView*, size_t) override { return {0, LinkStatus::WouldBlock}; }
};

TEST_F(NodeLinksTest, CircuitsAreRefusedWithoutTheLinkTheyNeed) {
    NodeConfig config = loopback_node_config();
    config.max_peers = 1;
    start(config);
    CircuitService& circuits = *node->services().find<CircuitService>();
    const PeerId x = remote_peer(0x70);
    EXPECT_FALSE(circuits.adopt_link(x, std::make_unique<QuietLink>(), 1, false)) << "x is not connected";
    const LinkHandle carrier = add_fake_link(*node, 0, std::make_shared<TransportProbe>(), true, x);
    EXPECT_FALSE(circuits.adopt_link(x, nullptr, 1, false)) << "no link";
    EXPECT_FALSE(circuits.adopt_link(x, std::make_unique<QuietLink>(), 0, false))
        << "an inbound circuit past the peer limit";
    const std::optional<LinkHandle> adopted = circuits.adopt_link(x, std::make_unique<QuietLink>(), 1, false);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->reactor, carrier.reactor);
    EXPECT_NE(adopted->connection, carrier.connection);
    EXPECT_TRUE(on_loop(reactor(), [&] { return reactor().lookup_connection(adopted->connection) != nullptr; }));

    auto shared = std::make_shared<RecordingCarrier>();
    EXPECT_FALSE(circuits.attach_forwarded_circuit(x, 6, ForwardedCircuit(shared, 6))) << "x is reached over tcp";
    EXPECT_FALSE(circuits.accept_forwarded_circuit(x, 8, ForwardedCircuit(shared, 8)));
    EXPECT_EQ(shared->closed, (std::vector<uint32_t>{6, 8})) << "a refused circuit is released";
    EXPECT_EQ(shared->forgotten, (std::vector<uint32_t>{6, 8}));
    EXPECT_FALSE(circuits.forward_datagrams(x, x, 10, std::make_shared<ByteMeter>(), 0, 0));

    circuits.close_circuit(*adopted, CloseReason::LocalClose);
    EXPECT_TRUE(wait_until([&] {
        return on_loop(reactor(), [&] { return reactor().lookup_connection(adopted->connection) == nullptr; });
    }));
}

struct SendOptionsCase {
    const char* name;
    SendOptions options;
    int64_t deadline_ms;  // expected from the send's start; 0 none
    uint64_t message_id;
    uint8_t priority;
};

TEST_F(NodeLinksTest, SendOptionsAreBoundedOnTheirWayToTheTransport) {
    start();
    const PeerId x = remote_peer(0x52);
    auto probe = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, probe, false, x);
    const std::vector<SendOptionsCase> cases = {
        {"no deadline: no message id either", {0, 77, 2}, 0, 0, 2},
        {"a negative deadline is none", {-5, 77, 0}, 0, 0, 0},
        {"a live message keeps its id", {250, 77, 1}, 250, 77, 1},
        {"a deadline past 30 s is capped", {60000, 5, 3}, 30000, 5, 3},
        {"a priority past 3 is sent as 3", {0, 0, 7}, 0, 0, 3},
    };
    for (const SendOptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int sends = probe->sends.load();
        const uint64_t before = static_cast<uint64_t>(steady_now_ns());
        EXPECT_TRUE(node->send(x, 4, bytes_of("x"), c.options));
        ASSERT_TRUE(wait_until([&] { return probe->sends.load() == sends + 1; }));
        const uint64_t after = static_cast<uint64_t>(steady_now_ns());
        if (c.deadline_ms == 0) {
            EXPECT_EQ(probe->last_deadline.load(), 0u);
        } else {
            const uint64_t span = static_cast<uint64_t>(c.deadline_ms) * 1000000;
            EXPECT_GE(probe->last_deadline.load(), before + span);
            EXPECT_LE(probe->last_deadline.load(), after + span);
        }
        EXPECT_EQ(probe->last_message_id.load(), c.message_id);
        EXPECT_EQ(probe->last_priority.load(), c.priority);
    }
}

// Sixteen peers on two reactors: the payload is copied once, whatever the
// number of peers, and each reactor gets one task.
TEST_F(NodeLinksTest, ABroadcastCopiesOnceAndPostsOncePerReactor) {
    NodeConfig config = loopback_node_config();
    config.reactor_count = 2;
    start(config);
    std::mutex mutex;
    std::vector<const uint8_t*> views;
    std::vector<std::shared_ptr<TransportProbe>> probes;
    for (uint8_t i = 0; i < 16; ++i) {
        auto probe = std::make_shared<TransportProbe>();
        probe->on_send = [&](FrameWord word, ByteView data) {
            if ((word & 0xFF) != 6) return;
            std::lock_guard lock(mutex);
            views.push_back(data.data());
        };
        probes.push_back(probe);
        add_fake_link(*node, i % 2, probe, false, remote_peer(uint8_t(0x80 + i)));
    }
    Reactor& second = NodeTestAccess::reactor(*node, 1);
    const uint64_t posted_first = reactor().posted_total();
    const uint64_t posted_second = second.posted_total();
    EXPECT_TRUE(node->broadcast(6, bytes_of("to all"), {}));
    EXPECT_EQ(reactor().posted_total() - posted_first, 1u);
    EXPECT_EQ(second.posted_total() - posted_second, 1u);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return views.size() == 16;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(views.begin(), views.end(), views.front()), 16) << "one shared copy";
}

// What a fake link was handed, as text, in order; written on its reactor's
// thread and read by the test after a task on that loop.
struct SentTexts {
    std::vector<std::string> texts;
    std::shared_ptr<TransportProbe> probe() {
        auto probe = std::make_shared<TransportProbe>();
        probe->on_send = [this](FrameWord word, ByteView data) {
            if ((word & 0xFF) == 4) texts.push_back(text_of(data));
        };
        return probe;
    }
};

// While the loop is busy, a hundred sends from another thread wait as one
// task, and a broadcast among them keeps its place in their order.
TEST_F(NodeLinksTest, SendsFromAnotherThreadWhileTheLoopIsBusyCostOneTask) {
    start();
    const PeerId x = remote_peer(0x54);
    SentTexts sent;
    add_fake_link(*node, 0, sent.probe(), false, x);
    std::vector<std::string> expected;
    {
        testing::LoopHold hold(reactor());
        const uint64_t posted = reactor().posted_total();
        for (int i = 0; i < 100; ++i) {
            expected.push_back("s" + std::to_string(i));
            EXPECT_TRUE(node->send(x, 4, bytes_of(expected.back()), {}));
            if (i == 49) {
                expected.push_back("all");
                EXPECT_TRUE(node->broadcast(4, bytes_of("all"), {}));
            }
        }
        EXPECT_EQ(reactor().posted_total() - posted, 3u) << "the sends before the broadcast, it, the sends after";
    }
    EXPECT_EQ(on_loop(reactor(), [&] { return sent.texts; }), expected);
}

// Frames queued behind a busy loop still count against the send-queue limit
// as they reach the link: past it, the link closes as a slow consumer before
// taking any of them, and the queued-byte count comes back to zero.
TEST_F(NodeLinksTest, FramesWaitingForTheLoopCountAgainstTheSendQueueLimit) {
    NodeConfig config = loopback_node_config();
    config.send_queue_limit = 64 * 1024;
    start(config);
    const PeerId x = remote_peer(0x55);
    auto probe = std::make_shared<TransportProbe>();
    add_fake_link(*node, 0, probe, false, x);
    const int identify_sends = probe->sends.load();
    const Bytes chunk(16 * 1024, 0x5A);
    {
        testing::LoopHold hold(reactor());
        EXPECT_TRUE(node->send(x, 4, chunk, {})) << "a quarter of the limit";
        for (int i = 0; i < 7; ++i) EXPECT_FALSE(node->send(x, 4, chunk, {}));
    }
    EXPECT_EQ(closed_with(probe), CloseReason::SlowConsumer);
    EXPECT_EQ(probe->sends.load(), identify_sends);
    EXPECT_TRUE(heard.wait_for("closed " + x.short_hex() + " SlowConsumer"));
}

// Threads sending at once to two peers on one reactor: every frame arrives
// once, and each peer gets each thread's frames in the order it sent them,
// the large ones (copied on their own) among the small.
TEST_F(NodeLinksTest, ConcurrentSendersKeepEachThreadsOrderAndLoseNothing) {
    start();
    const PeerId peers[2] = {remote_peer(0x56), remote_peer(0x57)};
    SentTexts sent[2];
    for (int p = 0; p < 2; ++p) add_fake_link(*node, 0, sent[p].probe(), false, peers[p]);
    constexpr int kThreads = 4;
    constexpr int kFrames = 3000;
    auto text_for = [](int thread, int frame) {
        std::string text = std::to_string(thread) + " " + std::to_string(frame) + " ";
        // Every 500th is large enough to take the path of large payloads.
        if (frame % 500 == 7) text.resize(PostedFrames::kOwnCopyFrom + 3, '.');
        return text;
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) node->send(peers[(i * 7 + t) % 3 == 0 ? 1 : 0], 4, bytes_of(text_for(t, i)), {});
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(wait_until([&] {
        return on_loop(reactor(), [&] { return sent[0].texts.size() + sent[1].texts.size(); }) ==
               size_t{kThreads * kFrames};
    }));
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        std::vector<std::string> got[kThreads], expected[kThreads];
        for (const std::string& text : on_loop(reactor(), [&] { return sent[p].texts; })) {
            got[std::stoi(text)].push_back(text);
        }
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kFrames; ++i) {
                if (((i * 7 + t) % 3 == 0 ? 1 : 0) == p) expected[t].push_back(text_for(t, i));
            }
            EXPECT_EQ(got[t], expected[t]) << "thread " << t;
        }
        EXPECT_EQ(NodeTestAccess::peers(*node).send_state(peers[p])->queued->load(), 0u);
    }
}

TEST(NodeBroadcastTest, WithNoPeersIsTrueAndSendsNothing) {
    Node node(loopback_node_config());
    ASSERT_TRUE(node.start());
    EXPECT_TRUE(node.broadcast(4, bytes_of("x"), {}));
    node.stop();
}

// Two loopback nodes whose handlers tell what ran; the records outlive the
// nodes that write them.
struct TwoNodes {
    TwoNodes() {
        listen_to(a, heard_a, std::make_shared<ServiceJournal>());
        listen_to(b, heard_b, std::make_shared<ServiceJournal>());
    }
    Heard heard_a, heard_b;
    Node a{loopback_node_config()};
    Node b{loopback_node_config()};
};

// Two nodes over loopback, with Noise, over each transport: each sees the
// other connect, named-channel frames go both ways, and stopping one tells
// the other.
TEST(NodePairTest, ExchangeChannelFramesOverTcpAndUdp) {
    for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        SCOPED_TRACE(transport_kind_name(kind));
        TwoNodes pair;
        Node& a = pair.a;
        Node& b = pair.b;
        Heard& heard_a = pair.heard_a;
        Heard channel_a, channel_b;
        a.frame_dispatcher().add_channel("test/chat", [&](const Peer& p, ByteView payload) {
            channel_a.add(p.id.short_hex() + " said " + text_of(payload));
        });
        b.frame_dispatcher().add_channel("test/chat", [&](const Peer& p, ByteView payload) {
            channel_b.add(p.id.short_hex() + " said " + text_of(payload));
        });
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(testing::connect_nodes(a, b, kind));
        EXPECT_EQ(a.find_peer(b.local_id())->transport, static_cast<uint32_t>(kind));
        EXPECT_EQ(a.find_peer(b.local_id())->direction, 1u);
        EXPECT_EQ(b.find_peer(a.local_id())->direction, 0u);
        EXPECT_EQ(a.find_peer(b.local_id())->addresses.front(), Address::from_host_port("127.0.0.1", b.listen_port()))
            << "the dialed literal is the first address";

        EXPECT_TRUE(a.send_on_channel(b.local_id(), "test/chat", bytes_of("hi b"), {}));
        EXPECT_TRUE(b.send_on_channel(a.local_id(), "test/chat", bytes_of("hi a"), {}));
        EXPECT_TRUE(b.send(a.local_id(), 4, bytes_of("plain"), {}));
        EXPECT_TRUE(channel_b.wait_for(a.local_id().short_hex() + " said hi b"));
        EXPECT_TRUE(channel_a.wait_for(b.local_id().short_hex() + " said hi a"));
        EXPECT_TRUE(wait_until([&] {
            for (const std::string& e : heard_a.all()) {
                if (e.rfind("type 4 'plain' from " + b.local_id().short_hex(), 0) == 0) return true;
            }
            return false;
        }));
        EXPECT_EQ(heard_a.count("type 1 handler"), 0u);

        CircuitService& circuits = *a.services().find<CircuitService>();
        EXPECT_EQ(circuits.forward_datagrams(b.local_id(), b.local_id(), 10, std::make_shared<ByteMeter>(), 0, 0),
                  kind == TransportKind::udp)
            << "a splice needs direct udp links on the first reactor";
        auto carrier = std::make_shared<RecordingCarrier>();
        const std::optional<LinkHandle> forwarded = circuits.attach_forwarded_circuit(b.local_id(), 12, ForwardedCircuit(carrier, 12));
        EXPECT_EQ(forwarded.has_value(), kind == TransportKind::udp);

        b.stop();
        EXPECT_TRUE(wait_until([&] {
            const std::vector<std::string> events = heard_a.all();
            return std::any_of(events.begin(), events.end(), [&](const std::string& e) {
                return e.rfind("closed " + b.local_id().short_hex(), 0) == 0;
            });
        }));
        EXPECT_FALSE(a.find_peer(b.local_id()));
        a.stop();
    }
}

// Three nodes over each transport, with Noise: every pair identifies, learns
// the other's listening address and transports, and talks on a named channel
// both ways; over udp each node's address as its peers saw it is voted into
// its NAT status.
TEST(NodeTrioTest, ThreeNodesIdentifyAndTalkOverTcpAndUdp) {
    for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        SCOPED_TRACE(transport_kind_name(kind));
        // The handlers outlive the nodes that call them.
        std::vector<std::unique_ptr<Heard>> heard;
        std::vector<std::unique_ptr<Node>> nodes;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(std::make_unique<Node>(loopback_node_config()));
            heard.push_back(std::make_unique<Heard>());
            listen_to(*nodes[i], *heard[i], std::make_shared<ServiceJournal>());
            nodes[i]->frame_dispatcher().add_channel("test/chat", [&heard, i](const Peer& p, ByteView payload) {
                heard[i]->add(p.id.short_hex() + " said " + text_of(payload));
            });
        }
        for (auto& node : nodes) ASSERT_TRUE(node->start());
        ASSERT_TRUE(testing::connect_nodes(*nodes[0], *nodes[1], kind));
        ASSERT_TRUE(testing::connect_nodes(*nodes[0], *nodes[2], kind));
        ASSERT_TRUE(testing::connect_nodes(*nodes[1], *nodes[2], kind));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i == j) continue;
                const PeerId other = nodes[j]->local_id();
                EXPECT_TRUE(heard[i]->wait_for("identified " + other.short_hex())) << i << " of " << j;
                EXPECT_TRUE(nodes[i]->send_on_channel(other, "test/chat", bytes_of("hi " + std::to_string(j)), {}));
                const PeerInfo info = *nodes[i]->find_peer(other);
                EXPECT_EQ(info.link_hint, 3u) << "tcp and udp listen";
                EXPECT_NE(std::find(info.addresses.begin(), info.addresses.end(),
                                    Address::from_host_port("127.0.0.1", nodes[j]->listen_port())),
                          info.addresses.end());
            }
        }
        for (int i = 0; i < 3; ++i) {
            const Address own = Address::from_host_port("127.0.0.1", nodes[i]->listen_port());
            for (int j = 0; j < 3; ++j) {
                if (i == j) continue;
                EXPECT_TRUE(heard[j]->wait_for(nodes[i]->local_id().short_hex() + " said hi " + std::to_string(j)));
                EXPECT_EQ(heard[i]->count("identified " + nodes[j]->local_id().short_hex()), 1u)
                    << "one identify per link";
            }
            EXPECT_EQ(nodes[i]->observed_addresses(), std::vector<Address>{own});
            const std::vector<Address> voted = NodeTestAccess::nat_status(*nodes[i]).external_addresses();
            if (kind == TransportKind::udp) {
                EXPECT_EQ(voted, std::vector<Address>{own}) << "the UDP socket's own port, seen by its peers";
            } else {
                EXPECT_TRUE(voted.empty()) << "tcp casts no vote";
            }
            EXPECT_EQ(heard[i]->count("identified " + nodes[i]->local_id().short_hex() + " off its reactor"), 0u);
        }
        for (const auto& h : heard) {
            for (const std::string& e : h->all()) EXPECT_EQ(e.find("off its reactor"), std::string::npos) << e;
        }
    }
}

// Two nodes dial each other at once, sending all the while: both end on the
// link the node with the smaller id dialed, and every frame arrives.
TEST(NodePairTest, SimultaneousDialsSettleOnTheSmallerIdsLink) {
    for (TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        SCOPED_TRACE(transport_kind_name(kind));
        TwoNodes pair;
        Node& a = pair.a;
        Node& b = pair.b;
        Heard& heard_a = pair.heard_a;
        Heard& heard_b = pair.heard_b;
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(a.dial(Address::from_host_port("127.0.0.1", b.listen_port()), kind, UdpDialOptions{}));
        ASSERT_TRUE(b.dial(Address::from_host_port("127.0.0.1", a.listen_port()), kind, UdpDialOptions{}));
        constexpr int kFrames = 200;
        auto pump = [](Node& from, const PeerId& to) {
            for (int i = 0; i < kFrames;) {
                if (from.find_peer(to) && from.send(to, 4, bytes_of(std::to_string(i)), {})) {
                    ++i;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        };
        std::thread to_b(pump, std::ref(a), b.local_id());
        std::thread to_a(pump, std::ref(b), a.local_id());
        to_b.join();
        to_a.join();
        const uint32_t a_dialed = tie_bit(a.local_id(), b.local_id());  // 1: a has the smaller id
        EXPECT_TRUE(wait_until([&] {
            const std::optional<PeerInfo> at_a = a.find_peer(b.local_id());
            const std::optional<PeerInfo> at_b = b.find_peer(a.local_id());
            return at_a && at_b && at_a->direction == a_dialed && at_b->direction == 1 - a_dialed;
        }));
        auto received = [](const Heard& heard, const PeerId& from) {
            size_t n = 0;
            for (int i = 0; i < kFrames; ++i) {
                const std::string prefix = "type 4 '" + std::to_string(i) + "' from " + from.short_hex();
                for (const std::string& e : heard.all()) {
                    if (e.rfind(prefix, 0) == 0) {
                        ++n;
                        break;
                    }
                }
            }
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return received(heard_b, a.local_id()) == kFrames; }))
            << received(heard_b, a.local_id());
        EXPECT_TRUE(wait_until([&] { return received(heard_a, b.local_id()) == kFrames; }))
            << received(heard_a, b.local_id());
        EXPECT_EQ(heard_a.count("connected " + b.local_id().short_hex()), 1u);
        EXPECT_EQ(heard_b.count("connected " + a.local_id().short_hex()), 1u);
        a.stop();
        b.stop();
    }
}

// A peer reached over udp through a host that then drops everything, with a
// tcp link held as the standby: within the standby's 5 s, once the udp link
// has gone unanswered for a second, both sides move to tcp, the link-replaced
// handlers run and no closed ones, and frames flow again.
TEST(NodePairTest, TheStandbyTakesOverWhenTheLinkIsBlackholed) {
    TwoNodes pair;
    Node& a = pair.a;
    Node& b = pair.b;
    Heard& heard_a = pair.heard_a;
    Heard& heard_b = pair.heard_b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    udp::LossyPath path(b.listen_port(), {});
    const PeerId ia = a.local_id();
    const PeerId ib = b.local_id();
    ASSERT_TRUE(a.dial(Address::from_host_port("127.0.0.1", path.front_port()), TransportKind::udp, UdpDialOptions{}));
    ASSERT_TRUE(wait_until([&] { return a.find_peer(ib) && b.find_peer(ia); }));
    ASSERT_TRUE(a.dial(Address::from_host_port("127.0.0.1", b.listen_port()), TransportKind::tcp, UdpDialOptions{}));
    ASSERT_TRUE(wait_until([&] {
        return NodeTestAccess::standby_of(a, ib).has_value() && NodeTestAccess::standby_of(b, ia).has_value();
    }));
    const int64_t held_at = steady_now_ns();
    EXPECT_EQ(a.find_peer(ib)->transport, 1u);

    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        for (int i = 0; pumping; ++i) {
            a.send(ib, 4, bytes_of("a" + std::to_string(i)), {});
            b.send(ia, 4, bytes_of("b" + std::to_string(i)), {});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    path.set_loss(1.0);
    const int64_t dark_at = steady_now_ns();
    EXPECT_TRUE(heard_a.wait_for("replaced " + ib.short_hex()));
    EXPECT_TRUE(heard_b.wait_for("replaced " + ia.short_hex()));
    const int64_t moved_after = steady_now_ns() - dark_at;
    EXPECT_GE(moved_after, int64_t{1'000'000'000}) << "a second of silence first";
    EXPECT_LT(steady_now_ns() - held_at, int64_t{5'000'000'000}) << "within the standby's life";
    EXPECT_EQ(a.find_peer(ib)->transport, 0u);
    EXPECT_EQ(b.find_peer(ia)->transport, 0u);
    const size_t before = heard_b.all().size();
    EXPECT_TRUE(wait_until([&] { return heard_b.all().size() > before + 3; })) << "frames flow over tcp";
    pumping = false;
    pump.join();
    for (const Heard* h : {&heard_a, &heard_b}) {
        for (const std::string& e : h->all()) EXPECT_NE(e.rfind("closed ", 0), 0u) << e;
    }
    a.stop();
    b.stop();
}

// Over udp the reactors' 100 ms tick reaches the path-stats handlers with the
// current link's samples, and a live message's send report reaches the
// handlers of its frame type only.
TEST(NodePairTest, PathStatsAndSendReportsReachTheirHandlers) {
    TwoNodes pair;
    std::atomic<int> samples{0};
    Heard reports;
    pair.a.add_subsystem(std::make_unique<RecordingService>(
        "stats", std::make_shared<ServiceJournal>(), [&](NodeContext& context) {
            context.network.add_path_stats_handler([&](const Peer&, const PathStats& stats) {
                if (stats.established) ++samples;
            });
            for (uint8_t type : {uint8_t{11}, uint8_t{12}}) {
                context.network.add_send_report_handler(type, [&reports, type](const Peer&, uint64_t id, bool) {
                    reports.add("type " + std::to_string(type) + " message " + std::to_string(id));
                });
            }
        }));
    ASSERT_TRUE(pair.a.start());
    ASSERT_TRUE(pair.b.start());
    ASSERT_TRUE(testing::connect_nodes(pair.a, pair.b, TransportKind::udp));
    const int64_t since = steady_now_ns();
    EXPECT_TRUE(wait_until([&] { return samples.load() >= 3; }));
    EXPECT_GE(steady_now_ns() - since, int64_t{150'000'000}) << "a sample a tick, not faster";
    const std::optional<PathStats> stats = pair.a.path_stats(pair.b.local_id());
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->established);

    SendOptions live;
    live.deadline_ms = 2000;
    live.message_id = 77;
    EXPECT_TRUE(pair.a.send(pair.b.local_id(), 11, bytes_of("frame"), live));
    EXPECT_TRUE(reports.wait_for("type 11 message 77"));
    EXPECT_EQ(reports.all(), std::vector<std::string>{"type 11 message 77"});
    pair.a.stop();
    pair.b.stop();
}

}  // namespace
}  // namespace libkvel
