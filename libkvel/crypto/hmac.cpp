#include "libkvel/crypto/hmac.h"

#include <cstring>

#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/sha256.h"

namespace libkvel {

void hmac_sha256_concat(const uint8_t* key, size_t key_length, const uint8_t* first,
                        size_t first_length, const uint8_t* second, size_t second_length,
                        uint8_t out[32]) {
    uint8_t block[64] = {};
    if (key_length > 64) {
        uint8_t hashed[32];
        sha256(hashed, key, key_length);
        std::memcpy(block, hashed, 32);
        secure_zero(hashed, sizeof hashed);
    } else if (key_length != 0) {
        std::memcpy(block, key, key_length);
    }

    Sha256 context;
    for (uint8_t& b : block) b ^= 0x36;
    context.init();
    context.update(block, 64);
    context.update(first, first_length);
    context.update(second, second_length);
    context.finish(out);

    for (uint8_t& b : block) b ^= 0x36 ^ 0x5c;
    context.init();
    context.update(block, 64);
    context.update(out, 32);
    context.finish(out);

    secure_zero(block, sizeof block);
    secure_zero(&context, sizeof context);
}

void hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* message,
                 size_t message_length, uint8_t out[32]) {
    hmac_sha256_concat(key, key_length, message, message_length, nullptr, 0, out);
}

}  // namespace libkvel
