#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The UDP side of the socket layer; same conventions as socket.h.

namespace libkvel {

// A bound, blocking UDP socket. No address-reuse option is set, so a port that
// another socket holds fails in bind and last_error_is_address_in_use() is true.
SOCKET create_udp_socket(int32_t port, const std::string& bind_address, SocketFamily family);
// Sizes of 0 or less are left alone. True when every asked size was accepted;
// the kernel may still cap it (logged at DEBUG).
bool set_socket_buffer_sizes(SOCKET s, int32_t receive_bytes, int32_t send_bytes);
// The socket address for a host name or literal. A host name resolves to IPv4
// (IPv4-mapped unless `mode` is IPv4), or to IPv6 when `mode` is IPv6; an
// IPv6 literal is always taken as IPv6.
bool resolve_to_sockaddr(const std::string& host, int32_t port, SocketFamily mode, sockaddr_storage& out,
                         socklen_t& len);

// Blocking sends of one whole datagram: the bytes sent, or -1.
int32_t send_udp_data(SOCKET s, const Bytes& data, const Address& to, SocketFamily mode);
int32_t send_udp_data_to_host(SOCKET s, const Bytes& data, const std::string& host, int32_t port,
                              SocketFamily mode);
// For non-blocking sockets on the reactor's path: the bytes sent, 0 when the
// socket takes no more now, -1 when this datagram failed. Logs nothing on success.
int32_t send_datagram(SOCKET s, const uint8_t* data, size_t length, const Address& to, SocketFamily mode);

// Waits like receive_tcp_data, then receives one datagram. An empty vector
// means nothing to handle: time-out, wake-up, would-block, transient error or
// an empty datagram; `error` (when given) is true only for a real failure,
// among them a datagram longer than `max_bytes`.
Bytes receive_udp_data(SOCKET s, size_t max_bytes, Address& sender, int32_t timeout_ms,
                       SOCKET wake = INVALID_SOCKET, bool* error = nullptr);
// One datagram into the caller's buffer: its length (0 or more), -1 when
// nothing is queued, -2 on a failure (a datagram longer than `size` is one).
// Allocates nothing and logs nothing on success.
int32_t receive_datagram(SOCKET s, uint8_t* buffer, size_t size, Address& sender);

}  // namespace libkvel
