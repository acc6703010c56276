#include "libkvel/crypto/sha256.h"

#include <cstring>

#include "libkvel/crypto/byte_order.h"

namespace libkvel {
namespace {

using byte_order::load32_be;
using byte_order::rotr32;

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load32_be(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) +
                      kRound[i] + w[i];
        uint32_t t2 =
            (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void Sha256::init() {
    std::memcpy(state, kInitial, sizeof state);
    bit_count = 0;
    buffered = 0;
}

void Sha256::update(const uint8_t* data, size_t length) {
    // An empty update may come with a null pointer, which memcpy must never see.
    if (length == 0) return;
    bit_count += static_cast<uint64_t>(length) * 8;
    if (buffered != 0) {
        size_t take = 64 - buffered;
        if (take > length) take = length;
        std::memcpy(block + buffered, data, take);
        buffered = static_cast<uint8_t>(buffered + take);
        data += take;
        length -= take;
        if (buffered < 64) return;
        compress(state, block);
        buffered = 0;
    }
    for (; length >= 64; data += 64, length -= 64) compress(state, data);
    if (length != 0) {
        std::memcpy(block, data, length);
        buffered = static_cast<uint8_t>(length);
    }
}

void Sha256::finish(uint8_t out[32]) {
    block[buffered++] = 0x80;
    if (buffered > 56) {
        std::memset(block + buffered, 0, 64 - buffered);
        compress(state, block);
        buffered = 0;
    }
    std::memset(block + buffered, 0, 56 - buffered);
    byte_order::store64_be(block + 56, bit_count);
    compress(state, block);
    for (int i = 0; i < 8; ++i) byte_order::store32_be(out + 4 * i, state[i]);
}

void sha256(uint8_t out[32], const uint8_t* data, size_t length) {
    Sha256 context;
    context.init();
    context.update(data, length);
    context.finish(out);
}

}  // namespace libkvel
