#include "libkvel/net/socket.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/name_resolution.h"
#include "libkvel/net/posix_socket.h"
#include "libkvel/net/socket_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace libkvel {

namespace {

constexpr const char* kCat = "socket";

std::mutex g_init_mutex;
bool g_initialised = false;

}  // namespace

void apply_family_rule(SOCKET s, SocketFamily family) {
    if (family == SocketFamily::IPv4) return;
    const int v6only = family == SocketFamily::IPv6 ? 1 : 0;
    if (!platform::set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, v6only) && family == SocketFamily::DualStack) {
        const int code = platform::last_error();
        KVEL_WARN(kCat, "Failed to disable IPv6-only mode, will be IPv6 only (error: " << code << ")");
    }
}

namespace {

bool make_bind_address(SocketFamily family, const std::string& text, int32_t port, sockaddr_storage& out,
                       socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    if (family == SocketFamily::IPv4) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!text.empty() && inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) {
            KVEL_ERROR(kCat, "Invalid IPv4 bind address: " << text);
            return false;
        }
        std::memcpy(&out, &sin, sizeof sin);
        len = sizeof sin;
        return true;
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    sin6.sin6_addr = in6addr_any;
    if (!text.empty() && inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) != 1) {
        KVEL_ERROR(kCat, "Invalid IPv6 bind address: " << text);
        return false;
    }
    std::memcpy(&out, &sin6, sizeof sin6);
    len = sizeof sin6;
    return true;
}

}  // namespace

bool bind_socket(SOCKET s, SocketFamily family, const std::string& bind_address, int32_t port, const char* what) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!make_bind_address(family, bind_address, port, ss, len)) {
        close_socket(s);
        return false;
    }
    if (::bind(socket_fd(s), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to bind " << socket_family_word(family) << " " << what << " to port " << port
                                           << " (error: " << code << ")");
        fail_socket(s, code);
        return false;
    }
    return true;
}

int last_socket_error() { return platform::last_error(); }
void set_last_socket_error(int code) { platform::set_last_error(code); }
bool socket_error_is_would_block(int code) { return platform::is_would_block(code); }

bool init_socket_library() {
    std::lock_guard lock(g_init_mutex);
    if (g_initialised) return true;
    if (!platform::startup()) {
        KVEL_ERROR(kCat, "WSAStartup failed: " << platform::last_error());
        return false;
    }
    KVEL_DEBUG(kCat, "Windows Socket API initialized");
    g_initialised = true;
    KVEL_DEBUG(kCat, "Socket library initialized");
    return true;
}

bool is_valid_socket(SOCKET s) { return s != INVALID_SOCKET; }

bool is_valid_port(int32_t port) {
    if (static_cast<uint32_t>(port) <= 65535u) return true;
    KVEL_ERROR(kCat, "Invalid port number: " << port << " (must be 0-65535)");
    return false;
}

void close_socket(SOCKET s) {
    if (s == INVALID_SOCKET) return;
    KVEL_DEBUG(kCat, "Closing socket " << s);
    platform::close_handle(s);
}

SOCKET fail_socket(SOCKET s, int code) {
    close_socket(s);
    platform::set_last_error(code);
    return INVALID_SOCKET;
}

bool last_error_is_address_in_use() {
    const int code = platform::last_error();
    return code == platform::kAddressInUse || code == platform::kAccessDenied;
}

uint16_t get_local_port(SOCKET s) {
    const std::optional<Address> local = get_local_address(s);
    return local ? local->port : 0;
}

std::optional<Address> get_local_address(SOCKET s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket_fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return std::nullopt;
    return address_from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

std::optional<Address> get_peer_address(SOCKET s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(socket_fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return std::nullopt;
    return address_from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

int get_socket_error(SOCKET s) {
    int pending = 0;
    if (!platform::get_int_option(s, SOL_SOCKET, SO_ERROR, pending)) return platform::last_error();
    return pending;
}

bool set_socket_nonblocking(SOCKET s) {
    if (!platform::set_nonblocking(s, true)) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to set socket to non-blocking mode (error: " << code << ")");
        return false;
    }
    KVEL_DEBUG(kCat, "Socket set to non-blocking mode");
    return true;
}

bool set_socket_blocking(SOCKET s) {
    if (!platform::set_nonblocking(s, false)) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to set socket to blocking mode (error: " << code << ")");
        return false;
    }
    KVEL_DEBUG(kCat, "Socket set to blocking mode");
    return true;
}

bool disable_nagle(SOCKET s) {
    if (!platform::set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1)) {
        KVEL_DEBUG(kCat, "Could not disable Nagle on socket " << s);
        return false;
    }
    return true;
}

