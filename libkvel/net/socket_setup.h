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
// Binds to the any address for an empty text, else to the literal of the
// socket's own family (an IPv4 text is no bind address for an IPv6 or
// dual-stack socket). On failure `s` is closed and false returned; a failed
// bind leaves its own error as the thread's last error. `what` names the
// socket in the log line ("server socket", "UDP socket").
bool bind_socket(SOCKET s, SocketFamily family, const std::string& bind_address, int32_t port, const char* what);

}  // namespace libkvel
