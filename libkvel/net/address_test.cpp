#include "libkvel/net/address.h"

#include "libkvel/net/close_reason.h"
#include "libkvel/net/transport_kind.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

namespace libkvel {
namespace {

IpAddress ip(const char* text) {
    auto parsed = IpAddress::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(IpAddress{});
}

sockaddr_storage sockaddr_v6(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1);
    return ss;
}

sockaddr_storage sockaddr_v4(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1);
    return ss;
}

TEST(IpAddressTest, ParseAndTextForms) {
    struct Row {
        const char* name;
        const char* input;
        IpFamily family;  // Unset: no value
        const char* text;
    } rows[] = {
        {"ipv4", "192.0.2.7", IpFamily::IPv4, "192.0.2.7"},
        {"ipv6_compressed", "2001:db8::1", IpFamily::IPv6, "2001:db8::1"},
        {"ipv6_upper_case_written_lower", "2001:DB8:0:0:0:0:0:1", IpFamily::IPv6, "2001:db8::1"},
        {"ipv4_mapped_stays_ipv6", "::ffff:192.0.2.7", IpFamily::IPv6, "::ffff:192.0.2.7"},
        {"loopback6", "::1", IpFamily::IPv6, "::1"},
        {"host_name_not_resolved", "localhost", IpFamily::Unset, ""},
        {"empty", "", IpFamily::Unset, ""},
        {"ipv4_short_form", "127.1", IpFamily::Unset, ""},
        {"ipv4_octet_too_big", "256.0.0.1", IpFamily::Unset, ""},
        {"bracketed", "[::1]", IpFamily::Unset, ""},
        {"with_port", "192.0.2.7:80", IpFamily::Unset, ""},
        {"trailing_space", "192.0.2.7 ", IpFamily::Unset, ""},
        {"too_long", "0000:0000:0000:0000:0000:0000:0000:0000:0000", IpFamily::Unset, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = IpAddress::parse(row.input);
        if (row.family == IpFamily::Unset) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->family, row.family);
        EXPECT_EQ(parsed->to_string(), row.text);
    }
}

TEST(IpAddressTest, EmbeddedNulIsNoLiteral) {
    const std::string_view text("10.0.0.1\0junk", 13);
    EXPECT_FALSE(IpAddress::parse(text).has_value());
}

TEST(IpAddressTest, Ipv4FillsFirstFourBytesOnly) {
    const IpAddress a = ip("192.0.2.7");
    const std::array<uint8_t, 16> expected = {0xC0, 0x00, 0x02, 0x07};
    EXPECT_EQ(a.bytes, expected);
    EXPECT_EQ(a.family, IpFamily::IPv4);
}

TEST(IpAddressTest, FromBytes) {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
    const uint8_t four[4] = {192, 0, 2, 7};
    const uint8_t five[5] = {1, 2, 3, 4, 5};

    const auto v6 = IpAddress::from_bytes(mapped);
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->family, IpFamily::IPv6);  // no folding from raw bytes
    EXPECT_EQ(v6->to_string(), "::ffff:192.0.2.7");

    const auto v4 = IpAddress::from_bytes(four);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(*v4, ip("192.0.2.7"));

    EXPECT_FALSE(IpAddress::from_bytes(five).has_value());
    EXPECT_FALSE(IpAddress::from_bytes(ByteView{}).has_value());
}

TEST(IpAddressTest, FromSockaddrFoldsMappedAddresses) {
    const sockaddr_storage mapped = sockaddr_v6("::ffff:192.0.2.7", 1);
    const auto folded = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&mapped));
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->family, IpFamily::IPv4);
    EXPECT_EQ(*folded, ip("192.0.2.7"));
    EXPECT_EQ(folded->hash(), ip("192.0.2.7").hash());
    EXPECT_NE(*folded, ip("::ffff:192.0.2.7"));

    const sockaddr_storage plain6 = sockaddr_v6("2001:db8::1", 1);
    const auto v6 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&plain6));
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(*v6, ip("2001:db8::1"));

    const sockaddr_storage plain4 = sockaddr_v4("198.51.100.9", 1);
    EXPECT_EQ(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&plain4)), ip("198.51.100.9"));

    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_family)).has_value());
    EXPECT_FALSE(IpAddress::from_sockaddr(nullptr).has_value());
}

