#pragma once

// The row kernels of the pixel-format conversions, apart from the frame
// logic so that they can be compiled for speed and measured on their own.
// Private to this folder.

#include "engine/src/devices/video_frame.h"

#include <cstdint>

namespace tolvenbridge {

// The RGB to YUV coefficients arranged by byte of the pixel: c0 weighs byte
// 0, c2 byte 2 (for BGRA byte 0 is B, for RGBA it is R).
struct RgbCoefficients {
    int32_t y0, y1, y2, y_offset;  // fractions of 65536; offset in 1/256
    int32_t u0, u1, u2;            // signed fractions of 32768
    int32_t v0, v1, v2;
};

RgbCoefficients rgb_coefficients(VideoColor color, bool rgba);

// Where one row of 4:2:0 chroma goes.
struct ChromaRow {
    uint8_t* first;   // NV12: the UV row; I420: the U row
    uint8_t* second;  // I420: the V row
    bool interleaved;
};

// A pair of pixel rows into two luma rows and one chroma row. At an odd
// end the last row is paired with itself: bottom == top and y_bottom null.
void rgb_row_pair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom, ChromaRow out,
                  uint64_t width, const RgbCoefficients& k);

void yuyv_luma_row(const uint8_t* pixels, uint8_t* y, uint64_t width);
void yuyv_chroma_row(const uint8_t* top, const uint8_t* bottom, ChromaRow out, uint64_t width);

// count U,V pairs.
void interleave_chroma_row(const uint8_t* u, const uint8_t* v, uint8_t* uv, uint64_t count);
void split_chroma_row(const uint8_t* uv, uint8_t* u, uint8_t* v, uint64_t count);

}  // namespace tolvenbridge
