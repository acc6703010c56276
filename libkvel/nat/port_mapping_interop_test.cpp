// Against an independent gateway: miniupnpd (nftables, UPnP IGD and NAT-PMP,
// secure mode) on a router namespace, the mapping host on its LAN namespace
// and a peer on the outside namespace. Everything stays inside namespaces
// the test made; it skips without root or miniupnpd.

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/nat/natpmp_client.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/nat/upnp_client.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/node/event_bus.h"
#include "libkvel/node/node.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using testing::ResultRecorder;
using testing::wait_until;

constexpr const char* kWan = "100.63.77.1";  // miniupnpd refuses the documentation ranges as reserved
constexpr const char* kOutside = "100.63.77.2";
constexpr const char* kLanHost = "192.168.90.2";
constexpr uint16_t kPort = 7700;

// The tables miniupnpd fills: its own forward chain behind a default-drop
// forward hook, and its DNAT chain in front of a masquerade to the WAN.
constexpr const char* kRules = R"(table inet miniupnpd {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "rlan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "rwan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

// One miniupnpd on the router of a LAN/router/outside topology, stopped
// before the namespaces go.
class Miniupnpd {
public:

    // Empty when it serves; else why not (to skip).
    std::string set_up() {
        // Both programs are looked for before any namespace is made, so a host without them skips
        // early.
        if (::access("/usr/sbin/miniupnpd", X_OK) != 0) return "miniupnpd is not installed (miniupnpd-nftables)";
        if (::access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed (nftables)";
        RouterTopology topology;
        topology.router_wan_address = kWan;
        topology.outside_address = kOutside;
        std::string failure = set_up_router(namespaces_, topology);
        if (!failure.empty()) return failure;
        // The tables have to be loaded before miniupnpd starts, since its configuration refers to
        // their chains by name.
        write(dir_.file("rules.nft"), kRules);
        failure = namespaces_.run("router", "nft -f " + dir_.file("rules.nft"));
        if (!failure.empty()) return failure;
        write(dir_.file("miniupnpd.conf"),
              "ext_ifname=rwan0\nlistening_ip=rlan0\nport=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
              "system_uptime=no\nlease_file=" + dir_.file("leases") + "\nupnp_table_name=miniupnpd\n"
              "upnp_nat_table_name=miniupnpd\nupnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
              "upnp_nat_postrouting_chain=postrouting_miniupnpd\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
              "allow 1024-65535 192.168.90.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
        // ip netns exec execs the program, so the pid is miniupnpd's own.
        if (!process_.start({"ip", "netns", "exec", namespaces_.full_name("router"), "/usr/sbin/miniupnpd", "-f",
                             dir_.file("miniupnpd.conf"), "-d", "-P", dir_.file("miniupnpd.pid")},
                            log_path())) {
            return "miniupnpd could not be started";
        }
        // 500 rounds of 20 ms make the 10 s named below. Both log lines are awaited because
        // NAT-PMP and the HTTP side of UPnP listen on separate sockets, and the tests use both.
        for (int i = 0; i < 500; ++i) {
            const std::string log = read_text(log_path());
            if (log.find("Listening for NAT-PMP/PCP traffic on port 5351") != std::string::npos &&
                log.find("HTTP listening on port") != std::string::npos) {
                return {};
            }
            // Ends the wait early and hands the log to the skip message.
            if (process_.exited()) return "miniupnpd exited at start:\n" + log;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "miniupnpd did not start listening within 10 s";
    }

    NamespaceSet& namespaces() { return namespaces_; }
    // The router's nftables rules as nft lists them.
    std::string rules() {
        std::string out;
        // nft lists the rules of the network namespace it runs in, so it has to run on the router.
        namespaces_.run_inside("router", [&] { out = run_command("nft list ruleset").output; });
        return out;
    }
    std::string log() const { return read_text(log_path()); }

private:
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // nft or miniupnpd reads the file.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string log_path() const { return dir_.file("miniupnpd.log"); }

    // Declared first and so destroyed last: the process keeps its configuration, log and lease
    // file in here.
    TempDir dir_;
    NamespaceSet namespaces_;
    BackgroundProcess process_;  // last: stopped first
};

class PortMappingInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = gateway_.set_up();
        if (!why.empty()) GTEST_SKIP() << why;
        // A socket stays in the network namespace it was created in. These two therefore belong to
        // the LAN host, although the test later uses them from outside run_inside.
        ASSERT_TRUE(gateway_.namespaces().run_inside("lan", [&] {
            tcp_ = create_tcp_server_socket(kPort, 16, "", SocketFamily::IPv4);
            udp_ = create_udp_socket(kPort, "", SocketFamily::IPv4);
        }));
        ASSERT_TRUE(is_valid_socket(tcp_) && is_valid_socket(udp_));
    }
    void TearDown() override {
        close_socket(tcp_);
        close_socket(udp_);
    }

    // The DNAT rule miniupnpd keeps for one mapping.
    static std::string forward_rule(const char* protocol, uint16_t external_port) {
        return std::string("@nh,72,8 ") + (std::string(protocol) == "tcp" ? "0x6" : "0x11") + " th dport " +
               std::to_string(external_port) + " dnat ip to " + kLanHost + ":" + std::to_string(kPort);
    }

    // A peer outside sends to the router's WAN address at the mapped ports;
    // true when both reach the LAN host's sockets, from that peer.
    bool outside_peer_reaches(uint16_t tcp_port, uint16_t udp_port) {
        SOCKET client = INVALID_SOCKET;
        const bool entered = gateway_.namespaces().run_inside("outside", [&] {
            // The connection succeeds before anyone calls accept, because the kernel completes the
            // handshake for the listening socket's backlog.
            client = create_tcp_client_socket(kWan, tcp_port, 2000);
            const SOCKET s = create_udp_socket(0, "", SocketFamily::IPv4);
            send_udp_data_to_host(s, Bytes{'h', 'i'}, kWan, udp_port, SocketFamily::IPv4);
            close_socket(s);
        });
        // Without a connection there is nothing to accept, so accept_client is not reached.
        if (!entered || !is_valid_socket(client)) return false;
        const SOCKET accepted = accept_client(tcp_);
        const std::optional<Address> peer = get_peer_address(accepted);
        close_socket(accepted);
        close_socket(client);
        Address sender;
        const Bytes datagram = receive_udp_data(udp_, 64, sender, 2000);
        // DNAT rewrites only the destination, and the masquerade applies only to traffic leaving
        // through rwan0, so the LAN host must see the outside peer's own address as the source.
        return peer && peer->ip.to_string() == kOutside && datagram == Bytes{'h', 'i'} &&
               sender.ip.to_string() == kOutside;
    }

    Miniupnpd gateway_;
    SOCKET tcp_ = INVALID_SOCKET;
    SOCKET udp_ = INVALID_SOCKET;
    // Outlives the clients: they are locals of the test bodies, so their workers are gone before
    // the recorder is destroyed.
    ResultRecorder recorder_;
};

TEST_F(PortMappingInterop, UpnpFindsTheGatewayMapsBothProtocolsAndRemovesThemOnStop) {
    std::unique_ptr<UpnpClient> client;
    // Created and started inside the namespace, because the worker thread inherits the network
    // namespace of the thread that starts it.
    ASSERT_TRUE(gateway_.namespaces().run_inside("lan", [&] {
        client = std::make_unique<UpnpClient>();
        client->set_result_callback(recorder_.callback());
        client->record_mapping(kMapTcp, kPort, 0, "kvel");
        client->record_mapping(kMapUdp, kPort, 0, "kvel");
        client->start();
    }));
    ASSERT_TRUE(wait_until([&] { return recorder_.results().size() == 2; }, std::chrono::seconds(20)))
        << gateway_.log();
    const std::vector<PortMapResult> results = recorder_.results();
    for (const PortMapResult& r : results) {
        EXPECT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.backend, kBackendUpnp);
        EXPECT_EQ(r.external_ip, kWan);
        EXPECT_EQ(r.external_port, kPort);
    }
    EXPECT_EQ(results[0].protocol, kMapTcp);
    EXPECT_EQ(results[1].protocol, kMapUdp);
    // The rules are read while the client runs, since stopping it removes them.
    const std::string rules = gateway_.rules();
    EXPECT_NE(rules.find(forward_rule("tcp", kPort)), std::string::npos) << rules;
    EXPECT_NE(rules.find(forward_rule("udp", kPort)), std::string::npos) << rules;
    EXPECT_TRUE(outside_peer_reaches(kPort, kPort));

