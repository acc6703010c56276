#pragma once

// Helpers shared by the tests, benchmarks and fuzz targets of this folder and
// the folders above it; no library code includes it.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libkvel/core/bytes.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/x25519.h"
#include "libkvel/security/noise_handshake.h"
#include "libkvel/security/noise_transport_session.h"
#include "libkvel/security/security.h"

namespace libkvel {

// The one way in to fixed ephemeral keys and header-protection keys. Only
// tests define it; nothing a node is configured with can reach these fields.
struct NoiseTestSeam {
    static void set_ephemeral(HandshakeState& state, const uint8_t private_key[32]) {
        std::memcpy(state.e_.private_key, private_key, 32);
        KeyPair::derive_public(private_key, state.e_.public_key);
        state.e_.present = true;
    }
    static void set_ephemeral(NoiseSession& session, const uint8_t private_key[32]) {
        set_ephemeral(session.handshake_, private_key);
    }
    static void set_header_keys(NoiseSessionAdapter& session, const uint8_t send[32], const uint8_t receive[32]) {
        std::memcpy(session.send_header_key_, send, 32);
        std::memcpy(session.receive_header_key_, receive, 32);
    }
    static const uint8_t* send_key(const NoiseSessionAdapter& session) { return session.send_.key(); }
    static const uint8_t* receive_key(const NoiseSessionAdapter& session) { return session.receive_.key(); }
};

}  // namespace libkvel

