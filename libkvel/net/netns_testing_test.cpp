#include "libkvel/net/netns_testing.h"

#include "libkvel/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace libkvel {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int udp_socket_at(const std::string& ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The source a datagram arrived from, or an empty Address after 2 s.
Address receive_from(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    char byte = 0;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &len) != 1) return {};
    return address_from_sockaddr(reinterpret_cast<sockaddr*>(&from));
}

// One LAN socket sends to both public addresses; the public side sees where
// each datagram came from, which tells the router's mapping.
TEST(NatRigTest, RoutersMapAsConfigured) {
    for (const RouterMapping mapping : {RouterMapping::EndpointIndependent, RouterMapping::PerDestination}) {
        const bool independent = mapping == RouterMapping::EndpointIndependent;
        SCOPED_TRACE(independent ? "endpoint-independent" : "per-destination");
        NatRig rig;
        const std::string why = rig.set_up({mapping});
        if (!why.empty()) GTEST_SKIP() << why;

        Fd listeners[2];
        ASSERT_TRUE(rig.namespaces().run_inside(NatRig::kPublic, [&] {
            for (size_t i = 0; i < 2; ++i) listeners[i].fd = udp_socket_at(rig.public_address(i), 7900);
        }));
        ASSERT_GE(listeners[0].fd, 0);
        ASSERT_GE(listeners[1].fd, 0);
        Fd lan;
        ASSERT_TRUE(rig.namespaces().run_inside(rig.lan(0), [&] {
            lan.fd = udp_socket_at(rig.lan_address(0), 40000);
        }));
        ASSERT_GE(lan.fd, 0);
        Address seen[2];
        for (size_t i = 0; i < 2; ++i) {
            sockaddr_storage to{};
            socklen_t len = 0;
            ASSERT_TRUE(Address::from_host_port(rig.public_address(i), 7900).to_sockaddr(SocketFamily::IPv4, to, len));
            ASSERT_EQ(::sendto(lan.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1);
            seen[i] = receive_from(listeners[i].fd);
        }
        for (const Address& a : seen) EXPECT_EQ(a.ip.to_string(), rig.router_address(0)) << a.to_string();
        if (independent) {
            EXPECT_EQ(seen[0].port, seen[1].port);
        } else {
            EXPECT_NE(seen[0].port, seen[1].port);
        }
    }
}

}  // namespace
}  // namespace libkvel
