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

// out = in XOR all eight blocks of an eight-block pass (512 bytes),
// unrolled so that the keystream can stay in registers from the kernel.
KVEL_AVX2_INLINE void chacha20_xor_pass8_avx2(const __m256i stream[16], const uint8_t* in, uint8_t* out) {
#pragma GCC unroll 16
    for (int half = 0; half < 16; ++half) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * half));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * half), _mm256_xor_si256(m, stream[half]));
    }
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

#ifdef __x86_64__
// Half of two quarter rounds side by side on registers, (a0, b0, c0, d0)
// and (a1, b1, c1, d1): d rotates by the byte shuffle rot (read from
// memory), b by left; ymm10 and ymm11 are scratch.
#define KVEL_QR2_HALF(rot, left, a0, b0, c0, d0, a1, b1, c1, d1)          \
    "vpaddd %%" b0 ", %%" a0 ", %%" a0 "\n\t"                              \
    "vpaddd %%" b1 ", %%" a1 ", %%" a1 "\n\t"                              \
    "vpxor %%" a0 ", %%" d0 ", %%" d0 "\n\t"                               \
    "vpxor %%" a1 ", %%" d1 ", %%" d1 "\n\t"                               \
    "vpshufb %[" rot "], %%" d0 ", %%" d0 "\n\t"                           \
    "vpshufb %[" rot "], %%" d1 ", %%" d1 "\n\t"                           \
    "vpaddd %%" d0 ", %%" c0 ", %%" c0 "\n\t"                              \
    "vpaddd %%" d1 ", %%" c1 ", %%" c1 "\n\t"                              \
    "vpxor %%" c0 ", %%" b0 ", %%ymm10\n\t"                                \
    "vpxor %%" c1 ", %%" b1 ", %%ymm11\n\t"                                \
    "vpslld $" #left ", %%ymm10, %%" b0 "\n\t"                             \
    "vpslld $" #left ", %%ymm11, %%" b1 "\n\t"                             \
    "vpsrld $32-" #left ", %%ymm10, %%ymm10\n\t"                           \
    "vpsrld $32-" #left ", %%ymm11, %%ymm11\n\t"                           \
    "vpor %%ymm10, %%" b0 ", %%" b0 "\n\t"                                 \
    "vpor %%ymm11, %%" b1 ", %%" b1 "\n\t"
#define KVEL_QR2(a0, b0, c0, d0, a1, b1, c1, d1)                      \
    KVEL_QR2_HALF("rot16", 12, a0, b0, c0, d0, a1, b1, c1, d1)        \
    KVEL_QR2_HALF("rot8", 7, a0, b0, c0, d0, a1, b1, c1, d1)
// The pair of c words in ymm8-9 goes to x at the offsets out0 and out1, and
// the pair at in0 and in1 comes in.
#define KVEL_SWAP_C(out0, out1, in0, in1)                                    \
    "vmovdqa %%ymm8, " #out0 "(%[x])\n\t" "vmovdqa %%ymm9, " #out1 "(%[x])\n\t" \
    "vmovdqa " #in0 "(%[x]), %%ymm8\n\t" "vmovdqa " #in1 "(%[x]), %%ymm9\n\t"
// The words that live in registers (all but c words 10 and 11): word w in
// ymm w, at offset 32 w in in and x.
#define KVEL_EACH_KEPT(op) \
    op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) op(8) op(9) op(12) op(13) op(14) op(15)
#define KVEL_LOAD_WORD(w) "vmovdqa 32*" #w "(%[in]), %%ymm" #w "\n\t"
#define KVEL_ADD_STORE_WORD(w) \
    "vpaddd 32*" #w "(%[in]), %%ymm" #w ", %%ymm" #w "\n\t" "vmovdqa %%ymm" #w ", 32*" #w "(%[x])\n\t"

