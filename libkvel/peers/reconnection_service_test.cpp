// The reconnection service on real nodes over loopback TCP, in shortened
// time: every delay is a tenth of the call's (100, 200, 400, 800 ms for
// 1, 2, 4, 8 s). A link break is the node's own close of the link with the
// reason under test, as its transport reports one.

#include "libkvel/peers/reconnection_service.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/node/node.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/service_test_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using testing::connect_nodes;
using testing::loopback_node_config;
using testing::wait_until;

ReconnectionConfig shortened(int64_t grace_ms) {
    ReconnectionConfig config;
    config.backoff_initial_ms = 100;
    config.backoff_max_ms = 800;
    config.pass_interval_ms = 20;
    config.lost_grace_ms = grace_ms;
    config.allow_loopback = true;  // the nodes meet on one host
    return config;
}

// Over TCP alone, so that a dial to a port nobody holds fails at once.
NodeConfig tcp_only() {
    NodeConfig config = loopback_node_config();
    config.enable_udp = false;
    return config;
}

struct Watched {
    std::unique_ptr<Node> node;
    ReconnectionService* service = nullptr;
    std::shared_ptr<std::vector<PeerId>> given_up = std::make_shared<std::vector<PeerId>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    size_t given_up_count() const {
        std::lock_guard lock(*mutex);
        return given_up->size();
    }
};

Watched start_watched(ReconnectionConfig config) {
    Watched w;
    w.node = std::make_unique<Node>(tcp_only());
    auto service = std::make_unique<ReconnectionService>(std::move(config));
    w.service = service.get();
    service->on_given_up([](const PeerId&) { ADD_FAILURE() << "the replaced handler was called"; });
    service->on_given_up([given_up = w.given_up, mutex = w.mutex](const PeerId& peer) {
        std::lock_guard lock(*mutex);
        given_up->push_back(peer);
    });
    w.node->add_subsystem(std::move(service));
    if (!w.node->start()) w.node.reset();
    return w;
}

// Closes `node`'s link to `peer` with `reason`, as its transport would on a break.
void break_link(Node& node, const PeerId& peer, CloseReason reason) {
    const std::optional<LinkHandle> link = NodeTestAccess::peers(node).connection_of(peer);
    ASSERT_TRUE(link);
    NodeTestAccess::reactor(node, link->reactor).close_connection(link->connection, reason);
}

// Milliseconds since midnight of each captured line holding `needle`.
std::vector<int64_t> times_of(const std::string& log, const std::string& needle) {
    std::vector<int64_t> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(needle) == std::string::npos) continue;
        int h = 0, m = 0, s = 0, ms = 0;
        // "[2026-12-27 00:14:28.362] ..."
        if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &h, &m, &s, &ms) == 4) {
            out.push_back(((h * 60 + m) * 60 + s) * 1000 + ms);
        }
    }
    return out;
}

