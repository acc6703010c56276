#include "libkvel/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace libkvel {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool is_v4_mapped(const uint8_t* b) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

IpAddress make_v4(const uint8_t* four) {
    IpAddress ip;
    std::memcpy(ip.bytes.data(), four, 4);
    ip.family = IpFamily::IPv4;
    return ip;
}

IpAddress make_v6(const uint8_t* sixteen) {
    IpAddress ip;
    std::memcpy(ip.bytes.data(), sixteen, 16);
    ip.family = IpFamily::IPv6;
    return ip;
}

}  // namespace

std::optional<IpAddress> IpAddress::from_bytes(ByteView raw) {
    if (raw.size() == 4) return make_v4(raw.data());
    if (raw.size() == 16) return make_v6(raw.data());
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        return make_v4(reinterpret_cast<const uint8_t*>(&sin.sin_addr));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
        return is_v4_mapped(b) ? make_v4(b + 12) : make_v6(b);
    }
    return std::nullopt;
}

IpAddress IpAddress::unmapped() const {
    return is_v6() && is_v4_mapped(bytes.data()) ? make_v4(bytes.data() + 12) : *this;
}

IpAddress IpAddress::host_prefix() const {
    IpAddress out = unmapped();
    if (out.is_v6()) std::fill(out.bytes.begin() + 8, out.bytes.end(), uint8_t{0});
    return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string; the longest IPv6 form fits in 45
    // characters, and an embedded NUL must not cut a text short into a literal.
    char buf[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    uint8_t raw[16];
    if (inet_pton(AF_INET, buf, raw) == 1) return make_v4(raw);
    if (inet_pton(AF_INET6, buf, raw) == 1) return make_v6(raw);
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    const char* out = nullptr;
    if (family == IpFamily::IPv4) {
        out = inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    } else if (family == IpFamily::IPv6) {
        out = inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return out != nullptr ? std::string(out) : std::string();
}

uint64_t IpAddress::hash() const {
    uint64_t h = kFnvOffset;
    h ^= static_cast<uint8_t>(family);
    h *= kFnvPrime;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= kFnvPrime;
    }
    return h;
}

bool IpAddress::is_public() const {
    const uint8_t* b = bytes.data();
    if (family == IpFamily::IPv4) {
        if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
        if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] >= 224) return false;
        return true;
    }
    if (family == IpFamily::IPv6) {
        static constexpr uint8_t kZero[15] = {};
        if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;
        if (b[0] == 0xFC || b[0] == 0xFD) return false;
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
        if (b[0] == 0xFF) return false;
        return true;
    }
    return false;
}

bool IpAddress::is_loopback() const {
    const IpAddress a = unmapped();
    if (a.is_v4()) return a.bytes[0] == 127;
    if (!a.is_v6()) return false;
    static constexpr uint8_t kZero[15] = {};
    return std::memcmp(a.bytes.data(), kZero, 15) == 0 && a.bytes[15] == 1;
}

bool IpAddress::is_unspecified() const {
    const IpAddress a = unmapped();
    if (a.family == IpFamily::Unset) return false;
    static constexpr uint8_t kZero[16] = {};
    return std::memcmp(a.bytes.data(), kZero, a.is_v4() ? 4 : 16) == 0;
}

bool IpAddress::is_multicast() const {
    const IpAddress a = unmapped();
    if (a.is_v4()) return (a.bytes[0] & 0xF0) == 0xE0;
    return a.is_v6() && a.bytes[0] == 0xFF;
}

bool IpAddress::is_broadcast() const {
    const IpAddress a = unmapped();
    return a.is_v4() && a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255;
}

bool is_dial_target(const Address& address, bool allow_loopback) {
    const IpAddress& ip = address.ip;
    if (ip.family == IpFamily::Unset || address.port == 0) return false;
    if (ip.is_unspecified() || ip.is_multicast() || ip.is_broadcast()) return false;
    return allow_loopback || !ip.is_loopback();
}

bool IpAddress::to_sockaddr(uint16_t port, SocketFamily mode, sockaddr_storage& out, socklen_t& len) const {
    std::memset(&out, 0, sizeof out);
    if (family == IpFamily::IPv6 || (family == IpFamily::IPv4 && mode != SocketFamily::IPv4)) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        auto* b = reinterpret_cast<uint8_t*>(&sin6.sin6_addr);
        if (family == IpFamily::IPv6) {
            std::memcpy(b, bytes.data(), 16);
        } else {
            b[10] = 0xFF;
            b[11] = 0xFF;
            std::memcpy(b + 12, bytes.data(), 4);
        }
        std::memcpy(&out, &sin6, sizeof sin6);
        len = sizeof sin6;
        return true;
    }
    if (family == IpFamily::IPv4) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, bytes.data(), 4);
        std::memcpy(&out, &sin, sizeof sin);
        len = sizeof sin;
        return true;
    }
    return false;
}

Address Address::from_host_port(std::string_view host, uint16_t port) {
    Address a;
    if (auto ip = IpAddress::parse(host)) a.ip = *ip;
    a.port = port;
    return a;
}

std::string Address::to_string() const {
    std::string out;
    if (ip.family == IpFamily::IPv6) {
        out += '[';
        out += ip.to_string();
        out += "]:";
    } else {
        out += ip.to_string();
        out += ':';
    }
    out += std::to_string(port);
    return out;
}

uint64_t Address::hash() const {
    const uint64_t h = ip.hash();
    return h ^ ((h << 6) + (h >> 2) + 0x9e3779b97f4a7c15ull + port);
}

void address_from_sockaddr_into(const sockaddr* sa, Address& out) {
    out = Address{};
    auto ip = IpAddress::from_sockaddr(sa);
    if (!ip) return;
    out.ip = *ip;
    uint16_t net_port = 0;
    // sin_port and sin6_port sit at the same offset, just after the family.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    std::memcpy(&net_port, reinterpret_cast<const uint8_t*>(sa) + offsetof(sockaddr_in, sin_port), 2);
    out.port = ntohs(net_port);
}

Address address_from_sockaddr(const sockaddr* sa) {
    Address a;
    address_from_sockaddr_into(sa, a);
    return a;
}

}  // namespace libkvel