SOCKET create_tcp_client_socket(const std::string& host, int32_t port, int32_t timeout_ms) {
    if (!is_valid_port(port)) return INVALID_SOCKET;
    KVEL_DEBUG(kCat, "Creating TCP client socket (dual stack) for " << escaped(host) << ":" << port);
    SOCKET s = create_tcp_client_socket_v6(host, port, timeout_ms);
    if (is_valid_socket(s)) {
        KVEL_DEBUG(kCat, "Successfully connected using IPv6");
        return s;
    }
    KVEL_DEBUG(kCat, "IPv6 connection failed, trying IPv4");
    s = create_tcp_client_socket_v4(host, port, timeout_ms);
    if (is_valid_socket(s)) {
        KVEL_DEBUG(kCat, "Successfully connected using IPv4");
        return s;
    }
    KVEL_DEBUG(kCat, "Failed to connect using both IPv6 and IPv4");
    return INVALID_SOCKET;
}

namespace {

bool connect_within(SOCKET s, const sockaddr* addr, socklen_t len, int32_t timeout_ms) {
    if (timeout_ms < 1) return platform::connect_socket(s, addr, len) == 0;
    return connect_with_timeout(s, addr, len, timeout_ms);
}

// The socket address of an IP literal of one family (16 or 28 bytes).
bool literal_sockaddr(int family, const std::string& text, int32_t port, sockaddr_storage& out, socklen_t& len) {
    in6_addr raw{};
    if (inet_pton(family, text.c_str(), &raw) != 1) return false;
    const auto ip = IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&raw), family == AF_INET ? 4u : 16u});
    return ip->to_sockaddr(static_cast<uint16_t>(port), family == AF_INET ? SocketFamily::IPv4 : SocketFamily::IPv6,
                           out, len);
}

// What the two one-family clients differ in.
struct ClientFamily {
    int af;
    const char* word;                       // "IPv4" / "IPv6"
    std::string (*resolve)(const std::string&);
    bool resolve_failure_is_error;          // IPv6 has the IPv4 attempt to fall back on
    const char* resolve_failure;
    const char* invalid_literal;
    const char* progress;                   // inserted into the connect lines
};

constexpr ClientFamily kClientV4{AF_INET, "IPv4", &resolve_hostname, true, "Failed to resolve hostname: ",
                                 "Invalid address: ", ""};
constexpr ClientFamily kClientV6{AF_INET6, "IPv6", &resolve_hostname_v6, false,
                                 "Failed to resolve hostname to IPv6: ", "Invalid IPv6 address: ", "IPv6 "};

SOCKET create_client(const ClientFamily& f, const std::string& host, int32_t port, int32_t timeout_ms) {
    KVEL_DEBUG(kCat, "Creating TCP client socket (" << f.word << ") for " << escaped(host) << ":" << port);
    const SOCKET s = platform::open_socket(f.af, SOCK_STREAM);
    if (!is_valid_socket(s)) {
        KVEL_ERROR(kCat, "Failed to create " << f.word << " client socket");
        return INVALID_SOCKET;
    }
    const std::string text = f.resolve(host);
    if (text.empty()) {
        if (f.resolve_failure_is_error) {
            KVEL_ERROR(kCat, f.resolve_failure << escaped(host));
        } else {
            KVEL_DEBUG(kCat, f.resolve_failure << escaped(host));
        }
        close_socket(s);
        return INVALID_SOCKET;
    }
    sockaddr_storage to;
    socklen_t len = 0;
    if (!literal_sockaddr(f.af, text, port, to, len)) {
        KVEL_ERROR(kCat, f.invalid_literal << text);
        close_socket(s);
        return INVALID_SOCKET;
    }
    KVEL_DEBUG(kCat, "Connecting to " << f.progress << text << ":" << port);
    if (connect_within(s, reinterpret_cast<const sockaddr*>(&to), len, timeout_ms)) {
        KVEL_DEBUG(kCat, "Successfully connected to " << f.progress << text << ":" << port);
        return s;
    }
    KVEL_DEBUG(kCat, "Connection to " << f.progress << text << ":" << port << " failed");
    close_socket(s);
    return INVALID_SOCKET;
}

}  // namespace

SOCKET create_tcp_client_socket_v4(const std::string& host, int32_t port, int32_t timeout_ms) {
    return create_client(kClientV4, host, port, timeout_ms);
}

SOCKET create_tcp_client_socket_v6(const std::string& host, int32_t port, int32_t timeout_ms) {
    return create_client(kClientV6, host, port, timeout_ms);
}

