#include "libkvel/crypto/chacha20.h"

#include <cstring>

#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/chacha20_avx2.h"
#include "libkvel/crypto/chacha20_avx512.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/secure_memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVEL_CHACHA20_AVX2 1
#endif

namespace libkvel {
namespace {

using byte_order::load32_le;

// Keystream that lands in a stack buffer (a partial block) is wiped. The
// vector kernels keep theirs in registers; wiping those arrays would only
// force the compiler to spill them to the stack first.
void advance_counter(ChaCha20State& state, uint64_t blocks) {
    uint64_t counter = (static_cast<uint64_t>(state.words[13]) << 32) | state.words[12];
    counter += blocks;
    state.words[12] = static_cast<uint32_t>(counter);
    state.words[13] = static_cast<uint32_t>(counter >> 32);
}

#if defined(__SSE2__)

// One block with the state's four rows in four vectors; the diagonal round
// rotates rows 1-3 so that the diagonals line up as columns.
void xor_one_block(ChaCha20State& state, const uint8_t* input, uint8_t* output, size_t length) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.words));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.words + 4));
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.words + 8));
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.words + 12));
    __m128i a = a0, b = b0, c = c0, d = d0;
#define KVEL_ROTL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))
#define KVEL_ROWS()                                                                   \
    a = _mm_add_epi32(a, b);                                                          \
    d = _mm_xor_si128(d, a);                                                          \
    d = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, 0xb1), 0xb1);                      \
    c = _mm_add_epi32(c, d);                                                          \
    b = _mm_xor_si128(b, c);                                                          \
    b = KVEL_ROTL(b, 12);                                                             \
    a = _mm_add_epi32(a, b);                                                          \
    d = _mm_xor_si128(d, a);                                                          \
    d = KVEL_ROTL(d, 8);                                                              \
    c = _mm_add_epi32(c, d);                                                          \
    b = _mm_xor_si128(b, c);                                                          \
    b = KVEL_ROTL(b, 7)
    for (int round = 0; round < 10; ++round) {
        KVEL_ROWS();
        b = _mm_shuffle_epi32(b, 0x39);
        c = _mm_shuffle_epi32(c, 0x4e);
        d = _mm_shuffle_epi32(d, 0x93);
        KVEL_ROWS();
        b = _mm_shuffle_epi32(b, 0x93);
        c = _mm_shuffle_epi32(c, 0x4e);
        d = _mm_shuffle_epi32(d, 0x39);
    }
#undef KVEL_ROWS
#undef KVEL_ROTL
    __m128i stream[4] = {_mm_add_epi32(a, a0), _mm_add_epi32(b, b0), _mm_add_epi32(c, c0),
                         _mm_add_epi32(d, d0)};
    if (length == 64) {
        for (int i = 0; i < 4; ++i) {
            __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 16 * i),
                             _mm_xor_si128(m, stream[i]));
        }
    } else {
        alignas(16) uint8_t bytes[64];
        for (int i = 0; i < 4; ++i)
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 16 * i), stream[i]);
        for (size_t i = 0; i < length; ++i) output[i] = static_cast<uint8_t>(input[i] ^ bytes[i]);
        secure_zero(bytes, sizeof bytes);
    }
    advance_counter(state, 1);
}

#else

#define KVEL_QR(a, b, c, d)   \
    a += b;                   \
    d = std::rotl(d ^ a, 16);    \
    c += d;                   \
    b = std::rotl(b ^ c, 12);    \
    a += b;                   \
    d = std::rotl(d ^ a, 8);     \
    c += d;                   \
    b = std::rotl(b ^ c, 7)

// One keystream block for the state's current counter.
void block_words(const uint32_t in[16], uint32_t out[16]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < 10; ++i) {
        KVEL_QR(x[0], x[4], x[8], x[12]);
        KVEL_QR(x[1], x[5], x[9], x[13]);
        KVEL_QR(x[2], x[6], x[10], x[14]);
        KVEL_QR(x[3], x[7], x[11], x[15]);
        KVEL_QR(x[0], x[5], x[10], x[15]);
        KVEL_QR(x[1], x[6], x[11], x[12]);
        KVEL_QR(x[2], x[7], x[8], x[13]);
        KVEL_QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
    secure_zero(x, sizeof x);
}

