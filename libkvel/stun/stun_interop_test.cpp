// Against an independent STUN server: coturn's turnserver in STUN-only mode,
// started on loopback by the test itself.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor.h"
#include "libkvel/stun/reflexive_probe.h"
#include "libkvel/stun/stun_client.h"
#include "libkvel/stun/stun_testing.h"
#include "libkvel/udp/mux_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

// Each test gets a Coturn of its own: the framework builds a fresh fixture object per test, so the
// member is constructed before SetUp and destroyed after the test body.
class StunInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_socket_library());
        // A non-empty why_not() becomes a skip carrying that text, and skipping in SetUp keeps the
        // test body from running.
        if (!server_.why_not().empty()) GTEST_SKIP() << server_.why_not();
    }

    testing::Coturn server_;
};

// The port the client's own socket was bound to, as the socket layer logged it.
uint16_t bound_port(const LogCapture& log) {
    // This pattern must match the wording of the log message; if the two drift apart, the result
    // is 0 and the caller's check against 0 fails.
    static const std::regex kBound("dual stack UDP socket bound to ephemeral port ([0-9]+)");
    std::smatch match;
    // The text needs a name because the match holds iterators into it, which are read after the
    // search.
    const std::string text = log.text();
    if (!std::regex_search(text, match, kBound)) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
}

TEST_F(StunInteropTest, ClientLearnsItsLoopbackAddress) {
    struct Row {
        const char* name;
        const char* host;
        MappedAddress family_and_ip;
    } rows[] = {
        {"ipv4", "127.0.0.1", {1, "127.0.0.1", 0}},
        {"ipv6", "::1", {2, "::1", 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.family_and_ip.family == 2 && !server_.has_ipv6()) {
            std::printf("no ::1 on this host: the IPv6 exchange is left out\n");
            continue;
        }
        // A new capture per row: bound_port takes the first match, so an earlier row's port must
        // not be in the log.
        LogCapture log;
        const StunResult result = StunClient().binding_request(row.host, server_.port(), 5000);
        ASSERT_TRUE(result.success) << log.text();
        ASSERT_TRUE(result.mapped.has_value());
        EXPECT_EQ(result.mapped->family, row.family_and_ip.family);
        EXPECT_EQ(result.mapped->ip, row.family_and_ip.ip);
        const uint16_t own_port = bound_port(log);
        EXPECT_NE(own_port, 0);
        // Nothing translates addresses on loopback, so the port the server saw must be the one the
        // client bound.
        EXPECT_EQ(result.mapped->port, own_port);
    }
}

TEST_F(StunInteropTest, ProbeOverTheNodesSocketLearnsItsAddress) {
    // As the node wires it: the probe sends from the reactor's UDP socket and
    // hears the answer through the multiplexer's handler of other datagrams.
    const auto security = testing::make_provider(false);
    testing::IgnoringDelegate delegate;
    Reactor reactor(0, &delegate, security.get());
    const SOCKET socket = testing::loopback_socket();
    // The port is read before the socket is handed to the multiplexer.
    const uint16_t own_port = get_local_port(socket);
    reactor.set_udp_mux(std::make_unique<UdpMultiplexer>(socket, SocketFamily::IPv4, reactor, *security,
                                                         UdpTransportConfig{}, 0));
    ReflexiveProbe probe([&](const Address& to, ByteView datagram) {
        if (!reactor.running()) return false;
        reactor.send_datagram(to, Bytes(datagram.begin(), datagram.end()));
        return true;
    });
    // The handler refers to the probe, which is destroyed before the reactor, so the reactor is
    // stopped explicitly before the test ends.
    reactor.set_datagram_handler([&](ByteView datagram, const Address& from) { probe.on_datagram(datagram, from); });
    reactor.start();
    const std::optional<Address> seen = probe.probe(testing::loopback(server_.port()), 5000);
    reactor.stop();
    // An empty result compares unequal to the address, so a probe without an answer fails here
    // too.
    EXPECT_EQ(seen, testing::loopback(own_port));
}

}  // namespace
}  // namespace libkvel
