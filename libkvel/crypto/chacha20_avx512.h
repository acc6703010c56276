#pragma once

// The AVX-512 ChaCha20 kernel, inside the crypto folder only: the plain
// cipher and the AEAD's single-pass and multi-packet forms inline it so that
// keystream goes from registers straight into the XOR. Callers check
// crypto_tier() first. Straight-line vector code: no branch and no address
// depends on the key, the counter, the nonce or the data (lengths only).

#if defined(__x86_64__)
#define KVEL_HAVE_AVX512 1

// g++ 12's AVX-512 intrinsics pass an undefined vector as the unused
// pass-through operand, which -Wuninitialized reports wherever they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#define KVEL_AVX512_FN __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KVEL_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

namespace libkvel::detail {

// g++ 12 warns that _mm512_rol_epi32's unused pass-through operand is
// uninitialised; the all-lanes masked form has none and compiles to the same
// vprold.
template <int n>
KVEL_AVX512_INLINE __m512i chacha20_rotl16(__m512i v) {
    return _mm512_mask_rol_epi32(v, static_cast<__mmask16>(0xffff), v, n);
}

// For a caller that has no other work to put between the rounds.
struct NothingBetweenRounds {
    KVEL_AVX512_INLINE void operator()(int) const {}
};

// Ten double rounds over sixteen blocks at once: x[w] holds word w of all
// sixteen, one block per 32-bit lane. between(round) runs after each double
// round: independent work there (the AEAD's MAC) fills the slots that the
// rounds' dependency chains leave idle.
template <class Between = NothingBetweenRounds>
KVEL_AVX512_INLINE void chacha20_rounds16(__m512i x[16], Between between = {}) {
#define KVEL_QR16(a, b, c, d)                                          \
    x[a] = _mm512_add_epi32(x[a], x[b]);                               \
    x[d] = chacha20_rotl16<16>(_mm512_xor_si512(x[d], x[a]));          \
    x[c] = _mm512_add_epi32(x[c], x[d]);                               \
    x[b] = chacha20_rotl16<12>(_mm512_xor_si512(x[b], x[c]));          \
    x[a] = _mm512_add_epi32(x[a], x[b]);                               \
    x[d] = chacha20_rotl16<8>(_mm512_xor_si512(x[d], x[a]));           \
    x[c] = _mm512_add_epi32(x[c], x[d]);                               \
    x[b] = chacha20_rotl16<7>(_mm512_xor_si512(x[b], x[c]))
    for (int round = 0; round < 10; ++round) {
        KVEL_QR16(0, 4, 8, 12);
        KVEL_QR16(1, 5, 9, 13);
        KVEL_QR16(2, 6, 10, 14);
        KVEL_QR16(3, 7, 11, 15);
        KVEL_QR16(0, 5, 10, 15);
        KVEL_QR16(1, 6, 11, 12);
        KVEL_QR16(2, 7, 8, 13);
        KVEL_QR16(3, 4, 9, 14);
        between(round);
    }
#undef KVEL_QR16
}

// Sixteen rows of sixteen 32-bit words, transposed: from a vector per word
// (lane = block) to a vector per block, or back. Unpacks transpose 4x4
// within each 128-bit quarter; two shuffles of quarters finish it.
KVEL_AVX512_INLINE void chacha20_transpose16(const __m512i x[16], __m512i out[16]) {
    __m512i u[4][4];
    for (int group = 0; group < 4; ++group) {
        const __m512i* w = x + 4 * group;
        const __m512i t0 = _mm512_unpacklo_epi32(w[0], w[1]);
        const __m512i t1 = _mm512_unpackhi_epi32(w[0], w[1]);
        const __m512i t2 = _mm512_unpacklo_epi32(w[2], w[3]);
        const __m512i t3 = _mm512_unpackhi_epi32(w[2], w[3]);
        // u[group][k], quarter q: words 4·group..4·group+3 of row 4q + k.
        u[group][0] = _mm512_unpacklo_epi64(t0, t2);
        u[group][1] = _mm512_unpackhi_epi64(t0, t2);
        u[group][2] = _mm512_unpacklo_epi64(t1, t3);
        u[group][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    for (int k = 0; k < 4; ++k) {
        const __m512i s0 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x44);
        const __m512i s1 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xee);
        const __m512i s2 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x44);
        const __m512i s3 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xee);
        out[k] = _mm512_shuffle_i32x4(s0, s2, 0x88);
        out[4 + k] = _mm512_shuffle_i32x4(s0, s2, 0xdd);
        out[8 + k] = _mm512_shuffle_i32x4(s1, s3, 0x88);
        out[12 + k] = _mm512_shuffle_i32x4(s1, s3, 0xdd);
    }
}