TEST(IpAddressTest, UnmappedFoldsOnlyMappedAddresses) {
    struct Row {
        const char* name;
        IpAddress in;
        IpAddress out;
    } rows[] = {
        {"mapped_folds", ip("::ffff:192.0.2.7"), ip("192.0.2.7")},
        {"ipv4_stays", ip("192.0.2.7"), ip("192.0.2.7")},
        {"plain_ipv6_stays", ip("2001:db8::1"), ip("2001:db8::1")},
        {"ipv4_compatible_stays", ip("::192.0.2.7"), ip("::192.0.2.7")},
        {"unset_stays", IpAddress{}, IpAddress{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.in.unmapped(), row.out);
    }
}

TEST(IpAddressTest, HostBlockIsTheIpv4AddressOrTheIpv6Slash64) {
    struct Row {
        const char* name;
        IpAddress a;
        IpAddress b;
        bool same;
    } rows[] = {
        {"one ipv6 /64", ip("2001:db8:0:7::1"), ip("2001:db8:0:7:ffff::9"), true},
        {"neighbouring ipv6 /64s", ip("2001:db8:0:7::1"), ip("2001:db8:0:8::1"), false},
        {"neighbouring ipv4 addresses", ip("192.0.2.7"), ip("192.0.2.8"), false},
        {"a mapped ipv4 address is the address", ip("::ffff:192.0.2.7"), ip("192.0.2.7"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a.host_block() == row.b.host_block(), row.same);
    }
    EXPECT_EQ(ip("2001:db8:0:7:1:2:3:4").host_block(), ip("2001:db8:0:7::"));
    EXPECT_EQ(ip("192.0.2.7").host_block(), ip("192.0.2.7"));
}

TEST(IpAddressTest, UnsetAddress) {
    const IpAddress unset;
    EXPECT_EQ(unset.family, IpFamily::Unset);
    EXPECT_EQ(unset.to_string(), "");
    EXPECT_EQ(Address{}.to_string(), ":0");
    EXPECT_TRUE(Address{}.empty());
}

TEST(IpAddressTest, HashIsFnv1aOverFamilyAndBytes) {
    // FNV-1a 64 worked by hand: family byte 0 then sixteen zero bytes.
    uint64_t expected = 0xcbf29ce484222325ull;
    for (int i = 0; i < 17; ++i) expected *= 0x100000001b3ull;
    EXPECT_EQ(IpAddress{}.hash(), expected);

    const IpAddress a = ip("192.0.2.7");
    uint64_t h = 0xcbf29ce484222325ull;
    const uint8_t stream[17] = {1, 192, 0, 2, 7};
    for (uint8_t b : stream) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    EXPECT_EQ(a.hash(), h);
    EXPECT_EQ(std::hash<IpAddress>{}(a), static_cast<size_t>(h));
}

TEST(AddressTest, TextForms) {
    struct Row {
        const char* name;
        const char* host;
        uint16_t port;
        const char* text;
    } rows[] = {
        {"ipv4", "192.0.2.7", 7700, "192.0.2.7:7700"},
        {"ipv6_bracketed", "2001:db8::1", 7700, "[2001:db8::1]:7700"},
        {"ipv6_https", "2001:db8::1", 443, "[2001:db8::1]:443"},
        {"host_name_leaves_ip_unset", "example.org", 7700, ":7700"},
        {"empty_host", "", 0, ":0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Address a = Address::from_host_port(row.host, row.port);
        EXPECT_EQ(a.port, row.port);
        EXPECT_EQ(a.to_string(), row.text);
    }
}

TEST(AddressTest, PortTakesPartInEqualityAndHash) {
    const Address a = Address::from_host_port("192.0.2.7", 7700);
    const Address b = Address::from_host_port("192.0.2.7", 7701);
    EXPECT_NE(a, b);
    EXPECT_NE(a.hash(), b.hash());
    EXPECT_EQ(a.ip.hash(), b.ip.hash());
    EXPECT_EQ(a, Address::from_host_port("192.0.2.7", 7700));

    const uint64_t h = a.ip.hash();
    EXPECT_EQ(a.hash(), h ^ ((h << 6) + (h >> 2) + 0x9e3779b97f4a7c15ull + 7700));

    std::unordered_set<Address> set = {a, b, Address::from_host_port("192.0.2.7", 7700)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(AddressTest, ToSockaddrByMappingMode) {
    struct Row {
        const char* name;
        const char* host;
        SocketFamily mode;
        socklen_t length;
        const char* back;  // the address the socket address names, as text
    } rows[] = {
        {"ipv4_on_ipv4_socket", "192.0.2.7", SocketFamily::IPv4, 16, "192.0.2.7"},
        {"ipv4_on_dual_stack_is_mapped", "192.0.2.7", SocketFamily::DualStack, 28, "::ffff:192.0.2.7"},
        {"ipv4_on_ipv6_socket_is_mapped", "192.0.2.7", SocketFamily::IPv6, 28, "::ffff:192.0.2.7"},
        {"ipv6_whatever_the_mode", "2001:db8::1", SocketFamily::IPv4, 28, "2001:db8::1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sockaddr_storage ss;
        std::memset(&ss, 0xAB, sizeof ss);
        socklen_t len = 0;
        ASSERT_TRUE(Address::from_host_port(row.host, 443).to_sockaddr(row.mode, ss, len));
        EXPECT_EQ(len, row.length);
        char text[INET6_ADDRSTRLEN] = {};
        if (len == 16) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(sin->sin_family, AF_INET);
            EXPECT_EQ(ntohs(sin->sin_port), 443);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_EQ(sin6->sin6_family, AF_INET6);
            EXPECT_EQ(ntohs(sin6->sin6_port), 443);
            EXPECT_EQ(sin6->sin6_flowinfo, 0u);
            EXPECT_EQ(sin6->sin6_scope_id, 0u);
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        }
        EXPECT_STREQ(text, row.back);
        // Everything past the socket address is zeroed.
        const auto* raw = reinterpret_cast<const uint8_t*>(&ss);
        for (size_t i = len; i < sizeof ss; ++i) ASSERT_EQ(raw[i], 0) << i;
        // And the incoming conversion gives the Address back, mapped or not.
        EXPECT_EQ(address_from_sockaddr(reinterpret_cast<const sockaddr*>(&ss)),
                  Address::from_host_port(row.host, 443));
    }
}

TEST(AddressTest, ToSockaddrOfUnsetFamilyFails) {
    sockaddr_storage ss;
    std::memset(&ss, 0xAB, sizeof ss);
    socklen_t len = 99;
    EXPECT_FALSE(Address{}.to_sockaddr(SocketFamily::DualStack, ss, len));
    EXPECT_EQ(len, 99u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&ss);
    for (size_t i = 0; i < sizeof ss; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(AddressTest, FromSockaddrOfOtherFamilyIsEmpty) {
    sockaddr_storage ss{};
    ss.ss_family = AF_UNIX;
    Address into = Address::from_host_port("192.0.2.7", 5);
    address_from_sockaddr_into(reinterpret_cast<const sockaddr*>(&ss), into);
    EXPECT_TRUE(into.empty());
}

TEST(IpAddressTest, PublicRanges) {
    struct Row {
        const char* text;
        bool is_public;
    } rows[] = {
        {"100.63.255.255", true},  {"100.64.0.0", false},     {"100.127.255.255", false},
        {"100.128.0.0", true},     {"172.15.255.255", true},  {"172.16.0.0", false},
        {"172.31.255.255", false}, {"172.32.0.0", true},      {"223.255.255.255", true},
        {"224.0.0.0", false},      {"255.255.255.255", false}, {"0.1.2.3", false},
        {"10.0.0.1", false},       {"127.0.0.1", false},      {"169.254.1.1", false},
        {"192.168.1.1", false},    {"8.8.8.8", true},         {"::", false},
        {"::1", false},            {"::2", true},             {"fec0::1", true},
        {"fdff::1", false},        {"fc00::1", false},        {"fe80::1", false},
        {"febf::1", false},        {"ff02::1", false},        {"::ffff:10.0.0.1", true},
        {"2001:db8::1", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ip(row.text).is_public(), row.is_public) << row.text;
    }
    EXPECT_FALSE(IpAddress{}.is_public());
}

TEST(IpAddressTest, SpecialRangePredicates) {
    struct Row {
        const char* text;
        bool loopback;
        bool unspecified;
        bool multicast;
        bool broadcast;
    } rows[] = {
        {"127.0.0.1", true, false, false, false},
        {"127.255.255.254", true, false, false, false},
        {"126.255.255.255", false, false, false, false},
        {"128.0.0.0", false, false, false, false},
        {"::1", true, false, false, false},
        {"::2", false, false, false, false},
        {"1::1", false, false, false, false},
        {"::ffff:127.0.0.1", true, false, false, false},
        {"0.0.0.0", false, true, false, false},
        {"0.0.0.1", false, false, false, false},
        {"::", false, true, false, false},
        {"::ffff:0.0.0.0", false, true, false, false},
        {"223.255.255.255", false, false, false, false},
        {"224.0.0.1", false, false, true, false},
        {"239.255.255.255", false, false, true, false},
        {"240.0.0.1", false, false, false, false},
        {"ff02::1", false, false, true, false},
        {"fe80::1", false, false, false, false},
        {"::ffff:224.0.0.251", false, false, true, false},
        {"255.255.255.255", false, false, false, true},
        {"255.255.255.254", false, false, false, false},
        {"192.168.1.255", false, false, false, false},
        {"::ffff:255.255.255.255", false, false, false, true},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false, true, false},
        {"8.8.8.8", false, false, false, false},
    };
    for (const Row& row : rows) {
        const IpAddress a = ip(row.text);
        EXPECT_EQ(a.is_loopback(), row.loopback) << row.text;
        EXPECT_EQ(a.is_unspecified(), row.unspecified) << row.text;
        EXPECT_EQ(a.is_multicast(), row.multicast) << row.text;
        EXPECT_EQ(a.is_broadcast(), row.broadcast) << row.text;
    }
    const IpAddress unset;
    EXPECT_FALSE(unset.is_loopback());
    EXPECT_FALSE(unset.is_unspecified());
    EXPECT_FALSE(unset.is_multicast());
    EXPECT_FALSE(unset.is_broadcast());
}

TEST(NamesTest, CloseReasonsAndTransportKinds) {
    const char* reasons[] = {"LocalClose",    "PeerClosed",      "PeerReset",     "ConnectFailed",
                             "HandshakeFailed", "ProtocolError", "SlowConsumer",  "ReactorShutdown",
                             "DuplicateConn", "PeerLimit",       "IdleTimeout",   "DialSuperseded"};
    for (int32_t v = 0; v < 12; ++v) {
        EXPECT_EQ(close_reason_name(static_cast<CloseReason>(v)), reasons[v]) << v;
    }
    EXPECT_EQ(close_reason_name(static_cast<CloseReason>(12)), "?");
    EXPECT_EQ(close_reason_name(static_cast<CloseReason>(-1)), "?");
    EXPECT_EQ(transport_kind_name(TransportKind::tcp), "tcp");
    EXPECT_EQ(transport_kind_name(TransportKind::udp), "udp");
    EXPECT_EQ(transport_kind_name(TransportKind::relay), "relay");
    EXPECT_EQ(transport_kind_name(static_cast<TransportKind>(3)), "?");
}

}  // namespace
}  // namespace libkvel
