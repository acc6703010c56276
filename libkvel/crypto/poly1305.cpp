#include "libkvel/crypto/poly1305.h"

#include <cstring>

#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/chacha20_avx512.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/poly1305_avx512.h"
#include "libkvel/crypto/secure_memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVEL_POLY1305_AVX2 1
#endif

// g++ schedules before register allocation only when asked; doing so with
// an eye on register pressure cuts the AVX2 MAC's spills of its powers of r
// and its products (22 % faster at 16 KiB on Zen 3). Clang has no such
// attribute and schedules on its own.
#if defined(__GNUC__) && !defined(__clang__)
#define KVEL_SCHEDULE_FOR_PRESSURE __attribute__((optimize("schedule-insns", "sched-pressure")))
#else
#define KVEL_SCHEDULE_FOR_PRESSURE
#endif

// The accumulator is h[0] + h[1]·2^64 + h[2]·2^128 with h[2] small; r has two
// 64-bit halves. Because clamping clears the low two bits of r[1],
// r[1]·2^128 ≡ (r[1] + r[1]/4)·2^0 (mod 2^130 − 5), which folds the high
// products back without a separate reduction step.
namespace libkvel {
namespace {

__extension__ using u128 = unsigned __int128;
using byte_order::load64_le;

void blocks(Poly1305State& st, const uint8_t* data, size_t count) {
    const uint64_t high_bit = st.final_block ? 0 : 1;
    const uint64_t r0 = st.r[0], r1 = st.r[1];
    const uint64_t s1 = r1 + (r1 >> 2);
    uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
    for (size_t i = 0; i < count; ++i, data += 16) {
        u128 t = static_cast<u128>(h0) + load64_le(data);
        h0 = static_cast<uint64_t>(t);
        t = static_cast<u128>(h1) + load64_le(data + 8) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64) + high_bit;

        u128 d0 = static_cast<u128>(h0) * r0 + static_cast<u128>(h1) * s1;
        u128 d1 = static_cast<u128>(h0) * r1 + static_cast<u128>(h1) * r0 +
                  static_cast<u128>(h2) * s1;
        uint64_t d2 = h2 * r0;

        d1 += static_cast<uint64_t>(d0 >> 64);
        h0 = static_cast<uint64_t>(d0);
        d2 += static_cast<uint64_t>(d1 >> 64);
        h1 = static_cast<uint64_t>(d1);
        // Fold everything from 2^130 up back in, times 5.
        uint64_t c = (d2 >> 2) + (d2 & ~uint64_t{3});
        h2 = d2 & 3;
        t = static_cast<u128>(h0) + c;
        h0 = static_cast<uint64_t>(t);
        t = static_cast<u128>(h1) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64);
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
}

#ifdef KVEL_POLY1305_AVX2

// Four-way vector Poly1305 for long inputs. Limbs are 26 bits, so that
// 32x32-bit lane products summed five at a time stay below 2^64. Four
// accumulators run in the four 64-bit lanes over blocks 4k, 4k+1, 4k+2 and
// 4k+3, each multiplied by r^4 per step; the last step multiplies them by
// r^4, r^3, r^2 and r instead and adds them up, which gives the same sum of
// block·r^i as the one-block loop. Multiplying by 2^130 ≡ 5 folds the top.
constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;

struct Limbs26 {
    uint64_t v[5];
};

Limbs26 to_limbs26(uint64_t lo, uint64_t hi, uint64_t top) {
    return {{lo & kMask26, (lo >> 26) & kMask26, ((lo >> 52) | (hi << 12)) & kMask26,
             (hi >> 14) & kMask26, (hi >> 40) | (top << 24)}};
}

// Partial reduction: every limb below 2^26 but the second, which may exceed
// it by a little.
void carry26(uint64_t d[5]) {
    uint64_t c;
    c = d[0] >> 26; d[0] &= kMask26; d[1] += c;
    c = d[1] >> 26; d[1] &= kMask26; d[2] += c;
    c = d[2] >> 26; d[2] &= kMask26; d[3] += c;
    c = d[3] >> 26; d[3] &= kMask26; d[4] += c;
    c = d[4] >> 26; d[4] &= kMask26; d[0] += c * 5;
    c = d[0] >> 26; d[0] &= kMask26; d[1] += c;
}

// a·b mod 2^130 − 5, partially reduced; for the powers of r.
Limbs26 mul26(const Limbs26& a, const Limbs26& b) {
    const uint64_t* x = a.v;
    const uint64_t* y = b.v;
    const uint64_t s1 = y[1] * 5, s2 = y[2] * 5, s3 = y[3] * 5, s4 = y[4] * 5;
    Limbs26 d;
    d.v[0] = x[0] * y[0] + x[1] * s4 + x[2] * s3 + x[3] * s2 + x[4] * s1;
    d.v[1] = x[0] * y[1] + x[1] * y[0] + x[2] * s4 + x[3] * s3 + x[4] * s2;
    d.v[2] = x[0] * y[2] + x[1] * y[1] + x[2] * y[0] + x[3] * s4 + x[4] * s3;
    d.v[3] = x[0] * y[3] + x[1] * y[2] + x[2] * y[1] + x[3] * y[0] + x[4] * s4;
    d.v[4] = x[0] * y[4] + x[1] * y[3] + x[2] * y[2] + x[3] * y[1] + x[4] * y[0];
    carry26(d.v);
    return d;
}

// The vector code keeps every limb in a named variable: arrays of vectors
// and structs of them end up in memory.
#define KVEL_M(a, b) _mm256_mul_epu32(a, b)
#define KVEL_A(a, b) _mm256_add_epi64(a, b)
// d0..d4 = h·r per lane, with s = 5·r limb by limb.
#define KVEL_MUL(d, h, r, s)                                                              \
    d##0 = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h##0, r##0), KVEL_M(h##1, s##4)),                 \
                         KVEL_A(KVEL_M(h##2, s##3), KVEL_M(h##3, s##2))),                \
                  KVEL_M(h##4, s##1));                                                    \
    d##1 = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h##0, r##1), KVEL_M(h##1, r##0)),                 \
                         KVEL_A(KVEL_M(h##2, s##4), KVEL_M(h##3, s##3))),                \
                  KVEL_M(h##4, s##2));                                                    \
    d##2 = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h##0, r##2), KVEL_M(h##1, r##1)),                 \
                         KVEL_A(KVEL_M(h##2, r##0), KVEL_M(h##3, s##4))),                \
                  KVEL_M(h##4, s##3));                                                    \
    d##3 = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h##0, r##3), KVEL_M(h##1, r##2)),                 \
                         KVEL_A(KVEL_M(h##2, r##1), KVEL_M(h##3, r##0))),                \
                  KVEL_M(h##4, s##4));                                                    \
    d##4 = KVEL_A(KVEL_A(KVEL_A(KVEL_M(h##0, r##4), KVEL_M(h##1, r##3)),                 \
                         KVEL_A(KVEL_M(h##2, r##2), KVEL_M(h##3, r##1))),                \
                  KVEL_M(h##4, r##0))
// One carry step from limb a into limb b.
#define KVEL_CARRY(a, b)                \
    c = _mm256_srli_epi64(a, 26);       \
    a = _mm256_and_si256(a, mask);      \
    b = _mm256_add_epi64(b, c)
// Blocks 0-3 at p as limbs m0..m4, block j in lane j, with the 2^128 bit.
// unpack works within 128-bit halves and leaves the lanes as blocks 0, 2, 1,
// 3, which the permute puts in order.
#define KVEL_LOAD(p)                                                                      \
    {                                                                                     \
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));        \
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>((p) + 32)); \
        const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);   \
        const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);   \
        m0 = _mm256_and_si256(lo, mask);                                                  \
        m1 = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);                           \
        m2 = _mm256_and_si256(                                                            \
            _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask); \
        m3 = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);                           \
        m4 = _mm256_or_si256(_mm256_srli_epi64(hi, 40), bit128);                          \
    }

__attribute__((target("avx2"))) inline uint64_t lane_sum(__m256i v) {
    __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    pair = _mm_add_epi64(pair, _mm_unpackhi_epi64(pair, pair));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(pair));
}

inline __attribute__((target("avx2"))) __m256i broadcast(uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
}

// (a, b, c, d) in lanes 0-3.
inline __attribute__((target("avx2"))) __m256i lanes(uint64_t a, uint64_t b, uint64_t c,
                                                     uint64_t d) {
    return _mm256_setr_epi64x(static_cast<long long>(a), static_cast<long long>(b),
                              static_cast<long long>(c), static_cast<long long>(d));
}

// count is a positive multiple of 4; every block takes the 2^128 bit.
__attribute__((target("avx2"))) KVEL_SCHEDULE_FOR_PRESSURE void blocks_avx2(Poly1305State& st, const uint8_t* data,
                                                 size_t count) {
    const __m256i mask = broadcast(kMask26);
    const __m256i bit128 = broadcast(uint64_t{1} << 24);
    const Limbs26 p1 = to_limbs26(st.r[0], st.r[1], 0);
    const Limbs26 p2 = mul26(p1, p1);
    const Limbs26 p3 = mul26(p2, p1);
    const Limbs26 p4 = mul26(p2, p2);
    const __m256i r0 = broadcast(p4.v[0]), r1 = broadcast(p4.v[1]), r2 = broadcast(p4.v[2]),
                  r3 = broadcast(p4.v[3]), r4 = broadcast(p4.v[4]);
    const __m256i s1 = broadcast(p4.v[1] * 5), s2 = broadcast(p4.v[2] * 5),
                  s3 = broadcast(p4.v[3] * 5), s4 = broadcast(p4.v[4] * 5);
    __m256i m0, m1, m2, m3, m4, c;
    KVEL_LOAD(data);
    const Limbs26 h = to_limbs26(st.h[0], st.h[1], st.h[2]);
    __m256i h0 = _mm256_add_epi64(m0, lanes(h.v[0], 0, 0, 0));
    __m256i h1 = _mm256_add_epi64(m1, lanes(h.v[1], 0, 0, 0));
    __m256i h2 = _mm256_add_epi64(m2, lanes(h.v[2], 0, 0, 0));
    __m256i h3 = _mm256_add_epi64(m3, lanes(h.v[3], 0, 0, 0));
    __m256i h4 = _mm256_add_epi64(m4, lanes(h.v[4], 0, 0, 0));
    data += 64;
    // Two groups a step: h·r^8 + a·r^4 + b, whose two products are
    // independent, so that one carry chain serves eight blocks. Each lane's
    // sum of ten products stays below 2^59.
    const Limbs26 p8 = mul26(p4, p4);
    const __m256i q0 = broadcast(p8.v[0]), q1 = broadcast(p8.v[1]), q2 = broadcast(p8.v[2]),
                  q3 = broadcast(p8.v[3]), q4 = broadcast(p8.v[4]);
    const __m256i t1 = broadcast(p8.v[1] * 5), t2 = broadcast(p8.v[2] * 5), t3 = broadcast(p8.v[3] * 5),
                  t4 = broadcast(p8.v[4] * 5);
    for (size_t group = 1; group < count / 4; ++group, data += 64) {
        __m256i d0, d1, d2, d3, d4;
        if (group + 1 < count / 4) {
            __m256i e0, e1, e2, e3, e4;
            KVEL_MUL(d, h, q, t);
            KVEL_LOAD(data);
            KVEL_MUL(e, m, r, s);
            d0 = _mm256_add_epi64(d0, e0);
            d1 = _mm256_add_epi64(d1, e1);
            d2 = _mm256_add_epi64(d2, e2);
            d3 = _mm256_add_epi64(d3, e3);
            d4 = _mm256_add_epi64(d4, e4);
            ++group;
            data += 64;
        } else {
            KVEL_MUL(d, h, r, s);
        }
        KVEL_LOAD(data);
        h0 = _mm256_add_epi64(d0, m0);
        h1 = _mm256_add_epi64(d1, m1);
        h2 = _mm256_add_epi64(d2, m2);
        h3 = _mm256_add_epi64(d3, m3);
        h4 = _mm256_add_epi64(d4, m4);
        // Two interleaved carry chains; afterwards every limb is below 2^26
        // but h1 and h4, which may exceed it by a little.
        KVEL_CARRY(h0, h1);
        KVEL_CARRY(h3, h4);
        KVEL_CARRY(h1, h2);
        c = _mm256_srli_epi64(h4, 26);
        h4 = _mm256_and_si256(h4, mask);
        h0 = _mm256_add_epi64(h0, _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
        KVEL_CARRY(h2, h3);
        KVEL_CARRY(h0, h1);
        KVEL_CARRY(h3, h4);
    }
    // Lane j times r^(4-j).
    const __m256i w0 = lanes(p4.v[0], p3.v[0], p2.v[0], p1.v[0]);
    const __m256i w1 = lanes(p4.v[1], p3.v[1], p2.v[1], p1.v[1]);
    const __m256i w2 = lanes(p4.v[2], p3.v[2], p2.v[2], p1.v[2]);
    const __m256i w3 = lanes(p4.v[3], p3.v[3], p2.v[3], p1.v[3]);
    const __m256i w4 = lanes(p4.v[4], p3.v[4], p2.v[4], p1.v[4]);
    const __m256i five = broadcast(5);
    const __m256i v1 = _mm256_mul_epu32(w1, five), v2 = _mm256_mul_epu32(w2, five),
                  v3 = _mm256_mul_epu32(w3, five), v4 = _mm256_mul_epu32(w4, five);
    __m256i e0, e1, e2, e3, e4;
    KVEL_MUL(e, h, w, v);
    // Each lane's limb is below 2^59, so the four add up within 64 bits.
    uint64_t d[5] = {lane_sum(e0), lane_sum(e1), lane_sum(e2), lane_sum(e3), lane_sum(e4)};
    detail::poly1305_from_limbs26(d, st);
}

#undef KVEL_LOAD
#undef KVEL_CARRY

bool have_avx2() { return crypto_tier() >= CryptoTier::avx2; }

#ifdef KVEL_HAVE_AVX512

}  // namespace

namespace detail {

void poly1305_from_limbs26(uint64_t d[5], Poly1305State& state) {
    carry26(d);
    u128 t = d[0] + (static_cast<u128>(d[1]) << 26) + (static_cast<u128>(d[2]) << 52);
    state.h[0] = static_cast<uint64_t>(t);
    t = (t >> 64) + (static_cast<u128>(d[3]) << 14) + (static_cast<u128>(d[4]) << 40);
    state.h[1] = static_cast<uint64_t>(t);
    state.h[2] = static_cast<uint64_t>(t >> 64);
}

void poly1305_wide_begin(Poly1305Wide& wide, const Poly1305State& state) {
    Limbs26 p[8];
    p[0] = to_limbs26(state.r[0], state.r[1], 0);
    p[1] = mul26(p[0], p[0]);
    p[2] = mul26(p[1], p[0]);
    p[3] = mul26(p[1], p[1]);
    p[4] = mul26(p[3], p[0]);
    p[5] = mul26(p[2], p[2]);
    p[6] = mul26(p[3], p[2]);
    p[7] = mul26(p[3], p[3]);
    for (int i = 0; i < 8; ++i)
        for (int limb = 0; limb < 5; ++limb) wide.powers[limb][i] = p[i].v[limb];
    const Limbs26 h = to_limbs26(state.h[0], state.h[1], state.h[2]);
    for (int limb = 0; limb < 5; ++limb) {
        for (int lane = 0; lane < 8; ++lane) wide.h[limb][lane] = 0;
        wide.h[limb][0] = h.v[limb];
    }
    wide.started = false;
    secure_zero(p, sizeof p);
}

KVEL_AVX512_FN void poly1305_wide_absorb(Poly1305Wide& wide, const uint8_t* data, size_t groups) {
    if (groups == 0) return;
    Poly1305Lanes lanes;
    poly1305_lanes_load(lanes, wide);
    for (size_t group = 0; group < groups; ++group, data += 128) poly1305_lanes_group(lanes, data);
    poly1305_lanes_store(lanes, wide);
}

KVEL_AVX512_FN void poly1305_wide_end(Poly1305Wide& wide, Poly1305State& state) {
    if (wide.started) {
        // Lane j holds block j of the last group, so it takes r^(8-j).
        const __m512i reverse = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i five = _mm512_set1_epi64(5);
        __m512i q[5], q5[5], h[5], e[5];
        for (int limb = 0; limb < 5; ++limb) {
            q[limb] = _mm512_permutexvar_epi64(reverse, _mm512_loadu_si512(wide.powers[limb]));
            q5[limb] = _mm512_mul_epu32(q[limb], five);
            h[limb] = _mm512_load_si512(wide.h[limb]);
        }
        poly1305_lanes_mul(h, q, q5, e);
        // Each lane's limb is below 2^59, so the eight add up within 64 bits.
        uint64_t d[5] = {
            static_cast<uint64_t>(_mm512_reduce_add_epi64(e[0])),
            static_cast<uint64_t>(_mm512_reduce_add_epi64(e[1])),
            static_cast<uint64_t>(_mm512_reduce_add_epi64(e[2])),
            static_cast<uint64_t>(_mm512_reduce_add_epi64(e[3])),
            static_cast<uint64_t>(_mm512_reduce_add_epi64(e[4])),
        };
        poly1305_from_limbs26(d, state);
        secure_zero(d, sizeof d);
    }
    secure_zero(&wide, sizeof wide);
}

}  // namespace detail

namespace {


bool have_avx512() { return crypto_tier() >= CryptoTier::avx512; }

#endif  // KVEL_HAVE_AVX512

#undef KVEL_MUL
#undef KVEL_A
#undef KVEL_M

// Below this many blocks the powers of r and the final sum cost more than
// the vector loop saves.
constexpr size_t kVectorBlocks = 16;
// The same for the eight-way loop, whose powers cost twice as much.
constexpr size_t kWideBlocks = 32;

#endif  // KVEL_POLY1305_AVX2

void update_blocks(Poly1305State& st, const uint8_t* data, size_t count, bool vector) {
#ifdef KVEL_HAVE_AVX512
    if (vector && count >= kWideBlocks && have_avx512()) {
        detail::Poly1305Wide wide;
        detail::poly1305_wide_begin(wide, st);
        detail::poly1305_wide_absorb(wide, data, count / 8);
        detail::poly1305_wide_end(wide, st);
        data += (count & ~size_t{7}) * 16;
        count &= 7;
    }
#endif
#ifdef KVEL_POLY1305_AVX2
    if (vector && count >= kVectorBlocks && have_avx2()) {
        size_t whole = count & ~size_t{3};
        blocks_avx2(st, data, whole);
        data += whole * 16;
        count -= whole;
    }
#else
    (void)vector;
#endif
    if (count != 0) blocks(st, data, count);
}

void update(Poly1305State& state, const uint8_t* data, size_t length, bool vector) {
    // An empty update may come with a null pointer, which memcpy must never see.
    if (length == 0) return;
    if (state.buffered != 0) {
        size_t take = 16 - state.buffered;
        if (take > length) take = length;
        std::memcpy(state.buffer + state.buffered, data, take);
        state.buffered += take;
        data += take;
        length -= take;
        if (state.buffered < 16) return;
        blocks(state, state.buffer, 1);
        state.buffered = 0;
    }
    size_t whole = length / 16;
    if (whole != 0) {
        update_blocks(state, data, whole, vector);
        data += whole * 16;
        length -= whole * 16;
    }
    if (length != 0) {
        std::memcpy(state.buffer, data, length);
        state.buffered = length;
    }
}

}  // namespace

void poly1305_init(Poly1305State& state, const uint8_t key[32]) {
    state.r[0] = load64_le(key) & 0x0ffffffc0fffffffULL;
    state.r[1] = load64_le(key + 8) & 0x0ffffffc0ffffffcULL;
    std::memcpy(state.s, key + 16, 16);
    state.h[0] = state.h[1] = state.h[2] = 0;
    state.buffered = 0;
    state.final_block = false;
}

void poly1305_update(Poly1305State& state, const uint8_t* data, size_t length) {
    update(state, data, length, true);
}

namespace detail {
void poly1305_update_scalar(Poly1305State& state, const uint8_t* data, size_t length) {
    update(state, data, length, false);
}
}  // namespace detail

void poly1305_finish(Poly1305State& state, uint8_t tag[16]) {
    if (state.buffered != 0) {
        state.buffer[state.buffered] = 1;
        std::memset(state.buffer + state.buffered + 1, 0, 16 - state.buffered - 1);
        state.final_block = true;
        blocks(state, state.buffer, 1);
    }
    uint64_t h0 = state.h[0], h1 = state.h[1], h2 = state.h[2];
    // h is below 2·(2^130 − 5) here; subtract p once when h >= p, by
    // computing h + 5 and picking it when it reaches 2^130.
    u128 t = static_cast<u128>(h0) + 5;
    uint64_t g0 = static_cast<uint64_t>(t);
    t = static_cast<u128>(h1) + static_cast<uint64_t>(t >> 64);
    uint64_t g1 = static_cast<uint64_t>(t);
    uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    uint64_t use_g = 0 - (g2 >> 2);  // all ones when h + 5 >= 2^130
    h0 = (h0 & ~use_g) | (g0 & use_g);
    h1 = (h1 & ~use_g) | (g1 & use_g);

    t = static_cast<u128>(h0) + load64_le(state.s);
    byte_order::store64_le(tag, static_cast<uint64_t>(t));
    t = static_cast<u128>(h1) + load64_le(state.s + 8) + static_cast<uint64_t>(t >> 64);
    byte_order::store64_le(tag + 8, static_cast<uint64_t>(t));

    secure_zero(state.r, sizeof state.r);
    secure_zero(state.h, sizeof state.h);
    secure_zero(state.s, sizeof state.s);
    secure_zero(state.buffer, sizeof state.buffer);
}

}  // namespace libkvel