#undef KVEL_QR

// XORs up to one block (length <= 64) and advances the counter by one.
void xor_one_block(ChaCha20State& state, const uint8_t* input, uint8_t* output, size_t length) {
    uint32_t words[16];
    block_words(state.words, words);
    if (length == 64) {
        for (int i = 0; i < 16; ++i)
            byte_order::store32_le(output + 4 * i, load32_le(input + 4 * i) ^ words[i]);
    } else {
        uint8_t stream[64];
        for (int i = 0; i < 16; ++i) byte_order::store32_le(stream + 4 * i, words[i]);
        for (size_t i = 0; i < length; ++i) output[i] = static_cast<uint8_t>(input[i] ^ stream[i]);
        secure_zero(stream, sizeof stream);
    }
    secure_zero(words, sizeof words);
    advance_counter(state, 1);
}

#endif  // __SSE2__

#ifdef KVEL_CHACHA20_AVX2

// XORs min(length, 64 · blocks) bytes with the keystream blocks in stream
// (two 32-byte halves each, in order) and advances the counter by the
// blocks begun. Whole halves go straight from input to output; only the
// last few bytes pass through the stack. With key_block, the first
// block is written there as it is and the XOR starts at the second.
__attribute__((target("avx2"), always_inline)) inline void xor_stream_avx2(
    ChaCha20State& state, const __m256i* stream, int blocks, uint8_t* key_block,
    const uint8_t* input, uint8_t* output, size_t length) {
    uint64_t begun = 0;
    if (key_block != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key_block), stream[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key_block + 32), stream[1]);
        begun = 1;
    }
    for (int b = static_cast<int>(begun); b < blocks && length != 0; ++b) {
        const size_t n = length < 64 ? length : 64;
        detail::chacha20_xor_block_avx2(stream + 2 * b, input, output, n);
        input += n;
        output += n;
        length -= n;
        ++begun;
    }
    advance_counter(state, begun);
}

// Eight blocks at once, one block per 32-bit lane: each vector holds one
// state word of all eight blocks. Writes min(length, 512) bytes (length > 0;
// with key_block see xor_stream_avx2) and advances the counter by the
// blocks begun.
__attribute__((target("avx2"))) void xor_eight_blocks_avx2(ChaCha20State& state,
                                                           const uint8_t* input,
                                                           uint8_t* output, size_t length,
                                                           uint8_t* key_block = nullptr) {
    __m256i in[16];
    detail::chacha20_lanes8_avx2(state.words, in);
    __m256i out[16];
    detail::chacha20_blocks8_avx2(in, out);
    if (key_block == nullptr && length >= 512) {
        detail::chacha20_xor_pass8_avx2(out, input, output);
        advance_counter(state, 8);
        return;
    }
    xor_stream_avx2(state, out, 8, key_block, input, output, length);
}

// Up to four blocks for a tail or a short message (0 < length <= 256, or
// with key_block as in xor_stream_avx2), where
// the eight-lane kernel would leave lanes idle and the single block's
// dependency chain dominates. Rows as in xor_one_block, but each vector
// holds the row of two consecutive blocks, one per 128-bit half, and two
// independent sets of rows (blocks 0-1 and 2-3) overlap their latencies.
__attribute__((target("avx2"))) void xor_four_blocks_avx2(ChaCha20State& state,
                                                          const uint8_t* input,
                                                          uint8_t* output, size_t length,
                                                          uint8_t* key_block = nullptr) {
    __m256i out[8];
    detail::chacha20_rows_avx2<2>(state.words, out);
    xor_stream_avx2(state, out, 4, key_block, input, output, length);
}

bool have_avx2() { return crypto_tier() >= CryptoTier::avx2; }

#endif  // KVEL_CHACHA20_AVX2

#ifdef KVEL_HAVE_AVX512

