#pragma once

// The frame counter that the test window draws and the end-to-end tests read
// back from the pictures a call delivers. A picture carries the counter
// twice: as large digits, for a person looking at a screenshot, and as a row
// of black and white blocks across the top for a machine:
//
//   quiet 2 | start B3 W1 B1 W1 | 24 bits, each two cells | stop W1 B1 W1 B3 | quiet 2
//
// (in cells of one width; B black, W white). Each bit is a dark/light pair
// (1: dark first), so the row always changes within two cells and a bit is
// read by comparing its own two cells, whatever the contrast left after
// scaling and lossy coding. The 24 bits are the counter's low 16 bits and a
// CRC-8 over them, so a misread row is refused rather than read wrong.

#include "engine/src/devices/video_frame.h"

#include <cstdint>
#include <optional>

namespace tolvenbridge::e2e {

// The window's drawing rate: counter n is drawn 1/30 s after n - 1.
inline constexpr uint32_t kCounterFps = 30;
// The counter as the row carries it: it wraps after 2^16 (36 minutes at 30
// pictures a second).
inline constexpr uint32_t kCounterModulus = 1u << 16;

// Draws the picture for `counter` into BGRA (or BGRX) rows: the block row in
// a white band across the top fifth, the digits below it on dark grey.
// Needs at least 64 x 32 pixels; a smaller picture is left as it was.
void draw_counter(uint8_t* bgra, int64_t stride, uint32_t width, uint32_t height, uint32_t counter);

// The counter (mod 2^16) a picture carries, or none when no row of it holds
// a whole block row whose check matches. Reads BGRA, RGBA, I420, NV12 and
// YUYV memory pictures (a GPU picture is read back first); the row may be
// scaled, blurred, noisy and placed anywhere, but not turned or mirrored.
std::optional<uint32_t> read_counter(const VideoFrame& picture);

}  // namespace tolvenbridge::e2e
