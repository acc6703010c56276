#pragma once

#include <memory>
#include <string>

#include "libkvel/security/security.h"

namespace libkvel {

// The Noise XX provider: every handshaker it makes proves the node's static
// key and learns the peer's, and every session it yields encrypts.
class NoiseSecurity final : public SecurityProvider {
public:
    // Takes the identity over: the caller's key pair (private key, public key,
    // present flag) is zeroed, its peer id left as it was. A key pair whose
    // present flag is clear makes every handshake use a throwaway static key,
    // which is logged as a warning.
    NoiseSecurity(NodeIdentity&& identity, std::string protocol_label);
    ~NoiseSecurity() override;
    NoiseSecurity(const NoiseSecurity&) = delete;
    NoiseSecurity& operator=(const NoiseSecurity&) = delete;

    std::unique_ptr<Handshaker> create_handshaker(HandshakeRole role) const override;
    PeerId local_peer_id() const override { return identity_.peer_id; }

    const Bytes& prologue() const { return prologue_; }

private:
    NodeIdentity identity_;
    Bytes prologue_;
};

}  // namespace libkvel
