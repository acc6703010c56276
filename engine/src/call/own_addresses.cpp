#include "engine/src/call/own_addresses.h"

#include <algorithm>

namespace tolvenbridge {

namespace {

bool unreachable(std::string_view a, std::string_view bind_address) {
    if (a.size() >= 4 && a.starts_with("127.")) return true;
    if (a == "::1") return true;
    if (a.size() >= 8 && a.starts_with("169.254.")) return true;
    if (a.size() > 4 && (a.starts_with("fe80:") || a.starts_with("FE80:"))) return true;
    if (a.find('%') != std::string_view::npos) return true;
    return bind_address == "0.0.0.0" && a.find(':') != std::string_view::npos;
}

bool is_v6(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

std::vector<std::string> direct_link_hosts(std::string_view bind_address, const std::vector<std::string>& interfaces) {
    if (!bind_address.empty() && bind_address != "::" && bind_address != "0.0.0.0") {
        return {std::string(bind_address)};
    }
    std::vector<std::string> hosts;
    for (const auto& a : interfaces) {
        if (unreachable(a, bind_address)) continue;
        if (std::find(hosts.begin(), hosts.end(), a) != hosts.end()) continue;
        hosts.push_back(a);
    }
    std::stable_partition(hosts.begin(), hosts.end(), [](const std::string& h) { return !is_v6(h); });
    return hosts;
}

std::string address_link(std::string_view host, uint16_t port) {
    std::string out = "tolvenbridge://";
    if (is_v6(host)) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

std::vector<std::string> own_addresses(const std::optional<std::string>& own_link, const DirectLinks& direct,
                                       const std::vector<std::string>& interfaces) {
    std::vector<std::string> links;
    if (own_link) links.push_back(*own_link);
    if (!direct.listens || direct.port == 0) return links;
    for (const auto& host : direct_link_hosts(direct.bind_address, interfaces)) {
        links.push_back(address_link(host, direct.port));
    }
    return links;
}

}  // namespace tolvenbridge
