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
    // Takes the identity over as NoiseSecurity does: the caller's key pair is
    // zeroed, and the copy kept here is zeroed when the provider goes.
    PlaintextSecurity(NodeIdentity&& identity, std::string protocol_label);
    ~PlaintextSecurity() override;
    PlaintextSecurity(const PlaintextSecurity&) = delete;
    PlaintextSecurity& operator=(const PlaintextSecurity&) = delete;

    std::unique_ptr<Handshaker> create_handshaker(HandshakeRole role) const override;
    PeerId local_peer_id() const override { return identity_.peer_id; }

private:
    NodeIdentity identity_;
    Bytes label_;  // the same bytes as the Noise prologue
};

// Each side sends one hello: the label's length (2 bytes, big-endian), the
// label, then the sender's 32-byte id. Bytes after the id are ignored.
class PlaintextHandshaker final : public Handshaker {
public:
    PlaintextHandshaker(const PeerId& local, const Bytes& label, HandshakeRole role);

    bool start(Bytes& out) override;
    HandshakeResult on_message(ByteView message, Bytes& out) override;

private:
    void append_hello(Bytes& out) const;

    PeerId local_;
    Bytes label_;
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
