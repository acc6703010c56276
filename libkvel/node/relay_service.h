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
    // Whether the peer is among those the relay service holds as relayed.
    virtual bool is_relayed(const PeerId& peer) = 0;
};

}  // namespace libkvel