// Breaks are redialed; ends the peer chose are not.
TEST(ReconnectionServiceTest, RedialsABrokenLinkButNotOneThePeerClosed) {
    struct Case {
        CloseReason reason;
        bool redialed;
    };
    const Case cases[] = {{CloseReason::PeerReset, true},
                          {CloseReason::IdleTimeout, true},
                          {CloseReason::PeerClosed, false},
                          {CloseReason::LocalClose, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(close_reason_name(c.reason)));
        Watched a = start_watched(shortened(1500));
        Node b(tcp_only());
        ASSERT_TRUE(a.node && b.start());
        ASSERT_TRUE(connect_nodes(*a.node, b, TransportKind::tcp));
        break_link(*a.node, b.local_id(), c.reason);
        ASSERT_TRUE(wait_until([&] { return !a.node->find_peer(b.local_id()); }));
        if (c.redialed) {
            EXPECT_TRUE(wait_until([&] { return a.node->find_peer(b.local_id()).has_value(); },
                                   std::chrono::seconds(5)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_FALSE(a.node->find_peer(b.local_id())) << "a peer that closed its link was redialed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
        EXPECT_EQ(a.given_up_count(), 0u) << "back in time, or never lost";
    }
}

// A peer lost for good: its address is dialed with doubling delays, then,
// after the grace time, given up once, with one line, and dialed no more.
TEST(ReconnectionServiceTest, BacksOffThenGivesUpOnceAfterTheGraceTime) {
    LogCapture log(LogLevel::Debug);
    Watched a = start_watched(shortened(2500));
    NodeConfig dialer = tcp_only();
    dialer.enable_listen = false;  // the only address A knows is B's own end of the link
    Node b(dialer);
    ASSERT_TRUE(a.node && b.start());
    ASSERT_TRUE(connect_nodes(b, *a.node, TransportKind::tcp));
    const std::optional<PeerInfo> seen = a.node->find_peer(b.local_id());
    ASSERT_TRUE(seen && seen->address);
    const std::string dialing = "[reconnect] Dialing " + seen->address->to_string();
    // B listens nowhere, so every redial of its old end is refused at once.
    break_link(*a.node, b.local_id(), CloseReason::PeerReset);

    ASSERT_TRUE(wait_until([&] { return a.given_up_count() == 1; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a.given_up_count(), 1u);
    EXPECT_EQ(*a.given_up, std::vector<PeerId>{b.local_id()});
    const std::string text = log.text();
    EXPECT_EQ(times_of(text, "[reconnect] Peer " + b.local_id().short_hex() + " lost and not back: given up on").size(),
              1u);

    const std::vector<int64_t> dials = times_of(text, dialing);
    // At 0, 100, 300, 700, 1500 and 2300 ms; given up at 2500.
    ASSERT_EQ(dials.size(), 6u) << text;
    const int64_t expected[] = {100, 200, 400, 800, 800};
    for (size_t i = 0; i < 5; ++i) {
        const int64_t gap = dials[i + 1] - dials[i];
        EXPECT_GE(gap, expected[i] - 1) << "attempt " << i + 2;
        EXPECT_LT(gap, expected[i] * 2 + 50) << "attempt " << i + 2 << ": the delay grew too fast";
    }
}

TEST(ReconnectionServiceTest, APeerLostWithNoKnownAddressIsStillGivenUp) {
    LogCapture log(LogLevel::Debug);
    Watched a = start_watched(shortened(300));
    ASSERT_TRUE(a.node);
    // A peer whose link the node never reported: nothing known to dial.
    PeerId ghost;
    ghost.bytes.fill(0x42);
    auto probe = std::make_shared<testing::TransportProbe>();
    const LinkHandle link = testing::add_fake_link(*a.node, 0, probe, false, ghost);
    ASSERT_TRUE(wait_until([&] { return a.node->find_peer(ghost).has_value(); }));
    NodeTestAccess::reactor(*a.node, 0).close_connection(link.connection, CloseReason::IdleTimeout);
    ASSERT_TRUE(wait_until([&] { return a.given_up_count() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(times_of(log.text(), "[reconnect] Dialing").size(), 0u);
}

// Peers that keep resetting their links under fresh identities hold no more
// than the limit of lost peers.
TEST(ReconnectionServiceTest, LostPeersStayWithinTheirLimit) {
    ReconnectionConfig config = shortened(300);
    config.max_lost_peers = 2;
    Watched a = start_watched(config);
    ASSERT_TRUE(a.node);
    for (uint8_t n = 0; n < 5; ++n) {
        PeerId ghost;
        ghost.bytes.fill(0x50);
        ghost.bytes[31] = n;
        const LinkHandle link =
            testing::add_fake_link(*a.node, 0, std::make_shared<testing::TransportProbe>(), false, ghost);
        NodeTestAccess::reactor(*a.node, 0).close_connection(link.connection, CloseReason::PeerReset);
        ASSERT_TRUE(wait_until([&] { return !a.node->find_peer(ghost); }));
    }
    ASSERT_TRUE(wait_until([&] { return a.given_up_count() == 2; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a.given_up_count(), 2u);
}

TEST(ReconnectionServiceTest, WithoutAGraceTimeNoPeerIsTracked) {
    Watched a = start_watched(shortened(0));
    Node b(tcp_only());
    ASSERT_TRUE(a.node && b.start());
    ASSERT_TRUE(connect_nodes(*a.node, b, TransportKind::tcp));
    break_link(*a.node, b.local_id(), CloseReason::PeerReset);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(a.node->find_peer(b.local_id()));
}

// With a record file: addresses of connected peers are noted and saved, an
// address target is given up after its attempts, and the next run restores
// the best records as targets.
TEST(ReconnectionServiceTest, RecordsOfReachedAddressesAreKeptAndRestored) {
    TempDir dir;
    ReconnectionConfig config = shortened(0);
    config.records_path = dir.file("peers.json");
    config.track_connected = true;
    config.max_attempts = 3;
    config.restore_limit = 8;
    LogCapture log(LogLevel::Debug);
    Node b(tcp_only());
    ASSERT_TRUE(b.start());
    const Address b_address = Address::from_host_port("127.0.0.1", b.listen_port());
    {
        Watched a = start_watched(config);
        ASSERT_TRUE(a.node);
        ASSERT_TRUE(connect_nodes(*a.node, b, TransportKind::tcp));
        PeerRecords saved(config.records_path);
        ASSERT_TRUE(wait_until([&] {
            saved.load();
            return saved.find(b_address).has_value();
        }));
        EXPECT_EQ(saved.find(b_address)->peer, b.local_id());
    }
    b.stop();
    // The next run dials the restored address three times, then gives it up.
    Watched again = start_watched(config);
    ASSERT_TRUE(again.node);
    const std::string given_up = "Giving up on " + b_address.to_string() + " after 3 attempts";
    ASSERT_TRUE(wait_until([&] { return log.text().find(given_up) != std::string::npos; }, std::chrono::seconds(5)));
    EXPECT_EQ(times_of(log.text(), "[reconnect] Dialing " + b_address.to_string()).size(), 3u);
    again.node->stop();
    PeerRecords after(config.records_path);
    after.load();
    ASSERT_TRUE(after.find(b_address));
    EXPECT_EQ(after.find(b_address)->fail_streak, 1u);
}

// Addresses a peer advertised, or that a record file holds, which would aim
// the node at itself, a group or a broadcast never become targets: the
// refused dials never happen. The network is a stand-in that only records
// dials, so nothing leaves the process.
TEST(ReconnectionServiceTest, AddressesTheNodeMustNotDialNeverBecomeTargets) {
    const auto at = [](const char* host, uint16_t port = 7700) { return Address::from_host_port(host, port); };
    const std::vector<Address> named = {at("127.0.0.1"), at("::1"),         at("224.0.0.1"), at("ff02::1"),
                                        at("255.255.255.255"), at("0.0.0.0"), at("192.0.2.7")};
    enum class From { LostPeer, TrackedPeer, RecordFile };
    struct Case {
        const char* name;
        From from;
        bool allow_loopback;
        std::vector<Address> dialed;
    } cases[] = {
        {"a lost peer's addresses", From::LostPeer, false, {at("192.0.2.7")}},
        {"a tracked peer's addresses", From::TrackedPeer, false, {at("192.0.2.7")}},
        {"restored records", From::RecordFile, false, {at("192.0.2.7")}},
        {"a lost peer's, on one host", From::LostPeer, true, {at("127.0.0.1"), at("::1"), at("192.0.2.7")}},
        {"restored records, on one host", From::RecordFile, true, {at("127.0.0.1"), at("::1"), at("192.0.2.7")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReconnectionConfig config = shortened(c.from == From::LostPeer ? 5000 : 0);
        config.allow_loopback = c.allow_loopback;
        config.track_connected = c.from == From::TrackedPeer;
        if (c.from == From::RecordFile) {
            config.records_path = dir.file("peers.json");
            config.restore_limit = 16;
            PeerRecords records(config.records_path);
            const auto now = static_cast<uint64_t>(std::time(nullptr));
            for (const Address& a : named) records.note_connected(a, PeerId{}, now);
            ASSERT_TRUE(records.save());
        }
        testing::StubPeerNetwork network;
        EventBus events;
        ServiceRegistry services;
        ReconnectionService service(config);
        NodeContext context{network, events, services};
        service.attach(context);
        service.start();
        if (c.from != From::RecordFile) {
            PeerInfo peer;
            peer.id.bytes.fill(0x33);
            peer.addresses = named;
            network.bring_up(peer);
            network.drop_all(CloseReason::PeerReset);
        }
        ASSERT_TRUE(wait_until([&] { return network.dials().size() >= c.dialed.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        service.stop();
        std::vector<Address> dialed = network.dials();
        std::sort(dialed.begin(), dialed.end(), [](const Address& a, const Address& b) { return a.hash() < b.hash(); });
        dialed.erase(std::unique(dialed.begin(), dialed.end()), dialed.end());
        std::vector<Address> expected = c.dialed;
        std::sort(expected.begin(), expected.end(), [](const Address& a, const Address& b) { return a.hash() < b.hash(); });
        EXPECT_EQ(dialed, expected);
    }
}

}  // namespace
}  // namespace libkvel