// x = the eight blocks' words after ten double rounds from in, plus in
// (in[w], x[w]: word w of each block, one block per lane). Sixteen words,
// two scratch vectors and the shuffles do not fit the sixteen ymm
// registers, and the compiler's own choice spilled about twenty vectors a
// double round. Here words a, b and d (0-7, 12-15) stay in registers
// throughout; of the c words (8-11) two sit in ymm8-9 and two in x. Each
// half round's pair of columns or diagonals shares its pair of c words with
// the next half round's, so a double round moves only four c words out and
// four in.
KVEL_AVX2_INLINE void chacha20_rounds8_avx2(const __m256i in[16], __m256i x[16]) {
    const __m256i rot16 = chacha20_rot16_avx2(), rot8 = chacha20_rot8_avx2();
    int rounds = 10;
    __asm__(
        KVEL_EACH_KEPT(KVEL_LOAD_WORD)
        "vmovdqa 320(%[in]), %%ymm10\n\t"
        "vmovdqa 352(%[in]), %%ymm11\n\t"
        "vmovdqa %%ymm10, 320(%[x])\n\t"
        "vmovdqa %%ymm11, 352(%[x])\n\t"
        "1:\n\t"
        // Columns 0 and 1 (c words 8 and 9 in ymm8-9), then 2 and 3.
        KVEL_QR2("ymm0", "ymm4", "ymm8", "ymm12", "ymm1", "ymm5", "ymm9", "ymm13")
        KVEL_SWAP_C(256, 288, 320, 352)
        KVEL_QR2("ymm2", "ymm6", "ymm8", "ymm14", "ymm3", "ymm7", "ymm9", "ymm15")
        // Diagonals (0, 5, 10, 15) and (1, 6, 11, 12) take words 10 and 11
        // where the columns left them; then (2, 7, 8, 13) and (3, 4, 9, 14).
        KVEL_QR2("ymm0", "ymm5", "ymm8", "ymm15", "ymm1", "ymm6", "ymm9", "ymm12")
        KVEL_SWAP_C(320, 352, 256, 288)
        KVEL_QR2("ymm2", "ymm7", "ymm8", "ymm13", "ymm3", "ymm4", "ymm9", "ymm14")
        "dec %[rounds]\n\t"
        "jnz 1b\n\t"
        KVEL_EACH_KEPT(KVEL_ADD_STORE_WORD)
        "vmovdqa 320(%[x]), %%ymm10\n\t"
        "vmovdqa 352(%[x]), %%ymm11\n\t"
        "vpaddd 320(%[in]), %%ymm10, %%ymm10\n\t"
        "vpaddd 352(%[in]), %%ymm11, %%ymm11\n\t"
        "vmovdqa %%ymm10, 320(%[x])\n\t"
        "vmovdqa %%ymm11, 352(%[x])\n\t"
        : [rounds] "+r"(rounds), "=m"(*reinterpret_cast<__m256i(*)[16]>(x))
        : [x] "r"(x), [in] "r"(in), "m"(*reinterpret_cast<const __m256i(*)[16]>(in)), [rot16] "m"(rot16),
          [rot8] "m"(rot8)
        : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
#undef KVEL_ADD_STORE_WORD
#undef KVEL_LOAD_WORD
#undef KVEL_EACH_KEPT
#undef KVEL_SWAP_C
#undef KVEL_QR2
#undef KVEL_QR2_HALF
#endif  // __x86_64__

// Ten double rounds over the eight blocks whose words are in (in[w]: word w
// of each, one block per lane); out[2b] holds words 0-7 of block b and
// out[2b + 1] words 8-15.
KVEL_AVX2_INLINE void chacha20_blocks8_avx2(const __m256i in[16], __m256i out[16]) {
    __m256i x[16];
#ifdef __x86_64__
    chacha20_rounds8_avx2(in, x);
#else
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    const __m256i rot16 = chacha20_rot16_avx2(), rot8 = chacha20_rot8_avx2();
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
#endif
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