    client->stop();
    // Read once and without waiting: the UPnP mappings have to be gone by the time stop() returns.
    const std::string after = gateway_.rules();
    EXPECT_EQ(after.find("dnat ip to"), std::string::npos) << after;
}

TEST_F(PortMappingInterop, NatPmpFindsTheGatewayOnTheDefaultRouteMapsBothAndRemovesThemOnStop) {
    std::unique_ptr<NatPmpClient> client;
    ASSERT_TRUE(gateway_.namespaces().run_inside("lan", [&] {
        client = std::make_unique<NatPmpClient>();
        client->set_result_callback(recorder_.callback());
        client->record_mapping(kMapTcp, kPort, 0);
        client->record_mapping(kMapUdp, kPort, 0);
        client->start();
    }));
    ASSERT_TRUE(wait_until([&] { return recorder_.results().size() == 2; }, std::chrono::seconds(20)))
        << gateway_.log();
    // The router's LAN address, which the client can only have learnt from the default route.
    EXPECT_EQ(client->gateway(), "192.168.90.1");
    for (const PortMapResult& r : recorder_.results()) {
        EXPECT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.backend, kBackendNatPmp);
        EXPECT_EQ(r.external_ip, kWan);
        EXPECT_EQ(r.external_port, kPort);
    }
    const std::string rules = gateway_.rules();
    EXPECT_NE(rules.find(forward_rule("tcp", kPort)), std::string::npos) << rules;
    EXPECT_NE(rules.find(forward_rule("udp", kPort)), std::string::npos) << rules;
    // Seeing the rules is not enough: this sends real traffic through them, over TCP and UDP, to
    // the sockets opened in SetUp.
    EXPECT_TRUE(outside_peer_reaches(kPort, kPort));

    client->stop();
    // The deletes are sent without waiting for an answer.
    EXPECT_TRUE(wait_until([&] { return gateway_.rules().find("dnat ip to") == std::string::npos; }))
        << gateway_.rules();
}

