#pragma once

// Hole punching as other services reach it through the node's registry.

#include "libkvel/crypto/peer_id.h"

namespace libkvel {

class HolePunchService {
public:
    virtual ~HolePunchService() = default;
    // Starts a punch to the peer; true when an offer went out to at least
    // one introducer.
    virtual bool punch(const PeerId& peer) = 0;
};

}  // namespace libkvel
