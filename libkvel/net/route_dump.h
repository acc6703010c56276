#pragma once

// The kernel's routing table as the gateway search needs it; internal to the
// local-address functions.

#include <string>
#include <vector>

namespace libkvel {

// The gateways of the main table's IPv4 default routes, lowest metric first
// (equal metrics keep the kernel's order), duplicates kept. False with an
// errno value in `error` when the netlink dump fails.
bool dump_default_gateways_v4(std::vector<std::string>& gateways, int& error);

}  // namespace libkvel
