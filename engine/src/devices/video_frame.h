#pragma once

// The one picture type of the engine and the portable routines over it.
// Pixels live in memory planes (pooled here, or borrowed from a device or
// decoder buffer that the frame keeps alive) or in a GpuPicture. Every plane
// made here starts 64-byte aligned and its stride is the row size rounded up
// to 64, so vectorised code works on whole rows.

#include "engine/src/core/buffer.h"
#include "engine/src/core/result.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tolvenbridge {

class GpuPicture;

enum class PixelFormat : uint8_t {
    I420 = 0,  // Y, U, V planes; chroma halved both ways
    NV12 = 1,  // Y, then interleaved U,V; chroma halved both ways
    BGRA = 2,  // the A byte is ignored everywhere
    RGBA = 3,
    YUYV = 4,  // packed 4:2:2: Y0 U Y1 V
};
// A value of 5 or more has no planes.

enum class ColorMatrix : uint8_t { Bt709 = 0, Bt601 = 1 };
enum class ColorRange : uint8_t { Limited = 0, Full = 1 };  // limited: luma 16-235, chroma 16-240

// How a picture's YUV values relate to RGB: the low byte a ColorMatrix, the
// high byte a ColorRange. Producers that know no better leave it 0 (BT.709,
// limited). Bytes other than the named values read as 0.
struct VideoColor {
    uint16_t value = 0;

    constexpr VideoColor() = default;
    constexpr explicit VideoColor(uint16_t bits) : value(bits) {}
    constexpr VideoColor(ColorMatrix matrix, ColorRange range)
        : value(static_cast<uint16_t>(static_cast<uint8_t>(matrix) | (static_cast<uint8_t>(range) << 8))) {}

    constexpr bool bt601() const { return (value & 0xff) == static_cast<uint8_t>(ColorMatrix::Bt601); }
    constexpr bool full_range() const { return (value >> 8) == static_cast<uint8_t>(ColorRange::Full); }

    bool operator==(const VideoColor&) const = default;
};

struct Plane {
    uint8_t* data = nullptr;
    int64_t stride = 0;  // bytes from one row to the next
};

// Bytes per row and rows of a plane (the layout table); 0 for a plane the
// format does not have or a format of 5 or more.
uint64_t plane_row_bytes(PixelFormat format, unsigned plane, uint32_t width);
uint64_t plane_rows(PixelFormat format, unsigned plane, uint32_t height);
unsigned plane_count(PixelFormat format);

// A picture. Copies share storage, owner and GPU picture and see the same
// pixels; a move empties the source. A frame is not written once it has been
// handed on: routines that change pixels make a new frame.
class VideoFrame {
public:
    VideoFrame() = default;
    // Over borrowed memory: the planes are copied in order (at most 3), the
    // rest stay null; owner keeps the memory alive.
    VideoFrame(PixelFormat format, uint32_t width, uint32_t height, std::span<const Plane> planes,
               std::shared_ptr<void> owner, int64_t time, VideoColor color);
    // Pixels on the GPU; the planes stay null.
    VideoFrame(PixelFormat format, uint32_t width, uint32_t height, std::shared_ptr<GpuPicture> gpu, int64_t time,
               VideoColor color);
    VideoFrame(const VideoFrame&) = default;
    VideoFrame& operator=(const VideoFrame&) = default;
    VideoFrame(VideoFrame&& other) noexcept;
    VideoFrame& operator=(VideoFrame&& other) noexcept;

    bool empty() const { return width == 0; }

    // The pixels in memory: a memory frame comes back as a copy that shares
    // its pixels; a GPU frame through the picture's CPU view, or else
    // downloaded into a new block from the pool (the download's failure is
    // returned). The result keeps this frame's time and colour.
    Result<VideoFrame> to_memory(BufferPool& pool = BufferPool::default_pool()) const;

    PixelFormat format = PixelFormat::I420;
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<Plane, 3> planes{};  // the used planes first
    int64_t time = 0;  // SteadyClock microseconds at capture
    VideoColor color;
    Buffer storage;  // owns the planes that were allocated here
    std::shared_ptr<void> owner;  // keeps borrowed planes alive
    std::shared_ptr<GpuPicture> gpu;  // set when the pixels are on the GPU
};

// The writable form of a memory frame. Move-only: one writer until stamp.
class PictureBlock {
public:
    PictureBlock() = default;
    // All planes in one pooled buffer of (sum of stride x rows) + 128 bytes,
    // each plane 64-byte aligned; the pixels are not cleared. std::bad_alloc
    // for a size no block can hold.
    PictureBlock(PixelFormat format, uint32_t width, uint32_t height, BufferPool& pool = BufferPool::default_pool());
    PictureBlock(const PictureBlock&) = delete;
    PictureBlock& operator=(const PictureBlock&) = delete;
    PictureBlock(PictureBlock&& other) noexcept;
    PictureBlock& operator=(PictureBlock&& other) noexcept;

    // Moves the block into a frame with that time and colour and leaves the
    // block empty.
    VideoFrame stamp(int64_t time, VideoColor color);

    PixelFormat format = PixelFormat::I420;
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<Plane, 3> planes{};
    Buffer storage;
};

// The frame in the target format: its own format (an aligned copy), I420 or
// NV12; color is the RGB to YUV matrix and range used for a BGRA or RGBA
// source and the result's colour then (other sources keep their own).
// Invalid argument for an empty frame, unsupported for any other target; a
// GPU frame is read back first and the read-back's failure returned.
Result<VideoFrame> convert(const VideoFrame& frame, PixelFormat target, VideoColor color,
                           BufferPool& pool = BufferPool::default_pool());

// An I420 or NV12 frame shrunk by a whole divisor (box average, rounded to
// nearest) to (width / divisor) x (height / divisor), each rounded down to
// even; divisor 1 gives a copy. Invalid argument for an empty frame, a zero
// divisor or a result side of 1 or less; unsupported for other formats.
Result<VideoFrame> decimate(const VideoFrame& frame, uint32_t divisor, BufferPool& pool = BufferPool::default_pool());

// The size whose shorter side is at most max_lines (0: no limit), both sides
// even and at least 2, the aspect kept to the nearest even number. Width in
// the low 32 bits, height in the high 32 bits.
uint64_t fit_to_lines(uint32_t width, uint32_t height, uint32_t max_lines);
inline uint32_t fitted_width(uint64_t fitted) { return static_cast<uint32_t>(fitted); }
inline uint32_t fitted_height(uint64_t fitted) { return static_cast<uint32_t>(fitted >> 32); }

// The smallest whole divisor that brings the picture within the limits; a
// limit of 0 imposes nothing. At least 1.
uint32_t scale_divisor(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

// The video view's YUV to RGB matrix: rows R, G, B, each the factors of Y, U,
// V (sampled values in 0..1) and a constant.
using ShaderMatrix = std::array<std::array<float, 4>, 3>;
ShaderMatrix yuv_to_rgb_matrix(VideoColor color);

}  // namespace tolvenbridge
