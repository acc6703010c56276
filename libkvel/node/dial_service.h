#pragma once

// Dialing over a chosen transport, for services that pick it themselves
// (hole punching, relays); found in the node's service registry.

#include "libkvel/net/address.h"
#include "libkvel/net/transport_kind.h"
#include "libkvel/net/udp_dial_options.h"

namespace libkvel {

class DialService {
public:
    virtual ~DialService() = default;
    // Any thread. True when a reactor took the dial; false for an address
    // without an IP or port, a transport the node cannot dial (relay always),
    // or a reactor that refused it. The options reach the UDP multiplexer as given.
    virtual bool dial(const Address& address, TransportKind kind, const UdpDialOptions& options) = 0;
};

}  // namespace libkvel
