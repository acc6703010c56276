/*
 * Runs real nodes on loopback and checks them from outside, through their ports, log lines, peer
 * tables and events. Most tests build a config, start a node, look at it and stop it again.
 * RecordingService writes attach, start, stop and destroy into a shared journal, which makes the
 * order of those calls comparable. NodeTestAccess reaches the reactors and the NAT status where
 * the public interface does not. Tests that need fixed ports or change the interfaces run in a
 * network namespace of their own and are skipped where none can be had.
 */
#include "libkvel/node/node.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/node/node_testing.h"
#include "libkvel/stun/stun_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using test_support::logged;
using testing::loopback_node_config;
using testing::RecordingService;
using testing::ServiceJournal;
using testing::wait_until;

// Makes a real connection and drops it at once. Without a listener the socket comes back invalid,
// which is the false result the test expects after a stop.
bool tcp_port_accepts(uint16_t port) {
    const SOCKET s = create_tcp_client_socket("127.0.0.1", port, 1000);
    const bool connected = is_valid_socket(s);
    close_socket(s);
    return connected;
}

// Tries to bind the port and lets go of it before returning, so the check does not itself keep the
// port from the node's next start.
bool udp_port_free(uint16_t port) {
    const SOCKET s = create_udp_socket(port, "127.0.0.1", SocketFamily::IPv4);
    const bool bound = is_valid_socket(s);
    close_socket(s);
    return bound;
}

// Two rounds on one node show that stop leaves nothing behind that would prevent another start,
// neither a socket nor a running flag.
TEST(NodeLifecycleTest, StartsStopsAndStartsAgain) {
    LogCapture capture(LogLevel::Info);
    Node node(loopback_node_config());
    const std::string id = node.local_id().short_hex();
    // Before the first start the port is 0; after a stop it keeps its last value, as checked
    // further down.
    EXPECT_EQ(node.listen_port(), 0);
    EXPECT_EQ(node.transports(), 0);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(node.start());
        const uint16_t port = node.listen_port();
        ASSERT_NE(port, 0);
        // Both transports together give 3. The UDP-only row of the port table below expects 2, so
        // TCP accounts for 1.
        EXPECT_EQ(node.transports(), 3);
        EXPECT_TRUE(node.holds_udp_socket());
        EXPECT_TRUE(logged(capture, "[INFO ] [node] Node " + id + " started on port " + std::to_string(port) +
                                        " (tcp+udp, 1 reactor(s), 0 subsystem(s))"))
            << capture.text();
        EXPECT_TRUE(tcp_port_accepts(port));
        EXPECT_FALSE(udp_port_free(port)) << "the node holds the UDP side of its port";
        EXPECT_FALSE(node.start()) << "a running node does not start twice";

        node.stop();
        EXPECT_TRUE(logged(capture, "[INFO ] [node] Node " + id + " stopped"));
        EXPECT_FALSE(node.running());
        EXPECT_EQ(node.transports(), 0);
        EXPECT_FALSE(node.holds_udp_socket());
        EXPECT_EQ(node.listen_port(), port) << "the port is kept after a stop";
        EXPECT_FALSE(tcp_port_accepts(port));
        EXPECT_TRUE(udp_port_free(port)) << "the multiplexer closed its socket";
        // A second stop in a row has to do nothing; the next round would show it if this harmed
        // the node.
        node.stop();
    }
}

