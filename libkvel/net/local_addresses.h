#pragma once

#include "libkvel/net/address.h"

#include <string>
#include <vector>

// What the host's interfaces carry, computed afresh on every call and logged
// under "network_utils". Any thread may call; the listing blocks for as long
// as the kernel query takes. Address texts are inet_ntop forms without a
// port, brackets or zone suffix.

namespace libkvel {

// In the kernel's interface order, with nothing filtered or de-duplicated:
// down interfaces, loopback, link-local and temporary addresses all appear.
// A failed listing gives what was gathered, possibly nothing.
std::vector<std::string> get_local_addresses();  // every IPv4 text, then every IPv6 text
std::vector<std::string> get_local_ipv4_addresses();
std::vector<std::string> get_local_ipv6_addresses();

// IPv4 texts that may be the default gateway, most likely first: the
// gateways of the main table's default routes in metric order, then one
// a.b.c.1 guess per local /24.
std::vector<std::string> get_default_gateway_candidates();
// Appends the a.b.c.1 guesses for the local IPv4 addresses that `candidates`
// does not hold yet.
void guess_gateways_from_local_addresses(std::vector<std::string>& candidates);

// True when `text` is an IP literal of a globally routable address
// (IpAddress::is_public); false for host names and anything unparsable.
bool is_public_address(const std::string& text);

}  // namespace libkvel
