#include "engine/src/devices/pixel_convert_rows.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvenbridge {
namespace {

struct Table {
    int32_t yr, yg, yb, y_offset, ur, ug, ub, vr, vg, vb;
};

// Indexed by matrix (0 BT.709, 1 BT.601) and range (0 limited, 1 full).
constexpr Table kTables[2][2] = {
    {{11966, 40254, 4064, 4224, -3298, -11094, 14392, 14393, -13073, -1320},
     {13933, 46871, 4732, 128, -3754, -12630, 16384, 16384, -14882, -1502}},
    {{16829, 33039, 6416, 4224, -4857, -9535, 14392, 14393, -12052, -2341},
     {19595, 38470, 7471, 128, -5529, -10855, 16384, 16384, -13720, -2664}},
};

// 8224 is 128.5 x 64: the chroma offset and the rounding in one.
constexpr int32_t kChromaOffset = 8224;

inline uint8_t luma(int32_t b0, int32_t b1, int32_t b2, const RgbCoefficients& k) {
    return static_cast<uint8_t>(((k.y0 * b0 >> 8) + (k.y1 * b1 >> 8) + (k.y2 * b2 >> 8) + k.y_offset) >> 8);
}

// a0..a2 are 32 x a sum of four samples, so below 32768; the products fit in
// 32 bits and the shifts floor as the arithmetic asks.
inline uint8_t chroma(int32_t a0, int32_t a1, int32_t a2, int32_t c0, int32_t c1, int32_t c2) {
    const int32_t sum = (c0 * a0 >> 16) + (c1 * a1 >> 16) + (c2 * a2 >> 16) + kChromaOffset;
    return static_cast<uint8_t>(std::min(sum >> 6, 255));
}

template <bool kInterleaved>
inline void put_chroma(uint8_t* first, uint8_t* second, uint64_t j, uint8_t u, uint8_t v) {
    if constexpr (kInterleaved) {
        first[2 * j] = u;
        first[2 * j + 1] = v;
    } else {
        first[j] = u;
        second[j] = v;
    }
}

template <bool kInterleaved>
void rgb_chroma(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict first,
                uint8_t* __restrict second, uint64_t width, const RgbCoefficients& k) {
    const uint64_t pairs = width / 2;
    for (uint64_t j = 0; j < pairs; ++j) {
        const uint8_t* t = top + 8 * j;
        const uint8_t* b = bottom + 8 * j;
        const int32_t a0 = 32 * (t[0] + t[4] + b[0] + b[4]);
        const int32_t a1 = 32 * (t[1] + t[5] + b[1] + b[5]);
        const int32_t a2 = 32 * (t[2] + t[6] + b[2] + b[6]);
        const uint8_t u = chroma(a0, a1, a2, k.u0, k.u1, k.u2);
        const uint8_t v = chroma(a0, a1, a2, k.v0, k.v1, k.v2);
        put_chroma<kInterleaved>(first, second, j, u, v);
    }
    if (width % 2 != 0) {
        const uint8_t* t = top + 8 * pairs;
        const uint8_t* b = bottom + 8 * pairs;
        const int32_t a0 = 64 * (t[0] + b[0]);
        const int32_t a1 = 64 * (t[1] + b[1]);
        const int32_t a2 = 64 * (t[2] + b[2]);
        const uint8_t u = chroma(a0, a1, a2, k.u0, k.u1, k.u2);
        const uint8_t v = chroma(a0, a1, a2, k.v0, k.v1, k.v2);
        put_chroma<kInterleaved>(first, second, pairs, u, v);
    }
}

template <bool kInterleaved>
void yuyv_chroma(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict first,
                 uint8_t* __restrict second, uint64_t width) {
    const uint64_t columns = (width + 1) / 2;
    for (uint64_t j = 0; j < columns; ++j) {
        const uint8_t u = static_cast<uint8_t>((top[4 * j + 1] + bottom[4 * j + 1] + 1) / 2);
        const uint8_t v = static_cast<uint8_t>((top[4 * j + 3] + bottom[4 * j + 3] + 1) / 2);
        put_chroma<kInterleaved>(first, second, j, u, v);
    }
}


#if defined(__SSE2__)
// Sixteen pixels at a time in 16-bit lanes. The arithmetic stays exact:
// floor(c x v / 256) is the high half of c x (v << 8), and floor(c x A /
// 65536) the high half of the signed product, with A below 32768.
struct Lanes {
    __m128i c0, c1, c2;  // bytes 0, 1, 2 of eight pixels
};

inline Lanes split_pixels(const uint8_t* p) {
    const __m128i mask = _mm_set1_epi32(0xff);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return {_mm_packs_epi32(_mm_and_si128(a, mask), _mm_and_si128(b, mask)),
            _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), mask), _mm_and_si128(_mm_srli_epi32(b, 8), mask)),
            _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 16), mask), _mm_and_si128(_mm_srli_epi32(b, 16), mask))};
}

struct LumaConstants {
    __m128i k0, k1, k2, offset;
};

inline __m128i luma8(const Lanes& l, const LumaConstants& c) {
    __m128i y = _mm_mulhi_epu16(_mm_slli_epi16(l.c0, 8), c.k0);
    y = _mm_add_epi16(y, _mm_mulhi_epu16(_mm_slli_epi16(l.c1, 8), c.k1));
    y = _mm_add_epi16(y, _mm_mulhi_epu16(_mm_slli_epi16(l.c2, 8), c.k2));
    return _mm_srli_epi16(_mm_add_epi16(y, c.offset), 8);
}