// Services a and b are attached at the first start and not again at the second, while c, added
// between the runs, is attached before anything is started again. Stops run in reverse, and the
// services are destroyed in the order they were added.
TEST(NodeLifecycleTest, ServicesAttachOnceStartInOrderAndStopInReverse) {
    auto journal = std::make_shared<ServiceJournal>();
    std::vector<std::string> seen_in_attach;
    {
        // The inner block ends the node's life before the journal is compared, so the destroy
        // entries are in it. The journal and seen_in_attach are declared outside because they are
        // read afterwards.
        Node node(loopback_node_config());
        // Checks from within attach what a service is given: this node as the network, the node
        // itself behind two interfaces in the registry, and the node's own events.
        auto look = [&](NodeContext& context) {
            seen_in_attach.push_back(context.network.local_id() == node.local_id() ? "network" : "other network");
            if (context.services.find<DialService>() == &node && context.services.find<CircuitService>() == &node)
                seen_in_attach.push_back("registry");
            if (&context.events == &node.events()) seen_in_attach.push_back("events");
        };
        node.add_subsystem(std::make_unique<RecordingService>("a", journal, look));
        node.add_subsystem(std::make_unique<RecordingService>("b", journal));
        ASSERT_TRUE(node.start());
        node.stop();
        node.add_subsystem(std::make_unique<RecordingService>("c", journal));
        ASSERT_TRUE(node.start());
        node.stop();
    }
    // Three entries and not six, although the node started twice, because attach ran once for this
    // service.
    EXPECT_EQ(seen_in_attach, (std::vector<std::string>{"network", "registry", "events"}));
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"attach a", "attach b", "start a", "start b", "stop b",
                                                             "stop a", "attach c", "start a", "start b", "start c",
                                                             "stop c", "stop b", "stop a", "destroy a", "destroy b",
                                                             "destroy c"}));
}

// The late service leaves no trace in the journal, not even an attach. The journal is read while
// the node still exists, so there are no destroy entries either.
TEST(NodeLifecycleTest, AServiceAddedWhileRunningWaitsForTheNextStart) {
    auto journal = std::make_shared<ServiceJournal>();
    Node node(loopback_node_config());
    node.add_subsystem(std::make_unique<RecordingService>("a", journal));
    ASSERT_TRUE(node.start());
    node.add_subsystem(std::make_unique<RecordingService>("late", journal));
    node.stop();
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"attach a", "start a", "stop a"}))
        << "a service never attached or started is not stopped";
}

// `expected` is the interval in milliseconds that every reactor must report after start, where 0
// means no tick.
struct TickCase {
    const char* name;
    uint32_t tick_ms;
    bool handler_in_attach;
    int64_t expected;
};

// A configured tick wins over the 100 ms that a path-stats handler asks for, even when it is
// shorter: 40 stays 40.
TEST(NodeLifecycleTest, TheTickIsOnlyOnWhenAskedForOrWhenPathStatsAreWanted) {
    const std::vector<TickCase> cases = {
        {"no tick and no path-stats handler: none", 0, false, 0},
        {"a path-stats handler turns on 100 ms", 0, true, 100},
        {"a configured tick stands", 250, false, 250},
        {"a configured tick stands beside a handler", 40, true, 40},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config = loopback_node_config();
        config.tick_ms = c.tick_ms;
        // With two reactors the loop below would notice a tick that was set on the first one
        // alone.
        config.reactor_count = 2;
        Node node(config);
        auto journal = std::make_shared<ServiceJournal>();
        if (c.handler_in_attach) {
            // The handler is registered from attach, which runs inside start, so this also shows
            // that start attaches the services before it decides on the tick.
            node.add_subsystem(std::make_unique<RecordingService>("stats", journal, [](NodeContext& context) {
                context.network.add_path_stats_handler([](const Peer&, const PathStats&) {});
            }));
        }
        ASSERT_TRUE(node.start());
        for (size_t r = 0; r < node.reactor_count(); ++r) {
            EXPECT_EQ(NodeTestAccess::reactor(node, r).tick_interval(), c.expected);
        }
        node.stop();
    }
}

// The other side of the table above: the decision is made in start, and a later handler does not
// reopen it.
TEST(NodeLifecycleTest, AHandlerAddedAfterStartDoesNotTurnTheTickOn) {
    Node node(loopback_node_config());
    ASSERT_TRUE(node.start());
    node.add_path_stats_handler([](const Peer&, const PathStats&) {});
    EXPECT_EQ(NodeTestAccess::reactor(node, 0).tick_interval(), 0);
    node.stop();
}

// These nodes are never started; the number of reactors is settled by the constructor.
TEST(NodeLifecycleTest, ReactorCountZeroMeansOne) {
    NodeConfig config = loopback_node_config();
    config.reactor_count = 0;
    EXPECT_EQ(Node(config).reactor_count(), 1u);
    config.reactor_count = 3;
    EXPECT_EQ(Node(config).reactor_count(), 3u);
}