// Sixteen blocks at once (0 < length, at most 1024 bytes written; with
// key_block as in xor_stream_avx2); advances the counter by the blocks begun.
KVEL_AVX512_FN void xor_sixteen_blocks_avx512(ChaCha20State& state, const uint8_t* input,
                                              uint8_t* output, size_t length,
                                              uint8_t* key_block = nullptr) {
    __m512i ks[16];
    detail::chacha20_blocks16(state.words, ks);
    int first = 0;
    if (key_block != nullptr) {
        _mm512_storeu_si512(key_block, ks[0]);
        first = 1;
    }
    const size_t done = detail::chacha20_xor_blocks16(ks, first, input, output, length);
    advance_counter(state, static_cast<uint64_t>(first) + (done + 63) / 64);
}

bool have_avx512() { return crypto_tier() >= CryptoTier::avx512; }

// Sixteen samples per pass, one per lane.
KVEL_AVX512_FN void header_masks_avx512(const ChaCha20State& state, const uint8_t* const* samples,
                                        uint8_t (*masks)[5], size_t count) {
    for (size_t first = 0; first < count; first += 16) {
        const size_t lanes = count - first < 16 ? count - first : 16;
        alignas(64) uint32_t words[4][16] = {};
        for (size_t lane = 0; lane < lanes; ++lane)
            for (int w = 0; w < 4; ++w) words[w][lane] = load32_le(samples[first + lane] + 4 * w);
        alignas(64) uint64_t prefix[16];
        detail::chacha20_lane_prefixes16(state.words, words, prefix);
        for (size_t lane = 0; lane < lanes; ++lane) {
            uint8_t bytes[8];
            byte_order::store64_le(bytes, prefix[lane]);
            std::memcpy(masks[first + lane], bytes, 5);
            secure_zero(bytes, sizeof bytes);
        }
        secure_zero(prefix, sizeof prefix);
    }
}

// Past this many bytes a sixteen-block pass costs less than the eight- and
// four-block AVX2 passes it replaces.
constexpr size_t kSixteenBlockMinimum = 512;

#endif  // KVEL_HAVE_AVX512

}  // namespace

