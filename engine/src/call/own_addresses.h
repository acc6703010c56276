#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The links under which others reach a call: its own room or peer link first,
// then one direct link per address it listens on. The own link is written by
// the people layer's link formatter, which sits above the call, so the call
// hands it in as text.
namespace tolvenbridge {

struct DirectLinks {
    bool listens = false;      // the node was asked to listen for links
    uint16_t port = 0;         // the port it bound; 0 gives no direct link
    std::string bind_address;  // as configured; empty, "::" and "0.0.0.0" mean every interface
};

// The hosts direct links name: the bind address alone when it names one;
// otherwise the interface addresses that others may reach (no loopback,
// link-local, zoned or repeated texts, no IPv6 when bound to "0.0.0.0"),
// IPv4 before IPv6, each group in the order given.
std::vector<std::string> direct_link_hosts(std::string_view bind_address, const std::vector<std::string>& interfaces);

// "tolvenbridge://host:port", an IPv6 host in square brackets.
std::string address_link(std::string_view host, uint16_t port);

// The own link (when the call has one) and then the direct links for the
// given interface addresses (the call passes libkvel::get_local_addresses()).
std::vector<std::string> own_addresses(const std::optional<std::string>& own_link, const DirectLinks& direct,
                                       const std::vector<std::string>& interfaces);

}  // namespace tolvenbridge
