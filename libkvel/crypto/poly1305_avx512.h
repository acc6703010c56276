#pragma once

// The eight-way AVX-512 Poly1305 step, inside the crypto folder only: the
// MAC's own loop and the AEAD's one-pass seal (which runs it between the
// cipher's rounds) inline it. Callers check crypto_tier() first. Straight-line
// vector code: no branch and no address depends on the key or the data.

#include "libkvel/crypto/chacha20_avx512.h"
#include "libkvel/crypto/poly1305.h"

#ifdef KVEL_HAVE_AVX512

namespace libkvel::detail {

// Poly1305Wide's lanes and r^8 in registers. 26-bit limbs, so that the
// 32x32-bit lane products summed five at a time stay below 2^64; s = 5·r
// limb by limb folds the products from 2^130 up.
struct Poly1305Lanes {
    __m512i h0, h1, h2, h3, h4;
    __m512i r0, r1, r2, r3, r4;
    __m512i s1, s2, s3, s4;
    bool started;
};

KVEL_AVX512_INLINE void poly1305_lanes_load(Poly1305Lanes& v, const Poly1305Wide& wide) {
    const __m512i five = _mm512_set1_epi64(5);
    v.r0 = _mm512_set1_epi64(static_cast<long long>(wide.powers[0][7]));
    v.r1 = _mm512_set1_epi64(static_cast<long long>(wide.powers[1][7]));
    v.r2 = _mm512_set1_epi64(static_cast<long long>(wide.powers[2][7]));
    v.r3 = _mm512_set1_epi64(static_cast<long long>(wide.powers[3][7]));
    v.r4 = _mm512_set1_epi64(static_cast<long long>(wide.powers[4][7]));
    v.s1 = _mm512_mul_epu32(v.r1, five);
    v.s2 = _mm512_mul_epu32(v.r2, five);
    v.s3 = _mm512_mul_epu32(v.r3, five);
    v.s4 = _mm512_mul_epu32(v.r4, five);
    v.h0 = _mm512_load_si512(wide.h[0]);
    v.h1 = _mm512_load_si512(wide.h[1]);
    v.h2 = _mm512_load_si512(wide.h[2]);
    v.h3 = _mm512_load_si512(wide.h[3]);
    v.h4 = _mm512_load_si512(wide.h[4]);
    v.started = wide.started;
}

KVEL_AVX512_INLINE void poly1305_lanes_store(const Poly1305Lanes& v, Poly1305Wide& wide) {
    _mm512_store_si512(wide.h[0], v.h0);
    _mm512_store_si512(wide.h[1], v.h1);
    _mm512_store_si512(wide.h[2], v.h2);
    _mm512_store_si512(wide.h[3], v.h3);
    _mm512_store_si512(wide.h[4], v.h4);
    wide.started = v.started;
}

// d = h·r per lane (h, r as limbs, s = 5·r), unreduced.
KVEL_AVX512_INLINE void poly1305_lanes_mul(const __m512i h[5], const __m512i r[5],
                                           const __m512i s[5], __m512i d[5]) {
#define KVEL_M(a, b) _mm512_mul_epu32(a, b)
#define KVEL_A(a, b) _mm512_add_epi64(a, b)
    d[0] = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h[0], r[0]), KVEL_M(h[1], s[4])),
                         KVEL_A(KVEL_M(h[2], s[3]), KVEL_M(h[3], s[2]))),
                  KVEL_M(h[4], s[1]));
    d[1] = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h[0], r[1]), KVEL_M(h[1], r[0])),
                         KVEL_A(KVEL_M(h[2], s[4]), KVEL_M(h[3], s[3]))),
                  KVEL_M(h[4], s[2]));
    d[2] = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h[0], r[2]), KVEL_M(h[1], r[1])),
                         KVEL_A(KVEL_M(h[2], r[0]), KVEL_M(h[3], s[4]))),
                  KVEL_M(h[4], s[3]));
    d[3] = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h[0], r[3]), KVEL_M(h[1], r[2])),
                         KVEL_A(KVEL_M(h[2], r[1]), KVEL_M(h[3], r[0]))),
                  KVEL_M(h[4], s[4]));
    d[4] = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h[0], r[4]), KVEL_M(h[1], r[3])),
                         KVEL_A(KVEL_M(h[2], r[2]), KVEL_M(h[3], r[1]))),
                  KVEL_M(h[4], r[0]));
