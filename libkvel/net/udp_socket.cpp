#include "libkvel/net/udp_socket.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/net/posix_socket.h"
#include "libkvel/net/socket_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace libkvel {

namespace {

constexpr const char* kCat = "socket";

// The size a buffer option really got. Linux reports twice the usable size
// it granted and caps requests at net.core.rmem_max / wmem_max silently.
void log_if_clamped(SOCKET s, int name, const char* label, int32_t asked) {
    int granted = 0;
    if (platform::get_int_option(s, SOL_SOCKET, name, granted) && granted / 2 < asked) {
        KVEL_DEBUG(kCat, label << " clamped to " << granted / 2 << " (asked " << asked << ")");
    }
}

}  // namespace

SOCKET create_udp_socket(int32_t port, const std::string& bind_address, SocketFamily family) {
    if (!is_valid_port(port)) return INVALID_SOCKET;
    const std::string_view word = socket_family_word(family);
    KVEL_DEBUG(kCat, "Creating " << word << " UDP socket on port " << port
                                 << (bind_address.empty() ? "" : " bound to ") << bind_address);
    const SOCKET s = platform::open_socket(family == SocketFamily::IPv4 ? AF_INET : AF_INET6, SOCK_DGRAM);
    if (!is_valid_socket(s)) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to create " << word << " UDP socket (error: " << code << ")");
        return INVALID_SOCKET;
    }
    // No SO_REUSEADDR: on Linux it lets a second socket bind the same unicast
    // port and take part of its datagrams, so "port taken, try the next one"
    // would never happen. Unconnected UDP sockets get no ICMP resets here, so
    // there is nothing to switch off either.
    apply_family_rule(s, family);
    if (!bind_socket(s, family, bind_address, port, "UDP socket")) return INVALID_SOCKET;
    if (port == 0) {
        const uint16_t found = get_local_port(s);
        if (found != 0) {
            KVEL_DEBUG(kCat, word << " UDP socket bound to ephemeral port " << found);
        } else {
            KVEL_DEBUG(kCat, word << " UDP socket bound to ephemeral port (unknown)");
        }
    } else {
        KVEL_DEBUG(kCat, word << " UDP socket bound to port " << port);
    }
    return s;
}

bool set_socket_buffer_sizes(SOCKET s, int32_t receive_bytes, int32_t send_bytes) {
    bool ok = true;
    if (receive_bytes > 0) {
        if (!platform::set_int_option(s, SOL_SOCKET, SO_RCVBUF, receive_bytes)) {
            KVEL_DEBUG(kCat, "Could not set SO_RCVBUF to " << receive_bytes);
            ok = false;
        } else {
            log_if_clamped(s, SO_RCVBUF, "SO_RCVBUF", receive_bytes);
        }
    }
    if (send_bytes > 0) {
        if (!platform::set_int_option(s, SOL_SOCKET, SO_SNDBUF, send_bytes)) {
            KVEL_DEBUG(kCat, "Could not set SO_SNDBUF to " << send_bytes);
            ok = false;
        } else {
            log_if_clamped(s, SO_SNDBUF, "SO_SNDBUF", send_bytes);
        }
    }
    return ok;
}

bool resolve_to_sockaddr(const std::string& host, int32_t port, SocketFamily mode, sockaddr_storage& out,
                         socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    std::string v6_text;
    if (is_ipv6_literal(host)) {
        v6_text = host;
    } else if (mode == SocketFamily::IPv6) {
        v6_text = resolve_hostname_v6(host);
        if (v6_text.empty()) {
            KVEL_DEBUG(kCat, "Failed to resolve hostname to IPv6: " << escaped(host));
            return false;
        }
    } else {
        const std::string v4_text = resolve_hostname(host);
        if (v4_text.empty()) {
            KVEL_ERROR(kCat, "Failed to resolve hostname: " << escaped(host));
            return false;
        }
        in_addr a{};
        if (::inet_pton(AF_INET, v4_text.c_str(), &a) != 1) {
            KVEL_ERROR(kCat, "Invalid IPv4 address: " << v4_text);
            return false;
        }
        IpAddress ip = *IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&a), 4});
        return ip.to_sockaddr(static_cast<uint16_t>(port), mode, out, len);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, v6_text.c_str(), &a6) != 1) {
        KVEL_ERROR(kCat, "Invalid IPv6 address: " << v6_text);
        return false;
    }
    IpAddress ip = *IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&a6), 16});
    return ip.to_sockaddr(static_cast<uint16_t>(port), mode, out, len);
}

