#pragma once

// The AVX2 ChaCha20 kernels (eight blocks in lanes, four in rows), inside
// the crypto folder only: the plain cipher and the AEAD's gathering seal
// inline them, so that keystream goes from registers straight into the XOR.
// Callers check crypto_tier() first. No branch and no address depends on
// the key, the counter, the nonce or the data (lengths only).

#if defined(__x86_64__) || defined(__i386__)
#define KVEL_HAVE_AVX2 1

// As in chacha20_avx512.h: g++ 12's AVX-512 intrinsics, in the same header,
// trip -Wuninitialized wherever they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "libkvel/crypto/secure_memory.h"

#define KVEL_AVX2_FN __attribute__((target("avx2")))
#define KVEL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace libkvel::detail {

// Rotations by 16 and 8 as byte shuffles.
KVEL_AVX2_INLINE __m256i chacha20_rot16_avx2() {
    return _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8,
                            9, 14, 15, 12, 13);
}
KVEL_AVX2_INLINE __m256i chacha20_rot8_avx2() {
    return _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9,
                            10, 15, 12, 13, 14);
}

// out = in XOR the keystream block whose two halves are stream, for
// n <= 64 bytes: whole halves straight, only the last few bytes through
// the stack, which is wiped.
KVEL_AVX2_INLINE void chacha20_xor_block_avx2(const __m256i* stream, const uint8_t* in, uint8_t* out, size_t n) {
    size_t done = 0;
    for (int half = 0; half < 2 && n - done >= 32; ++half, done += 32) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), _mm256_xor_si256(m, stream[half]));
    }
    if (done == n) return;
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), stream[done / 32]);
    for (size_t i = done; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ bytes[i - done]);
    secure_zero(bytes, sizeof bytes);
}

// The state of eight blocks of one message, one block per 32-bit lane: lane
// j has counter + j, carried into word 13.
KVEL_AVX2_INLINE void chacha20_lanes8_avx2(const uint32_t words[16], __m256i in[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(words[i]));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i low = _mm256_add_epi32(in[12], lanes);
    // Unsigned low < old low means the add wrapped.
    const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_xor_si256(in[12], sign), _mm256_xor_si256(low, sign));
    in[12] = low;
    in[13] = _mm256_sub_epi32(in[13], wrapped);
}

// Ten double rounds over the eight blocks whose words are in (in[w]: word w
// of each, one block per lane); out[2b] holds words 0-7 of block b and
// out[2b + 1] words 8-15.
KVEL_AVX2_INLINE void chacha20_blocks8_avx2(const __m256i in[16], __m256i out[16]) {
    const __m256i rot16 = chacha20_rot16_avx2(), rot8 = chacha20_rot8_avx2();
    __m256i x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = in[i];
#define KVEL_ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define KVEL_QR8(a, b, c, d)                                         \
    x[a] = _mm256_add_epi32(x[a], x[b]);                             \
    x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot16); \
    x[c] = _mm256_add_epi32(x[c], x[d]);                             \
    x[b] = KVEL_ROTL(_mm256_xor_si256(x[b], x[c]), 12);              \
    x[a] = _mm256_add_epi32(x[a], x[b]);                             \
    x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot8);  \
    x[c] = _mm256_add_epi32(x[c], x[d]);                             \
    x[b] = KVEL_ROTL(_mm256_xor_si256(x[b], x[c]), 7)
    for (int round = 0; round < 10; ++round) {
        KVEL_QR8(0, 4, 8, 12);
        KVEL_QR8(1, 5, 9, 13);
        KVEL_QR8(2, 6, 10, 14);
        KVEL_QR8(3, 7, 11, 15);
        KVEL_QR8(0, 5, 10, 15);
        KVEL_QR8(1, 6, 11, 12);
        KVEL_QR8(2, 7, 8, 13);
        KVEL_QR8(3, 4, 9, 14);
    }
