/*
 * Checks the text and URL helpers on literal strings, which needs neither a network nor a device.
 * The larger tests are tables: a row carries its input and the expected result, and SCOPED_TRACE
 * names the row in a failure message. They follow the path of the data, from finding text through
 * tag values and the choice of a service to resolving and splitting URLs. The last test differs,
 * since local_ipv4_toward opens a real UDP socket for an IPv4 literal.
 */
#include "libkvel/nat/upnp_description.h"

#include "libkvel/nat/nat_testing.h"
#include "libkvel/nat/upnp_client.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel {
namespace {

TEST(UpnpText, FindCaseInsensitive) {
    // The status line takes 15 bytes and its line end 2, so the first header starts at 17; that
    // header takes 13 with its line end, so the second starts at 30. A search from 18 misses the
    // first by one byte.
    const std::string text = "HTTP/1.1 200 OK\r\nLOCATION: x\r\nLocation: y";
    EXPECT_EQ(find_case_insensitive(text, "location:"), 17u);
    EXPECT_EQ(find_case_insensitive(text, "location:", 18), 30u);
    EXPECT_EQ(find_case_insensitive(text, "y"), text.size() - 1);
    EXPECT_EQ(find_case_insensitive(text, "yz"), std::string::npos);  // fewer bytes remain than it holds
    EXPECT_EQ(find_case_insensitive(text, "ok", text.size() + 5), std::string::npos);
    EXPECT_EQ(find_case_insensitive("", "a"), std::string::npos);
}

TEST(UpnpText, TagValues) {
    struct Row {
        const char* name;
        const char* text;
        const char* tag;
        const char* value;
    } rows[] = {
        {"plain", "<a><controlURL>/ctl</controlURL></a>", "controlURL", "/ctl"},
        {"any case, trimmed", "<CONTROLURL>\r\n\t /ctl \n</controlurl>", "controlURL", "/ctl"},
        {"attributes", "<controlURL kind=\"x\">/ctl</controlURL>", "controlURL", "/ctl"},
        {"a longer name with the same start", "<controlURLs>/ctl</controlURL>", "controlURL", "/ctl"},
        {"no closing tag", "<controlURL>/ctl", "controlURL", ""},
        {"no end of the opening tag", "<controlURL", "controlURL", ""},
        {"absent", "<other>/ctl</other>", "controlURL", ""},
        {"no entity decoding", "<e>a&amp;b</e>", "e", "a&amp;b"},
        {"first element only", "<e>1</e><e>2</e>", "e", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(xml_tag_value(row.text, row.tag), row.value);
    }
    // Offset 3 is the digit inside the first element, so the next opening tag found is the second
    // one, at 8.
    EXPECT_EQ(xml_tag_value("<e>1</e><e>2</e>", "e", 3), "2");
}

std::string service(const char* type, const char* control) {
    return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

// Document order decides, not the order of kWanServices: the rows hold PPP before IP and the
// reverse, and the earlier one wins both times. The type must match to its end, so a trailing x
// rules it out, while letter case is ignored in the match and kept in the result.
TEST(UpnpText, TheFirstWanServiceInDocumentOrderIsChosen) {
    const std::string layer3 = service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3");
    const std::string ip = service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ip");
    const std::string ip2 = service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2");
    const std::string ppp = service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp");
    const std::string no_control = service("urn:schemas-upnp-org:service:WANIPConnection:1", "");
    struct Row {
        const char* name;
        std::string description;
        const char* type;  // empty: none found
        const char* control;
    } rows[] = {
        {"PPP before IP", "<serviceList>" + layer3 + ppp + ip + "</serviceList>",
         "urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"},
        {"IP before PPP", "<serviceList>" + ip + ppp + "</serviceList>",
         "urn:schemas-upnp-org:service:WANIPConnection:1", "/ip"},
        {"version 2", ip2 + ip, "urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2"},
        {"an empty control URL is passed over", no_control + ppp, "urn:schemas-upnp-org:service:WANPPPConnection:1",
         "/ppp"},
        {"capital tags, type kept as written",
         "<SERVICE><SERVICETYPE> URN:schemas-upnp-org:service:WANIPConnection:1 </SERVICETYPE><CONTROLURL>/c"
         "</CONTROLURL></SERVICE>",
         "URN:schemas-upnp-org:service:WANIPConnection:1", "/c"},
        {"no WAN service", layer3, "", ""},
        {"a type with more after it", service("urn:schemas-upnp-org:service:WANIPConnection:1x", "/x"), "", ""},
        {"unclosed service", "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>",
         "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<WanService> found = find_wan_service(row.description);
        ASSERT_EQ(found.has_value(), *row.type != 0);
        if (!found) continue;
        EXPECT_EQ(found->service_type, row.type);
        EXPECT_EQ(found->control_url, row.control);
    }
    // URLBase stands outside the service element here, so this fails if it is looked up in the
    // service block alone.
    const std::optional<WanService> with_base =
        find_wan_service("<root><URLBase>http://192.0.2.1:5000/</URLBase>" + ip + "</root>");
    ASSERT_TRUE(with_base.has_value());
    EXPECT_EQ(with_base->url_base, "http://192.0.2.1:5000/");
}

TEST(UpnpText, ControlUrlsResolveAgainstTheBaseOrTheDescriptionsHost) {
    struct Row {
        const char* control;
        const char* base;
        const char* resolved;
    } rows[] = {
        {"/ctl/IPConn", "", "http://192.0.2.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "", "http://192.0.2.1:5000/ctl/IPConn"},
        {"/ctl/IPConn", "http://192.0.2.1:5000/", "http://192.0.2.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "http://192.0.2.1:5000", "http://192.0.2.1:5000/ctl/IPConn"},
        {"HTTP://192.0.2.1:5000/ctl", "http://elsewhere/", "HTTP://192.0.2.1:5000/ctl"},
        {"https://192.0.2.1/ctl", "", "http://192.0.2.1:5000/https://192.0.2.1/ctl"},
        {"", "http://192.0.2.1/", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.control);
        EXPECT_EQ(resolve_control_url(row.control, row.base, "192.0.2.1", 5000), row.resolved);
    }
    std::string host;
    uint16_t port = 0;
    std::string path;
    // split_http_url compares the scheme with lower-case http, so this case depends on parse_url
    // giving the scheme in lower case.
    ASSERT_TRUE(split_http_url("HTTP://192.0.2.1:5000/ctl/IPConn", host, port, path));
    EXPECT_EQ(host, "192.0.2.1");
    EXPECT_EQ(port, 5000);
    EXPECT_EQ(path, "/ctl/IPConn");
    EXPECT_FALSE(split_http_url("https://192.0.2.1/desc.xml", host, port, path));
    // A line break in the path would end the request line early and turn the rest into a header,
    // so the URL has to be refused as a whole.
    EXPECT_FALSE(split_http_url("http://192.0.2.1/ctl\r\nX: y", host, port, path));
}

TEST(UpnpText, LoopbackAndUnspecifiedHosts) {
    struct Row {
        const char* address;
        bool refused;
    } rows[] = {
        {"127.0.0.1", true}, {"127.200.0.9", true}, {"0.0.0.0", true},      {"::1", true},
        {"::", true},        {"::ffff:127.0.0.1", true}, {"192.168.1.1", false}, {"10.0.0.1", false},
        {"fe80::1", false},  {"::ffff:192.0.2.1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // The parsed address is dereferenced unchecked, so a new row must hold text that
        // IpAddress::parse accepts.
        EXPECT_EQ(is_loopback_or_unspecified(*IpAddress::parse(row.address)), row.refused);
    }
}

TEST(UpnpText, LocalAddressTowardAHostIsIpv4Only) {
    // The result is this host's own end of the route, not the address asked about. The other two
    // inputs fail in inet_pton and give an empty string before a socket is opened.
    EXPECT_EQ(local_ipv4_toward("127.0.0.9", 1900), "127.0.0.1");
    EXPECT_EQ(local_ipv4_toward("::1", 1900), "");
    EXPECT_EQ(local_ipv4_toward("gateway", 1900), "");
}

}  // namespace
}  // namespace libkvel
