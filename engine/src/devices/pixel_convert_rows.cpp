#include "engine/src/devices/pixel_convert_rows.h"

#include <algorithm>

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

}  // namespace

RgbCoefficients rgb_coefficients(VideoColor color, bool rgba) {
    const Table& t = kTables[color.bt601() ? 1 : 0][color.full_range() ? 1 : 0];
    if (rgba) return {t.yr, t.yg, t.yb, t.y_offset, t.ur, t.ug, t.ub, t.vr, t.vg, t.vb};
    return {t.yb, t.yg, t.yr, t.y_offset, t.ub, t.ug, t.ur, t.vb, t.vg, t.vr};
}

void rgb_luma_row(const uint8_t* __restrict pixels, uint8_t* __restrict y, uint64_t width, const RgbCoefficients& k) {
    for (uint64_t x = 0; x < width; ++x) {
        const uint8_t* p = pixels + 4 * x;
        y[x] = luma(p[0], p[1], p[2], k);
    }
}

void rgb_chroma_row(const uint8_t* top, const uint8_t* bottom, ChromaRow out, uint64_t width, const RgbCoefficients& k) {
    if (out.interleaved) {
        rgb_chroma<true>(top, bottom, out.first, out.second, width, k);
    } else {
        rgb_chroma<false>(top, bottom, out.first, out.second, width, k);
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
