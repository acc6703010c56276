#include "libkvel/crypto/aead.h"

#include <cassert>
#include <cstring>

#include "libkvel/crypto/byte_order.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/secure_memory.h"

namespace libkvel {
namespace {

constexpr uint8_t kZeros[64] = {};
constexpr uint8_t kCounterOne[8] = {1};

// Keystream block 0 of (key, nonce bytes 4-11); its first half keys Poly1305.
void one_time_key(ChaCha20State& chacha, const uint8_t key[32], const uint8_t nonce[12],
                  uint8_t block0[64]) {
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, nullptr);
    chacha20_xor(chacha, kZeros, block0, 64);
}

void crypt(ChaCha20State& chacha, const uint8_t key[32], const uint8_t nonce[12],
           const uint8_t* input, uint8_t* output, size_t length) {
    if (length == 0) return;
    assert(length < (uint64_t{1} << 32));  // the callers' limit: one ChaCha20 call
    chacha20_set_key(chacha, key);
    chacha20_set_iv(chacha, nonce + 4, kCounterOne);
    chacha20_xor(chacha, input, output, static_cast<uint32_t>(length));
}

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
    assert(length < (uint64_t{1} << 32));  // the callers' limit: one ChaCha20 call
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
    if (input_length < kAeadTagSize) return -1;
    const size_t length = input_length - kAeadTagSize;
    ChaCha20State chacha;
    uint8_t block0[64];
    uint8_t tag[16];
    one_time_key(chacha, key, nonce, block0);
    compute_tag(block0, ad, ad_length, input, length, tag);
    const bool match = constant_time_equal(tag, input + length, kAeadTagSize);
    if (match) crypt(chacha, key, nonce, input, out, length);
    secure_zero(&chacha, sizeof chacha);
    secure_zero(block0, sizeof block0);
    secure_zero(tag, sizeof tag);
    return match ? static_cast<int64_t>(length) : -1;
}

int64_t aead_open_in_place(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad,
                           size_t ad_length, uint8_t* buffer, size_t length) {
    return aead_open(key, nonce, ad, ad_length, buffer, length, buffer);
}

}  // namespace libkvel