// Keystream blocks counter .. counter + 15 of the state words (the 64-bit
// counter in words 12-13 carries); ks[b] is block b. between as in
// chacha20_rounds16.
template <class Between = NothingBetweenRounds>
KVEL_AVX512_INLINE void chacha20_blocks16(const uint32_t words[16], __m512i ks[16],
                                          Between between = {}) {
    __m512i x[16];
    for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(words[i]));
    const __m512i low = _mm512_add_epi32(x[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                   10, 11, 12, 13, 14, 15));
    // Unsigned low < old low means the add wrapped.
    const __mmask16 wrapped = _mm512_cmplt_epu32_mask(low, x[12]);
    const __m512i high = _mm512_mask_add_epi32(x[13], wrapped, x[13], _mm512_set1_epi32(1));
    x[12] = low;
    x[13] = high;
    chacha20_rounds16(x, between);
    for (int i = 0; i < 16; ++i) {
        const __m512i start = i == 12   ? low
                              : i == 13 ? high
                                        : _mm512_set1_epi32(static_cast<int>(words[i]));
        x[i] = _mm512_add_epi32(x[i], start);
    }
    chacha20_transpose16(x, ks);
}

// The bytes of a block below length (at most 64) as a mask: only the length
// steers it.
KVEL_AVX512_INLINE __mmask64 chacha20_byte_mask(size_t length) {
    return length >= 64 ? ~__mmask64{0} : (__mmask64{1} << length) - 1;
}

// output = input XOR block, for the first length bytes (at most 64). A
// partial block is read and written through byte masks: no keystream lands
// in memory.
KVEL_AVX512_INLINE void chacha20_xor_block64(__m512i block, const uint8_t* input,
                                             uint8_t* output, size_t length) {
    if (length >= 64) {
        _mm512_storeu_si512(output, _mm512_xor_si512(_mm512_loadu_si512(input), block));
    } else {
        const __mmask64 mask = chacha20_byte_mask(length);
        _mm512_mask_storeu_epi8(output, mask,
                                _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, input), block));
    }
}

// XORs min(length, 64 · (16 - first)) bytes with blocks first..15 of ks.
KVEL_AVX512_INLINE size_t chacha20_xor_blocks16(const __m512i ks[16], int first,
                                                const uint8_t* input, uint8_t* output,
                                                size_t length) {
    size_t done = 0;
    for (int b = first; b < 16 && done < length; ++b) {
        const size_t take = length - done < 64 ? length - done : 64;
        chacha20_xor_block64(ks[b], input + done, output + done, take);
        done += take;
    }
    return done;
}

// Up to sixteen one-block keystreams under one key, each with its own words
// 12-15 (lane_words[w - 12][lane]): the first eight bytes of each lane's
// block go to prefix[lane]. Lanes past count run on zeros and are dropped.
KVEL_AVX512_INLINE void chacha20_lane_prefixes16(const uint32_t key_words[12],
                                                 const uint32_t lane_words[4][16],
                                                 uint64_t prefix[16]) {
    __m512i x[16];
    for (int i = 0; i < 12; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(key_words[i]));
    for (int i = 0; i < 4; ++i) x[12 + i] = _mm512_loadu_si512(lane_words[i]);
    chacha20_rounds16(x);
    // Only words 0 and 1 are wanted: no transpose, just an interleave.
    const __m512i w0 = _mm512_add_epi32(x[0], _mm512_set1_epi32(static_cast<int>(key_words[0])));
    const __m512i w1 = _mm512_add_epi32(x[1], _mm512_set1_epi32(static_cast<int>(key_words[1])));
    const __m512i lo = _mm512_unpacklo_epi32(w0, w1);
    const __m512i hi = _mm512_unpackhi_epi32(w0, w1);
    // Per quarter q, lo holds lanes 4q, 4q+1 and hi lanes 4q+2, 4q+3.
    _mm512_storeu_si512(prefix, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
    _mm512_storeu_si512(prefix + 8, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
}

}  // namespace libkvel::detail

#endif  // __x86_64__
