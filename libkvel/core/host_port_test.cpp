#include "libkvel/core/host_port.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

TEST(SplitHostPort, Accepted) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"example:80", "example", 80},
        {"[::1]:7700", "::1", 7700},
        {"10.0.0.1:00080", "10.0.0.1", 80},
        {"host:65535", "host", 65535},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
        {"[not an address]:9", "not an address", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string_view text = c.text;
        auto result = split_host_port(text);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->host, c.host);
        EXPECT_EQ(result->port, c.port);
        // The host is a view into the text, not a copy.
        EXPECT_GE(result->host.data(), text.data());
        EXPECT_LE(result->host.data() + result->host.size(), text.data() + text.size());
    }
}

TEST(SplitHostPort, Refused) {
    const char* cases[] = {
        "",            // empty
        "a:b:80",      // unbracketed host with ':'
        "::1:7700",    // IPv6 literal without brackets
        "host:",       // empty port
        ":80",         // empty host
        "host",        // no port
        "[::1]",       // bracketed, no port
        "[::1]7700",   // no ':' after ']'
        "[::1:7700",   // no ']'
        "[]:80",       // empty bracketed host
        "[::1]:",      // empty port after brackets
        "host:0",      // port 0
        "host:65536",  // port too large
        "host:99999999999999999999",  // far too large
        "host:80x",    // not all digits
        "host:-1",     // sign
        "host:+1",     // sign
        "host: 80",    // space
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(split_host_port(text).has_value());
    }
}

}  // namespace
}  // namespace libkvel
