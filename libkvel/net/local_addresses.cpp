#include "libkvel/net/local_addresses.h"

#include "libkvel/core/logger.h"
#include "libkvel/net/route_dump.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace libkvel {

namespace {

constexpr const char* kCat = "network_utils";

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Every address of one family, in the kernel's order; interfaces that are
// down keep their addresses in the list.
std::vector<std::string> list_family(int family, const char* word) {
    KVEL_DEBUG(kCat, "Getting local " << word << " interface addresses");
    std::vector<std::string> out;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        const int code = errno;
        KVEL_ERROR(kCat, "GetAdaptersAddresses failed with error: " << code);
    } else {
        for (const ifaddrs* it = all; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
            char text[INET6_ADDRSTRLEN];
            const void* raw = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
            if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
            out.emplace_back(text);
            KVEL_DEBUG(kCat, "Found local " << word << " address: " << text);
        }
        ::freeifaddrs(all);
    }
    KVEL_DEBUG(kCat, "Found " << out.size() << " local " << word << " addresses");
    return out;
}

}  // namespace

std::vector<std::string> get_local_ipv4_addresses() { return list_family(AF_INET, "IPv4"); }

std::vector<std::string> get_local_ipv6_addresses() { return list_family(AF_INET6, "IPv6"); }

std::vector<std::string> get_local_addresses() {
    KVEL_DEBUG(kCat, "Getting all local interface addresses (IPv4 and IPv6)");
    std::vector<std::string> all = get_local_ipv4_addresses();
    const size_t v4_count = all.size();
    std::vector<std::string> v6 = get_local_ipv6_addresses();
    all.insert(all.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
    KVEL_DEBUG(kCat, "Found " << all.size() << " total local interface addresses (" << v4_count << " IPv4, "
                              << (all.size() - v4_count) << " IPv6)");
    return all;
}

void guess_gateways_from_local_addresses(std::vector<std::string>& candidates) {
    for (const std::string& local : get_local_ipv4_addresses()) {
        if (local.empty() || local == "127.0.0.1") continue;
        const size_t dot = local.rfind('.');
        if (dot == std::string::npos) continue;
        std::string guess = local.substr(0, dot) + ".1";
        if (!contains(candidates, guess)) candidates.push_back(std::move(guess));
    }
}

std::vector<std::string> get_default_gateway_candidates() {
    std::vector<std::string> candidates;
    std::vector<std::string> gateways;
    int error = 0;
    if (dump_default_gateways_v4(gateways, error)) {
        for (std::string& g : gateways) {
            if (g.empty() || g == "0.0.0.0" || contains(candidates, g)) continue;
            candidates.push_back(std::move(g));
        }
    } else {
        KVEL_DEBUG(kCat, "GetAdaptersInfo failed with error: " << error);
    }
    guess_gateways_from_local_addresses(candidates);
    KVEL_DEBUG(kCat, "Detected " << candidates.size() << " default gateway candidate(s)");
    return candidates;
}

bool is_public_address(const std::string& text) {
    const auto ip = IpAddress::parse(text);
    return ip && ip->is_public();
}

}  // namespace libkvel
