#pragma once

// Readiness of many sockets from one wait: each reactor registers its sockets
// here and asks once per turn of its loop which of them can be read or written.

#include "libkvel/net/socket.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace libkvel {

// Interest bits.
inline constexpr uint32_t kInterestRead = 1;
inline constexpr uint32_t kInterestWrite = 2;

// Readiness flags of a PollEvent (also the flags of UdpMuxDelegate::on_io_event).
inline constexpr uint32_t kPollReadable = 1;
inline constexpr uint32_t kPollWritable = 2;
inline constexpr uint32_t kPollError = 4;
inline constexpr uint32_t kPollHangup = 8;
inline constexpr uint32_t kPollFailure = kPollError | kPollHangup;

struct PollEvent {
    SOCKET socket = INVALID_SOCKET;
    uint32_t flags = 0;
};

// Level-style readiness: a socket stays reported while it is ready and its
// interest asks for it. Every operation may be called from any thread (the
// reactor calls them from its own); the poller calls nothing back.
class IOPoller {
public:
    virtual ~IOPoller() = default;

    // False when the socket is registered already (or cannot be watched).
    virtual bool add(SOCKET socket, uint32_t interest) = 0;
    // Replaces the interest; false when the socket is not registered.
    virtual bool modify(SOCKET socket, uint32_t interest) = 0;
    // False when the socket is not registered. Withdraw a socket before
    // closing it: its number may be reused at once.
    virtual bool remove(SOCKET socket) = 0;
    // Waits at most `timeout_ms` (negative: without limit) and fills at most
    // `capacity` events, one per socket; returns how many.
    virtual int32_t wait(PollEvent* events, int32_t capacity, int32_t timeout_ms) = 0;
    // The reactor prints it in its start line.
    virtual std::string_view backend_name() const = 0;
};

// The platform's poller ("epoll" on Linux).
std::unique_ptr<IOPoller> make_poller();

// A connected pair: one byte written into `send` makes `receive` readable.
// Both ends are non-blocking; either is INVALID_SOCKET when making it failed.
// It is an AF_UNIX pair, so no other process can reach it. The owner closes both.
struct WakeupPair {
    SOCKET receive = INVALID_SOCKET;
    SOCKET send = INVALID_SOCKET;
};

WakeupPair make_wakeup_pair();

}  // namespace libkvel
