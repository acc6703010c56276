#pragma once

#include <memory>
#include <string>

#include "libkvel/security/security.h"

namespace libkvel {

// The unprotected family, for tests and for a node whose configuration
// explicitly turns encryption off; never a default. It authenticates nothing:
// a peer's id is whatever its hello claims. Constructing it logs a warning.
class PlaintextSecurity final : public SecurityProvider {
public:
    // Only the peer id is kept; the key pair is zeroed as NoiseSecurity does.
    PlaintextSecurity(NodeIdentity&& identity, std::string protocol_label);

    std::unique_ptr<Handshaker> create_handshaker(HandshakeRole role) const override;
    PeerId local_peer_id() const override { return peer_id_; }

private:
    PeerId peer_id_;
    Bytes prologue_;
};

// Hello: the prologue, then the sender's 32-byte id.
class PlaintextHandshaker final : public Handshaker {
public:
    PlaintextHandshaker(const PeerId& local, const Bytes& prologue, HandshakeRole role);

    bool start(Bytes& out) override;
    HandshakeResult on_message(ByteView message, Bytes& out) override;

private:
    void append_hello(Bytes& out) const;

    PeerId local_;
    Bytes prologue_;
    bool initiator_;
};

class PlaintextSession final : public Session {
public:
    explicit PlaintextSession(const PeerId& peer) : peer_(peer) {}

    size_t overhead() const override { return 0; }
    void seal(uint64_t, ByteView, uint8_t*, size_t) const override {}
    std::optional<size_t> open(uint64_t, ByteView, uint8_t*, size_t length) const override { return length; }
    void header_mask(bool, const uint8_t[16], uint8_t mask[5]) const override;
    PeerId peer_id() const override { return peer_; }
    bool encrypted() const override { return false; }

private:
    PeerId peer_;
};

}  // namespace libkvel
