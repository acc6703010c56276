#pragma once

// The few platform calls under the socket layer, over POSIX sockets. Only
// socket.cpp and udp_socket.cpp use this; everyone else goes through socket.h.

#include "libkvel/core/bytes.h"
#include "libkvel/net/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace libkvel::platform {

// The error codes the layer tells apart.
inline constexpr int kWouldBlock = EWOULDBLOCK;
inline constexpr int kInProgress = EINPROGRESS;
inline constexpr int kAddressInUse = EADDRINUSE;
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kNetReset = ENETRESET;
inline constexpr int kConnReset = ECONNRESET;
inline constexpr int kMessageTooLong = EMSGSIZE;

// The one-time process start-up: a write to a socket whose peer has gone must
// come back as an error, not as SIGPIPE.
bool startup();

int last_error();
void set_last_error(int code);
bool is_would_block(int code);

// A close-on-exec socket; INVALID_SOCKET with the last error set on failure.
SOCKET open_socket(int family, int type);
void close_handle(SOCKET s);
bool set_nonblocking(SOCKET s, bool on);
// SO_REUSEADDR for TCP listeners, so that a restart inside TIME_WAIT can bind
// its port again; it never lets two listeners share a port on Linux.
bool set_reuse_address(SOCKET s);
bool set_int_option(SOCKET s, int level, int name, int value);
bool get_int_option(SOCKET s, int level, int name, int& value);

// 0 on success, else -1 with the last error set. EINPROGRESS on a
// non-blocking socket is reported as it is.
int connect_socket(SOCKET s, const sockaddr* addr, socklen_t len);
SOCKET accept_socket(SOCKET listener, sockaddr_storage& peer, socklen_t& len);

// Waits until `s` (or `wake`, when valid and different) is readable.
// > 0: something is ready, `s_ready` says whether `s` is; 0: timed out;
// < 0: the wait failed. A negative timeout waits without limit.
int wait_readable(SOCKET s, SOCKET wake, int32_t timeout_ms, bool& s_ready);
// Waits for an outgoing connect: > 0 with `writable` and `failed` (the
// socket reports an error or a hang-up) set; 0 timed out; < 0 failed.
int wait_connected(SOCKET s, int32_t timeout_ms, bool& writable, bool& failed);

// Every send uses MSG_NOSIGNAL. -1 with the last error set on failure.
ssize_t send_some(SOCKET s, const uint8_t* data, size_t length);
ssize_t send_gathered(SOCKET s, const ByteView* spans, size_t count);
ssize_t send_to(SOCKET s, const uint8_t* data, size_t length, const sockaddr* to, socklen_t to_len);
ssize_t receive_some(SOCKET s, uint8_t* buffer, size_t size);
// One datagram. A datagram longer than `size` is a failure with
// kMessageTooLong, where the kernel would otherwise truncate it silently.
ssize_t receive_from(SOCKET s, uint8_t* buffer, size_t size, sockaddr_storage& from);

}  // namespace libkvel::platform