// Not listening takes away the port and the advertised addresses but not the UDP socket, which
// dialing needs.
TEST(NodeLifecycleTest, WithoutListeningAUdpSocketIsStillThereToDialFrom) {
    LogCapture capture(LogLevel::Info);
    NodeConfig quiet = loopback_node_config();
    quiet.enable_listen = false;
    Node dialer(quiet);
    Node listener(loopback_node_config());
    ASSERT_TRUE(dialer.start());
    ASSERT_TRUE(listener.start());
    EXPECT_EQ(dialer.listen_port(), 0);
    EXPECT_EQ(dialer.transports(), 0);
    EXPECT_TRUE(dialer.holds_udp_socket());
    // The list of transports in the log line is empty here, hence the comma straight after the
    // bracket.
    EXPECT_TRUE(logged(capture, "started on port 0 (, 1 reactor(s), 0 subsystem(s))")) << capture.text();
    EXPECT_TRUE(dialer.local_addresses().empty()) << "nothing to advertise without a port";
    EXPECT_TRUE(testing::connect_nodes(dialer, listener, TransportKind::udp));
    // Read on the listener's side, so it shows that the link really arrived over UDP.
    EXPECT_EQ(listener.find_peer(dialer.local_id())->transport, static_cast<uint32_t>(TransportKind::udp));
}

// The contradiction in the config is reported as an error at start, instead of a node that runs
// without any way in.
TEST(NodeLifecycleTest, ListeningWithNeitherTransportFails) {
    LogCapture capture;
    NodeConfig config = loopback_node_config();
    config.enable_tcp = false;
    config.enable_udp = false;
    Node node(config);
    EXPECT_FALSE(node.start());
    EXPECT_FALSE(node.running());
    EXPECT_TRUE(logged(capture, "[ERROR] [node] enable_listen is set but neither transport is enabled"));
}

// A key file that exists but cannot be read must stop the node. Going on under a fresh identity
// would make it a different peer to everyone who knows it.
TEST(NodeLifecycleTest, AnIdentityThatCouldNotBeReadKeepsTheNodeFromStarting) {
    TempDir dir;
    const std::string path = dir.file("identity.key");
    {
        std::ofstream out(path, std::ios::binary);
        // The file has content, so the refusal comes from the permissions and not from a missing
        // or empty key.
        out << std::string(32, 'k');
    }
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    LogCapture capture;
    NodeConfig config = loopback_node_config();
    config.data_dir = dir.path();
    // An optional lets the node be built inside the guarded block below and still be used after
    // it.
    std::optional<Node> node;
    {
        // Root reads a file of mode 0 all the same, so the constructor, where the key is read,
        // runs within the scope of this guard.
        testing::WithoutFileAccessOverride bound_by_permissions;
        node.emplace(config);
    }
    // A zero id is what remains of the failed read; start must refuse it.
    EXPECT_TRUE(node->local_id().is_zero());
    EXPECT_FALSE(node->start());
    EXPECT_FALSE(node->running());
    EXPECT_TRUE(logged(capture, "[ERROR] [node] Cannot start: the identity key at " + path + " could not be read"))
        << capture.text();
    EXPECT_EQ(node->listen_port(), 0) << "nothing was opened";
}

// Covers both sides: with a data folder the id survives the node, without one a new node gets a
// new id.
TEST(NodeLifecycleTest, TheIdentityPersistsAcrossRuns) {
    TempDir dir;
    NodeConfig config = loopback_node_config();
    config.data_dir = dir.file("node");
    PeerId first;
    std::string key;
    {
        Node node(config);
        first = node.local_id();
        // Read before start, so the comparison at the end also covers anything that start might
        // have written to the file.
        key = read_text(dir.file("node/identity.key"));
        ASSERT_TRUE(node.start());
    }
    Node again(config);
    EXPECT_EQ(again.local_id(), first);
    // The same id alone would not show that the second node left the key file as it was.
    EXPECT_EQ(read_text(dir.file("node/identity.key")), key);
    EXPECT_NE(Node(loopback_node_config()).local_id(), first) << "without a data folder, a new id every time";
}

