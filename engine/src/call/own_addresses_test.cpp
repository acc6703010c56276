#include "engine/src/call/own_addresses.h"

#include <gtest/gtest.h>

namespace tolvenbridge {
namespace {

using Links = std::vector<std::string>;

const std::vector<std::string> kInterfaces = {"127.0.0.1", "192.168.1.5", "fe80::1c2b:3aff:fe4d:5e6f%eth0",
                                              "2001:db8::5", "169.254.3.3"};

TEST(OwnAddresses, DirectLinksByBindAddressAndInterfaces) {
    struct Case {
        const char* name;
        DirectLinks direct;
        std::vector<std::string> interfaces;
        Links links;
    } cases[] = {
        {"bound to every IPv4 address", {true, 7700, "0.0.0.0"}, kInterfaces, {"tolvenbridge://192.168.1.5:7700"}},
        {"bound to every address",
         {true, 7700, "::"},
         kInterfaces,
         {"tolvenbridge://192.168.1.5:7700", "tolvenbridge://[2001:db8::5]:7700"}},
        {"no bind address is every address",
         {true, 7700, ""},
         kInterfaces,
         {"tolvenbridge://192.168.1.5:7700", "tolvenbridge://[2001:db8::5]:7700"}},
        {"one bind address, whatever the interfaces", {true, 7700, "10.0.0.2"}, kInterfaces,
         {"tolvenbridge://10.0.0.2:7700"}},
        {"an IPv6 bind address in brackets", {true, 9000, "2001:db8::7"}, {}, {"tolvenbridge://[2001:db8::7]:9000"}},
        {"not listening", {false, 7700, "::"}, kInterfaces, {}},
        {"no port bound", {true, 0, "10.0.0.2"}, kInterfaces, {}},
        {"IPv4 first, repeats once",
         {true, 7700, "::"},
         {"2001:db8::9", "10.1.1.1", "2001:db8::9", "10.1.1.1", "10.2.2.2"},
         {"tolvenbridge://10.1.1.1:7700", "tolvenbridge://10.2.2.2:7700", "tolvenbridge://[2001:db8::9]:7700"}},
        {"unreachable forms are left out",
         {true, 7700, "::"},
         {"127.9.9.9", "::1", "169.254.0.1", "fe80::2", "FE80::3", "fd00::1%2", "127.", "169.254."},
         {}},
        {"other case mixes of link-local are taken, and short texts",
         {true, 7700, "::"},
         {"Fe80::4", "fe80", "127", "169.254"},
         {"tolvenbridge://fe80:7700", "tolvenbridge://127:7700", "tolvenbridge://169.254:7700",
          "tolvenbridge://[Fe80::4]:7700"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(own_addresses(std::nullopt, c.direct, c.interfaces), c.links);
    }
}

TEST(OwnAddresses, TheOwnLinkComesFirst) {
    const std::string own = "tolvenbridge://room/abc?via=203.0.113.7:7700";
    EXPECT_EQ(own_addresses(own, {true, 7700, "10.0.0.2"}, kInterfaces),
              (Links{own, "tolvenbridge://10.0.0.2:7700"}));
    EXPECT_EQ(own_addresses(own, {false, 7700, "10.0.0.2"}, kInterfaces), Links{own});
    EXPECT_TRUE(own_addresses(std::nullopt, {}, kInterfaces).empty());
}

}  // namespace
}  // namespace tolvenbridge
