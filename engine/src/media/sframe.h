#pragma once

// SFrame (RFC 9605) with the private suite 0xF0CC: ChaCha20-Poly1305 and
// HKDF-SHA256. A publishing node seals all its streams under one base key at
// a time; a receiver keeps the derived SFrame of each key id it was sent.

#include "engine/src/core/buffer.h"
#include "engine/src/core/result.h"
#include "libkvel/core/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvenbridge {

inline constexpr uint16_t kSFrameSuite = 0xF0CC;
inline constexpr size_t kSFrameMaxHeaderSize = 17;
inline constexpr size_t kSFrameTagSize = 16;
// Header and metadata (the media header) together; media headers are at
// most 107 bytes, so this is never reached by the session.
inline constexpr size_t kSFrameMaxAdditionalData = 145;

using SFrameBaseKey = std::array<uint8_t, 32>;

// What an SFrame header says, and how many bytes it took.
struct SFrameHeader {
    uint64_t key_id = 0;
    uint64_t counter = 0;
    uint64_t size = 0;
};

// One derived key: immutable once made, usable from any thread.
struct SFrame {
    uint64_t key_id = 0;
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> salt{};

    // 32 bytes from the kernel's cryptographic generator.
    static SFrameBaseKey new_base_key();
    static SFrame derive(uint64_t key_id, const SFrameBaseKey& base_key);

    // Header, ciphertext and tag, in a Buffer with kMediaHeadroom free in
    // front for the media header. The caller never uses a counter twice under
    // one key. Header and metadata together must stay within
    // kSFrameMaxAdditionalData and the plaintext within one AEAD pass
    // (libkvel::kAeadMaxLength); beyond either the result is an empty
    // Buffer, which no receiver opens.
    Buffer seal(uint64_t counter, libkvel::ByteView metadata, libkvel::ByteView plaintext) const;

    // "truncated" when the view ends inside the header. Non-minimal key id
    // and counter lengths are accepted.
    static Result<SFrameHeader> parse_header(libkvel::ByteView bytes);

    // sealed is the whole sealed payload, header included, as parse_header
    // read it. "malformed" for another key id, a payload too short for its
    // tag, over-long additional data or a tag that does not verify; the
    // plaintext comes in a new Buffer without headroom.
    Result<Buffer> open(const SFrameHeader& header, libkvel::ByteView metadata, libkvel::ByteView sealed) const;
};

// RFC 9605's key schedule for any suite whose KDF is HKDF-SHA256, so that it
// can be checked against a registered suite's published values; derive runs
// it with kSFrameSuite. The key is the first 32 bytes of the suite's key.
struct SFrameLabels {
    std::array<uint8_t, 32> key;   // "SFrame 1.0 Secret key " || KID || suite
    std::array<uint8_t, 33> salt;  // "SFrame 1.0 Secret salt " || KID || suite
};
SFrameLabels sframe_labels(uint64_t key_id, uint16_t suite);
SFrame derive_sframe(uint16_t suite, uint64_t key_id, libkvel::ByteView base_key);

}  // namespace tolvenbridge