int32_t send_udp_data(SOCKET s, const Bytes& data, const Address& to, SocketFamily mode) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!to.to_sockaddr(mode, ss, len)) return -1;
    const ssize_t n = platform::send_to(s, data.data(), data.size(), reinterpret_cast<const sockaddr*>(&ss), len);
    if (n < 0) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to send UDP data to " << to.to_string() << " (error: " << code << ")");
        return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t send_udp_data_to_host(SOCKET s, const Bytes& data, const std::string& host, int32_t port,
                              SocketFamily mode) {
    KVEL_DEBUG(kCat, "Sending " << data.size() << " bytes to " << escaped(host) << ":" << port);
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!resolve_to_sockaddr(host, port, mode, ss, len)) return -1;
    const ssize_t n = platform::send_to(s, data.data(), data.size(), reinterpret_cast<const sockaddr*>(&ss), len);
    if (n < 0) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to send UDP data to " << escaped(host) << ":" << port << " (error: " << code << ")");
        return -1;
    }
    KVEL_DEBUG(kCat, "Successfully sent " << n << " bytes to " << escaped(host) << ":" << port);
    return static_cast<int32_t>(n);
}

int32_t send_datagram(SOCKET s, const uint8_t* data, size_t length, const Address& to, SocketFamily mode) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!to.to_sockaddr(mode, ss, len)) return -1;
    const ssize_t n = platform::send_to(s, data, length, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<int32_t>(n);
    const int code = platform::last_error();
    if (platform::is_would_block(code)) return 0;
    KVEL_DEBUG(kCat, "Failed to send datagram to " << to.to_string() << " (error: " << code << ")");
    return -1;
}

Bytes receive_udp_data(SOCKET s, size_t max_bytes, Address& sender, int32_t timeout_ms, SOCKET wake, bool* error) {
    if (error != nullptr) *error = false;
    if (timeout_ms >= 0 || wake != INVALID_SOCKET) {
        bool readable = false;
        const int rc = platform::wait_readable(s, wake, timeout_ms, readable);
        if (rc == 0) return {};
        if (rc < 0) {
            const int code = platform::last_error();
            KVEL_ERROR(kCat, "Select error while waiting for UDP data: " << code);
            if (error != nullptr) *error = true;
            return {};
        }
        if (!readable) return {};
    }
    Bytes buffer(max_bytes, 0);
    sockaddr_storage from;
    const ssize_t n = platform::receive_from(s, buffer.data(), buffer.size(), from);
    if (n < 0) {
        const int code = platform::last_error();
        if (platform::is_would_block(code)) return {};
        if (code == platform::kNetReset || code == platform::kConnReset) {
            KVEL_DEBUG(kCat, "Transient UDP receive error: " << code);
            return {};
        }
        KVEL_DEBUG(kCat, "Failed to receive UDP data: " << code);
        if (error != nullptr) *error = true;
        return {};
    }
    if (n == 0) {
        KVEL_DEBUG(kCat, "Received empty UDP packet");
        return {};
    }
    address_from_sockaddr_into(reinterpret_cast<const sockaddr*>(&from), sender);
    KVEL_DEBUG(kCat, "Received " << n << " bytes from " << sender.to_string());
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

int32_t receive_datagram(SOCKET s, uint8_t* buffer, size_t size, Address& sender) {
    sockaddr_storage from;
    const ssize_t n = platform::receive_from(s, buffer, size, from);
    if (n >= 0) {
        address_from_sockaddr_into(reinterpret_cast<const sockaddr*>(&from), sender);
        return static_cast<int32_t>(n);
    }
    const int code = platform::last_error();
    if (platform::is_would_block(code)) return -1;
    if (code == platform::kNetReset || code == platform::kConnReset) return -2;
    KVEL_DEBUG(kCat, "Failed to receive datagram: " << code);
    return -2;
}

}  // namespace libkvel