#undef KVEL_QR8
#undef KVEL_ROTL
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
    for (int half = 0; half < 2; ++half) {
        const __m256i* w = x + 8 * half;
        const __m256i t0 = _mm256_unpacklo_epi32(w[0], w[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(w[0], w[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(w[2], w[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(w[2], w[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(w[4], w[5]);
        const __m256i t5 = _mm256_unpackhi_epi32(w[4], w[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(w[6], w[7]);
        const __m256i t7 = _mm256_unpackhi_epi32(w[6], w[7]);
        // u[k]: words 0-3 (of this half) of block k | block k + 4
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
        const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
        const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i v0 = _mm256_unpacklo_epi64(t4, t6);
        const __m256i v1 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i v2 = _mm256_unpacklo_epi64(t5, t7);
        const __m256i v3 = _mm256_unpackhi_epi64(t5, t7);
        out[0 + half] = _mm256_permute2x128_si256(u0, v0, 0x20);
        out[2 + half] = _mm256_permute2x128_si256(u1, v1, 0x20);
        out[4 + half] = _mm256_permute2x128_si256(u2, v2, 0x20);
        out[6 + half] = _mm256_permute2x128_si256(u3, v3, 0x20);
        out[8 + half] = _mm256_permute2x128_si256(u0, v0, 0x31);
        out[10 + half] = _mm256_permute2x128_si256(u1, v1, 0x31);
        out[12 + half] = _mm256_permute2x128_si256(u2, v2, 0x31);
        out[14 + half] = _mm256_permute2x128_si256(u3, v3, 0x31);
    }
}

// 2·sets consecutive blocks from the state's counter on, in rows as the
// one-block kernel holds them: each vector holds the row of two blocks, one
// per 128-bit half, and the sets of rows run side by side to overlap their
// latencies: for a tail or a short message, where the eight-block kernel
// would leave lanes idle. out[2b], out[2b + 1]: block b's two halves.
template <int sets>
KVEL_AVX2_INLINE void chacha20_rows_avx2(const uint32_t words[16], __m256i out[4 * sets]) {
    const __m256i rot16 = chacha20_rot16_avx2(), rot8 = chacha20_rot8_avx2();
    const __m256i a0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
    const __m256i b0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)));
    const __m256i c0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 8)));
    // Words 12-13 are the 64-bit counter, so a 64-bit add carries it.
    const __m256i d_base =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 12)));
    __m256i a[sets], b[sets], c[sets], d[sets], d0[sets];
#pragma GCC unroll 4
    for (int s = 0; s < sets; ++s) {
        d0[s] = _mm256_add_epi64(d_base, _mm256_setr_epi64x(2 * s, 0, 2 * s + 1, 0));
        a[s] = a0;
        b[s] = b0;
        c[s] = c0;
        d[s] = d0[s];
    }
#define KVEL_ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define KVEL_ROWS(s)                                                \
    a[s] = _mm256_add_epi32(a[s], b[s]);                            \
    d[s] = _mm256_shuffle_epi8(_mm256_xor_si256(d[s], a[s]), rot16); \
    c[s] = _mm256_add_epi32(c[s], d[s]);                            \
    b[s] = KVEL_ROTL(_mm256_xor_si256(b[s], c[s]), 12);             \
    a[s] = _mm256_add_epi32(a[s], b[s]);                            \
    d[s] = _mm256_shuffle_epi8(_mm256_xor_si256(d[s], a[s]), rot8);  \
    c[s] = _mm256_add_epi32(c[s], d[s]);                            \
    b[s] = KVEL_ROTL(_mm256_xor_si256(b[s], c[s]), 7)
#define KVEL_TURN(s, to_diagonal)                                     \
    b[s] = _mm256_shuffle_epi32(b[s], (to_diagonal) ? 0x39 : 0x93);   \
    c[s] = _mm256_shuffle_epi32(c[s], 0x4e);                          \
    d[s] = _mm256_shuffle_epi32(d[s], (to_diagonal) ? 0x93 : 0x39)
    for (int round = 0; round < 10; ++round) {
#pragma GCC unroll 4
        for (int s = 0; s < sets; ++s) {
            KVEL_ROWS(s);
        }
#pragma GCC unroll 4
        for (int s = 0; s < sets; ++s) {
            KVEL_TURN(s, true);
        }
#pragma GCC unroll 4
        for (int s = 0; s < sets; ++s) {
            KVEL_ROWS(s);
        }
#pragma GCC unroll 4
        for (int s = 0; s < sets; ++s) {
            KVEL_TURN(s, false);
        }
    }
#undef KVEL_TURN
#undef KVEL_ROWS
#undef KVEL_ROTL
#pragma GCC unroll 4
    for (int s = 0; s < sets; ++s) {
        const __m256i as = _mm256_add_epi32(a[s], a0), bs = _mm256_add_epi32(b[s], b0);
        const __m256i cs = _mm256_add_epi32(c[s], c0), ds = _mm256_add_epi32(d[s], d0[s]);
        out[4 * s] = _mm256_permute2x128_si256(as, bs, 0x20);
        out[4 * s + 1] = _mm256_permute2x128_si256(cs, ds, 0x20);
        out[4 * s + 2] = _mm256_permute2x128_si256(as, bs, 0x31);
        out[4 * s + 3] = _mm256_permute2x128_si256(cs, ds, 0x31);
    }
}

}  // namespace libkvel::detail

#endif  // x86
