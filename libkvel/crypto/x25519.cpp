#include "libkvel/crypto/x25519.h"

#include <cstring>

#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/secure_memory.h"

// The ladder is written once over a field type. Two fields: five 51-bit
// limbs with 128-bit products (portable C++), and on x86-64 CPUs with BMI2
// four 64-bit limbs whose multiplications run as mulx chains in inline
// assembly, about twice as fast. Every field operation is straight-line:
// no branch or memory index depends on a limb, so the ladder runs in
// constant time with either.
namespace libkvel {
namespace {

__extension__ using u128 = unsigned __int128;

struct Field51 {
    using Fe = uint64_t[5];

    static constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

    static void copy(Fe h, const Fe f) { std::memcpy(h, f, sizeof(Fe)); }

    static void add(Fe h, const Fe f, const Fe g) {
        for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
    }

    // f + 4p − g keeps every limb positive for g limbs below 2^53.
    static void sub(Fe h, const Fe f, const Fe g) {
        h[0] = f[0] + 0x1fffffffffffb4 - g[0];
        h[1] = f[1] + 0x1ffffffffffffc - g[1];
        h[2] = f[2] + 0x1ffffffffffffc - g[2];
        h[3] = f[3] + 0x1ffffffffffffc - g[3];
        h[4] = f[4] + 0x1ffffffffffffc - g[4];
    }