namespace libkvel::test_support {

inline Bytes from_hex(std::string_view text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit");
    };
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

inline std::string to_hex(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}
inline std::string to_hex(ByteView bytes) { return to_hex(bytes.data(), bytes.size()); }

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// n bytes of a fixed pseudo-random sequence that the seed picks.
inline Bytes seeded_bytes(size_t n, uint32_t seed) {
    Bytes out(n);
    std::mt19937 rng(seed);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A node identity with a fresh key pair and the peer id that goes with it.
inline NodeIdentity make_identity() {
    NodeIdentity identity;
    KeyPair::generate(identity.key_pair);
    identity.peer_id = PeerId::from_public_key(ByteView(identity.key_pair.public_key, 32));
    return identity;
}

// A key pair from a fixed private key: seed, seed + 1, ... seed + 31.
inline KeyPair fixed_key_pair(uint8_t seed) {
    KeyPair pair;
    for (size_t i = 0; i < 32; ++i) pair.private_key[i] = static_cast<uint8_t>(seed + i);
    KeyPair::derive_public(pair.private_key, pair.public_key);
    pair.present = true;
    return pair;
}

// Two started sessions with fixed static and ephemeral keys, so that every
// message is the same on every run.
struct FixedSessions {
    KeyPair initiator_static = fixed_key_pair(0x10);
    KeyPair responder_static = fixed_key_pair(0x40);
    NoiseSession initiator;
    NoiseSession responder;

    FixedSessions(ByteView initiator_prologue, ByteView responder_prologue) {
        initiator.start(true, &initiator_static, initiator_prologue.data(), initiator_prologue.size());
        responder.start(false, &responder_static, responder_prologue.data(), responder_prologue.size());
        NoiseTestSeam::set_ephemeral(initiator, fixed_key_pair(0x70).private_key);
        NoiseTestSeam::set_ephemeral(responder, fixed_key_pair(0xa0).private_key);
    }
};

// Room for one T whose bytes outlive it: a test builds the object there,
// destroys it and looks at what the destructor left behind.
template <class T>
class Remains {
public:
    Remains() { std::memset(bytes_, 0, sizeof bytes_); }
    ~Remains() {
        if (live_) object().~T();
    }
    Remains(const Remains&) = delete;
    Remains& operator=(const Remains&) = delete;

    template <class... Args>
    T& make(Args&&... args) {
        T* made = new (bytes_) T(std::forward<Args>(args)...);
        live_ = true;
        return *made;
    }
    T& object() { return *std::launder(reinterpret_cast<T*>(bytes_)); }
    void destroy() {
        object().~T();
        live_ = false;
    }
    // Whether the object's bytes hold the piece anywhere.
    bool hold(ByteView piece) const {
        return std::search(bytes_, bytes_ + sizeof bytes_, piece.begin(), piece.end()) != bytes_ + sizeof bytes_;
    }

private:
    alignas(T) unsigned char bytes_[sizeof(T)];
    bool live_ = false;
};

// A piece of key material an object held, by name.
struct Secret {
    const char* name;
    Bytes bytes;
};

// Which secrets the live object did not hold (the search would then prove
// nothing), and which it still held after `end` (its destructor or reset).
struct Leftovers {
    std::vector<std::string> absent_while_alive;
    std::vector<std::string> left;
};

template <class T, class End>
Leftovers leftovers(Remains<T>& remains, const std::vector<Secret>& secrets, End end) {
    Leftovers result;
    for (const Secret& secret : secrets)
        if (!remains.hold(secret.bytes)) result.absent_while_alive.emplace_back(secret.name);
    end();
    for (const Secret& secret : secrets)
        if (remains.hold(secret.bytes)) result.left.emplace_back(secret.name);
    return result;
}

// Both ends of one finished handshake in memory, as transport sessions.
struct SessionPair {
    KeyPair initiator_static;
    KeyPair responder_static;
    std::unique_ptr<NoiseSessionAdapter> initiator;
    std::unique_ptr<NoiseSessionAdapter> responder;
};

inline SessionPair handshake_in_memory() {
    SessionPair pair;
    KeyPair::generate(pair.initiator_static);
    KeyPair::generate(pair.responder_static);
    NoiseSession initiator;
    NoiseSession responder;
    initiator.start(true, &pair.initiator_static, nullptr, 0);
    responder.start(false, &pair.responder_static, nullptr, 0);
    uint8_t buffer[128];
    bool send = false;
    size_t length = sizeof buffer;
    initiator.handshake_step(nullptr, 0, buffer, length, send);
    Bytes message(buffer, buffer + length);
    NoiseSession* order[] = {&responder, &initiator, &responder};
    for (NoiseSession* side : order) {
        length = sizeof buffer;
        if (side->handshake_step(message.data(), message.size(), buffer, length, send) != HandshakeError::Ok)
            throw std::runtime_error("in-memory handshake failed");
        message.assign(buffer, buffer + length);
    }
    pair.initiator = NoiseSessionAdapter::from_handshake(initiator);
    pair.responder = NoiseSessionAdapter::from_handshake(responder);
    if (!pair.initiator || !pair.responder) throw std::runtime_error("in-memory handshake not finished");
    return pair;
}

// The distinct public keys of small order among Wycheproof's X25519 cases
// (x25519_test.json, tcId 69 to 82, "public key with low order", each with a
// shared secret of 32 zero bytes): u = 0, 1, the two points of order 8 and
// p - 1, with the encodings p and p + 1, each also with bit 255 set.
inline constexpr const char* kSmallOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",  // tcId 69
    "0100000000000000000000000000000000000000000000000000000000000000",  // tcId 70
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // tcId 71
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // tcId 72
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // tcId 73
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // tcId 74
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // tcId 75
    "0000000000000000000000000000000000000000000000000000000000000080",  // tcId 76
    "0100000000000000000000000000000000000000000000000000000000000080",  // tcId 77
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // tcId 78
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",  // tcId 79
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",  // tcId 80
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // tcId 81
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // tcId 82
};

// Where a small-order key stands in a handshake: the message that carries it
// and whether it is that message's e or its s.
enum class SmallOrderSlot { Message0E, Message1E, Message1S, Message2S };
inline constexpr SmallOrderSlot kSmallOrderSlots[] = {SmallOrderSlot::Message0E, SmallOrderSlot::Message1E,
                                                      SmallOrderSlot::Message1S, SmallOrderSlot::Message2S};
inline const char* slot_name(SmallOrderSlot slot) {
    switch (slot) {
        case SmallOrderSlot::Message0E: return "message 0's e";
        case SmallOrderSlot::Message1E: return "message 1's e";
        case SmallOrderSlot::Message1S: return "message 1's s";
        case SmallOrderSlot::Message2S: return "message 2's s";
    }
    return "?";
}
inline uint32_t slot_message(SmallOrderSlot slot) {
    return slot == SmallOrderSlot::Message0E ? 0 : slot == SmallOrderSlot::Message2S ? 2 : 1;
}

// The peer an attacker without private keys plays: one of its keys is a point
// of small order, and it writes what the other side would accept if nothing
// checked, since every DH with that key comes out as 32 zero bytes there
// whatever private key the other side holds. Its other keys are real. Built on
// the Noise state objects' public operations only, for one handshake in the
// role that sends the slot's message. An empty point leaves every key real:
// the peer then writes an honest handshake.
class SmallOrderPeer {
public:
    SmallOrderPeer(SmallOrderSlot slot, ByteView point, ByteView prologue)
        : initiator_(slot_message(slot) != 1),
          forged_e_(!point.empty() && (slot == SmallOrderSlot::Message0E || slot == SmallOrderSlot::Message1E)),
          forged_s_(!point.empty() && !forged_e_) {
        KeyPair::generate(e_);
        KeyPair::generate(s_);
        if (forged_e_) std::memcpy(e_.public_key, point.data(), 32);
        if (forged_s_) std::memcpy(s_.public_key, point.data(), 32);
        symmetric_.initialize(kNoiseProtocolName);
        symmetric_.MixHash(prologue.data(), prologue.size());
    }

