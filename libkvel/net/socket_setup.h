#pragma once

// Steps that TCP listeners and UDP sockets share; internal to the socket layer.

#include "libkvel/net/socket.h"
#include "libkvel/net/socket_family.h"

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace libkvel {

// IPV6_V6ONLY 1 for IPv6, 0 for dual stack (WARN and IPv6-only when the
// kernel refuses); nothing for IPv4.
void apply_family_rule(SOCKET s, SocketFamily family);
// The any address for an empty text, else the literal of the socket's own
// family (an IPv4 text is no bind address for an IPv6 or dual-stack socket).
// Logs ERROR "Invalid IPv4/IPv6 bind address: " and returns false otherwise.
bool make_bind_address(SocketFamily family, const std::string& text, int32_t port, sockaddr_storage& out,
                       socklen_t& len);

}  // namespace libkvel
