// The DHT client on real UDP sockets over loopback: its port, its file,
// bootstrap, lookups between clients, and its loop under a flood.

#include "libkvel/dht/dht_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/bep42.h"
#include "libkvel/dht/routing_table_file.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/udp_socket.h"

namespace libkvel::dht {
namespace {

using libkvel::testing::wait_until;

// A client on 127.0.0.1 at an ephemeral port, started.
std::unique_ptr<DhtClient> loopback_client(const std::string& folder = "") {
    auto client = std::make_unique<DhtClient>(0, "127.0.0.1", folder, false);
    EXPECT_TRUE(client->start());
    return client;
}

std::vector<Seed> seed_of(const DhtClient& client) { return {{"127.0.0.1", client.local_port()}}; }

// Everything a lookup delivered, from its loop thread. Shared with the
// callback, which may run after the test has moved on.
struct Found : std::enable_shared_from_this<Found> {
    std::mutex mutex;
    std::vector<Address> peers;
    size_t calls = 0;

    ResultsCallback callback() {
        return [self = shared_from_this()](const std::vector<Address>& batch, const NodeId&) {
            std::lock_guard lock(self->mutex);
            self->peers.insert(self->peers.end(), batch.begin(), batch.end());
            ++self->calls;
        };
    }
    bool has(const Address& address) {
        std::lock_guard lock(mutex);
        return std::find(peers.begin(), peers.end(), address) != peers.end();
    }
};

std::vector<Address> contact_addresses(const DhtClient& client) {
    std::vector<Address> out;
    client.with_node([&](DhtNode& node) {
        for (const Contact& c : node.table().good_contacts()) out.push_back(c.address);
    });
    std::sort(out.begin(), out.end(), [](const Address& a, const Address& b) { return a.to_string() < b.to_string(); });
    return out;
}

class DhtClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_socket_library()); }
};

TEST_F(DhtClientTest, BusyPortFallsBackToAnEphemeralOneWithTheWarning) {
    const SOCKET holder = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(holder));
    const uint16_t busy = get_local_port(holder);
    struct Row {
        const char* name;
        uint16_t asked;
        bool warns;
    } rows[] = {{"busy port", busy, true}, {"any port", 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(LogLevel::Warn);
        DhtClient client(row.asked, "127.0.0.1", "", false);
        ASSERT_TRUE(client.start());
        const uint16_t bound = client.local_port();
        EXPECT_NE(bound, 0);
        EXPECT_NE(bound, busy);
        const std::string line = "port " + std::to_string(busy) + " unavailable, bound ephemeral port " +
                                 std::to_string(bound);
        EXPECT_EQ(log.text().find(line) != std::string::npos, row.warns) << log.text();
        EXPECT_EQ(log.text().find("unavailable") != std::string::npos, row.warns) << log.text();
    }
    close_socket(holder);
}

TEST_F(DhtClientTest, RoutingFileKeepsIdAndContactsAcrossRuns) {
    auto seed_a = loopback_client();
    auto seed_b = loopback_client();
    TempDir dir;
    NodeId id;
    std::vector<Address> contacts;
    {
        auto client = loopback_client(dir.path());
        ASSERT_TRUE(client->bootstrap({{"127.0.0.1", seed_a->local_port()}, {"127.0.0.1", seed_b->local_port()}}));
        ASSERT_TRUE(wait_until([&] { return contact_addresses(*client).size() == 2; }));
        client->with_node([&](DhtNode& node) { id = node.own_id(); });
        contacts = contact_addresses(*client);
        client->stop();
        EXPECT_TRUE(file_exists(routing_table_path(dir.path(), false).c_str()));
    }
    LogCapture log(LogLevel::Info);
    auto restored = loopback_client(dir.path());
    EXPECT_EQ(restored->node_id(), id);
    NodeId running_id;
    restored->with_node([&](DhtNode& node) { running_id = node.own_id(); });
    EXPECT_EQ(running_id, id);
    EXPECT_EQ(contact_addresses(*restored), contacts);
    EXPECT_EQ(restored->node_count(), 2u);
    EXPECT_NE(log.text().find("restored identity " + id.short_hex() + " and 2 contact(s) from disk"),
              std::string::npos)
        << log.text();
}

