#include "libkvel/crypto/x25519.h"

#include <cstring>

#include "libkvel/crypto/byte_order.h"

// Field elements mod 2^255 − 19 in five 51-bit limbs with 128-bit products.
// Every operation is straight-line: no branch or memory index depends on a
// limb, so the ladder runs in constant time.
namespace libkvel {
namespace {

__extension__ using u128 = unsigned __int128;
using Fe = uint64_t[5];

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

inline void fe_copy(Fe h, const Fe f) { std::memcpy(h, f, sizeof(Fe)); }

inline void fe_add(Fe h, const Fe f, const Fe g) {
    for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
}

// f + 4p − g keeps every limb positive for g limbs below 2^53.
inline void fe_sub(Fe h, const Fe f, const Fe g) {
    h[0] = f[0] + 0x1fffffffffffb4 - g[0];
    h[1] = f[1] + 0x1ffffffffffffc - g[1];
    h[2] = f[2] + 0x1ffffffffffffc - g[2];
    h[3] = f[3] + 0x1ffffffffffffc - g[3];
    h[4] = f[4] + 0x1ffffffffffffc - g[4];
}

// Carries 128-bit column sums into 51-bit limbs (the last limb's carry
// wraps round times 19).
inline void fe_carry(Fe h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += static_cast<uint64_t>(r0 >> 51);
    r2 += static_cast<uint64_t>(r1 >> 51);
    r3 += static_cast<uint64_t>(r2 >> 51);
    r4 += static_cast<uint64_t>(r3 >> 51);
    u128 t = static_cast<u128>(static_cast<uint64_t>(r4 >> 51)) * 19 +
             (static_cast<uint64_t>(r0) & kMask51);
    h[0] = static_cast<uint64_t>(t) & kMask51;
    h[1] = (static_cast<uint64_t>(r1) & kMask51) + static_cast<uint64_t>(t >> 51);
    h[2] = static_cast<uint64_t>(r2) & kMask51;
    h[3] = static_cast<uint64_t>(r3) & kMask51;
    h[4] = static_cast<uint64_t>(r4) & kMask51;
}

inline void fe_mul(Fe h, const Fe f, const Fe g) {
    const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
    const uint64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
    const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    u128 r0 = static_cast<u128>(f0) * g0 + static_cast<u128>(f1) * g4_19 +
              static_cast<u128>(f2) * g3_19 + static_cast<u128>(f3) * g2_19 +
              static_cast<u128>(f4) * g1_19;
    u128 r1 = static_cast<u128>(f0) * g1 + static_cast<u128>(f1) * g0 +
              static_cast<u128>(f2) * g4_19 + static_cast<u128>(f3) * g3_19 +
              static_cast<u128>(f4) * g2_19;
    u128 r2 = static_cast<u128>(f0) * g2 + static_cast<u128>(f1) * g1 +
              static_cast<u128>(f2) * g0 + static_cast<u128>(f3) * g4_19 +
              static_cast<u128>(f4) * g3_19;
    u128 r3 = static_cast<u128>(f0) * g3 + static_cast<u128>(f1) * g2 +
              static_cast<u128>(f2) * g1 + static_cast<u128>(f3) * g0 +
              static_cast<u128>(f4) * g4_19;
    u128 r4 = static_cast<u128>(f0) * g4 + static_cast<u128>(f1) * g3 +
              static_cast<u128>(f2) * g2 + static_cast<u128>(f3) * g1 +
              static_cast<u128>(f4) * g0;
    fe_carry(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(Fe h, const Fe f) {
    const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
    const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
    const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
    u128 r0 = static_cast<u128>(f0) * f0 + static_cast<u128>(f1_38) * f4 +
              static_cast<u128>(f2_38) * f3;
    u128 r1 = static_cast<u128>(f0_2) * f1 + static_cast<u128>(f2_38) * f4 +
              static_cast<u128>(f3_19) * f3;
    u128 r2 = static_cast<u128>(f0_2) * f2 + static_cast<u128>(f1) * f1 +
              static_cast<u128>(f3_38) * f4;
    u128 r3 = static_cast<u128>(f0_2) * f3 + static_cast<u128>(f1_2) * f2 +
              static_cast<u128>(f4_19) * f4;
    u128 r4 = static_cast<u128>(f0_2) * f4 + static_cast<u128>(f1_2) * f3 +
              static_cast<u128>(f2) * f2;
    fe_carry(h, r0, r1, r2, r3, r4);
}

inline void fe_sq_times(Fe h, const Fe f, int count) {
    fe_sq(h, f);
    for (int i = 1; i < count; ++i) fe_sq(h, h);
}

inline void fe_mul_a24(Fe h, const Fe f) {
    constexpr uint64_t kA24 = 121665;
    fe_carry(h, static_cast<u128>(f[0]) * kA24, static_cast<u128>(f[1]) * kA24,
             static_cast<u128>(f[2]) * kA24, static_cast<u128>(f[3]) * kA24,
             static_cast<u128>(f[4]) * kA24);
}

inline void fe_cswap(Fe f, Fe g, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        uint64_t x = mask & (f[i] ^ g[i]);
        f[i] ^= x;
        g[i] ^= x;
    }
}

void fe_frombytes(Fe h, const uint8_t s[32]) {
    const uint64_t w0 = byte_order::load64_le(s), w1 = byte_order::load64_le(s + 8);
    const uint64_t w2 = byte_order::load64_le(s + 16), w3 = byte_order::load64_le(s + 24);
    h[0] = w0 & kMask51;
    h[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
    h[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
    h[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
    h[4] = (w3 >> 12) & kMask51;  // bit 255 dropped
}

void fe_tobytes(uint8_t s[32], const Fe f) {
    uint64_t h[5];
    fe_copy(h, f);
    // Two carry passes leave limbs 1-4 below 2^51 and limb 0 at most a little
    // above, so the value is below 2p and one conditional subtraction of p
    // reduces it fully.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            h[i + 1] += h[i] >> 51;
            h[i] &= kMask51;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= kMask51;
    }
    // q = 1 exactly when h >= p: then h + 19 reaches 2^255.
    uint64_t q = (h[0] + 19) >> 51;
    q = (h[1] + q) >> 51;
    q = (h[2] + q) >> 51;
    q = (h[3] + q) >> 51;
    q = (h[4] + q) >> 51;
    h[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= kMask51;
    }
    h[4] &= kMask51;
    byte_order::store64_le(s, h[0] | (h[1] << 51));
    byte_order::store64_le(s + 8, (h[1] >> 13) | (h[2] << 38));
    byte_order::store64_le(s + 16, (h[2] >> 26) | (h[3] << 25));
    byte_order::store64_le(s + 24, (h[3] >> 39) | (h[4] << 12));
}

// z^(p − 2) = z^(2^255 − 21).
void fe_invert(Fe out, const Fe z) {
    Fe z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t;
    fe_sq(z2, z);
    fe_sq_times(t, z2, 2);
    fe_mul(z9, t, z);
    fe_mul(z11, z9, z2);
    fe_sq(t, z11);
    fe_mul(z2_5_0, t, z9);
    fe_sq_times(t, z2_5_0, 5);
    fe_mul(z2_10_0, t, z2_5_0);
    fe_sq_times(t, z2_10_0, 10);
    fe_mul(z2_20_0, t, z2_10_0);
    fe_sq_times(t, z2_20_0, 20);
    fe_mul(t, t, z2_20_0);
    fe_sq_times(t, t, 10);
    fe_mul(z2_50_0, t, z2_10_0);
    fe_sq_times(t, z2_50_0, 50);
    fe_mul(z2_100_0, t, z2_50_0);
    fe_sq_times(t, z2_100_0, 100);
    fe_mul(t, t, z2_100_0);
    fe_sq_times(t, t, 50);
    fe_mul(t, t, z2_50_0);
    fe_sq_times(t, t, 5);
    fe_mul(out, t, z11);
}

}  // namespace

int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;

    Fe x1, x2 = {1}, z2 = {0}, x3, z3 = {1};
    fe_frombytes(x1, u);
    fe_copy(x3, x1);
    Fe a, aa, b, bb, e, c, d, da, cb, t;
    uint64_t swap = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const uint64_t k_t = (k[bit >> 3] >> (bit & 7)) & 1;
        swap ^= k_t;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = k_t;

        fe_add(a, x2, z2);
        fe_sq(aa, a);
        fe_sub(b, x2, z2);
        fe_sq(bb, b);
        fe_sub(e, aa, bb);
        fe_add(c, x3, z3);
        fe_sub(d, x3, z3);
        fe_mul(da, d, a);
        fe_mul(cb, c, b);
        fe_add(t, da, cb);
        fe_sq(x3, t);
        fe_sub(t, da, cb);
        fe_sq(t, t);
        fe_mul(z3, x1, t);
        fe_mul(x2, aa, bb);
        fe_mul_a24(t, e);
        fe_add(t, aa, t);
        fe_mul(z2, e, t);
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);

    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_tobytes(out, x2);
    return 0;
}

}  // namespace libkvel
