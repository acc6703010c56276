#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "libkvel/dht/node_id.h"
#include "libkvel/net/address.h"

// BEP 42 ties a node id to its public IP: the first 21 bits are a CRC-32C of
// the masked address and a 3-bit random value that the id's last byte keeps.
// Plain functions; any thread.
namespace libkvel::dht {

using Bep42Prefix = std::array<uint8_t, 3>;  // the low 3 bits of byte 2 are 0

// Nothing for an address of neither family. `r` counts modulo 8.
std::optional<Bep42Prefix> bep42_prefix(const IpAddress& ip, uint8_t r);
// Draws the random parts from `generator`; nothing for an address of neither family.
std::optional<NodeId> make_bep42_node_id(const IpAddress& ip, std::mt19937& generator);
// Any id fits a non-public address or one of neither family.
bool bep42_id_valid(const NodeId& id, const IpAddress& ip);
inline bool bep42_id_valid(const NodeId& id, const Address& address) { return bep42_id_valid(id, address.ip); }
inline bool is_public_ip(const IpAddress& ip) { return ip.is_public(); }

}  // namespace libkvel::dht
