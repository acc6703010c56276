#include "engine/src/devices/video_frame.h"

#include <vector>

namespace tolvenbridge {
namespace {

// Averages d x d blocks of one plane of `channels` interleaved channels into
// cols x rows samples per channel, rounding to nearest. A column sum holds at
// most 255 x d, which fits 32 bits for any d a picture in memory can have
// (the source is at least 2d on each side).
void box_average(const Plane& from, Plane& to, unsigned channels, uint64_t cols, uint64_t rows, uint32_t d,
                 std::vector<uint32_t>& sums) {
    const uint64_t span = cols * d * channels;
    const uint64_t area = uint64_t{d} * d;
    sums.assign(span, 0);
    for (uint64_t r = 0; r < rows; ++r) {
        std::fill(sums.begin(), sums.end(), 0);
        for (uint32_t t = 0; t < d; ++t) {
            const uint8_t* __restrict src = from.data + static_cast<int64_t>(r * d + t) * from.stride;
            uint32_t* __restrict acc = sums.data();
            for (uint64_t x = 0; x < span; ++x) acc[x] += src[x];
        }
        uint8_t* dst = to.data + static_cast<int64_t>(r) * to.stride;
        for (uint64_t j = 0; j < cols; ++j) {
            for (unsigned c = 0; c < channels; ++c) {
                uint64_t sum = 0;
                const uint32_t* acc = sums.data() + j * d * channels + c;
                for (uint32_t t = 0; t < d; ++t) sum += acc[t * channels];
                dst[j * channels + c] = static_cast<uint8_t>((sum + area / 2) / area);
            }
        }
    }
}

}  // namespace

Result<VideoFrame> decimate(const VideoFrame& frame, uint32_t divisor, BufferPool& pool) {
    if (frame.width == 0 || divisor == 0) return ErrorCode::InvalidArgument;
    if (frame.format != PixelFormat::I420 && frame.format != PixelFormat::NV12) return ErrorCode::Unsupported;
    if (divisor == 1) return VideoFrame(frame);
    const uint32_t w = frame.width / divisor;
    const uint32_t h = frame.height / divisor;
    if (w <= 1 || h <= 1) return ErrorCode::InvalidArgument;
    if (frame.gpu) {
        Result<VideoFrame> memory = frame.to_memory(pool);
        if (!memory) return memory.error();
        if (memory.value().gpu) return ErrorCode::Internal;  // a read-back that is still on the GPU
        return decimate(memory.value(), divisor, pool);
    }
    for (unsigned i = 0; i < plane_count(frame.format); ++i) {
        if (frame.planes[i].data == nullptr) return ErrorCode::InvalidArgument;
    }

    const uint32_t out_w = w & ~1u;
    const uint32_t out_h = h & ~1u;
    PictureBlock block(frame.format, out_w, out_h, pool);
    std::vector<uint32_t> sums;
    box_average(frame.planes[0], block.planes[0], 1, out_w, out_h, divisor, sums);
    if (frame.format == PixelFormat::NV12) {
        box_average(frame.planes[1], block.planes[1], 2, out_w / 2, out_h / 2, divisor, sums);
    } else {
        box_average(frame.planes[1], block.planes[1], 1, out_w / 2, out_h / 2, divisor, sums);
        box_average(frame.planes[2], block.planes[2], 1, out_w / 2, out_h / 2, divisor, sums);
    }
    return block.stamp(frame.time, frame.color);
}

}  // namespace tolvenbridge