    // Carries 128-bit column sums into 51-bit limbs (the last limb's carry
    // wraps round times 19).
    static void carry(Fe h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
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

    static void mul(Fe h, const Fe f, const Fe g) {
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
        carry(h, r0, r1, r2, r3, r4);
    }

    static void sq(Fe h, const Fe f) {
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
        carry(h, r0, r1, r2, r3, r4);
    }

    static void mul_a24(Fe h, const Fe f) {
        constexpr uint64_t kA24 = 121665;
        carry(h, static_cast<u128>(f[0]) * kA24, static_cast<u128>(f[1]) * kA24,
              static_cast<u128>(f[2]) * kA24, static_cast<u128>(f[3]) * kA24,
              static_cast<u128>(f[4]) * kA24);
    }

    static void cswap(Fe f, Fe g, uint64_t swap) {
        const uint64_t mask = 0 - swap;
        for (int i = 0; i < 5; ++i) {
            uint64_t x = mask & (f[i] ^ g[i]);
            f[i] ^= x;
            g[i] ^= x;
        }
    }

    static void frombytes(Fe h, const uint8_t s[32]) {
        const uint64_t w0 = byte_order::load64_le(s), w1 = byte_order::load64_le(s + 8);
        const uint64_t w2 = byte_order::load64_le(s + 16), w3 = byte_order::load64_le(s + 24);
        h[0] = w0 & kMask51;
        h[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
        h[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
        h[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
        h[4] = (w3 >> 12) & kMask51;  // bit 255 dropped
    }

    static void tobytes(uint8_t s[32], const Fe f) {
        uint64_t h[5];
        copy(h, f);
        // Two carry passes leave limbs 1-4 below 2^51 and limb 0 at most a
        // little above, so the value is below 2p and one conditional
        // subtraction of p reduces it fully.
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
};

#if defined(__x86_64__)
#define KVEL_X25519_MULX 1

// Elements are four 64-bit limbs below 2^256, reduced only on output;
// 2^256 ≡ 38 folds every overflow back in.
struct Field64 {
    using Fe = uint64_t[4];

    static void copy(Fe h, const Fe f) { std::memcpy(h, f, sizeof(Fe)); }

    // Product scanning: column k of the 512-bit product gathers every
    // f[i]·g[j] with i + j = k in a three-limb accumulator (r8-r10 in turn).
    // h may be f or g: both are read in full before h is written.
    static void mul(Fe h, const Fe f, const Fe g) {
        uint64_t t[8];
        asm volatile(
        "xorl %%r8d, %%r8d\n"
        "xorl %%r9d, %%r9d\n"
        "xorl %%r10d, %%r10d\n"
        "movq 0(%[f]), %%rdx\n"
        "mulxq 0(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq %%r8, 0(%[t])\n"
        "xorl %%r8d, %%r8d\n"
        "movq 0(%[f]), %%rdx\n"
        "mulxq 8(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r9\n"
        "adcq %%r11, %%r10\n"
        "adcq $0, %%r8\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq 0(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r9\n"
        "adcq %%r11, %%r10\n"
        "adcq $0, %%r8\n"
        "movq %%r9, 8(%[t])\n"
        "xorl %%r9d, %%r9d\n"
        "movq 0(%[f]), %%rdx\n"
        "mulxq 16(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "adcq %%r11, %%r8\n"
        "adcq $0, %%r9\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq 8(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "adcq %%r11, %%r8\n"
        "adcq $0, %%r9\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq 0(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "adcq %%r11, %%r8\n"
        "adcq $0, %%r9\n"
        "movq %%r10, 16(%[t])\n"
        "xorl %%r10d, %%r10d\n"
        "movq 0(%[f]), %%rdx\n"
        "mulxq 24(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq 16(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq 8(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq 24(%[f]), %%rdx\n"
        "mulxq 0(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq %%r8, 24(%[t])\n"
        "xorl %%r8d, %%r8d\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq 24(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r9\n"
        "adcq %%r11, %%r10\n"
        "adcq $0, %%r8\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq 16(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r9\n"
        "adcq %%r11, %%r10\n"
        "adcq $0, %%r8\n"
        "movq 24(%[f]), %%rdx\n"
        "mulxq 8(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r9\n"
        "adcq %%r11, %%r10\n"
        "adcq $0, %%r8\n"
        "movq %%r9, 32(%[t])\n"
        "xorl %%r9d, %%r9d\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq 24(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "adcq %%r11, %%r8\n"
        "adcq $0, %%r9\n"
        "movq 24(%[f]), %%rdx\n"
        "mulxq 16(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r10\n"
        "adcq %%r11, %%r8\n"
        "adcq $0, %%r9\n"
        "movq %%r10, 40(%[t])\n"
        "xorl %%r10d, %%r10d\n"
        "movq 24(%[f]), %%rdx\n"
        "mulxq 24(%[g]), %%rax, %%r11\n"
        "addq %%rax, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq $0, %%r10\n"
        "movq %%r8, 48(%[t])\n"
        "xorl %%r8d, %%r8d\n"
        "movq %%r9, 56(%[t])\n"
        "movq $38, %%rdx\n"
        "mulxq 32(%[t]), %%r8, %%r9\n"
        "movq 0(%[t]), %%rax\n"
        "addq %%r8, %%rax\n"
        "mulxq 40(%[t]), %%r8, %%r10\n"
        "movq 8(%[t]), %%rcx\n"
        "adcq %%r8, %%rcx\n"
        "mulxq 48(%[t]), %%r8, %%r11\n"
        "movq 16(%[t]), %%r12\n"
        "adcq %%r8, %%r12\n"
        "mulxq 56(%[t]), %%r8, %%rdx\n"
        "movq 24(%[t]), %%r13\n"
        "adcq %%r8, %%r13\n"
        "adcq $0, %%rdx\n"
        "addq %%r9, %%rcx\n"
        "adcq %%r10, %%r12\n"
        "adcq %%r11, %%r13\n"
        "adcq $0, %%rdx\n"
        "imulq $38, %%rdx, %%rdx\n"
        "addq %%rdx, %%rax\n"
        "adcq $0, %%rcx\n"
        "adcq $0, %%r12\n"
        "adcq $0, %%r13\n"
        "sbbq %%rdx, %%rdx\n"
        "andq $38, %%rdx\n"
        "addq %%rdx, %%rax\n"
        "movq %%rax, 0(%[h])\n"
        "movq %%rcx, 8(%[h])\n"
        "movq %%r12, 16(%[h])\n"
        "movq %%r13, 24(%[h])\n"
        :
        : [h] "r"(h), [f] "r"(f), [g] "r"(g), [t] "r"(t)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
    }

    // Cross products once, doubled, plus the four squares.
    static void sq(Fe h, const Fe f) {
        asm volatile(
        "movq 0(%[f]), %%rdx\n"
        "mulxq 8(%[f]), %%r8, %%r9\n"
        "mulxq 16(%[f]), %%rax, %%r10\n"
        "addq %%rax, %%r9\n"
        "mulxq 24(%[f]), %%rcx, %%r11\n"
        "adcq %%rcx, %%r10\n"
        "adcq $0, %%r11\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq 16(%[f]), %%rax, %%rcx\n"
        "mulxq 24(%[f]), %%r15, %%r12\n"
        "addq %%rcx, %%r15\n"
        "adcq $0, %%r12\n"
        "addq %%rax, %%r10\n"
        "adcq %%r15, %%r11\n"
        "adcq $0, %%r12\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq 24(%[f]), %%rax, %%r13\n"
        "addq %%rax, %%r12\n"
        "adcq $0, %%r13\n"
        "xorl %%r14d, %%r14d\n"
        "addq %%r8, %%r8\n"
        "adcq %%r9, %%r9\n"
        "adcq %%r10, %%r10\n"
        "adcq %%r11, %%r11\n"
        "adcq %%r12, %%r12\n"
        "adcq %%r13, %%r13\n"
        "adcq %%r14, %%r14\n"
        "movq 0(%[f]), %%rdx\n"
        "mulxq %%rdx, %%r15, %%rcx\n"
        "addq %%rcx, %%r8\n"
        "movq 8(%[f]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rcx\n"
        "adcq %%rax, %%r9\n"
        "adcq %%rcx, %%r10\n"
        "movq 16(%[f]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rcx\n"
        "adcq %%rax, %%r11\n"
        "adcq %%rcx, %%r12\n"
        "movq 24(%[f]), %%rdx\n"
        "mulxq %%rdx, %%rax, %%rcx\n"
        "adcq %%rax, %%r13\n"
        "adcq %%rcx, %%r14\n"
        "movq $38, %%rdx\n"
        "mulxq %%r11, %%rax, %%rcx\n"
        "addq %%rax, %%r15\n"
        "mulxq %%r12, %%rax, %%r11\n"
        "adcq %%rax, %%r8\n"
        "mulxq %%r13, %%rax, %%r12\n"
        "adcq %%rax, %%r9\n"
        "mulxq %%r14, %%rax, %%r13\n"
        "adcq %%rax, %%r10\n"
        "adcq $0, %%r13\n"
        "addq %%rcx, %%r8\n"
        "adcq %%r11, %%r9\n"
        "adcq %%r12, %%r10\n"
        "adcq $0, %%r13\n"
        "imulq $38, %%r13, %%r13\n"
        "addq %%r13, %%r15\n"
        "adcq $0, %%r8\n"
        "adcq $0, %%r9\n"
        "adcq $0, %%r10\n"
        "sbbq %%r13, %%r13\n"
        "andq $38, %%r13\n"
        "addq %%r13, %%r15\n"
        "movq %%r15, 0(%[h])\n"
        "movq %%r8, 8(%[h])\n"
        "movq %%r9, 16(%[h])\n"
        "movq %%r10, 24(%[h])\n"
        :
        : [h] "r"(h), [f] "r"(f)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
    }

    static void add(Fe h, const Fe f, const Fe g) {
        asm volatile(
        "movq 0(%[f]), %%r8\n"
        "addq 0(%[g]), %%r8\n"
        "movq 8(%[f]), %%r9\n"
        "adcq 8(%[g]), %%r9\n"
        "movq 16(%[f]), %%r10\n"
        "adcq 16(%[g]), %%r10\n"
        "movq 24(%[f]), %%r11\n"
        "adcq 24(%[g]), %%r11\n"
        "sbbq %%rax, %%rax\n"
        "andq $38, %%rax\n"
        "addq %%rax, %%r8\n"
        "adcq $0, %%r9\n"
        "adcq $0, %%r10\n"
        "adcq $0, %%r11\n"
        "sbbq %%rax, %%rax\n"
        "andq $38, %%rax\n"
        "addq %%rax, %%r8\n"
        "movq %%r8, 0(%[h])\n"
        "movq %%r9, 8(%[h])\n"
        "movq %%r10, 16(%[h])\n"
        "movq %%r11, 24(%[h])\n"
        :
        : [h] "r"(h), [f] "r"(f), [g] "r"(g)
        : "rax", "r8", "r9", "r10", "r11", "cc", "memory");
    }

    // A borrow stands for 2^256 ≡ 38 too many: 38 comes off, at most twice.
    static void sub(Fe h, const Fe f, const Fe g) {
        asm volatile(
        "movq 0(%[f]), %%r8\n"
        "subq 0(%[g]), %%r8\n"
        "movq 8(%[f]), %%r9\n"
        "sbbq 8(%[g]), %%r9\n"
        "movq 16(%[f]), %%r10\n"
        "sbbq 16(%[g]), %%r10\n"
        "movq 24(%[f]), %%r11\n"
        "sbbq 24(%[g]), %%r11\n"
        "sbbq %%rax, %%rax\n"
        "andq $38, %%rax\n"
        "subq %%rax, %%r8\n"
        "sbbq $0, %%r9\n"
        "sbbq $0, %%r10\n"
        "sbbq $0, %%r11\n"
        "sbbq %%rax, %%rax\n"
        "andq $38, %%rax\n"
        "subq %%rax, %%r8\n"
        "movq %%r8, 0(%[h])\n"
        "movq %%r9, 8(%[h])\n"
        "movq %%r10, 16(%[h])\n"
        "movq %%r11, 24(%[h])\n"
        :
        : [h] "r"(h), [f] "r"(f), [g] "r"(g)
        : "rax", "r8", "r9", "r10", "r11", "cc", "memory");
    }

    static void mul_a24(Fe h, const Fe f) {
        asm volatile(
        "movq $121665, %%rdx\n"
        "mulxq 0(%[f]), %%r8, %%r9\n"
        "mulxq 8(%[f]), %%rax, %%r10\n"
        "addq %%rax, %%r9\n"
        "mulxq 16(%[f]), %%rax, %%r11\n"
        "adcq %%rax, %%r10\n"
        "mulxq 24(%[f]), %%rax, %%rcx\n"
        "adcq %%rax, %%r11\n"
        "adcq $0, %%rcx\n"
        "imulq $38, %%rcx, %%rcx\n"
        "addq %%rcx, %%r8\n"
        "adcq $0, %%r9\n"
        "adcq $0, %%r10\n"
        "adcq $0, %%r11\n"
        "sbbq %%rcx, %%rcx\n"
        "andq $38, %%rcx\n"
        "addq %%rcx, %%r8\n"
        "movq %%r8, 0(%[h])\n"
        "movq %%r9, 8(%[h])\n"
        "movq %%r10, 16(%[h])\n"
        "movq %%r11, 24(%[h])\n"
        :
        : [h] "r"(h), [f] "r"(f)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    }

    static void cswap(Fe f, Fe g, uint64_t swap) {
        const uint64_t mask = 0 - swap;
        for (int i = 0; i < 4; ++i) {
            uint64_t x = mask & (f[i] ^ g[i]);
            f[i] ^= x;
            g[i] ^= x;
        }
    }

    static void frombytes(Fe h, const uint8_t s[32]) {
        for (int i = 0; i < 4; ++i) h[i] = byte_order::load64_le(s + 8 * i);
        h[3] &= 0x7fffffffffffffffULL;  // bit 255 dropped
    }

    static void tobytes(uint8_t s[32], const Fe f) {
        uint64_t h[4], t[4];
        copy(h, f);
        // Fold bit 255 (2^255 ≡ 19); h is then below 2^255 + 19.
        uint64_t top = h[3] >> 63;
        h[3] &= 0x7fffffffffffffffULL;
        u128 acc = static_cast<u128>(h[0]) + top * 19;
        h[0] = static_cast<uint64_t>(acc);
        for (int i = 1; i < 4; ++i) {
            acc = static_cast<u128>(h[i]) + static_cast<uint64_t>(acc >> 64);
            h[i] = static_cast<uint64_t>(acc);
        }
        // h >= p exactly when h + 19 reaches 2^255; then h - p = h + 19 - 2^255.
        acc = static_cast<u128>(h[0]) + 19;
        t[0] = static_cast<uint64_t>(acc);
        for (int i = 1; i < 4; ++i) {
            acc = static_cast<u128>(h[i]) + static_cast<uint64_t>(acc >> 64);
            t[i] = static_cast<uint64_t>(acc);
        }
        const uint64_t use_t = 0 - (t[3] >> 63);
        t[3] &= 0x7fffffffffffffffULL;
        for (int i = 0; i < 4; ++i)
            byte_order::store64_le(s + 8 * i, (t[i] & use_t) | (h[i] & ~use_t));
    }
};

#endif  // __x86_64__

template <class F>
void sq_times(typename F::Fe h, const typename F::Fe f, int count) {
    F::sq(h, f);
    for (int i = 1; i < count; ++i) F::sq(h, h);
}

// z^(p - 2) = z^(2^255 - 21).
template <class F>
void invert(typename F::Fe out, const typename F::Fe z) {
    typename F::Fe z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t;
    F::sq(z2, z);
    sq_times<F>(t, z2, 2);
    F::mul(z9, t, z);
    F::mul(z11, z9, z2);
    F::sq(t, z11);
    F::mul(z2_5_0, t, z9);
    sq_times<F>(t, z2_5_0, 5);
    F::mul(z2_10_0, t, z2_5_0);
    sq_times<F>(t, z2_10_0, 10);
    F::mul(z2_20_0, t, z2_10_0);
    sq_times<F>(t, z2_20_0, 20);
    F::mul(t, t, z2_20_0);
    sq_times<F>(t, t, 10);
    F::mul(z2_50_0, t, z2_10_0);
    sq_times<F>(t, z2_50_0, 50);
    F::mul(z2_100_0, t, z2_50_0);
    sq_times<F>(t, z2_100_0, 100);
    F::mul(t, t, z2_100_0);
    sq_times<F>(t, t, 50);
    F::mul(t, t, z2_50_0);
    sq_times<F>(t, t, 5);
    F::mul(out, t, z11);
}

// RFC 7748's ladder over all 256 bits of the clamped scalar.
template <class F>
void scalarmult(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]) {
    using Fe = typename F::Fe;
    Fe x1, x2 = {1}, z2 = {0}, x3, z3 = {1};
    F::frombytes(x1, u);
    F::copy(x3, x1);
    Fe a, aa, b, bb, e, c, d, da, cb, t;
    uint64_t swap = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const uint64_t k_t = (k[bit >> 3] >> (bit & 7)) & 1;
        swap ^= k_t;
        F::cswap(x2, x3, swap);
        F::cswap(z2, z3, swap);
        swap = k_t;

        F::add(a, x2, z2);
        F::sq(aa, a);
        F::sub(b, x2, z2);
        F::sq(bb, b);
        F::sub(e, aa, bb);
        F::add(c, x3, z3);
        F::sub(d, x3, z3);
        F::mul(da, d, a);
        F::mul(cb, c, b);
        F::add(t, da, cb);
        F::sq(x3, t);
        F::sub(t, da, cb);
        F::sq(t, t);
        F::mul(z3, x1, t);
        F::mul(x2, aa, bb);
        F::mul_a24(t, e);
        F::add(t, aa, t);
        F::mul(z2, e, t);
    }
    F::cswap(x2, x3, swap);
    F::cswap(z2, z3, swap);

    invert<F>(z2, z2);
    F::mul(x2, x2, z2);
    F::tobytes(out, x2);
}

void clamp(uint8_t k[32], const uint8_t scalar[32]) {
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

}  // namespace

int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    clamp(k, scalar);
#ifdef KVEL_X25519_MULX
    static const bool have_mulx = __builtin_cpu_supports("bmi2");
    if (have_mulx) {
        scalarmult<Field64>(out, k, u);
        secure_zero(k, sizeof k);
        return 0;
    }
#endif
    scalarmult<Field51>(out, k, u);
    secure_zero(k, sizeof k);
    return 0;
}

namespace detail {

int x25519_portable(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    clamp(k, scalar);
    scalarmult<Field51>(out, k, u);
    secure_zero(k, sizeof k);
    return 0;
}

}  // namespace detail
}  // namespace libkvel
