#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"
#include "libkvel/net/socket_family.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The socket layer: free functions, callable from any thread, that log under
// "socket". Failures come back as INVALID_SOCKET, false, -1 or an empty vector;
// nothing throws. The cause of a failure is the calling thread's last socket
// error (errno here), which only fail_socket promises to preserve across the
// cleanup of a failed constructor.

namespace libkvel {

// Handles are unsigned 64-bit; on Linux they hold the file descriptor.
using SOCKET = uint64_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};

inline int socket_fd(SOCKET s) { return static_cast<int>(s); }
inline SOCKET socket_from_fd(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

enum class ReceiveStatus : int32_t {
    Ok = 0,       // bytes were read
    Timeout = 1,  // the wait ended without data, or the read would block
    Woken = 2,    // only the wake handle became readable
    Closed = 3,   // the peer closed the connection
    Error = 4,    // the wait or the read failed
};

// The calling thread's last socket error, and the classification of codes that
// callers act on (a would-block means: try again once the socket is ready).
int last_socket_error();
void set_last_socket_error(int code);
bool socket_error_is_would_block(int code);

// Once per process; on Linux only makes a peer's reset unable to kill the
// process through SIGPIPE. Safe to call from several threads at once.
bool init_socket_library();
bool is_valid_socket(SOCKET s);
// 0..65535; logs ERROR otherwise.
bool is_valid_port(int32_t port);
// Nothing for INVALID_SOCKET. Default graceful close, no shutdown.
void close_socket(SOCKET s);
// Closes `s`, then leaves `code` as the thread's last error; returns INVALID_SOCKET.
SOCKET fail_socket(SOCKET s, int code);
// Meaningful only right after a constructor failed in bind, on the same thread.
bool last_error_is_address_in_use();
// 0 when unknown.
uint16_t get_local_port(SOCKET s);
// The connected peer, IPv4-mapped addresses folded to IPv4.
std::optional<Address> get_peer_address(SOCKET s);
// The socket's own bound address, folded the same way; for a connected UDP
// socket that is the local address the routing table picked toward the peer.
std::optional<Address> get_local_address(SOCKET s);
// SO_ERROR; the error of getsockopt itself when that fails.
int get_socket_error(SOCKET s);

bool set_socket_nonblocking(SOCKET s);
bool set_socket_blocking(SOCKET s);
bool disable_nagle(SOCKET s);

// Blocking TCP clients: connected within `timeout_ms` per attempt (below 1 ms a
// plain blocking connect). The two-family form tries IPv6 first, then IPv4, so
// it may take twice the limit plus the name lookups.
SOCKET create_tcp_client_socket(const std::string& host, int32_t port, int32_t timeout_ms);
SOCKET create_tcp_client_socket_v6(const std::string& host, int32_t port, int32_t timeout_ms);
SOCKET create_tcp_client_socket_v4(const std::string& host, int32_t port, int32_t timeout_ms);
// Connects a blocking socket, waiting at most `timeout_ms`. On success the
// socket is blocking again; after a failure it is left non-blocking and the
// caller should close it.
bool connect_with_timeout(SOCKET s, const sockaddr* addr, socklen_t addr_len, int32_t timeout_ms);

// Non-blocking TCP sockets whose connect is made or in progress; the caller
// learns the outcome from writability and get_socket_error.
SOCKET connect_nonblocking(const std::string& host, int32_t port);
SOCKET connect_nonblocking_family(int family, const std::string& ip_literal, int32_t port);

// A bound, listening, blocking TCP socket. Empty `bind_address` means any
// address; an IPv6 or dual-stack socket needs an IPv6 text. After a failure in
// bind, last_error_is_address_in_use tells a taken port from other causes.
SOCKET create_tcp_server_socket(int32_t port, int32_t backlog, const std::string& bind_address,
                                SocketFamily family);
SOCKET accept_client(SOCKET listener);

// Sends every byte on a blocking socket: the total, or -1 on the first hard
// error (some bytes may have gone out).
int32_t send_tcp_data(SOCKET s, const Bytes& data);
int32_t send_tcp_string(SOCKET s, std::string_view text);
// Waits for `s` (and `wake`, when given) to become readable, then reads once.
// A negative timeout waits without limit. `wake` is only watched, never read:
// whoever stops the worker leaves it readable.
Bytes receive_tcp_data(SOCKET s, size_t max_bytes, int32_t timeout_ms, SOCKET wake = INVALID_SOCKET,
                       ReceiveStatus* status = nullptr);
// One gathered send of at most 256 spans on a non-blocking socket; never waits
// and allocates nothing. The bytes sent, or -1 with the cause in
// last_socket_error() (a would-block: wait for writability).
int64_t send_buffers(SOCKET s, const ByteView* spans, size_t count);

}  // namespace libkvel
