#include "engine/src/devices/camera.h"

#include <cstring>

namespace tolvenbridge {
namespace {

// Whether rows bytes-long rows from first, pitch apart, all lie in the buffer.
bool rows_inside(std::span<const uint8_t> buffer, int64_t first, int64_t pitch, uint64_t rows, uint64_t bytes) {
    if (rows == 0 || bytes == 0) return false;
    const auto size = static_cast<int64_t>(buffer.size());
    const int64_t last = first + pitch * static_cast<int64_t>(rows - 1);
    const int64_t low = pitch >= 0 ? first : last;
    const int64_t high = pitch >= 0 ? last : first;
    return low >= 0 && high <= size && static_cast<int64_t>(bytes) <= size - high;
}

}  // namespace

VideoFrame camera_picture(const CameraMode& mode, std::span<const uint8_t> buffer, PixelFormat target, int64_t time,
                          BufferPool& pool) {
    const uint32_t width = mode.width & ~1u;
    const uint32_t height = mode.height & ~1u;
    if (width < 2 || height < 2 || mode.width > kMaxCameraSide || mode.height > kMaxCameraSide) return {};
    const int64_t pitch = mode.stride != 0 ? mode.stride : static_cast<int64_t>(plane_row_bytes(mode.format, 0, mode.width));
    if (pitch == 0) return {};
    // Offsets here are at most 2^14 rows of 2^31 bytes: within 64 bits.
    if (pitch > 0) {
        std::array<Plane, 3> planes{};
        int64_t offset = 0;
        for (unsigned i = 0; i < plane_count(mode.format); ++i) {
            const int64_t plane_pitch = mode.format == PixelFormat::I420 && i > 0 ? pitch / 2 : pitch;
            const uint64_t rows = plane_rows(mode.format, i, mode.height);
            if (!rows_inside(buffer, offset, plane_pitch, rows, plane_row_bytes(mode.format, i, mode.width))) {
                return {};
            }
            // Read only; the frame type has no const planes.
            planes[i] = Plane{const_cast<uint8_t*>(buffer.data()) + offset, plane_pitch};
            offset += plane_pitch * static_cast<int64_t>(rows);
        }
        const VideoFrame over(mode.format, width, height, planes, nullptr, time, mode.color);
        Result<VideoFrame> converted = convert(over, target, VideoColor{}, pool);
        if (!converted) return {};
        return std::move(converted).value();
    }
    if (mode.format != PixelFormat::BGRA) return {};
    // Bottom-up rows: the first row is the buffer's last.
    const uint64_t row_bytes = plane_row_bytes(PixelFormat::BGRA, 0, width);
    const int64_t first = -pitch * static_cast<int64_t>(mode.height - 1);
    if (!rows_inside(buffer, first, pitch, mode.height, row_bytes)) return {};
    PictureBlock block(PixelFormat::BGRA, width, height, pool);
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(block.planes[0].data + static_cast<int64_t>(y) * block.planes[0].stride,
                    buffer.data() + first + pitch * static_cast<int64_t>(y), row_bytes);
    }
    Result<VideoFrame> converted = convert(block.stamp(time, VideoColor{}), target, VideoColor{}, pool);
    if (!converted) return {};
    return std::move(converted).value();
}

}  // namespace tolvenbridge
