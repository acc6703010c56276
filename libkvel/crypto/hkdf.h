#pragma once

#include <cstddef>
#include <cstdint>

// HKDF with HMAC-SHA256 (RFC 5869) and the two-output HKDF of the Noise
// framework. Stack only; intermediate keys are wiped before returning.
namespace libkvel {

inline constexpr size_t kHkdfMaxOutput = 255 * 32;

// PRK = HMAC-SHA256(salt, ikm). A null or empty salt means 32 zero bytes.
void hkdf_extract(const uint8_t* salt, size_t salt_length, const uint8_t* ikm,
                  size_t ikm_length, uint8_t out[32]);

// The first out_length bytes of T(1) || T(2) || ... into out; out must not
// overlap the PRK. Above kHkdfMaxOutput the one-byte block counter would
// wrap: returns false and writes nothing, in every build.
[[nodiscard]] bool hkdf_expand(const uint8_t prk[32], const uint8_t* info, size_t info_length, uint8_t* out,
                 size_t out_length);

// Noise HKDF: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01),
// out2 = HMAC(temp, out1 || 0x02). ikm_length may be 0 (Split). out1 may be
// the chaining key's own buffer, which is how MixKey replaces the key.
void noise_hkdf(const uint8_t chaining_key[32], const uint8_t* ikm, size_t ikm_length,
                uint8_t out1[32], uint8_t out2[32]);

}  // namespace libkvel
