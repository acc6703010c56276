#pragma once

#include <cstdint>
#include <string_view>

namespace libkvel {

// How a peer is reached. Passed across interfaces as a 32-bit integer.
enum class TransportKind : int32_t {
    tcp = 0,
    udp = 1,
    relay = 2,
};

// Static text; "?" for a value outside the enumeration.
constexpr std::string_view transport_kind_name(TransportKind kind) {
    switch (kind) {
        case TransportKind::tcp: return "tcp";
        case TransportKind::udp: return "udp";
        case TransportKind::relay: return "relay";
    }
    return "?";
}

}  // namespace libkvel