TEST(NodeLifecycleTest, LocalAddressesCarryTheListenPort) {
    Node node(loopback_node_config());
    // Addresses set before the first start have no port to go with and are not listed. After start
    // the list holds the host's own addresses instead.
    node.set_local_addresses({"10.0.0.1"});
    EXPECT_TRUE(node.local_addresses().empty()) << "a node that never listened advertises nothing";
    ASSERT_TRUE(node.start());
    const uint16_t port = node.listen_port();
    const std::vector<Address> listed = node.local_addresses();
    EXPECT_NE(std::find(listed.begin(), listed.end(), Address::from_host_port("127.0.0.1", port)), listed.end())
        << "start lists the host's addresses";

    // The first three entries, an empty text and the two wildcards, name no place a peer could
    // dial and have to be dropped. The two after them must keep their order at the front.
    std::vector<std::string> texts = {"", "0.0.0.0", "::", "192.0.2.1", "2001:db8::1"};
    for (int i = 0; i < 40; ++i) texts.push_back("10.1.0." + std::to_string(i));
    node.set_local_addresses(texts);
    const std::vector<Address> set = node.local_addresses();
    ASSERT_EQ(set.size(), kMaxPeerAddresses);
    EXPECT_EQ(set[0], Address::from_host_port("192.0.2.1", port));
    EXPECT_EQ(set[1], Address::from_host_port("2001:db8::1", port));
    EXPECT_EQ(set.back(), Address::from_host_port("10.1.0.29", port));
}

