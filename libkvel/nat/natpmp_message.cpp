/*
 * Builds NAT-PMP requests as byte strings and parses the gateway's answers, without state or I/O.
 * Requests are appended field by field in wire order. The readers test the length before they
 * index into the datagram and return nullopt for one that does not match, whereas a refusal comes
 * back as a value with a non-zero result.
 */
#include "libkvel/nat/natpmp_message.h"

#include "libkvel/nat/port_map_result.h"

namespace libkvel {

namespace {

uint16_t u16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t u32(ByteView b, size_t at) {
    // Widened before the shift: in a promoted int, a first byte of 0x80 or more would not fit.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

uint8_t natpmp_map_opcode(uint8_t protocol) { return protocol == kMapUdp ? kNatPmpOpUdp : kNatPmpOpTcp; }

Bytes natpmp_external_address_request() { return Bytes{0, 0}; }

Bytes natpmp_map_request(uint8_t protocol, uint16_t internal_port, uint16_t external_port, uint32_t lifetime) {
    Bytes out{0, natpmp_map_opcode(protocol), 0, 0};
    put16(out, internal_port);
    put16(out, external_port);
    // High half first: 3600 goes out as 00 00 0e 10.
    put16(out, static_cast<uint16_t>(lifetime >> 16));
    put16(out, static_cast<uint16_t>(lifetime));
    return out;
}

std::optional<NatPmpExternalAddress> read_natpmp_external_address(ByteView d) {
    if (d.size() < 12 || d[0] != 0 || d[1] != 128) return std::nullopt;
    NatPmpExternalAddress out;
    out.result = u16(d, 2);
    // Bytes 4 to 7, the gateway's epoch time, are not read.
    if (out.result == 0) out.address = IpAddress::from_bytes(d.subspan(8, 4));
    return out;
}

std::optional<NatPmpMapping> read_natpmp_mapping(ByteView d, uint8_t request_opcode, uint16_t internal_port) {
    if (d.size() < 16 || d[0] != 0 || d[1] != 128 + request_opcode) return std::nullopt;
    NatPmpMapping out;
    out.result = u16(d, 2);
    out.internal_port = u16(d, 8);
    if (out.internal_port != internal_port) return std::nullopt;
    out.external_port = u16(d, 10);
    out.lifetime = u32(d, 12);
    return out;
}

std::string_view natpmp_result_text(uint16_t code) {
    switch (code) {
        case 0: return "success";
        case 1: return "unsupported version";
        case 2: return "not authorized / refused";
        case 3: return "network failure";
        case 4: return "out of resources";
        case 5: return "unsupported opcode";
        default: return "unknown error";
    }
}

}  // namespace libkvel