bool connect_with_timeout(SOCKET s, const sockaddr* addr, socklen_t addr_len, int32_t timeout_ms) {
    if (!set_socket_nonblocking(s)) {
        KVEL_ERROR(kCat, "Failed to set socket to non-blocking mode for timeout connection");
        return false;
    }
    if (platform::connect_socket(s, addr, addr_len) == 0) {
        if (!set_socket_blocking(s)) KVEL_WARN(kCat, "Failed to restore socket to blocking mode after connection");
        KVEL_DEBUG(kCat, "Connection succeeded immediately");
        return true;
    }
    const int code = platform::last_error();
    if (code != platform::kInProgress) {
        KVEL_ERROR(kCat, "Connect failed immediately with error: " << code);
        return false;
    }
    KVEL_DEBUG(kCat, "Waiting for connection with timeout " << timeout_ms << "ms");
    bool writable = false;
    bool failed = false;
    const int rc = platform::wait_connected(s, timeout_ms, writable, failed);
    if (rc == 0) {
        KVEL_DEBUG(kCat, "Connection timeout after " << timeout_ms << "ms");
        return false;
    }
    if (rc < 0) {
        const int wait_code = platform::last_error();
        KVEL_ERROR(kCat, "Select error during connect: " << wait_code);
        return false;
    }
    // A refused or unreachable connect shows as an error condition, like the
    // exception set of select.
    if (failed) {
        KVEL_DEBUG(kCat, "Connection failed (error detected)");
        return false;
    }
    if (!writable) {
        KVEL_ERROR(kCat, "Unexpected select result state");
        return false;
    }
    int pending = 0;
    if (!platform::get_int_option(s, SOL_SOCKET, SO_ERROR, pending)) {
        KVEL_ERROR(kCat, "Failed to get socket error status");
        return false;
    }
    if (pending != 0) {
        KVEL_ERROR(kCat, "Connection failed with error: " << pending);
        return false;
    }
    if (!set_socket_blocking(s)) KVEL_WARN(kCat, "Failed to restore socket to blocking mode after connection");
    KVEL_DEBUG(kCat, "Connection succeeded within timeout");
    return true;
}

SOCKET connect_nonblocking(const std::string& host, int32_t port) {
    if (!is_valid_port(port)) return INVALID_SOCKET;
    const std::string v6 = resolve_hostname_v6(host);
    if (!v6.empty()) {
        const SOCKET s = connect_nonblocking_family(AF_INET6, v6, port);
        if (is_valid_socket(s)) return s;
    }
    const std::string v4 = resolve_hostname(host);
    if (!v4.empty()) return connect_nonblocking_family(AF_INET, v4, port);
    return INVALID_SOCKET;
}

SOCKET connect_nonblocking_family(int family, const std::string& ip_literal, int32_t port) {
    if (family != AF_INET && family != AF_INET6) return INVALID_SOCKET;
    const SOCKET s = platform::open_socket(family, SOCK_STREAM);
    if (!is_valid_socket(s)) return INVALID_SOCKET;
    if (!set_socket_nonblocking(s)) {
        close_socket(s);
        return INVALID_SOCKET;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!literal_sockaddr(family, ip_literal, port, ss, len)) {
        close_socket(s);
        return INVALID_SOCKET;
    }
    if (platform::connect_socket(s, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return s;
    const int code = platform::last_error();
    if (platform::is_would_block(code) || code == platform::kInProgress) return s;
    KVEL_DEBUG(kCat, "Non-blocking connect to " << ip_literal << ":" << port << " failed to start");
    close_socket(s);
    return INVALID_SOCKET;
}

SOCKET create_tcp_server_socket(int32_t port, int32_t backlog, const std::string& bind_address,
                                SocketFamily family) {
    if (!is_valid_port(port)) return INVALID_SOCKET;
    const std::string_view word = socket_family_word(family);
    KVEL_DEBUG(kCat, "Creating TCP server socket (" << word << ") on port " << port
                                                     << (bind_address.empty() ? "" : " bound to ") << bind_address);
    const SOCKET s = platform::open_socket(family == SocketFamily::IPv4 ? AF_INET : AF_INET6, SOCK_STREAM);
    if (!is_valid_socket(s)) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to create " << word << " server socket (error: " << code << ")");
        return INVALID_SOCKET;
    }
    apply_family_rule(s, family);
    // Lets a restarted node bind its port while old connections sit in
    // TIME_WAIT; a port with a live listener still fails with EADDRINUSE.
    platform::set_reuse_address(s);
    if (!bind_socket(s, family, bind_address, port, "server socket")) return INVALID_SOCKET;
    if (::listen(socket_fd(s), backlog) != 0) {
        const int code = platform::last_error();
        KVEL_ERROR(kCat, "Failed to listen on " << word << " server socket (error: " << code << ")");
        close_socket(s);
        return INVALID_SOCKET;
    }
    KVEL_DEBUG(kCat, word << " server listening on port " << port << " (backlog: " << backlog << ")");
    return s;
}

SOCKET accept_client(SOCKET listener) {
    sockaddr_storage peer{};
    socklen_t len = 0;
    const SOCKET s = platform::accept_socket(listener, peer, len);
    if (!is_valid_socket(s)) {
        KVEL_ERROR(kCat, "Failed to accept client connection");
        return INVALID_SOCKET;
    }
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        // Printed as the kernel gave it: a dual-stack listener shows IPv4
        // clients in their mapped form here.
        IpAddress ip;
        uint16_t net_port = 0;
        if (peer.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
            ip = *IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
            net_port = sin->sin_port;
            KVEL_DEBUG(kCat, "Client connected from " << ip.to_string() << ":" << ntohs(net_port));
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            ip = *IpAddress::from_bytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
            net_port = sin6->sin6_port;
            KVEL_DEBUG(kCat, "Client connected from IPv6 [" << ip.to_string() << "]:" << ntohs(net_port));
        }
    } else {
        KVEL_DEBUG(kCat, "Client connected from unknown address family");
    }
    return s;
}

