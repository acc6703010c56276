#include "engine/src/media/sframe.h"

#include "engine/src/media/session_records.h"
#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/hkdf.h"
#include "libkvel/crypto/random.h"
#include "libkvel/crypto/secure_memory.h"

#include <cassert>
#include <cstring>

namespace tolvenbridge {

namespace {

constexpr char kKeyLabel[] = "SFrame 1.0 Secret key ";
constexpr char kSaltLabel[] = "SFrame 1.0 Secret salt ";

// The fewest bytes that hold the value (1 for 0).
size_t bytes_needed(uint64_t value) {
    size_t n = 1;
    while (n < 8 && (value >> (8 * n)) != 0) ++n;
    return n;
}

// One field of the configuration byte: the value itself when below 8 (the
// extension flag clear), else the length of the bytes that follow, less one.
struct HeaderField {
    bool extended;
    size_t length;  // bytes after the configuration byte
};
HeaderField field_of(uint64_t value) {
    if (value < 8) return {false, 0};
    return {true, bytes_needed(value)};
}

size_t header_size(uint64_t key_id, uint64_t counter) {
    return 1 + field_of(key_id).length + field_of(counter).length;
}

void write_header(uint64_t key_id, uint64_t counter, uint8_t* out) {
    const HeaderField kid = field_of(key_id);
    const HeaderField ctr = field_of(counter);
    const uint8_t k = static_cast<uint8_t>(kid.extended ? 0x80 | (kid.length - 1) << 4 : key_id << 4);
    const uint8_t c = static_cast<uint8_t>(ctr.extended ? 0x08 | (ctr.length - 1) : counter);
    out[0] = k | c;
    libkvel::byte_order::store_be(out + 1, key_id, kid.length);
    libkvel::byte_order::store_be(out + 1 + kid.length, counter, ctr.length);
}

// The salt with the counter XORed into its last 8 bytes, big-endian. Bytes
// 0-3 stay as the salt has them; our AEAD does not feed them to the cipher.
std::array<uint8_t, libkvel::kAeadNonceSize> nonce_of(const std::array<uint8_t, 12>& salt, uint64_t counter) {
    std::array<uint8_t, libkvel::kAeadNonceSize> nonce = salt;
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

template <size_t N>
std::array<uint8_t, N> label(const char (&text)[N - 9], uint64_t key_id, uint16_t suite) {
    constexpr size_t text_length = N - 10;
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), text, text_length);
    libkvel::byte_order::store_be(out.data() + text_length, key_id, 8);
    libkvel::byte_order::store_be(out.data() + text_length + 8, suite, 2);
    return out;
}

}  // namespace

SFrameLabels sframe_labels(uint64_t key_id, uint16_t suite) {
    return {label<32>(kKeyLabel, key_id, suite), label<33>(kSaltLabel, key_id, suite)};
}

SFrame derive_sframe(uint16_t suite, uint64_t key_id, libkvel::ByteView base_key) {
    uint8_t secret[32];
    libkvel::hkdf_extract(nullptr, 0, base_key.data(), base_key.size(), secret);
    const SFrameLabels labels = sframe_labels(key_id, suite);
    SFrame out;
    out.key_id = key_id;
    // 32 and 12 bytes are far below HKDF's limit, so neither call refuses.
    [[maybe_unused]] const bool expanded =
        libkvel::hkdf_expand(secret, labels.key.data(), labels.key.size(), out.key.data(), out.key.size()) &&
        libkvel::hkdf_expand(secret, labels.salt.data(), labels.salt.size(), out.salt.data(), out.salt.size());
    assert(expanded);
    libkvel::secure_zero(secret, sizeof secret);
    return out;
}

SFrameBaseKey SFrame::new_base_key() {
    SFrameBaseKey key;
    libkvel::random_bytes(key.data(), key.size());
    return key;
}

SFrame SFrame::derive(uint64_t key_id, const SFrameBaseKey& base_key) {
    return derive_sframe(kSFrameSuite, key_id, base_key);
}

Buffer SFrame::seal(uint64_t counter, libkvel::ByteView metadata, libkvel::ByteView plaintext) const {
    const size_t header = header_size(key_id, counter);
    // Refused before anything is allocated or read, so that no pooled
    // block's old bytes ever go out in place of a ciphertext.
    if (header + metadata.size() > kSFrameMaxAdditionalData || plaintext.size() > libkvel::kAeadMaxLength) {
        return Buffer();
    }
    const size_t total = header + plaintext.size() + kSFrameTagSize;
    Buffer out = Buffer::allocate(total, kMediaHeadroom);
    uint8_t* p = out.extend(total);
    write_header(key_id, counter, p);

    // The header and the metadata are one additional-data string to the
    // AEAD, so they are put side by side.
    uint8_t ad[kSFrameMaxAdditionalData];
    std::memcpy(ad, p, header);
    if (!metadata.empty()) std::memcpy(ad + header, metadata.data(), metadata.size());
    const auto nonce = nonce_of(salt, counter);
    libkvel::aead_seal(key.data(), nonce.data(), ad, header + metadata.size(), plaintext.data(), plaintext.size(),
                       p + header);
    return out;
}

Result<SFrameHeader> SFrame::parse_header(libkvel::ByteView bytes) {
    if (bytes.empty()) return ErrorCode::Truncated;
    const uint8_t config = bytes[0];
    SFrameHeader out;
    size_t at = 1;
    const size_t k = (config >> 4) & 7;
    if (config & 0x80) {
        if (bytes.size() - at < k + 1) return ErrorCode::Truncated;
        out.key_id = libkvel::byte_order::load_be(bytes.data() + at, k + 1);
        at += k + 1;
    } else {
        out.key_id = k;
    }
    const size_t c = config & 7;
    if (config & 0x08) {
        if (bytes.size() - at < c + 1) return ErrorCode::Truncated;
        out.counter = libkvel::byte_order::load_be(bytes.data() + at, c + 1);
        at += c + 1;
    } else {
        out.counter = c;
    }
    out.size = at;
    return out;
}

Result<Buffer> SFrame::open(const SFrameHeader& header, libkvel::ByteView metadata,
                            libkvel::ByteView sealed) const {
    if (header.key_id != key_id) return ErrorCode::Malformed;
    if (sealed.size() < kSFrameTagSize || sealed.size() - kSFrameTagSize < header.size) return ErrorCode::Malformed;
    if (header.size > kSFrameMaxAdditionalData || metadata.size() > kSFrameMaxAdditionalData - header.size) {
        return ErrorCode::Malformed;
    }
    const size_t header_length = static_cast<size_t>(header.size);
    uint8_t ad[kSFrameMaxAdditionalData];
    std::memcpy(ad, sealed.data(), header_length);
    if (!metadata.empty()) std::memcpy(ad + header_length, metadata.data(), metadata.size());
    const auto nonce = nonce_of(salt, header.counter);

    const size_t length = sealed.size() - header_length - kSFrameTagSize;
    Buffer out = Buffer::allocate(length);
    uint8_t empty = 0;
    uint8_t* plaintext = length == 0 ? &empty : out.extend(length);
    const int64_t opened = libkvel::aead_open(key.data(), nonce.data(), ad, header_length + metadata.size(),
                                              sealed.data() + header_length, length + kSFrameTagSize, plaintext);
    if (opened < 0) return ErrorCode::Malformed;
    return out;
}

}  // namespace tolvenbridge