#undef KVEL_A
#undef KVEL_M
}

// A 16-byte block per lane, lane j's low and high halves in lane j of lo
// and hi, as 26-bit limbs with the 2^128 bit.
KVEL_AVX512_INLINE void poly1305_lanes_split(__m512i lo, __m512i hi, __m512i m[5]) {
    const __m512i mask = _mm512_set1_epi64((1ll << 26) - 1);
    m[0] = _mm512_and_si512(lo, mask);
    m[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask);
    m[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask);
    m[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask);
    m[4] = _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1ll << 24));
}

// Partial reduction in two interleaved carry chains: afterwards every limb
// is below 2^26 but h1 and h4, which may exceed it by a little.
KVEL_AVX512_INLINE void poly1305_lanes_carry(__m512i h[5]) {
    const __m512i mask = _mm512_set1_epi64((1ll << 26) - 1);
    __m512i c;
#define KVEL_CARRY(a, b)                   \
    c = _mm512_srli_epi64(h[a], 26);       \
    h[a] = _mm512_and_si512(h[a], mask);   \
    h[b] = _mm512_add_epi64(h[b], c)
    KVEL_CARRY(0, 1);
    KVEL_CARRY(3, 4);
    KVEL_CARRY(1, 2);
    c = _mm512_srli_epi64(h[4], 26);
    h[4] = _mm512_and_si512(h[4], mask);
    h[0] = _mm512_add_epi64(h[0], _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    KVEL_CARRY(2, 3);
    KVEL_CARRY(0, 1);
    KVEL_CARRY(3, 4);
#undef KVEL_CARRY
}

// One 128-byte group: h = h·r^8 + blocks (block j in lane j, with the 2^128
// bit), the first group without the multiply.
KVEL_AVX512_INLINE void poly1305_lanes_group(Poly1305Lanes& v, const uint8_t* data) {
    const __m512i a = _mm512_loadu_si512(data);
    const __m512i b = _mm512_loadu_si512(data + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    __m512i h[5] = {v.h0, v.h1, v.h2, v.h3, v.h4};
    if (v.started) {
        const __m512i r[5] = {v.r0, v.r1, v.r2, v.r3, v.r4};
        const __m512i s[5] = {v.r0, v.s1, v.s2, v.s3, v.s4};
        __m512i d[5];
        poly1305_lanes_mul(h, r, s, d);
        for (int i = 0; i < 5; ++i) h[i] = d[i];
    }
    v.started = true;
    __m512i m[5];
    poly1305_lanes_split(lo, hi, m);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) h[i] = _mm512_add_epi64(h[i], m[i]);
    poly1305_lanes_carry(h);
    v.h0 = h[0];
    v.h1 = h[1];
    v.h2 = h[2];
    v.h3 = h[3];
    v.h4 = h[4];
}

// Eight messages' MACs, one per lane, each with its own r: plain Horner,
// h = (h + block)·r per step, so no powers of r are needed. s = 5·r limb by
// limb (s[0] is unused).
struct Poly1305Horner8 {
    __m512i h[5], r[5], s[5];
};

// One block per lane; lanes outside active keep their h.
KVEL_AVX512_INLINE void poly1305_horner8_block(Poly1305Horner8& v, __m512i lo, __m512i hi, __mmask8 active) {
    __m512i t[5], d[5];
    poly1305_lanes_split(lo, hi, t);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) t[i] = _mm512_add_epi64(t[i], v.h[i]);
    poly1305_lanes_mul(t, v.r, v.s, d);
    poly1305_lanes_carry(d);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) v.h[i] = _mm512_mask_mov_epi64(v.h[i], active, d[i]);
}

}  // namespace libkvel::detail

#endif  // KVEL_HAVE_AVX512
