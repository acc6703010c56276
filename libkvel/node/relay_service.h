#pragma once

// The relay service as other services reach it through the node's registry.

#include "libkvel/crypto/peer_id.h"

namespace libkvel {

class RelayService {
public:
    virtual ~RelayService() = default;
    // True when the relay service took the peer on: it runs, relays are in
    // use and the peer is not this node; it then asks connected peers for a
    // circuit to it.
    virtual bool reach(const PeerId& peer) = 0;
    // Whether the peer announced, since it last connected, that it offers
    // relaying; hole punching asks such peers first to pass its requests on.
    virtual bool is_relay(const PeerId& peer) = 0;
};

}  // namespace libkvel
