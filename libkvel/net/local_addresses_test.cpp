#include "libkvel/net/local_addresses.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace libkvel {
namespace {

// The kernel's own view of the namespace's addresses, as `ip -j addr` prints it.
std::multiset<std::string> kernel_addresses(const char* family) {
    const CommandResult r = run_command(std::string("ip -j addr show"));
    EXPECT_EQ(r.status, 0) << r.output;
    std::multiset<std::string> out;
    for (const auto& link : nlohmann::json::parse(r.output)) {
        for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
            if (info.value("family", "") == family) out.insert(info.value("local", ""));
        }
    }
    return out;
}

template <typename List>
std::multiset<std::string> as_multiset(const List& list) {
    return {list.begin(), list.end()};
}

TEST(LocalAddressesTest, ListsWhatTheKernelHolds) {
    const std::string skip = run_in_network_namespace([] {
        ASSERT_EQ(bring_up_veth_pair("tbv0", "tbv1"), "");
        // The same address on two interfaces stays listed twice, and an
        // interface that is down keeps its addresses in the list.
        ASSERT_EQ(run_ip_commands({"addr add 10.77.1.2/24 dev tbv0", "addr add 10.77.2.3/24 dev tbv0",
                                   "addr add 10.77.9.9/32 dev tbv1", "addr add 10.77.9.9/32 dev lo",
                                   "addr add fd00:77::2/64 dev tbv0 nodad", "addr add fe80::77/64 dev tbv1 nodad",
                                   "link add tbv2 type veth peer name tbv3", "addr add 10.77.5.5/24 dev tbv2"}),
                  "");

        const auto v4 = get_local_ipv4_addresses();
        const auto v6 = get_local_ipv6_addresses();
        EXPECT_EQ(as_multiset(v4), kernel_addresses("inet"));
        EXPECT_EQ(as_multiset(v6), kernel_addresses("inet6"));
        EXPECT_EQ(std::count(v4.begin(), v4.end(), "10.77.9.9"), 2);
        EXPECT_NE(std::find(v4.begin(), v4.end(), "10.77.5.5"), v4.end());
        EXPECT_NE(std::find(v4.begin(), v4.end(), "127.0.0.1"), v4.end());
        EXPECT_NE(std::find(v6.begin(), v6.end(), "::1"), v6.end());
        EXPECT_NE(std::find(v6.begin(), v6.end(), "fe80::77"), v6.end());  // no zone suffix

        // The whole list: IPv4 first, then IPv6, each in the listing's order.
        std::vector<std::string> both = v4;
        both.insert(both.end(), v6.begin(), v6.end());
        EXPECT_EQ(get_local_addresses(), both);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(LocalAddressesTest, DefaultGatewaysComeFirstInMetricOrder) {
    const std::string skip = run_in_network_namespace([] {
        ASSERT_EQ(bring_up_veth_pair("tbv0", "tbv1"), "");
        ASSERT_EQ(run_ip_commands({"addr add 10.77.1.2/24 dev tbv0", "addr add 10.77.2.3/24 dev tbv0",
                                   "addr add 10.77.3.4/24 dev tbv0", "addr add 10.77.3.5/24 dev tbv0",
                                   "route add default via 10.77.1.254 dev tbv0 metric 200",
                                   "route add default via 10.77.2.254 dev tbv0 metric 100",
                                   // Neither another table nor a non-default route is a gateway.
                                   "route add default via 10.77.3.254 dev tbv0 table 100",
                                   "route add 10.88.0.0/16 via 10.77.3.253 dev tbv0"}),
                  "");
        LogCapture capture;
        const std::vector<std::string> expected = {"10.77.2.254", "10.77.1.254", "10.77.1.1", "10.77.2.1",
                                                   "10.77.3.1"};
        EXPECT_EQ(get_default_gateway_candidates(), expected);
        EXPECT_NE(capture.text().find("Detected 5 default gateway candidate(s)"), std::string::npos);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(LocalAddressesTest, GuessesOnePerLocalSlash24) {
    const std::string skip = run_in_network_namespace([] {
        ASSERT_EQ(bring_up_veth_pair("tbv0", "tbv1"), "");
        ASSERT_EQ(run_ip_commands({"addr add 192.168.1.23/24 dev tbv0", "addr add 10.0.0.5/24 dev tbv0",
                                   "addr add 192.168.1.1/32 dev tbv1"}),
                  "");
        // As with a system gateway of 192.168.1.254: it stays first, the guesses
        // follow in the order of the local addresses, 127.0.0.1 gives none, and
        // 192.168.1.1 (a local address that is its own guess) adds nothing new.
        std::vector<std::string> candidates = {"192.168.1.254"};
        guess_gateways_from_local_addresses(candidates);
        const std::vector<std::string> expected = {"192.168.1.254", "192.168.1.1", "10.0.0.1"};
        EXPECT_EQ(candidates, expected);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(LocalAddressesTest, LoopbackOfTheHost) {
    const auto v4 = get_local_ipv4_addresses();
    EXPECT_NE(std::find(v4.begin(), v4.end(), "127.0.0.1"), v4.end());
}

TEST(LocalAddressesTest, PublicAddressText) {
    struct Row {
        const char* text;
        bool is_public;
    } rows[] = {
        {"100.63.255.255", true}, {"100.64.0.0", false}, {"172.32.0.0", true},  {"172.31.255.255", false},
        {"fec0::1", true},        {"ff02::1", false},    {"::ffff:10.0.0.1", true}, {"", false},
        {"example.org", false},   {"10.0.0.1:80", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_public_address(row.text), row.is_public) << row.text;
}

}  // namespace
}  // namespace libkvel
