#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libkvel/core/bytes.h"
#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/peer_id.h"
#include "libkvel/security/noise_handshake.h"

// The security interfaces that every transport drives: a provider per node, a
// handshaker per link until the handshake ends, a session per established link.
namespace libkvel {

// The side that dialed is the initiator; any value other than 1 is a responder.
enum class HandshakeRole : int32_t {
    Responder = 0,
    Initiator = 1,
};

enum class HandshakeStatus : int32_t {
    InProgress = 0,
    Done = 1,
    Failed = 2,
};

// One packet of a Session::seal_packets batch. The gathers (ascending,
// apart, inside [0, length)) name bytes of the data that are read from
// elsewhere while sealing; until then data holds anything there.
struct PacketSeal {
    uint64_t number;
    ByteView header;
    uint8_t* data;  // length bytes, room for overhead() more behind them
    size_t length;
    const uint8_t* sample = nullptr;  // read after sealing; null: no mask
    uint8_t* mask = nullptr;          // 5 bytes
    const AeadGather* gathers = nullptr;
    size_t gather_count = 0;
};

// One packet of a Session::open_packets batch, opened in place as open()
// opens it; plain receives open()'s result.
struct PacketOpen {
    uint64_t number;
    ByteView header;
    uint8_t* data;
    size_t length;
    std::optional<size_t> plain;
};

// Protects one established link. Owned by the transport for the life of the
// link and used by that link's reactor thread, and by the crypto workers it
// hands a batch to while it waits; the implementations keep no per-packet
// state and change nothing after construction, so number order is free and
// concurrent calls are safe.
class Session {
public:
    virtual ~Session() = default;

    // Bytes that seal adds behind the data.
    virtual size_t overhead() const = 0;
    // Seals data[0..length) in place under the packet or record number, with
    // header as additional data (may be empty). The caller leaves overhead()
    // bytes of room behind the data; the sealed size is length + overhead().
    virtual void seal(uint64_t number, ByteView header, uint8_t* data, size_t length) const = 0;
    // Seals plaintext[0..length) into out as seal() would in place (out has
    // room for length + overhead() and does not overlap the plaintext), so
    // that a sender's copy into its record buffer is the cipher's own pass.
    virtual void seal_into(uint64_t number, ByteView header, const uint8_t* plaintext, size_t length,
                           uint8_t* out) const {
        if (length != 0) std::memcpy(out, plaintext, length);
        seal(number, header, out, length);
    }
    // The plaintext length, or none (too short, wrong key, number, header or
    // any changed byte); the data is left unchanged on failure.
    virtual std::optional<size_t> open(uint64_t number, ByteView header, uint8_t* data, size_t length) const = 0;
    // The 5-byte header-protection mask for a 16-byte sample, with the sending
    // or the receiving direction's key.
    virtual void header_mask(bool sending, const uint8_t sample[16], uint8_t mask[5]) const = 0;
    // header_mask for count samples at once (a read batch's packets); an
    // implementation may share work across them.
    virtual void header_masks(bool sending, const uint8_t* const* samples, uint8_t (*masks)[5], size_t count) const {
        for (size_t i = 0; i < count; ++i) header_mask(sending, samples[i], masks[i]);
    }
    // Seals each packet as seal() does and then, where it has a sample, puts
    // header_mask(true, sample) in its mask; an implementation may share work
    // across the batch.
    virtual void seal_packets(PacketSeal* packets, size_t count) const {
        for (size_t i = 0; i < count; ++i) {
            PacketSeal& p = packets[i];
            for (size_t g = 0; g < p.gather_count; ++g)
                if (p.gathers[g].length != 0)
                    std::memcpy(p.data + p.gathers[g].offset, p.gathers[g].source, p.gathers[g].length);
            seal(p.number, p.header, p.data, p.length);
            if (p.sample != nullptr) header_mask(true, p.sample, p.mask);
        }
    }
    // Opens each packet as open() does, each with its own result (a failed
    // one changes nothing for the others); an implementation may share work
    // across the batch.
    virtual void open_packets(PacketOpen* packets, size_t count) const {
        for (size_t i = 0; i < count; ++i)
            packets[i].plain = open(packets[i].number, packets[i].header, packets[i].data, packets[i].length);
    }
    virtual PeerId peer_id() const = 0;
    virtual bool encrypted() const = 0;
};

struct HandshakeResult {
    HandshakeStatus status = HandshakeStatus::InProgress;
    std::unique_ptr<Session> session;  // set only with Done
    PeerId peer;                       // the remote side, set only with Done
};

// Runs one link's handshake. The transport owns it until Done or Failed and
// then destroys it without calling it again. One thread, no locks.
class Handshaker {
public:
    virtual ~Handshaker() = default;

    // The initiator appends its first message to out; a responder appends
    // nothing. False: the handshake cannot begin.
    virtual bool start(Bytes& out) = 0;
    // message is one whole handshake message from the peer. Any reply is
    // appended to out, with InProgress and also with Done.
    virtual HandshakeResult on_message(ByteView message, Bytes& out) = 0;
};

// The node's one provider: never changed after construction, so several
// reactor threads may call it at once.
class SecurityProvider {
public:
    virtual ~SecurityProvider() = default;

    // A handshaker for one link; never fails.
    virtual std::unique_ptr<Handshaker> create_handshaker(HandshakeRole role) const = 0;
    virtual PeerId local_peer_id() const = 0;
};

// The node's long-term identity as handed to its provider.
struct NodeIdentity {
    KeyPair key_pair;
    PeerId peer_id;  // SHA-256 of key_pair.public_key
};

// Both families bind a handshake to "libkvel-proto", the byte 0x1F and the
// node's protocol label: nodes with different labels never complete one.
Bytes make_prologue(std::string_view protocol_label);

}  // namespace libkvel