int32_t send_tcp_data(SOCKET s, const Bytes& data) {
    KVEL_DEBUG(kCat, "Sending " << data.size() << " bytes to TCP socket " << s);
    size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t n = platform::send_some(s, data.data() + offset, data.size() - offset);
        if (n < 0) {
            const int code = platform::last_error();
            if (platform::is_would_block(code)) {
                // A non-blocking socket handed in here: wait for room instead
                // of spinning on the send.
                bool writable = false;
                bool failed = false;
                platform::wait_connected(s, -1, writable, failed);
                continue;
            }
            KVEL_ERROR(kCat, "Failed to send TCP data to socket " << s << " (error: " << code << ")");
            return -1;
        }
        if (n == 0) {
            KVEL_ERROR(kCat, "Connection closed by peer during send on socket " << s);
            return -1;
        }
        offset += static_cast<size_t>(n);
        KVEL_DEBUG(kCat, "Sent " << n << " bytes, " << (data.size() - offset) << " remaining");
    }
    KVEL_DEBUG(kCat, "Successfully sent all " << data.size() << " bytes to TCP socket " << s);
    return static_cast<int32_t>(data.size());
}

int32_t send_tcp_string(SOCKET s, std::string_view text) {
    const ByteView view = as_bytes(text);
    return send_tcp_data(s, Bytes(view.begin(), view.end()));
}

Bytes receive_tcp_data(SOCKET s, size_t max_bytes, int32_t timeout_ms, SOCKET wake, ReceiveStatus* status) {
    auto set_status = [status](ReceiveStatus value) {
        if (status != nullptr) *status = value;
    };
    set_status(ReceiveStatus::Ok);
    if (timeout_ms >= 0 || wake != INVALID_SOCKET) {
        bool readable = false;
        const int rc = platform::wait_readable(s, wake, timeout_ms, readable);
        if (rc == 0) {
            set_status(ReceiveStatus::Timeout);
            return {};
        }
        if (rc < 0) {
            const int code = platform::last_error();
            KVEL_ERROR(kCat, "Select error while waiting for TCP data on socket " << s << ": " << code);
            set_status(ReceiveStatus::Error);
            return {};
        }
        if (!readable) {
            set_status(ReceiveStatus::Woken);
            return {};
        }
    }
    Bytes buffer(max_bytes, 0);
    const ssize_t n = platform::receive_some(s, buffer.data(), buffer.size());
    if (n < 0) {
        const int code = platform::last_error();
        if (platform::is_would_block(code)) {
            set_status(ReceiveStatus::Timeout);
            return {};
        }
        KVEL_ERROR(kCat, "Failed to receive TCP data from socket " << s << " (error: " << code << ")");
        set_status(ReceiveStatus::Error);
        return {};
    }
    if (n == 0) {
        KVEL_DEBUG(kCat, "Connection closed by peer on socket " << s);
        set_status(ReceiveStatus::Closed);
        return {};
    }
    KVEL_DEBUG(kCat, "Received " << n << " bytes from TCP socket " << s);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

int64_t send_buffers(SOCKET s, const ByteView* spans, size_t count) {
    if (count == 0) return 0;
    return platform::send_gathered(s, spans, count);
}

}  // namespace libkvel
