#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace libkvel {

// A host and port taken apart from "host:port" or "[host]:port".
struct HostPort {
    std::string_view host;  // a view into the parsed text, without brackets
    uint16_t port = 0;
};

// The one parser of host:port texts. No value for an empty host or port, a
// port outside 1..65535 or with anything but digits, an unbracketed host
// holding a ':' (IPv6 literals must be bracketed), or "[...]" not followed
// directly by ':'. The result views into text.
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace libkvel
