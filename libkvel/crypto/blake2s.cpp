#include "libkvel/crypto/blake2s.h"

#include <cstring>

#include "libkvel/core/byte_order.h"

namespace libkvel {
namespace {


constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline void mix(uint32_t v[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

// counter is the byte count including this block.
void compress(uint32_t h[8], const uint8_t* block, uint64_t counter, bool last) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = byte_order::load32_le(block + 4 * i);
    uint32_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= static_cast<uint32_t>(counter);
    v[13] ^= static_cast<uint32_t>(counter >> 32);
    if (last) v[14] = ~v[14];
    for (const auto& s : kSigma) {
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void Blake2s::init() {
    std::memcpy(state, kIv, sizeof state);
    // Parameter block: digest length 32, no key, fanout 1, depth 1.
    state[0] ^= 0x01010000u | 32u;
    counter = 0;
    buffered = 0;
}

void Blake2s::update(const uint8_t* data, size_t length) {
    if (length == 0) return;
    // A block is compressed only once it is known not to be the last.
    if (buffered != 0 && buffered + length > 64) {
        size_t take = 64 - buffered;
        std::memcpy(block + buffered, data, take);
        counter += take;
        data += take;
        length -= take;
        compress(state, block, counter, false);
        buffered = 0;
    }
    if (buffered == 0) {
        for (; length > 64; data += 64, length -= 64) {
            counter += 64;
            compress(state, data, counter, false);
        }
    }
    std::memcpy(block + buffered, data, length);
    buffered = static_cast<uint8_t>(buffered + length);
    counter += length;
}

void Blake2s::finish(uint8_t out[32]) {
    std::memset(block + buffered, 0, 64 - buffered);
    compress(state, block, counter, true);
    for (int i = 0; i < 8; ++i) byte_order::store32_le(out + 4 * i, state[i]);
}

}  // namespace libkvel
