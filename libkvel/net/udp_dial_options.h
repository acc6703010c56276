#pragma once

#include <cstdint>

namespace libkvel {

// How a UDP dial repeats its first handshake packet: the dialer fills it, the
// reactor hands it unread to the UDP multiplexer.
struct UdpDialOptions {
    uint32_t attempts = 3;       // handshake sends at most
    uint32_t interval_ms = 500;  // before the first retry
    bool backoff = true;         // the interval doubles after each send
};

}  // namespace libkvel
