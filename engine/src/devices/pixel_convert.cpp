#include "engine/src/devices/pixel_convert_rows.h"
#include "engine/src/devices/video_frame.h"

#include <cstring>

namespace tolvenbridge {
namespace {

bool planes_present(const VideoFrame& frame) {
    const unsigned count = plane_count(frame.format);
    for (unsigned i = 0; i < count; ++i) {
        if (frame.planes[i].data == nullptr) return false;
    }
    return true;
}

const uint8_t* row_of(const Plane& plane, uint64_t y) { return plane.data + static_cast<int64_t>(y) * plane.stride; }
uint8_t* row_of(Plane& plane, uint64_t y) { return plane.data + static_cast<int64_t>(y) * plane.stride; }

void copy_planes(const VideoFrame& from, PictureBlock& to) {
    const unsigned count = plane_count(from.format);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t bytes = plane_row_bytes(from.format, i, from.width);
        const uint64_t rows = plane_rows(from.format, i, from.height);
        for (uint64_t y = 0; y < rows; ++y) std::memcpy(row_of(to.planes[i], y), row_of(from.planes[i], y), bytes);
    }
}

// I420 to NV12 or back: the same luma, the chroma planes woven together or
// taken apart.
void swap_chroma_layout(const VideoFrame& from, PictureBlock& to) {
    for (uint64_t y = 0; y < from.height; ++y) std::memcpy(row_of(to.planes[0], y), row_of(from.planes[0], y), from.width);
    const uint64_t cols = plane_row_bytes(PixelFormat::I420, 1, from.width);
    const uint64_t rows = plane_rows(PixelFormat::I420, 1, from.height);
    for (uint64_t y = 0; y < rows; ++y) {
        if (from.format == PixelFormat::I420) {
            interleave_chroma_row(row_of(from.planes[1], y), row_of(from.planes[2], y), row_of(to.planes[1], y), cols);
        } else {
            split_chroma_row(row_of(from.planes[1], y), row_of(to.planes[1], y), row_of(to.planes[2], y), cols);
        }
    }
}

// The chroma destination of row pair i / 2: one interleaved row for NV12,
// a U and a V row for I420.
ChromaRow chroma_row(PictureBlock& to, uint64_t pair) {
    if (to.format == PixelFormat::NV12) return ChromaRow{row_of(to.planes[1], pair), nullptr, true};
    return ChromaRow{row_of(to.planes[1], pair), row_of(to.planes[2], pair), false};
}

void rgb_to_yuv(const VideoFrame& from, PictureBlock& to, VideoColor color) {
    const RgbCoefficients k = rgb_coefficients(color, from.format == PixelFormat::RGBA);
    for (uint64_t i = 0; i < from.height; i += 2) {
        const bool second = i + 1 < from.height;
        const uint8_t* top = row_of(from.planes[0], i);
        const uint8_t* bottom = second ? row_of(from.planes[0], i + 1) : top;
        rgb_row_pair(top, bottom, row_of(to.planes[0], i), second ? row_of(to.planes[0], i + 1) : nullptr,
                     chroma_row(to, i / 2), from.width, k);
    }
}

void yuyv_to_yuv(const VideoFrame& from, PictureBlock& to) {
    for (uint64_t i = 0; i < from.height; i += 2) {
        const bool second = i + 1 < from.height;
        const uint8_t* top = row_of(from.planes[0], i);
        const uint8_t* bottom = second ? row_of(from.planes[0], i + 1) : top;
        yuyv_luma_row(top, row_of(to.planes[0], i), from.width);
        if (second) yuyv_luma_row(bottom, row_of(to.planes[0], i + 1), from.width);
        yuyv_chroma_row(top, bottom, chroma_row(to, i / 2), from.width);
    }
}

bool is_rgb(PixelFormat format) { return format == PixelFormat::BGRA || format == PixelFormat::RGBA; }
bool is_yuv420(PixelFormat format) { return format == PixelFormat::I420 || format == PixelFormat::NV12; }

}  // namespace

Result<VideoFrame> convert(const VideoFrame& frame, PixelFormat target, VideoColor color, BufferPool& pool) {
    if (frame.width == 0) return ErrorCode::InvalidArgument;
    if (target != frame.format && !is_yuv420(target)) return ErrorCode::Unsupported;
    // A format without planes has no conversion, not even to itself.
    if (plane_count(frame.format) == 0) return ErrorCode::Unsupported;
    if (frame.gpu) {
        Result<VideoFrame> memory = frame.to_memory(pool);
        if (!memory) return memory.error();
        if (memory.value().format == target) return memory;
        if (memory.value().gpu) return ErrorCode::Internal;  // a read-back that is still on the GPU
        return convert(memory.value(), target, color, pool);
    }
    if (!planes_present(frame)) return ErrorCode::InvalidArgument;

    PictureBlock block(target, frame.width, frame.height, pool);
    if (frame.format == target) {
        copy_planes(frame, block);
    } else if (is_rgb(frame.format)) {
        rgb_to_yuv(frame, block, color);
    } else if (frame.format == PixelFormat::YUYV) {
        yuyv_to_yuv(frame, block);
    } else {
        swap_chroma_layout(frame, block);
    }
    return block.stamp(frame.time, is_rgb(frame.format) ? color : frame.color);
}

}  // namespace tolvenbridge