// 32 x the sums of the 2 x 2 blocks of sixteen columns: eight lanes.
inline __m128i block_sums(__m128i top_lo, __m128i bottom_lo, __m128i top_hi, __m128i bottom_hi) {
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i lo = _mm_madd_epi16(_mm_add_epi16(top_lo, bottom_lo), ones);
    const __m128i hi = _mm_madd_epi16(_mm_add_epi16(top_hi, bottom_hi), ones);
    return _mm_slli_epi16(_mm_packs_epi32(lo, hi), 5);
}

inline __m128i chroma8(__m128i a0, __m128i a1, __m128i a2, __m128i k0, __m128i k1, __m128i k2) {
    __m128i sum = _mm_add_epi16(_mm_mulhi_epi16(a0, k0), _mm_mulhi_epi16(a1, k1));
    sum = _mm_add_epi16(sum, _mm_mulhi_epi16(a2, k2));
    return _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(kChromaOffset)), 6);
}

inline __m128i set16(int32_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }

// Returns the pixels done: a multiple of 16.
uint64_t rgb_row_pair_sse2(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                           ChromaRow out, uint64_t width, const RgbCoefficients& k) {
    const LumaConstants lc{set16(k.y0), set16(k.y1), set16(k.y2), set16(k.y_offset)};
    const __m128i u0 = set16(k.u0), u1 = set16(k.u1), u2 = set16(k.u2);
    const __m128i v0 = set16(k.v0), v1 = set16(k.v1), v2 = set16(k.v2);
    uint64_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const Lanes tl = split_pixels(top + 4 * x);
        const Lanes th = split_pixels(top + 4 * x + 32);
        const Lanes bl = split_pixels(bottom + 4 * x);
        const Lanes bh = split_pixels(bottom + 4 * x + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), _mm_packus_epi16(luma8(tl, lc), luma8(th, lc)));
        if (y_bottom != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), _mm_packus_epi16(luma8(bl, lc), luma8(bh, lc)));
        }
        const __m128i a0 = block_sums(tl.c0, bl.c0, th.c0, bh.c0);
        const __m128i a1 = block_sums(tl.c1, bl.c1, th.c1, bh.c1);
        const __m128i a2 = block_sums(tl.c2, bl.c2, th.c2, bh.c2);
        const __m128i u = _mm_packus_epi16(chroma8(a0, a1, a2, u0, u1, u2), _mm_setzero_si128());
        const __m128i v = _mm_packus_epi16(chroma8(a0, a1, a2, v0, v1, v2), _mm_setzero_si128());
        const uint64_t j = x / 2;
        if (out.interleaved) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.first + 2 * j), _mm_unpacklo_epi8(u, v));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out.first + j), u);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out.second + j), v);
        }
    }
    return x;
}
#endif
}  // namespace

RgbCoefficients rgb_coefficients(VideoColor color, bool rgba) {
    const Table& t = kTables[color.bt601() ? 1 : 0][color.full_range() ? 1 : 0];
    if (rgba) return {t.yr, t.yg, t.yb, t.y_offset, t.ur, t.ug, t.ub, t.vr, t.vg, t.vb};
    return {t.yb, t.yg, t.yr, t.y_offset, t.ub, t.ug, t.ur, t.vb, t.vg, t.vr};
}

void rgb_row_pair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom, ChromaRow out,
                  uint64_t width, const RgbCoefficients& k) {
    uint64_t done = 0;
#if defined(__SSE2__)
    done = rgb_row_pair_sse2(top, bottom, y_top, y_bottom, out, width, k);
#endif
    // The rest (and everything where SSE2 is missing) pixel by pixel: whole
    // pairs of columns from `done` on, and the odd last column.
    for (uint64_t x = done; x < width; ++x) {
        y_top[x] = luma(top[4 * x], top[4 * x + 1], top[4 * x + 2], k);
        if (y_bottom != nullptr) y_bottom[x] = luma(bottom[4 * x], bottom[4 * x + 1], bottom[4 * x + 2], k);
    }
    const uint64_t from = done / 2;
    const uint64_t skip = 8 * from;
    ChromaRow rest = out;
    rest.first += out.interleaved ? 2 * from : from;
    if (!out.interleaved) rest.second += from;
    if (out.interleaved) {
        rgb_chroma<true>(top + skip, bottom + skip, rest.first, rest.second, width - done, k);
    } else {
        rgb_chroma<false>(top + skip, bottom + skip, rest.first, rest.second, width - done, k);
    }
}

void yuyv_luma_row(const uint8_t* __restrict pixels, uint8_t* __restrict y, uint64_t width) {
    for (uint64_t x = 0; x < width; ++x) y[x] = pixels[2 * x];
}

void yuyv_chroma_row(const uint8_t* top, const uint8_t* bottom, ChromaRow out, uint64_t width) {
    if (out.interleaved) {
        yuyv_chroma<true>(top, bottom, out.first, out.second, width);
    } else {
        yuyv_chroma<false>(top, bottom, out.first, out.second, width);
    }
}

void interleave_chroma_row(const uint8_t* __restrict u, const uint8_t* __restrict v, uint8_t* __restrict uv,
                           uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) {
        uv[2 * j] = u[j];
        uv[2 * j + 1] = v[j];
    }
}

void split_chroma_row(const uint8_t* __restrict uv, uint8_t* __restrict u, uint8_t* __restrict v, uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) {
        u[j] = uv[2 * j];
        v[j] = uv[2 * j + 1];
    }
}

}  // namespace tolvenbridge
