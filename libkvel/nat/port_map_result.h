#pragma once

// What a port-mapping client reports for one mapping attempt. It goes to the
// port-mapping service's callback; the bus event for a usable mapping is
// PortMapped.

#include <cstdint>
#include <string>
#include <string_view>

namespace libkvel {

inline constexpr uint8_t kMapTcp = 0;
inline constexpr uint8_t kMapUdp = 1;
inline constexpr uint8_t kBackendUpnp = 0;
inline constexpr uint8_t kBackendNatPmp = 1;

struct PortMapResult {
    uint8_t backend = kBackendUpnp;  // kBackendUpnp or kBackendNatPmp
    uint8_t protocol = kMapTcp;      // kMapTcp or kMapUdp
    bool success = false;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;  // granted on success, last asked for on failure
    std::string external_ip;     // as the client last learnt it (an IP literal); may be empty
    std::string error;           // empty on success
};

inline std::string_view map_protocol_name(uint8_t protocol) { return protocol == kMapTcp ? "TCP" : "UDP"; }
inline std::string_view map_backend_name(uint8_t backend) { return backend == kBackendUpnp ? "UPnP" : "NAT-PMP"; }

}  // namespace libkvel
