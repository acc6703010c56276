#pragma once

// NAT-PMP messages (RFC 6886): the requests this host sends to port 5351 of
// its gateway and readers of the gateway's answers. Big-endian throughout.
// The readers take any bytes and check version, opcode and length; where
// the answer came from is the caller's to check.

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace libkvel {

inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr uint8_t kNatPmpOpUdp = 1;
inline constexpr uint8_t kNatPmpOpTcp = 2;

struct NatPmpExternalAddress {
    uint16_t result = 0;
    std::optional<IpAddress> address;  // only with result 0
};

struct NatPmpMapping {
    uint16_t result = 0;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;
    uint32_t lifetime = 0;  // granted, in seconds
};

// The MAP opcode for a protocol (kMapTcp or kMapUdp).
uint8_t natpmp_map_opcode(uint8_t protocol);

Bytes natpmp_external_address_request();
// A delete is a request with external port 0 and lifetime 0.
Bytes natpmp_map_request(uint8_t protocol, uint16_t internal_port, uint16_t external_port, uint32_t lifetime);

// At least 12 bytes, version 0, opcode 128.
std::optional<NatPmpExternalAddress> read_natpmp_external_address(ByteView datagram);
// At least 16 bytes, version 0, opcode 128 + the request's, and the internal
// port of the request.
std::optional<NatPmpMapping> read_natpmp_mapping(ByteView datagram, uint8_t request_opcode, uint16_t internal_port);

// "success", "unsupported version", ... "unknown error" for codes past 5.
std::string_view natpmp_result_text(uint16_t code);

}  // namespace libkvel