    bool initiator() const { return initiator_; }

    // The next message, given the other side's last one (none for message 0).
    Bytes next(ByteView received) {
        Bytes out;
        if (initiator_ && received.empty()) {  // -> e
            put_public(e_, out);
            seal_payload(out);
        } else if (!initiator_) {  // <- e, ee, s, es
            take_public(received, re_);
            symmetric_.MixHash(nullptr, 0);  // message 0's empty payload
            put_public(e_, out);
            dh(e_, forged_e_, re_);
            seal(s_.public_key, 32, out);
            dh(s_, forged_s_, re_);
            seal_payload(out);
        } else {  // -> s, se, after reading <- e, ee, s, es
            take_public(received, re_);
            dh(e_, forged_e_, re_);
            uint8_t rs[32];
            symmetric_.decrypt_and_hash(received.data() + 32, 48, rs, sizeof rs);
            dh(e_, forged_e_, rs);
            uint8_t none[1];
            symmetric_.decrypt_and_hash(received.data() + 80, 16, none, 0);
            seal(s_.public_key, 32, out);
            dh(s_, forged_s_, re_);
            seal_payload(out);
        }
        return out;
    }

private:
    void put_public(const KeyPair& pair, Bytes& out) {
        out.insert(out.end(), pair.public_key, pair.public_key + 32);
        symmetric_.MixHash(pair.public_key, 32);
    }
    void take_public(ByteView received, uint8_t key[32]) {
        std::memcpy(key, received.data(), 32);
        symmetric_.MixHash(key, 32);
    }
    void dh(const KeyPair& local, bool forged, const uint8_t remote[32]) {
        uint8_t shared[32] = {};
        if (!forged) x25519(shared, local.private_key, remote);
        symmetric_.MixKey(shared, sizeof shared);
    }
    void seal(const uint8_t* data, size_t length, Bytes& out) {
        uint8_t sealed[64];
        const size_t written = symmetric_.encrypt_and_hash(data, length, sealed);
        out.insert(out.end(), sealed, sealed + written);
    }
    void seal_payload(Bytes& out) { seal(nullptr, 0, out); }

    bool initiator_;
    bool forged_e_;
    bool forged_s_;
    KeyPair e_;
    KeyPair s_;
    uint8_t re_[32] = {};
    SymmetricState symmetric_;
};

// How the honest side met a SmallOrderPeer.
struct SmallOrderOutcome {
    std::optional<uint32_t> refused_at;  // the message in whose processing it failed
    bool completed = false;              // it ended with transport keys
    bool stalled = false;                // it neither failed nor had anything to send
};

// Runs a handshake between the honest side and the peer. Side gives the
// honest initiator's message 0 (begin), turns a received message into its
// reply (receive: none when it refuses, empty when it has nothing to send)
// and tells whether it holds transport keys (ready).
template <class Side>
SmallOrderOutcome meet(Side& honest, SmallOrderPeer& peer) {
    SmallOrderOutcome outcome;
    Bytes to_peer = peer.initiator() ? Bytes{} : honest.begin();
    for (uint32_t index = peer.initiator() ? 0 : 1; index < 3; index += 2) {
        const std::optional<Bytes> reply = honest.receive(peer.next(to_peer));
        if (!reply) {
            outcome.refused_at = index;
            break;
        }
        if (honest.ready()) {
            outcome.completed = true;
            break;
        }
        if (reply->empty()) {
            outcome.stalled = true;
            break;
        }
        to_peer = *reply;
    }
    return outcome;
}

// The first interpreter that has dissononce (the independent Noise
// implementation the interop tests talk to), or none.
inline std::optional<std::string> find_python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(candidate) +
                                  " -c 'import dissononce.processing.impl.handshakestate' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return candidate;
    }
    return std::nullopt;
}

// Whether a capture of the logger holds the piece of text.
inline bool logged(const LogCapture& log, std::string_view piece) {
    return log.text().find(piece) != std::string::npos;
}

// How many times it holds the piece.
inline size_t times_logged(const LogCapture& log, std::string_view piece) {
    const std::string text = log.text();
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

}  // namespace libkvel::test_support
