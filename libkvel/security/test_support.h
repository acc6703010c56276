#pragma once

// Helpers shared by the tests, benchmarks and fuzz targets of this folder and
// the folders above it; no library code includes it.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libkvel/core/bytes.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/logger_testing.h"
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

}  // namespace libkvel::test_support
