#pragma once

#include <memory>

#include "libkvel/security/noise_handshake.h"
#include "libkvel/security/security.h"

namespace libkvel {

// The session of a finished Noise handshake: ChaCha20-Poly1305 under a nonce
// made from the caller's packet or record number, and ChaCha20 header
// protection. Never changed after construction (no counters, no rekeying), so
// concurrent calls are safe; the hot-path operations allocate, log and lock
// nothing. The destructor wipes every key.
class NoiseSessionAdapter final : public Session {
public:
    // From a session whose transport keys are ready: takes them out of it and
    // derives the header-protection keys. Null when the keys are not ready.
    static std::unique_ptr<NoiseSessionAdapter> from_handshake(NoiseSession& session);
    // From the two transport cipher states of a split, which are wiped here.
    NoiseSessionAdapter(CipherState& send, CipherState& receive, const PeerId& peer);
    ~NoiseSessionAdapter() override;
    NoiseSessionAdapter(const NoiseSessionAdapter&) = delete;
    NoiseSessionAdapter& operator=(const NoiseSessionAdapter&) = delete;

    size_t overhead() const override { return kNoiseTagSize; }
    void seal(uint64_t number, ByteView header, uint8_t* data, size_t length) const override;
    void seal_into(uint64_t number, ByteView header, const uint8_t* plaintext, size_t length,
                   uint8_t* out) const override;
    std::optional<size_t> open(uint64_t number, ByteView header, uint8_t* data, size_t length) const override;
    void header_mask(bool sending, const uint8_t sample[16], uint8_t mask[5]) const override;
    // Sixteen masks to a pass of the cipher.
    void header_masks(bool sending, const uint8_t* const* samples, uint8_t (*masks)[5], size_t count) const override;
    // One AEAD batch: the masks come sixteen to a pass of the cipher.
    void seal_packets(PacketSeal* packets, size_t count) const override;
    // One AEAD batch: packets of equal length open sixteen to a pass.
    void open_packets(PacketOpen* packets, size_t count) const override;
    PeerId peer_id() const override { return peer_; }
    bool encrypted() const override { return true; }

private:
    friend struct NoiseTestSeam;

    CipherState send_;
    CipherState receive_;
    uint8_t send_header_key_[32] = {};
    uint8_t receive_header_key_[32] = {};
    PeerId peer_;
};

}  // namespace libkvel
