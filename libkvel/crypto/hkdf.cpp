#include "libkvel/crypto/hkdf.h"

#include <cstring>

#include "libkvel/crypto/hmac.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/sha256.h"

namespace libkvel {

void hkdf_extract(const uint8_t* salt, size_t salt_length, const uint8_t* ikm,
                  size_t ikm_length, uint8_t out[32]) {
    static constexpr uint8_t kZeroSalt[32] = {};
    if (salt == nullptr || salt_length == 0) {
        salt = kZeroSalt;
        salt_length = sizeof kZeroSalt;
    }
    hmac_sha256(salt, salt_length, ikm, ikm_length, out);
}

bool hkdf_expand(const uint8_t prk[32], const uint8_t* info, size_t info_length, uint8_t* out,
                 size_t out_length) {
    if (out_length > kHkdfMaxOutput) return false;
    uint8_t inner_block[64] = {};
    uint8_t outer_block[64];
    uint8_t t[32];
    std::memcpy(inner_block, prk, 32);
    for (uint8_t& b : inner_block) b ^= 0x36;

    Sha256 context;
    size_t previous = 0;  // length of T(i-1): 0 for T(0)
    uint8_t counter = 1;
    while (out_length != 0) {
        context.init();
        context.update(inner_block, 64);
        context.update(t, previous);
        context.update(info, info_length);
        context.update(&counter, 1);
        context.finish(t);

        std::memset(outer_block, 0, sizeof outer_block);
        std::memcpy(outer_block, prk, 32);
        for (uint8_t& b : outer_block) b ^= 0x5c;
        context.init();
        context.update(outer_block, 64);
        context.update(t, 32);
        context.finish(t);

        size_t take = out_length < 32 ? out_length : 32;
        std::memcpy(out, t, take);
        out += take;
        out_length -= take;
        previous = 32;
        ++counter;
    }
    secure_zero(inner_block, sizeof inner_block);
    secure_zero(outer_block, sizeof outer_block);
    secure_zero(t, sizeof t);
    secure_zero(&context, sizeof context);
    return true;
}

void noise_hkdf(const uint8_t chaining_key[32], const uint8_t* ikm, size_t ikm_length,
                uint8_t out1[32], uint8_t out2[32]) {
    static constexpr uint8_t kOne = 0x01;
    static constexpr uint8_t kTwo = 0x02;
    uint8_t temp[32];
    hmac_sha256(chaining_key, 32, ikm, ikm_length, temp);
    hmac_sha256(temp, 32, &kOne, 1, out1);
    hmac_sha256_concat(temp, 32, out1, 32, &kTwo, 1, out2);
    secure_zero(temp, sizeof temp);
}

}  // namespace libkvel