// The whole path: a node on the LAN with the service, and a node outside
// that reaches it over TCP and over UDP at the address and port announced.
TEST_F(PortMappingInterop, ANodeBehindTheRouterIsReachedFromOutsideAtTheAnnouncedPort) {
    NodeConfig config;
    // The fixture's own sockets already hold kPort in the LAN namespace, so the node listens on
    // 7701.
    config.listen_port = kPort + 1;
    config.watch_network = false;
    Node inside(config);
    inside.add_subsystem(std::make_unique<PortMappingService>(PortMappingConfig{}));
    std::mutex mutex;
    std::vector<std::string> announced;
    // Subscribed before the node starts, so that no announcement is missed. The handler takes the
    // lock because the list is also read by the polling below.
    inside.events().subscribe<PortMapped>([&](const PortMapped& e) {
        std::lock_guard lock(mutex);
        announced.push_back(std::string(map_protocol_name(e.protocol)) + " " + e.external_address + ":" +
                            std::to_string(e.external_port));
    });
    // Kept apart from the result of run_inside, which tells only whether the code ran in the
    // namespace and not whether the node started.
    bool started = false;
    ASSERT_TRUE(gateway_.namespaces().run_inside("lan", [&] { started = inside.start(); }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(mutex);
            // Two protocols, each mapped once over UPnP and once over NAT-PMP, since miniupnpd
            // serves both.
            return announced.size() == 4;
        },
        std::chrono::seconds(20)))
        << gateway_.log();
    {
        std::lock_guard lock(mutex);
        // The two backends work independently, so the order of arrival is not fixed. Sorting puts
        // the equal TCP lines before the equal UDP lines.
        std::sort(announced.begin(), announced.end());
        const std::string tcp = std::string("TCP ") + kWan + ":" + std::to_string(kPort + 1);
        const std::string udp = std::string("UDP ") + kWan + ":" + std::to_string(kPort + 1);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(announced, (std::vector<std::string>{tcp, tcp, udp, udp}));
    }

    for (const TransportKind kind : {TransportKind::tcp, TransportKind::udp}) {
        SCOPED_TRACE(static_cast<int>(kind));
        NodeConfig outside_config;
        outside_config.watch_network = false;
        // A new node for each transport, so the second round cannot succeed on the connection of
        // the first.
        Node outside(outside_config);
        bool dialed = false;
        ASSERT_TRUE(gateway_.namespaces().run_inside("outside", [&] {
            dialed = outside.start() &&
                     outside.dial(Address::from_host_port(kWan, kPort + 1), kind, UdpDialOptions{});
        }));
        ASSERT_TRUE(dialed);
        // A dial that returned true need not have produced a peer yet, so both sides are polled
        // until they list each other. The transport is compared as well, so that a connection of
        // the other kind does not count.
        EXPECT_TRUE(wait_until([&] {
            const std::optional<PeerInfo> peer = inside.find_peer(outside.local_id());
            return peer && peer->transport == static_cast<uint32_t>(kind) &&
                   outside.find_peer(inside.local_id()).has_value();
        }));
        outside.stop();
    }
    // Stopping the node also stops its mapping service, which removes the mappings. The wait after
    // it is needed for the NAT-PMP deletes, which are sent without waiting for an answer.
    inside.stop();
    EXPECT_TRUE(wait_until([&] { return gateway_.rules().find("dnat ip to") == std::string::npos; }))
        << gateway_.rules();
}

}  // namespace
}  // namespace libkvel