TEST_F(DhtClientTest, SeedFolderOnlyAddsContactsAndIsNotReadTwice) {
    TempDir data;
    TempDir seeds;
    std::vector<Contact> one(1);
    one[0].address = Address::from_host_port("127.0.0.1", 9);
    one[0].id.bytes[0] = 0x42;
    one[0].fails = 0;
    NodeId seed_file_id;
    seed_file_id.bytes[0] = 0x99;
    ASSERT_TRUE(save_routing_table(routing_table_path(seeds.path(), false), seed_file_id, one));
    struct Row {
        const char* name;
        std::string data_folder;
        std::string seed_folder;
        size_t contacts;
        bool seeded_line;
    } rows[] = {
        {"separate seed folder", data.path(), seeds.path(), 1, true},
        {"seed folder is the data folder", seeds.path(), seeds.path(), 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(LogLevel::Info);
        DhtClient client(0, "127.0.0.1", row.data_folder, false);
        client.set_seed_dir(row.seed_folder);
        ASSERT_TRUE(client.start());
        EXPECT_EQ(contact_addresses(client).size(), row.contacts);
        EXPECT_EQ(log.text().find("seeded with 1 contact(s) of") != std::string::npos, row.seeded_line) << log.text();
        // The seed file's id is never taken from a separate seed folder.
        EXPECT_EQ(client.node_id() == seed_file_id, row.data_folder == row.seed_folder);
        client.stop();
    }
}

TEST_F(DhtClientTest, BootstrapRefusals) {
    struct Row {
        const char* name;
        bool start;
        std::vector<Seed> seeds;
        const char* line;
    } rows[] = {
        {"not running", false, {{"127.0.0.1", 6881}}, "bootstrap ignored \u2014 client not running"},
        {"only other-family and unusable seeds", true, {{"::1", 6881}, {"127.0.0.1", 0}, {"", 6881}},
         "bootstrap failed \u2014 no usable IPv4 node(s) among 3 seed(s)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(LogLevel::Warn);
        DhtClient client(0, "127.0.0.1", "", false);
        if (row.start) {
            ASSERT_TRUE(client.start());
        }
        EXPECT_FALSE(client.bootstrap(row.seeds));
        EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
    }
}

TEST_F(DhtClientTest, StoppedClientRefusesLookupsAndCountsNothing) {
    DhtClient client(0, "127.0.0.1", "", false);
    bool called = false;
    EXPECT_FALSE(client.find_peers(NodeId{}, [&](const auto&, const auto&) { called = true; }));
    EXPECT_FALSE(client.announce(NodeId{}, 1, [&](const auto&, const auto&) { called = true; }));
    EXPECT_EQ(client.node_count(), 0u);
    EXPECT_EQ(client.local_port(), 0);
    ASSERT_TRUE(client.start());
    const uint16_t port = client.local_port();
    EXPECT_TRUE(client.start());  // no second socket
    EXPECT_EQ(client.local_port(), port);
    client.stop();
    client.stop();
    EXPECT_FALSE(called);
}

TEST_F(DhtClientTest, AnnouncedPeersAreFoundByAnotherClient) {
    auto seed = loopback_client();
    auto announcer = loopback_client();
    auto searcher = loopback_client();
    for (DhtClient* c : {announcer.get(), searcher.get()}) ASSERT_TRUE(c->bootstrap(seed_of(*seed)));
    ASSERT_TRUE(wait_until([&] { return announcer->node_count() > 0 && searcher->node_count() > 0; }));

    struct Row {
        const char* name;
        uint16_t port;      // what announce is given
        bool implied_self;  // the peer found carries the announcer's own DHT port
    } rows[] = {{"explicit port", 4242, false}, {"port 0 is implied", 0, true}};
    uint8_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeId hash;
        hash.bytes[0] = ++n;
        ASSERT_TRUE(announcer->announce(hash, row.port, nullptr));
        const uint16_t expected_port = row.implied_self ? announcer->local_port() : row.port;
        const Address expected = Address::from_host_port("127.0.0.1", expected_port);
        // The seed stores the announce once the announce lookup got its token.
        ASSERT_TRUE(wait_until([&] {
            bool stored = false;
            seed->with_node([&](DhtNode& node) { stored = node.peers().peer_count(hash) > 0; });
            return stored;
        }));
        auto found = std::make_shared<Found>();
        ASSERT_TRUE(searcher->find_peers(hash, found->callback()));
        EXPECT_TRUE(wait_until([&] { return found->has(expected); }));
    }
}

TEST_F(DhtClientTest, AnnounceAskedWhileOneRunsFollowsItAndTheNewestWins) {
    // A network change asks for a new announce while the one from before it
    // may still run: the request must not be lost.
    auto seed = loopback_client();
    auto client = loopback_client();
    ASSERT_TRUE(client->bootstrap(seed_of(*seed)));
    ASSERT_TRUE(wait_until([&] { return client->node_count() > 0; }));
    LogCapture log(LogLevel::Debug);
    NodeId hash;
    hash.bytes[0] = 0xA5;
    auto first = std::make_shared<Found>();
    auto dropped = std::make_shared<Found>();
    auto newest = std::make_shared<Found>();
    // Asked from one task of the loop, so the three run in one pass of its
    // queue and the second and third find the first still running; asked
    // from this thread, a quick first announce could end between them.
    bool asked = false;
    ASSERT_TRUE(client->with_node([&](DhtNode&) {
        asked = client->announce(hash, 1111, first->callback()) && client->announce(hash, 2222, dropped->callback()) &&
                client->announce(hash, 3333, newest->callback());
    }));
    ASSERT_TRUE(asked);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(newest->mutex);
        return newest->calls > 0;
    }));
    const std::string started = "announce " + hash.short_hex() + " L";
    EXPECT_TRUE(wait_until([&] {
        bool stored = false;
        seed->with_node([&](DhtNode& node) {
            const std::vector<Address> peers = node.peers().get(hash, 10);
            stored = std::find(peers.begin(), peers.end(), Address::from_host_port("127.0.0.1", 3333)) != peers.end();
        });
        return stored;
    }));
    const std::string text = log.text();
    size_t starts = 0;
    for (size_t at = text.find(started); at != std::string::npos; at = text.find(started, at + 1)) ++starts;
    EXPECT_EQ(starts, 2u) << text;
    std::lock_guard lock(dropped->mutex);
    EXPECT_EQ(dropped->calls, 0u);
}