// The probe asks from the node's own UDP socket, so the server sees the
// node's listen port; its answer comes back through the multiplexer's
// handler of datagrams that are no transport traffic.
TEST(NodeReflexiveProbeTest, AsksFromTheNodesOwnSocketAndHearsTheAnswer) {
    testing::ScriptedServer server(testing::answer_with_sender());
    Node node(loopback_node_config());
    ReflexiveAddressService* probe = node.services().find<ReflexiveAddressService>();
    ASSERT_NE(probe, nullptr);
    // The registry must hand out the very object that the votes and the probe's answer go into,
    // not a second one.
    EXPECT_EQ(node.services().find<ExternalAddressService>(), &NodeTestAccess::nat_status(node));
    // The refusal comes before anything is sent, as the empty list of requests shows.
    EXPECT_FALSE(probe->probe(server.address(), 2000)) << "a node that does not run cannot send";
    EXPECT_TRUE(server.requests().empty());

    ASSERT_TRUE(node.start());
    const std::optional<Address> seen = probe->probe(server.address(), 5000);
    ASSERT_TRUE(seen);
    // Over loopback no address translation lies between, so the address the server saw is the
    // node's own, port included.
    EXPECT_EQ(*seen, Address::from_host_port("127.0.0.1", node.listen_port()));
    EXPECT_EQ(NodeTestAccess::nat_status(node).external_addresses(), std::vector<Address>{*seen})
        << "the node's view of itself hears the answer";
    node.stop();
    EXPECT_FALSE(probe->probe(server.address(), 2000));
    // Of the three probes in this test only the one made while the node ran reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Runs `body` in a network namespace of its own with loopback up, so that
// fixed ports are free; skips the test when that cannot be had.
#define IN_FRESH_NAMESPACE(...)                                                   \
    do {                                                                          \
        const std::string skip_reason = run_in_network_namespace([&] {            \
            ASSERT_EQ(run_ip_commands({"link set lo up"}), "");                   \
            __VA_ARGS__                                                           \
        });                                                                       \
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;                    \
    } while (0)

// `tcp_taken` and `udp_taken` are the ports blocked before the node starts. The texts in `lines`
// must appear in the log; a row without any requires instead that nothing was reported as
// unavailable.
struct PortCase {
    const char* name;
    uint16_t listen_port;
    bool enable_tcp;
    std::vector<uint16_t> tcp_taken;
    std::vector<uint16_t> udp_taken;
    std::optional<uint16_t> port;  // none: start fails
    uint8_t transports;
    std::vector<std::string> lines;
};

// At most five ports are tried, the configured one and the four above it, so 7704 is the last
// after 7700. TCP and UDP share one number: if UDP 7700 is taken, TCP moves to 7701 too. From
// 65535 there is no higher port, and the search must end rather than wrap round to 0.
TEST(NodeListenTest, PortsFallBackUpwardAsFarAsFourPlaces) {
    const std::vector<PortCase> cases = {
        {"nothing taken", 7700, true, {}, {}, 7700, 3, {}},
        {"tcp 7700 taken moves to 7701",
         7700,
         true,
         {7700},
         {},
         7701,
         3,
         {"[WARN ] [node] TCP port 7700 is unavailable, trying another",
          "[WARN ] [node] Configured port 7700 was unavailable; listening on 7701 instead"}},
        {"udp 7700 taken moves to 7701 as well",
         7700,
         true,
         {},
         {7700},
         7701,
         3,
         {"[WARN ] [node] Configured port 7700 was unavailable; listening on 7701 instead"}},
        {"7700 to 7704 taken fails at 7704",
         7700,
         true,
         {7700, 7701, 7702, 7703, 7704},
         {},
         std::nullopt,
         0,
         {"[WARN ] [node] TCP port 7703 is unavailable, trying another",
          "[ERROR] [node] Failed to listen on 127.0.0.1:7704"}},
        {"65535 taken runs out of ports",
         65535,
         true,
         {65535},
         {},
         std::nullopt,
         0,
         {"[ERROR] [node] No free port found from 65535 upward for 127.0.0.1"}},
        {"udp only, 7700 to 7704 taken",
         7700,
         false,
         {},
         {7700, 7701, 7702, 7703, 7704},
         std::nullopt,
         0,
         {"[WARN ] [node] UDP port 7700 is unavailable, trying another",
          "[ERROR] [node] Failed to listen on UDP 127.0.0.1:7704"}},
        {"udp only, 7700 taken", 7700, false, {}, {7700}, 7701, 2, {"listening on 7701 instead"}},
    };
    // The rows share one namespace, so each has to release its blockers before the next begins.
    IN_FRESH_NAMESPACE({
        for (const PortCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<SOCKET> blockers;
            for (uint16_t port : c.tcp_taken)
                blockers.push_back(create_tcp_server_socket(port, 1, "127.0.0.1", SocketFamily::IPv4));
            for (uint16_t port : c.udp_taken) blockers.push_back(create_udp_socket(port, "127.0.0.1", SocketFamily::IPv4));
            // If a blocker could not be bound, the row would test something else than its name
            // says, so the test ends here.
            for (SOCKET s : blockers) ASSERT_TRUE(is_valid_socket(s));
            // Made fresh for each row, so a line logged in an earlier row cannot satisfy this one.
            LogCapture capture;
            NodeConfig config = loopback_node_config();
            config.listen_port = c.listen_port;
            config.enable_tcp = c.enable_tcp;
            Node node(config);
            EXPECT_EQ(node.start(), c.port.has_value());
            if (c.port) {
                EXPECT_EQ(node.listen_port(), *c.port);
                EXPECT_EQ(node.transports(), c.transports);
            } else {
                EXPECT_FALSE(node.running());
                EXPECT_FALSE(node.holds_udp_socket());
            }
            // Partial lines are enough: the last row looks for the end of the warning alone.
            for (const std::string& line : c.lines) EXPECT_TRUE(logged(capture, line)) << line << "\n" << capture.text();
            if (c.lines.empty()) {
                EXPECT_FALSE(logged(capture, "unavailable"));
            }
            // Called for the rows whose start failed as well; stop has to cope with a node that
            // never ran.
            node.stop();
            for (SOCKET s : blockers) close_socket(s);
        }
    });
}

TEST(NodeNetworkWatchTest, AnAddedAddressGivesExactlyOneNetworkChanged) {
    IN_FRESH_NAMESPACE({
        NodeConfig config = loopback_node_config();
        // On every interface, so that the new address is one it can be
        // reached at; the namespace is the test's own.
        config.bind_address = "";
        config.watch_network = true;
        Node node(config);
        std::mutex mutex;
        std::vector<std::vector<std::string>> heard;
        node.events().subscribe<NetworkChanged>([&](const NetworkChanged& e) {
            // The event arrives on another thread than the test's, so the list is written and read
            // under the same mutex.
            std::lock_guard lock(mutex);
            heard.push_back(e.addresses);
        });
        ASSERT_TRUE(node.start());
        const uint16_t port = node.listen_port();
        NatStatus& nat = NodeTestAccess::nat_status(node);
        nat.add_vote(testing::peer_with_first_byte(1), *IpAddress::parse("198.51.100.1"),
                     Address::from_host_port("203.0.113.5", 40000), false);
        nat.add_vote(testing::peer_with_first_byte(2), *IpAddress::parse("198.51.100.2"),
                     Address::from_host_port("203.0.113.5", 40000), false);
        ASSERT_EQ(nat.mapping(), NatMapping::EndpointIndependent);
        ASSERT_EQ(run_ip_commands({"addr add 10.79.0.5/32 dev lo"}), "");
        auto count = [&] {
            // Takes the lock for a moment at each poll, which leaves the handler free to add its
            // entry between two polls.
            std::lock_guard lock(mutex);
            return heard.size();
        };
        ASSERT_TRUE(wait_until([&] { return count() >= 1; }, std::chrono::seconds(15)));
        // Longer than the monitor's settle time: a second report would be here by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 1u);
        const std::vector<std::string>& addresses = heard[0];
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.79.0.5"), addresses.end());
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
        const std::vector<Address> advertised = node.local_addresses();
        EXPECT_NE(std::find(advertised.begin(), advertised.end(), Address::from_host_port("10.79.0.5", port)),
                  advertised.end())
            << "the worker stored the new list before it published";
        EXPECT_EQ(nat.mapping(), NatMapping::Undetermined) << "votes seen from the old addresses are gone";
        EXPECT_TRUE(nat.external_addresses().empty());
        node.stop();
    });
}

// Peers are told only addresses the node answers at: one bound to a single
// address advertises that address alone, at start and after the interfaces
// change; one bound to a wildcard advertises the interfaces. A peer the node
// dials learns exactly what it was told. All in the test's own namespace,
// with one more address on its loopback before the nodes start and another
// after.
TEST(NodeAdvertisedAddressesTest, OnlyWhereTheNodeIsBound) {
    IN_FRESH_NAMESPACE({
        ASSERT_EQ(run_ip_commands({"addr add 10.79.0.6/32 dev lo"}), "");
        const std::vector<std::string> v6 = get_local_ipv6_addresses();
        const bool has_v6 = std::find(v6.begin(), v6.end(), "::1") != v6.end();
        if (!has_v6) std::printf("[ note ] no ::1 in the namespace: the IPv6 rows are left out\n");
        struct Row {
            // The bind address goes into the config as it stands; the empty text is a wildcard too
            // and covers both address families.
            const char* bind;
            const char* dial_from;  // the loopback address the node dials the probe on
            // Decides what is expected: a wildcard row must list the interface addresses, while
            // any other must list its one address and nothing more.
            bool wildcard;
            bool needs_v6;
        };
        const Row rows[] = {
            {"127.0.0.1", "127.0.0.1", false, false},
            {"::1", "::1", false, true},
            {"0.0.0.0", "127.0.0.1", true, false},
            {"::", "::1", true, true},
            {"", "::1", true, true},
        };
        NodeConfig probe_config = loopback_node_config();
        probe_config.bind_address = has_v6 ? "" : "127.0.0.1";
        Node probe(probe_config);
        ASSERT_TRUE(probe.start());

        struct Started {
            const Row* row;
            std::unique_ptr<Node> node;
            // Held by a shared pointer because the event handler keeps a copy of it. The counter
            // therefore stays in place when the struct is moved into the vector, and it is atomic
            // because the handler runs on another thread.
            std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
        };
        std::vector<Started> nodes;
        for (const Row& row : rows) {
            // The probe is bound to IPv4 alone in that case, so these rows would have nobody to
            // dial.
            if (row.needs_v6 && !has_v6) continue;
            NodeConfig config = loopback_node_config();
            config.bind_address = row.bind;
            config.watch_network = true;
            Started s{&row, std::make_unique<Node>(config)};
            // Captures the counter and not `s`, which is a local that is about to be moved from.
            s.node->events().subscribe<NetworkChanged>([changes = s.changes](const NetworkChanged&) { ++*changes; });
            ASSERT_TRUE(s.node->start()) << row.bind;
            nodes.push_back(std::move(s));
        }
        const auto has = [](const std::vector<Address>& list, const std::string& host, uint16_t port) {
            return std::find(list.begin(), list.end(), Address::from_host_port(host, port)) != list.end();
        };
        const auto texts = [](const std::vector<Address>& list) {
            std::vector<std::string> out;
            for (const Address& a : list) out.push_back(a.to_string());
            return out;
        };

        for (Started& s : nodes) {
            SCOPED_TRACE(std::string("bound to \"") + s.row->bind + "\"");
            const uint16_t port = s.node->listen_port();
            const std::vector<Address> advertised = s.node->local_addresses();
            const Address reached = Address::from_host_port(s.row->dial_from, port);
            // The node dials the probe, not the other way round, because the check is about what
            // the dialed side learns of the dialer.
            ASSERT_TRUE(s.node->dial(Address::from_host_port(s.row->dial_from, probe.listen_port()), TransportKind::udp,
                                     UdpDialOptions{}));
            const PeerId id = s.node->local_id();
            // The peer can be in the table before its addresses have come in, so the wait is for
            // the address and not just for the peer.
            ASSERT_TRUE(wait_until([&] {
                const std::optional<PeerInfo> info = probe.find_peer(id);
                return info && has(info->addresses, s.row->dial_from, port);
            }));
            const std::vector<Address> learned = probe.find_peer(id)->addresses;
            if (s.row->wildcard) {
                EXPECT_TRUE(has(advertised, "127.0.0.1", port));
                EXPECT_TRUE(has(advertised, "10.79.0.6", port));
                EXPECT_TRUE(has(learned, "10.79.0.6", port));
            } else {
                // Compares the whole list, so one address too many fails as well. As texts, the
                // addresses can be read in the failure message.
                EXPECT_EQ(texts(advertised), std::vector<std::string>{reached.to_string()});
                EXPECT_EQ(texts(learned), std::vector<std::string>{reached.to_string()}) << "what the peer was told";
            }
        }

        ASSERT_EQ(run_ip_commands({"addr add 10.79.0.7/32 dev lo"}), "");
        for (Started& s : nodes) {
            SCOPED_TRACE(std::string("after the change, bound to \"") + s.row->bind + "\"");
            // The new list is stored before the event is published, so once the counter has moved
            // the addresses can be read without another wait.
            ASSERT_TRUE(wait_until([&] { return *s.changes >= 1; }, std::chrono::seconds(15)));
            const uint16_t port = s.node->listen_port();
            const std::vector<Address> advertised = s.node->local_addresses();
            if (s.row->wildcard) {
                EXPECT_TRUE(has(advertised, "10.79.0.7", port));
            } else {
                // The new loopback address must not show up here: a node bound to one address does
                // not answer at it.
                EXPECT_EQ(texts(advertised),
                          std::vector<std::string>{Address::from_host_port(s.row->bind, port).to_string()});
            }
        }
        for (Started& s : nodes) s.node->stop();
        probe.stop();
    });
}

// `taken` is what dial must return: whether the attempt was accepted, not whether it led to a
// connection.
struct DialCase {
    const char* name;
    bool enable_tcp, enable_udp;
    Address address;
    TransportKind kind;
    bool taken;
};

TEST(NodeDialServiceTest, RefusesWhatItCannotDial) {
    // Nobody listens at this port, and the accepted rows are still true, because dial answers
    // before the outcome is known.
    const Address somewhere = Address::from_host_port("127.0.0.1", testing::unused_port());
    const std::vector<DialCase> cases = {
        {"tcp is taken", true, true, somewhere, TransportKind::tcp, true},
        {"udp is taken", true, true, somewhere, TransportKind::udp, true},
        {"relay never", true, true, somewhere, TransportKind::relay, false},
        {"port 0", true, true, Address::from_host_port("127.0.0.1", 0), TransportKind::tcp, false},
        {"no IP", true, true, Address::from_host_port("not-a-literal", 7700), TransportKind::tcp, false},
        {"udp without a UDP socket", true, false, somewhere, TransportKind::udp, false},
        {"tcp switched off", false, true, somewhere, TransportKind::tcp, false},
    };
    for (const DialCase& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config = loopback_node_config();
        config.enable_tcp = c.enable_tcp;
        config.enable_udp = c.enable_udp;
        Node node(config);
        ASSERT_TRUE(node.start());
        // Found through the registry, as a service would find it, so the call goes through the
        // interface and not through the node's own type.
        DialService& service = *node.services().find<DialService>();
        EXPECT_EQ(service.dial(c.address, c.kind, UdpDialOptions{}), c.taken);
        node.stop();
    }
}

}  // namespace
}  // namespace libkvel
