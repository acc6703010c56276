#pragma once

// The text side of UPnP IGD: reading a device description and SOAP answers
// without an XML parser (tags are found as text, case-insensitively), and
// splitting and resolving the URLs they hold. Pure functions, any thread.
// Everything here reads what a device on the LAN wrote: nothing is trusted
// beyond the bounds each function states.

#include "libkvel/net/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libkvel {

// The gateway's WAN connection service that every SOAP call goes to.
struct UpnpDevice {
    std::string control_url;   // absolute; for logs and as the found mark
    std::string service_type;  // as the description wrote it; the SOAP namespace
    std::string control_host;  // an IP literal: the SSDP responder's address
    uint16_t control_port = 80;
    std::string control_path = "/";
    std::string local_ip;  // this host toward the gateway; sent as NewInternalClient

    bool found() const { return !control_url.empty() && !service_type.empty(); }
};

// The service a description offers and where its control URL is relative to.
struct WanService {
    std::string service_type;
    std::string control_url;  // as written, possibly relative
    std::string url_base;     // the URLBase element, empty when absent
};

// The first position at or after `from` where `needle` occurs, both compared
// byte by byte in lower case; npos when absent.
size_t find_case_insensitive(std::string_view text, std::string_view needle, size_t from = 0);
// The trimmed content of the first <tag ...>...</tag> at or after `from`;
// a longer tag name with the same beginning matches too. Empty when absent.
std::string xml_tag_value(std::string_view text, std::string_view tag, size_t from = 0);
// The first service block in document order whose type is WANIPConnection:2,
// WANIPConnection:1 or WANPPPConnection:1 and whose controlURL is not empty.
std::optional<WanService> find_wan_service(std::string_view description);
// Only the scheme "http" is taken; host, port and path as parse_url gives them.
bool split_http_url(std::string_view url, std::string& host, uint16_t& port, std::string& path);
// An absolute control URL: an "http://" URL as it is, else a path put after
// the URL base (one trailing "/" dropped) or after http://host:port.
std::string resolve_control_url(std::string_view control_url, std::string_view url_base, const std::string& host,
                                uint16_t port);
// Loopback and unspecified addresses, IPv4-mapped ones included: a URL from
// the LAN that names one would point this host at its own services.
bool is_loopback_or_unspecified(const IpAddress& ip);

}  // namespace libkvel
