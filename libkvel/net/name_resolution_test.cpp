#include "libkvel/net/name_resolution.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

namespace libkvel {
namespace {

TEST(NameResolutionTest, LiteralTests) {
    struct Row {
        const char* text;
        bool v4;
        bool v6;
    } rows[] = {
        {"1.2.3.4", true, false},     {"::1", false, true},       {"::ffff:1.2.3.4", false, true},
        {"1.2.3", false, false},      {"localhost", false, false}, {"", false, false},
        {"fe80::1%eth0", false, false}, {"[::1]", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_ipv4_literal(row.text), row.v4) << row.text;
        EXPECT_EQ(is_ipv6_literal(row.text), row.v6) << row.text;
    }
}

TEST(NameResolutionTest, LiteralsAndEmptyHostsNeedNoLookup) {
    struct Row {
        const char* name;
        bool v6;
        const char* host;
        const char* result;
        const char* line;
    } rows[] = {
        {"ipv4_literal_unchanged", false, "1.2.3.4", "1.2.3.4", "[DEBUG] [network_utils] Already an IP address: 1.2.3.4"},
        {"empty_host", false, "", "", "[DEBUG] [network_utils] Empty hostname provided"},
        {"ipv6_literal_fails_for_ipv4", false, "::1", "", "[ERROR] [network_utils] Failed to resolve hostname ::1: "},
        {"ipv6_literal_unchanged", true, "::1", "::1", "[DEBUG] [network_utils] Already an IPv6 address: ::1"},
        {"ipv4_literal_has_no_ipv6_form", true, "1.2.3.4", "",
         "[DEBUG] [network_utils] IPv4 literal has no IPv6 form: 1.2.3.4"},
        {"empty_host_v6", true, "", "", "[DEBUG] [network_utils] Empty hostname provided"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        EXPECT_EQ(row.v6 ? resolve_hostname_v6(row.host) : resolve_hostname(row.host), row.result);
        const std::string log = capture.text();
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        EXPECT_EQ(log.find("Resolved "), std::string::npos);
    }
}

// The first answer of the system resolver for `host` in `family`.
std::string system_first_answer(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    inet_ntop(family, raw, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

TEST(NameResolutionTest, NamesFromTheHostsFile) {
    ASSERT_TRUE(init_socket_library());
    TempDir dir;
    const std::string hosts = dir.file("hosts");
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n"
               "10.93.0.7 tb-several.test\n"
               "10.93.0.8 tb-several.test\n"
               "fd93::7 tb-several.test\n"
               "10.93.1.1 tb-v4only.test\n";
    }
    const std::string skip = run_in_network_namespace(
        [&] {
            // Only this thread's private mount namespace sees the file; with no
            // interfaces, nothing of a failed lookup leaves the namespace.
            ASSERT_TRUE(bind_mount(hosts, "/etc/hosts"));
            LogCapture capture;
            const std::string v4 = resolve_hostname("tb-several.test");
            EXPECT_TRUE(v4 == "10.93.0.7" || v4 == "10.93.0.8") << v4;
            EXPECT_EQ(v4, system_first_answer("tb-several.test", AF_INET));
            EXPECT_EQ(resolve_hostname_v6("tb-several.test"), "fd93::7");
            EXPECT_EQ(resolve_hostname("tb-v4only.test"), "10.93.1.1");
            EXPECT_NE(capture.text().find("Resolved tb-v4only.test to 10.93.1.1"), std::string::npos);
            EXPECT_NE(capture.text().find("Resolved tb-several.test to IPv6 fd93::7"), std::string::npos);

            EXPECT_EQ(resolve_hostname_v6("tb-v4only.test"), "");
            EXPECT_NE(capture.text().find("[DEBUG] [network_utils] Failed to resolve hostname tb-v4only.test to IPv6: "),
                      std::string::npos);
            EXPECT_EQ(resolve_hostname("tb-missing.test"), "");
            EXPECT_NE(capture.text().find("[ERROR] [network_utils] Failed to resolve hostname tb-missing.test: "),
                      std::string::npos);
        },
        /*private_mounts=*/true);
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace libkvel
