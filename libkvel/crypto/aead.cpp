#include "libkvel/crypto/aead.h"

#include <cstring>

#include "libkvel/crypto/byte_order.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/secure_memory.h"

namespace libkvel {
namespace {

// Enough zeros for the padding and for the keystream opening draws early.
constexpr size_t kEarlyStream = 192;
constexpr uint8_t kZeros[kEarlyStream] = {};

void compute_tag(const uint8_t poly_key[32], const uint8_t* ad, size_t ad_length,
                 const uint8_t* ciphertext, size_t length, uint8_t tag[16]) {
    Poly1305State poly;
    poly1305_init(poly, poly_key);
    poly1305_update(poly, ad, ad_length);
    poly1305_update(poly, kZeros, (16 - ad_length % 16) % 16);
    poly1305_update(poly, ciphertext, length);
    poly1305_update(poly, kZeros, (16 - length % 16) % 16);
    uint8_t lengths[16];
    byte_order::store64_le(lengths, ad_length);
    byte_order::store64_le(lengths + 8, length);
    poly1305_update(poly, lengths, 16);
    poly1305_finish(poly, tag);
}

}  // namespace

size_t aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                 size_t ad_length, const uint8_t* plaintext, size_t length, uint8_t* out) {
    if (length > kAeadMaxLength) return 0;
    ChaCha20State chacha;
    uint8_t block0[64];
    // The message follows the one-time key's block 0 from counter 1 on.
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    chacha20_key_block_and_xor(chacha, block0, plaintext, out, static_cast<uint32_t>(length));
    compute_tag(block0, ad, ad_length, out, length, out + length);
    secure_zero(&chacha, sizeof chacha);
    secure_zero(block0, sizeof block0);
    return length + kAeadTagSize;
}

size_t aead_seal_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                          size_t ad_length, uint8_t* buffer, size_t length) {
    return aead_seal(key, nonce, ad, ad_length, buffer, length, buffer);
}

int64_t aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                  size_t ad_length, const uint8_t* input, size_t input_length, uint8_t* out) {
    if (input_length < kAeadTagSize || input_length - kAeadTagSize > kAeadMaxLength) return -1;
    const size_t length = input_length - kAeadTagSize;
    ChaCha20State chacha;
    // Block 0 (the one-time key) and the keystream of the first three message
    // blocks come from one pass, as when sealing; out waits for the tag.
    uint8_t stream[64 + kEarlyStream];
    uint8_t tag[16];
    const size_t early = length < kEarlyStream ? length : kEarlyStream;
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    chacha20_key_block_and_xor(chacha, stream, kZeros, stream + 64, static_cast<uint32_t>(early));
    compute_tag(stream, ad, ad_length, input, length, tag);
    const bool match = constant_time_equal(tag, input + length, kAeadTagSize);
    if (match) {
        for (size_t i = 0; i < early; ++i) out[i] = static_cast<uint8_t>(input[i] ^ stream[64 + i]);
        // early is a whole number of blocks whenever more follows.
        if (length > early)
            chacha20_xor(chacha, input + early, out + early,
                         static_cast<uint32_t>(length - early));
    }
    secure_zero(&chacha, sizeof chacha);
    secure_zero(stream, sizeof stream);
    secure_zero(tag, sizeof tag);
    return match ? static_cast<int64_t>(length) : -1;
}

int64_t aead_open_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                           size_t ad_length, uint8_t* buffer, size_t length) {
    return aead_open(key, nonce, ad, ad_length, buffer, length, buffer);
}

}  // namespace libkvel
