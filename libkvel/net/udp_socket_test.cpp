#include "libkvel/net/udp_socket.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/wake_signal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace libkvel {
namespace {

Address loopback(uint16_t port) { return Address::from_host_port("127.0.0.1", port); }

class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_socket_library()); }
};

// One bound socket, closed at the end of the scope.
struct Udp {
    SOCKET s;
    Udp(int32_t port, const std::string& bind, SocketFamily family) : s(create_udp_socket(port, bind, family)) {}
    ~Udp() { close_socket(s); }
    uint16_t port() const { return get_local_port(s); }
};

TEST_F(UdpSocketTest, EphemeralPortIsLoggedAndReported) {
    LogCapture capture;
    Udp u(0, "", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(u.s));
    ASSERT_NE(u.port(), 0);
    EXPECT_NE(capture.text().find("IPv4 UDP socket bound to ephemeral port " + std::to_string(u.port())),
              std::string::npos);
    EXPECT_EQ(fcntl(socket_fd(u.s), F_GETFL) & O_NONBLOCK, 0);  // returned blocking
}

TEST_F(UdpSocketTest, SecondBindOfATakenPortFails) {
    // Without an address-reuse option a second socket cannot take the port and
    // split its datagrams; the failure is classified as a taken port.
    // Both sockets ask for the port by number, as the node's "next port up"
    // search does.
    int32_t port = 0;
    {
        Udp probe(0, "", SocketFamily::DualStack);
        port = probe.port();
    }
    Udp first(port, "", SocketFamily::DualStack);
    ASSERT_TRUE(is_valid_socket(first.s));
    int reuse = -1;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(socket_fd(first.s), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
    struct Row {
        const char* name;
        const char* bind;
        SocketFamily family;
    } rows[] = {
        {"dual_stack_any", "", SocketFamily::DualStack},
        {"ipv4_any", "", SocketFamily::IPv4},
        {"ipv4_loopback", "127.0.0.1", SocketFamily::IPv4},
        {"ipv6_loopback", "::1", SocketFamily::IPv6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_last_socket_error(0);
        EXPECT_EQ(create_udp_socket(port, row.bind, row.family), INVALID_SOCKET);
        EXPECT_TRUE(last_error_is_address_in_use());
    }
    // And the same port binds again once it is free.
    close_socket(first.s);
    first.s = create_udp_socket(port, "", SocketFamily::DualStack);
    EXPECT_TRUE(is_valid_socket(first.s));
}

TEST_F(UdpSocketTest, DualStackSeesIpv4SenderAsIpv4AndAnswersIt) {
    Udp server(0, "", SocketFamily::DualStack);
    Udp client(0, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(server.s));
    ASSERT_TRUE(is_valid_socket(client.s));

    ASSERT_EQ(send_udp_data(client.s, {'h', 'i'}, loopback(server.port()), SocketFamily::IPv4), 2);
    Address sender;
    bool error = true;
    const Bytes got = receive_udp_data(server.s, 64, sender, 2000, INVALID_SOCKET, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(as_text(got), "hi");
    EXPECT_EQ(sender.ip.family, IpFamily::IPv4);
    EXPECT_EQ(sender, loopback(client.port()));

    // The answer goes out IPv4-mapped on the dual-stack socket.
    ASSERT_EQ(send_udp_data(server.s, {'o', 'k'}, sender, SocketFamily::DualStack), 2);
    Address back;
    EXPECT_EQ(as_text(receive_udp_data(client.s, 64, back, 2000)), "ok");
    EXPECT_EQ(back, loopback(server.port()));

    // A host name goes the same way: resolved to IPv4, sent mapped.
    ASSERT_EQ(send_udp_data_to_host(server.s, {'!'}, "localhost", client.port(), SocketFamily::DualStack), 1);
    EXPECT_EQ(as_text(receive_udp_data(client.s, 64, back, 2000)), "!");
}

TEST_F(UdpSocketTest, LongerDatagramThanTheBufferIsAnError) {
    Udp a(0, "127.0.0.1", SocketFamily::IPv4);
    Udp b(0, "127.0.0.1", SocketFamily::IPv4);
    const Bytes big(100, 0x5A);

    ASSERT_EQ(send_udp_data(a.s, big, loopback(b.port()), SocketFamily::IPv4), 100);
    Address sender;
    bool error = false;
    EXPECT_TRUE(receive_udp_data(b.s, 64, sender, 2000, INVALID_SOCKET, &error).empty());
    EXPECT_TRUE(error);

    ASSERT_EQ(send_datagram(a.s, big.data(), big.size(), loopback(b.port()), SocketFamily::IPv4), 100);
    uint8_t buffer[64];
    ASSERT_TRUE(set_socket_nonblocking(b.s));
    for (int i = 0; i < 200; ++i) {
        const int32_t n = receive_datagram(b.s, buffer, sizeof buffer, sender);
        if (n == -1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        EXPECT_EQ(n, -2);
        break;
    }
    // An exact fit is no error.
    ASSERT_EQ(send_datagram(a.s, big.data(), 64, loopback(b.port()), SocketFamily::IPv4), 64);
    EXPECT_EQ(receive_udp_data(b.s, 64, sender, 2000, INVALID_SOCKET, &error).size(), 64u);
    EXPECT_FALSE(error);
}

TEST_F(UdpSocketTest, ReceiveOutcomes) {
    Udp a(0, "127.0.0.1", SocketFamily::IPv4);
    Udp b(0, "127.0.0.1", SocketFamily::IPv4);
    const Address before = Address::from_host_port("192.0.2.1", 9);

    {
        // An empty datagram: empty result, no error, the sender left alone.
        LogCapture capture;
        ASSERT_EQ(send_udp_data(a.s, {}, loopback(b.port()), SocketFamily::IPv4), 0);
        Address sender = before;
        bool error = true;
        EXPECT_TRUE(receive_udp_data(b.s, 64, sender, 2000, INVALID_SOCKET, &error).empty());
        EXPECT_FALSE(error);
        EXPECT_EQ(sender, before);
        EXPECT_NE(capture.text().find("Received empty UDP packet"), std::string::npos);
    }
    {
        // Time-out.
        Address sender;
        bool error = true;
        EXPECT_TRUE(receive_udp_data(b.s, 64, sender, 30, INVALID_SOCKET, &error).empty());
        EXPECT_FALSE(error);
    }
    {
        // Woken: nothing read, even with a datagram queued behind the wake.
        WakeSignal wake;
        auto r = std::async(std::launch::async, [&] {
            Address sender;
            bool error = true;
            Bytes got = receive_udp_data(b.s, 64, sender, -1, wake.handle(), &error);
            return std::make_pair(got.size(), error);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wake.wake();
        ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto [size, error] = r.get();
        EXPECT_EQ(size, 0u);
        EXPECT_FALSE(error);
    }
    {
        // The one-datagram pair on the reactor's path: nothing logged.
        ASSERT_TRUE(set_socket_nonblocking(b.s));
        LogCapture capture;
        uint8_t buffer[16];
        Address sender;
        EXPECT_EQ(receive_datagram(b.s, buffer, sizeof buffer, sender), -1);
        ASSERT_EQ(send_datagram(a.s, reinterpret_cast<const uint8_t*>("xyz"), 3, loopback(b.port()),
                                SocketFamily::IPv4), 3);
        int32_t n = -1;
        for (int i = 0; i < 200 && n == -1; ++i) {
            n = receive_datagram(b.s, buffer, sizeof buffer, sender);
            if (n == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(n, 3);
        EXPECT_EQ(std::memcmp(buffer, "xyz", 3), 0);
        EXPECT_EQ(sender, loopback(a.port()));
        EXPECT_EQ(capture.text(), "");
    }
}

TEST_F(UdpSocketTest, UnsetDestinationFailsSilently) {
    Udp a(0, "", SocketFamily::DualStack);
    LogCapture capture;
    const uint8_t byte = 1;
    EXPECT_EQ(send_udp_data(a.s, {1}, Address{}, SocketFamily::DualStack), -1);
    EXPECT_EQ(send_datagram(a.s, &byte, 1, Address{}, SocketFamily::DualStack), -1);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(UdpSocketTest, FullSendBufferMakesSendDatagramReturnZero) {
    // Loopback never holds datagrams back, so this needs a slow link: a veth
    // end in a namespace of our own behind a token bucket of 8 kbit/s, with a
    // neighbour entry so nothing waits for ARP.
    const std::string skip = run_in_network_namespace([] {
        ASSERT_EQ(bring_up_veth_pair("tbv0", "tbv1"), "");
        ASSERT_EQ(run_ip_commands({"addr add 10.79.0.2/24 dev tbv0",
                                   "neigh add 10.79.0.9 lladdr 02:00:00:00:00:09 dev tbv0"}),
                  "");
        const CommandResult tc = run_command("tc qdisc add dev tbv0 root tbf rate 8kbit burst 1600 limit 1000000");
        ASSERT_EQ(tc.status, 0) << tc.output;
        Udp a(0, "10.79.0.2", SocketFamily::IPv4);
        ASSERT_TRUE(is_valid_socket(a.s));
        ASSERT_TRUE(set_socket_nonblocking(a.s));
        ASSERT_TRUE(set_socket_buffer_sizes(a.s, 0, 4096));
        const Bytes payload(1200, 3);
        const Address to = Address::from_host_port("10.79.0.9", 9999);
        int32_t result = 1;
        int sent = 0;
        for (; sent < 1000 && result > 0; ++sent) {
            result = send_datagram(a.s, payload.data(), payload.size(), to, SocketFamily::IPv4);
        }
        EXPECT_EQ(result, 0) << "after " << sent << " datagrams";
        EXPECT_GT(sent, 1);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST_F(UdpSocketTest, BufferSizes) {
    Udp a(0, "", SocketFamily::IPv4);
    {
        LogCapture capture;
        EXPECT_TRUE(set_socket_buffer_sizes(a.s, 0, -5));
        EXPECT_EQ(capture.text(), "");
    }
    {
        // Beyond the kernel's maximum the size is capped, which is logged.
        LogCapture capture;
        EXPECT_TRUE(set_socket_buffer_sizes(a.s, 1 << 30, 1 << 30));
        EXPECT_NE(capture.text().find("SO_RCVBUF clamped to "), std::string::npos);
        EXPECT_NE(capture.text().find("SO_SNDBUF clamped to "), std::string::npos);
    }
    {
        LogCapture capture;
        EXPECT_TRUE(set_socket_buffer_sizes(a.s, 65536, 65536));
        EXPECT_EQ(capture.text().find("clamped"), std::string::npos);
    }
    EXPECT_FALSE(set_socket_buffer_sizes(INVALID_SOCKET, 4096, 4096));
}

TEST_F(UdpSocketTest, ResolveToSockaddr) {
    struct Row {
        const char* name;
        const char* host;
        SocketFamily mode;
        bool ok;
        socklen_t length;
        const char* line;
    } rows[] = {
        {"ipv4_literal_on_dual_stack_is_mapped", "127.0.0.1", SocketFamily::DualStack, true, 28, nullptr},
        {"ipv4_literal_on_ipv4", "127.0.0.1", SocketFamily::IPv4, true, 16, nullptr},
        {"ipv4_literal_has_no_ipv6_form", "127.0.0.1", SocketFamily::IPv6, false, 0,
         "Failed to resolve hostname to IPv6: 127.0.0.1"},
        {"ipv6_literal_on_ipv4_stays_ipv6", "::1", SocketFamily::IPv4, true, 28, nullptr},
        {"empty_host", "", SocketFamily::DualStack, false, 0, "Failed to resolve hostname: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        sockaddr_storage ss;
        socklen_t len = 0;
        EXPECT_EQ(resolve_to_sockaddr(row.host, 7700, row.mode, ss, len), row.ok);
        if (row.ok) {
            EXPECT_EQ(len, row.length);
            const Address a = address_from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
            EXPECT_EQ(a, Address::from_host_port(row.host, 7700));
        }
        if (row.line != nullptr) {
            EXPECT_NE(capture.text().find(row.line), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace libkvel