TEST_F(DhtClientTest, ThrowingCallbackLeavesTheLoopRunning) {
    std::atomic<int> calls{0};  // first made, so it outlives the clients' loops
    auto seed = loopback_client();
    auto client = loopback_client();
    ASSERT_TRUE(client->bootstrap(seed_of(*seed)));
    ASSERT_TRUE(wait_until([&] { return client->node_count() > 0; }));
    ASSERT_TRUE(client->find_peers(NodeId{}, [&](const auto&, const auto&) {
        ++calls;
        throw std::runtime_error("from the callback");
    }));
    ASSERT_TRUE(wait_until([&] { return calls > 0; }));
    EXPECT_EQ(client->node_count(), 1u);
}

TEST_F(DhtClientTest, ExternalIpBeforeStartGivesAFittingId) {
    struct Row {
        const char* name;
        const char* ip;
        bool changes;
    } rows[] = {
        {"public address", "203.0.113.7", true},
        {"private address", "192.168.1.2", false},
        {"other family", "2001:db8::1", false},
        {"not an address", "router.example", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DhtClient client(0, "127.0.0.1", "", false);
        const NodeId before = client.node_id();
        client.set_external_ip(row.ip);
        EXPECT_EQ(client.node_id() != before, row.changes);
        if (row.changes) {
            EXPECT_TRUE(bep42_id_valid(client.node_id(), *IpAddress::parse(row.ip)));
            ASSERT_TRUE(client.start());
            NodeId running_id;
            client.with_node([&](DhtNode& node) { running_id = node.own_id(); });
            EXPECT_EQ(running_id, client.node_id());
        }
    }
}

TEST_F(DhtClientTest, FloodOfGarbageDoesNotStallPostedTasks) {
    // A hostile sender keeps the socket busy: tasks still run between
    // datagrams, and the loop does not fall over on what it cannot decode.
    auto client = loopback_client();
    const SOCKET flooder = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(flooder));
    const Address target = Address::from_host_port("127.0.0.1", client->local_port());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const Bytes junk = {'d', '1', ':', 'y', '1', ':', 'q', 'e', 0xff};
        while (!stop) send_datagram(flooder, junk.data(), junk.size(), target, SocketFamily::IPv4);
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(client->node_count(), 0u);
    stop = true;
    flood.join();
    close_socket(flooder);
    EXPECT_TRUE(client->running());
}

}  // namespace
}  // namespace libkvel::dht