void chacha20_set_key(ChaCha20State& state, const uint8_t key[32]) {
    state.words[0] = 0x61707865;
    state.words[1] = 0x3320646e;
    state.words[2] = 0x79622d32;
    state.words[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state.words[4 + i] = load32_le(key + 4 * i);
    state.words[12] = state.words[13] = state.words[14] = state.words[15] = 0;
}

void chacha20_set_iv(ChaCha20State& state, const uint8_t nonce[8], const uint8_t counter[8]) {
    state.words[12] = counter != nullptr ? load32_le(counter) : 0;
    state.words[13] = counter != nullptr ? load32_le(counter + 4) : 0;
    state.words[14] = load32_le(nonce);
    state.words[15] = load32_le(nonce + 4);
}

void chacha20_xor(ChaCha20State& state, const uint8_t* input, uint8_t* output, uint32_t length) {
    size_t remaining = length;
#ifdef KVEL_HAVE_AVX512
    if (remaining > kSixteenBlockMinimum && have_avx512()) {
        while (remaining > kSixteenBlockMinimum) {
            const size_t take = remaining < 1024 ? remaining : 1024;
            xor_sixteen_blocks_avx512(state, input, output, take);
            input += take;
            output += take;
            remaining -= take;
        }
    }
#endif
#ifdef KVEL_CHACHA20_AVX2
    // Past one block the vector kernels beat single blocks even with idle
    // lanes; a last block on its own goes through xor_one_block, whose
    // single dependency chain is shorter than the four-block kernel's work.
    if (remaining > 64 && have_avx2()) {
        while (remaining > 256) {
            size_t take = remaining < 512 ? remaining : 512;
            xor_eight_blocks_avx2(state, input, output, take);
            input += take;
            output += take;
            remaining -= take;
        }
        if (remaining > 64) {
            xor_four_blocks_avx2(state, input, output, remaining);
            return;
        }
    }
#endif
    while (remaining != 0) {
        size_t take = remaining < 64 ? remaining : 64;
        xor_one_block(state, input, output, take);
        input += take;
        output += take;
        remaining -= take;
    }
}

void chacha20_key_block_and_xor(ChaCha20State& state, uint8_t key_block[64],
                                const uint8_t* input, uint8_t* output, uint32_t length) {
#ifdef KVEL_HAVE_AVX512
    if (length + 64 > kSixteenBlockMinimum && have_avx512()) {
        const size_t take = length < 960 ? length : 960;
        xor_sixteen_blocks_avx512(state, input, output, take, key_block);
        if (length > take)
            chacha20_xor(state, input + take, output + take, static_cast<uint32_t>(length - take));
        return;
    }
#endif
#ifdef KVEL_CHACHA20_AVX2
    if (length != 0 && have_avx2()) {
        size_t remaining = length;
        if (remaining > 192) {
            size_t take = remaining < 448 ? remaining : 448;
            xor_eight_blocks_avx2(state, input, output, take, key_block);
            if (remaining > take)
                chacha20_xor(state, input + take, output + take,
                             static_cast<uint32_t>(remaining - take));
        } else {
            xor_four_blocks_avx2(state, input, output, remaining, key_block);
        }
        return;
    }
#endif
    static constexpr uint8_t kZeros[64] = {};
    chacha20_xor(state, kZeros, key_block, 64);
    chacha20_xor(state, input, output, length);
}

void chacha20_header_masks(const uint8_t key[32], const uint8_t* const* samples,
                           uint8_t (*masks)[5], size_t count) {
    ChaCha20State state;
    chacha20_set_key(state, key);
#ifdef KVEL_HAVE_AVX512
    if (have_avx512()) {
        header_masks_avx512(state, samples, masks, count);
        secure_zero(&state, sizeof state);
        return;
    }
#endif
    static constexpr uint8_t kZeros[5] = {};
    for (size_t i = 0; i < count; ++i) {
        chacha20_set_iv(state, samples[i] + 8, samples[i]);
        chacha20_xor(state, kZeros, masks[i], sizeof kZeros);
    }
    secure_zero(&state, sizeof state);
}

namespace detail {

bool chacha20_kernel_available(ChaCha20Kernel kernel) {
#ifdef KVEL_HAVE_AVX512
    if (kernel == ChaCha20Kernel::sixteen_blocks_avx512) return have_avx512();
#endif
#ifdef KVEL_CHACHA20_AVX2
    if (kernel != ChaCha20Kernel::one_block) return have_avx2();
#endif
    return kernel == ChaCha20Kernel::one_block;
}

void chacha20_xor_kernel(ChaCha20Kernel kernel, ChaCha20State& state, const uint8_t* input,
                         uint8_t* output, uint32_t length) {
    auto run = xor_one_block;
    size_t step = 64;
#ifdef KVEL_CHACHA20_AVX2
    if (kernel == ChaCha20Kernel::four_blocks_avx2) {
        run = [](ChaCha20State& st, const uint8_t* in, uint8_t* out, size_t n) {
            xor_four_blocks_avx2(st, in, out, n);
        };
        step = 256;
    } else if (kernel == ChaCha20Kernel::eight_blocks_avx2) {
        run = [](ChaCha20State& st, const uint8_t* in, uint8_t* out, size_t n) {
            xor_eight_blocks_avx2(st, in, out, n);
        };
        step = 512;
    }
#endif
#ifdef KVEL_HAVE_AVX512
    if (kernel == ChaCha20Kernel::sixteen_blocks_avx512) {
        run = [](ChaCha20State& st, const uint8_t* in, uint8_t* out, size_t n) {
            xor_sixteen_blocks_avx512(st, in, out, n);
        };
        step = 1024;
    }
#endif
#ifndef KVEL_CHACHA20_AVX2
    (void)kernel;
#endif
    size_t remaining = length;
    while (remaining != 0) {
        size_t take = remaining < step ? remaining : step;
        run(state, input, output, take);
        input += take;
        output += take;
        remaining -= take;
    }
}

}  // namespace detail

}  // namespace libkvel
