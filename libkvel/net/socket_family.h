#pragma once

#include <cstdint>
#include <string_view>

namespace libkvel {

// The family mode of a socket. It also says how an IPv4 destination is written
// into a socket address for that socket: plain AF_INET for IPv4, IPv4-mapped
// IPv6 for the other two modes.
enum class SocketFamily : int32_t {
    IPv4 = 0,       // AF_INET
    IPv6 = 1,       // AF_INET6 with IPV6_V6ONLY 1
    DualStack = 2,  // AF_INET6 with IPV6_V6ONLY 0; IPv4 peers appear as ::ffff:a.b.c.d
};

// The word log lines use for a mode: "IPv4", "IPv6" or "dual stack".
constexpr std::string_view socket_family_word(SocketFamily family) {
    switch (family) {
        case SocketFamily::IPv4: return "IPv4";
        case SocketFamily::IPv6: return "IPv6";
        case SocketFamily::DualStack: return "dual stack";
    }
    return "IPv4";
}

}  // namespace libkvel
