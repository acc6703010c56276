#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/socket_family.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace libkvel {

enum class IpFamily : uint8_t {
    Unset = 0,
    IPv4 = 1,
    IPv6 = 2,
};

// An IPv4 or IPv6 address without a port; a plain value that any thread may use.
// An IPv4 address fills bytes[0..3] and leaves the rest zero, so equal
// addresses always have equal bytes and the hash can cover all 16.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};  // network byte order
    IpFamily family = IpFamily::Unset;

    // 4 bytes give IPv4, 16 bytes IPv6 (taken as they are: an IPv4-mapped
    // address stays IPv6); any other length gives nothing.
    static std::optional<IpAddress> from_bytes(ByteView raw);
    // AF_INET and AF_INET6; an IPv4-mapped AF_INET6 address folds to IPv4 so
    // that peers on dual-stack sockets compare equal to their IPv4 form.
    // Null or another family gives nothing. `sa` must point at a whole
    // sockaddr_in / sockaddr_in6 of the family it names.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);
    // An IPv4 literal, else an IPv6 literal (inet_pton forms); never resolves
    // names. An IPv4-mapped IPv6 literal stays IPv6.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return family == IpFamily::IPv4; }
    bool is_v6() const { return family == IpFamily::IPv6; }
    // An IPv4-mapped IPv6 address as the IPv4 address it carries, as
    // from_sockaddr folds it; any other address unchanged. For addresses from
    // text or configuration that are compared with the senders of packets.
    IpAddress unmapped() const;
    // Dotted decimal, or inet_ntop's compressed lower-case IPv6 form; empty for
    // an unset family.
    std::string to_string() const;
    // 64-bit FNV-1a over the family byte and the 16 address bytes. It is the
    // key of stored tables, so it must never change.
    uint64_t hash() const;
    // False for unset addresses and the private, loopback, link-local,
    // carrier-grade NAT, multicast and reserved ranges.
    bool is_public() const;
    // The next four read an IPv4-mapped IPv6 address as the IPv4 address it
    // carries, so a peer cannot slip ::ffff:127.0.0.1 past a loopback check.
    // All four are false for an unset family.
    // 127.0.0.0/8 and ::1.
    bool is_loopback() const;
    // 0.0.0.0 and ::.
    bool is_unspecified() const;
    // 224.0.0.0/4 and ff00::/8.
    bool is_multicast() const;
    // 255.255.255.255 only: a subnet's directed broadcast address cannot be
    // told from a host address without the prefix length. IPv6 has none.
    bool is_broadcast() const;
    // Writes the socket address that a socket of family mode `mode` needs to
    // reach this address: zeroes all of `out`, sets `len` to 16 or 28. An IPv4
    // address becomes ::ffff:a.b.c.d unless `mode` is IPv4. False, with `out`
    // zeroed and `len` untouched, for an unset family.
    bool to_sockaddr(uint16_t port, SocketFamily mode, sockaddr_storage& out, socklen_t& len) const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IP address with a port (host byte order). Empty: unset family, port 0.
struct Address {
    IpAddress ip;
    uint16_t port = 0;

    // The IP part is IpAddress::parse of `host`, unset when it is no literal.
    static Address from_host_port(std::string_view host, uint16_t port);

    bool empty() const { return ip.family == IpFamily::Unset && port == 0; }
    // "192.0.2.7:7700", "[2001:db8::1]:7700", ":7700" for an unset family.
    std::string to_string() const;
    // The IpAddress hash mixed with the port; stable like it.
    uint64_t hash() const;
    bool to_sockaddr(SocketFamily mode, sockaddr_storage& out, socklen_t& len) const {
        return ip.to_sockaddr(port, mode, out, len);
    }

    friend bool operator==(const Address&, const Address&) = default;
};

// What one host holds whole, and so what a budget per source counts against:
// an IPv4 address itself, or the /64 of an IPv6 address (the rest zeroed).
// An unset address stays unset.
IpAddress host_block(const IpAddress& ip);

// The address of a received packet or an accepted peer: IPv4 for AF_INET and
// IPv4-mapped AF_INET6, IPv6 otherwise; an empty Address for a null pointer or
// another family.
Address address_from_sockaddr(const sockaddr* sa);
void address_from_sockaddr_into(const sockaddr* sa, Address& out);

}  // namespace libkvel

template <>
struct std::hash<libkvel::IpAddress> {
    size_t operator()(const libkvel::IpAddress& ip) const noexcept { return static_cast<size_t>(ip.hash()); }
};

template <>
struct std::hash<libkvel::Address> {
    size_t operator()(const libkvel::Address& a) const noexcept { return static_cast<size_t>(a.hash()); }
};
