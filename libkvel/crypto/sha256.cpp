#include "libkvel/crypto/sha256.h"

#include <cstring>

#include "libkvel/core/byte_order.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KVEL_SHA256_SHANI 1
#endif

namespace libkvel {
namespace {

using byte_order::load32_be;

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
        uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      kRound[i] + w[i];
        uint32_t t2 =
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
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

void compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) compress(state, blocks + 64 * i);
}

#ifdef KVEL_SHA256_SHANI

// The SHA extensions keep the state as the word pairs ABEF and CDGH and run
// two rounds per instruction; the message schedule advances four words at a
// time in four rotating vectors.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t state[8],
                                                                const uint8_t* blocks,
                                                                size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                    byte_swap);
            } else {
                // W[t..t+3] from the groups 4, 3, 2 and 1 back.
                __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]),
                                            _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
                w[i % 4] = _mm_sha256msg2_epu32(sum, w[(i + 3) % 4]);
            }
            __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
            __m128i message = _mm_add_epi32(w[i % 4], k);
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0e));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool have_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

#endif  // KVEL_SHA256_SHANI

// Compresses count whole blocks, with the SHA extensions where the CPU has them.
void compress_blocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
#ifdef KVEL_SHA256_SHANI
    static const bool shani = have_shani();
    if (shani) {
        compress_shani(state, blocks, count);
        return;
    }
#endif
    compress_portable(state, blocks, count);
}

template <void (*Compress)(uint32_t*, const uint8_t*, size_t)>
void update_with(Sha256& c, const uint8_t* data, size_t length) {
    // An empty update may come with a null pointer, which memcpy must never see.
    if (length == 0) return;
    c.bit_count += static_cast<uint64_t>(length) * 8;
    if (c.buffered != 0) {
        size_t take = 64 - c.buffered;
        if (take > length) take = length;
        std::memcpy(c.block + c.buffered, data, take);
        c.buffered = static_cast<uint8_t>(c.buffered + take);
        data += take;
        length -= take;
        if (c.buffered < 64) return;
        Compress(c.state, c.block, 1);
        c.buffered = 0;
    }
    if (length >= 64) {
        size_t whole = length / 64;
        Compress(c.state, data, whole);
        data += 64 * whole;
        length -= 64 * whole;
    }
    if (length != 0) {
        std::memcpy(c.block, data, length);
        c.buffered = static_cast<uint8_t>(length);
    }
}

template <void (*Compress)(uint32_t*, const uint8_t*, size_t)>
void finish_with(Sha256& c, uint8_t out[32]) {
    c.block[c.buffered++] = 0x80;
    if (c.buffered > 56) {
        std::memset(c.block + c.buffered, 0, 64 - c.buffered);
        Compress(c.state, c.block, 1);
        c.buffered = 0;
    }
    std::memset(c.block + c.buffered, 0, 56 - c.buffered);
    byte_order::store64_be(c.block + 56, c.bit_count);
    Compress(c.state, c.block, 1);
    for (int i = 0; i < 8; ++i) byte_order::store32_be(out + 4 * i, c.state[i]);
}

}  // namespace

void Sha256::init() {
    std::memcpy(state, kInitial, sizeof state);
    bit_count = 0;
    buffered = 0;
}

void Sha256::update(const uint8_t* data, size_t length) {
    update_with<compress_blocks>(*this, data, length);
}

void Sha256::finish(uint8_t out[32]) { finish_with<compress_blocks>(*this, out); }

void sha256(uint8_t out[32], const uint8_t* data, size_t length) {
    Sha256 context;
    context.init();
    context.update(data, length);
    context.finish(out);
}

namespace detail {

void sha256_portable(uint8_t out[32], const uint8_t* data, size_t length) {
    Sha256 context;
    context.init();
    update_with<compress_portable>(context, data, length);
    finish_with<compress_portable>(context, out);
}

}  // namespace detail
}  // namespace libkvel
