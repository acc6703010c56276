#include "engine/src/devices/video_frame.h"

#include <vector>

namespace tolvenbridge {
namespace {

// Division by a block's area as a multiply and a shift. With m =
// ceil(2^48 / area), floor(x m / 2^48) is floor(x / area) whenever
// x (area - 1) < 2^48; x stays below 256 x area, so that holds for every
// area below 2^20, and larger areas divide.
class Divider {
public:
    explicit Divider(uint64_t area)
        : area_(area), multiplier_(area < (uint64_t{1} << 20) ? ((uint64_t{1} << 48) + area - 1) / area : 0) {}
    uint64_t operator()(uint64_t x) const { return multiplier_ != 0 ? (x * multiplier_) >> 48 : x / area_; }

private:
    uint64_t area_;
    uint64_t multiplier_;
};

// Averages d x d blocks of one plane of kChannels interleaved channels into
// cols x rows samples per channel, rounding to nearest. The column sums go
// into Acc: 16 bits while 255 x d fits them, else 32 bits, which hold any d
// a picture in memory can have (the source is at least 2d on each side).
// kD is the divisor when it is known at compile time (0: use d), so that the
// common small divisors get unrolled inner loops.
template <typename Acc, unsigned kChannels, uint32_t kD = 0>
void box_average(const Plane& from, Plane& to, uint64_t cols, uint64_t rows, uint32_t divisor, std::vector<Acc>& sums) {
    const uint32_t d = kD != 0 ? kD : divisor;
    const uint64_t span = cols * d * kChannels;
    const uint64_t area = uint64_t{d} * d;
    const Divider divide(area);
    sums.resize(span);
    for (uint64_t r = 0; r < rows; ++r) {
        Acc* __restrict acc = sums.data();
        const uint8_t* __restrict first = from.data + static_cast<int64_t>(r * d) * from.stride;
        for (uint64_t x = 0; x < span; ++x) acc[x] = first[x];
        for (uint32_t t = 1; t < d; ++t) {
            const uint8_t* __restrict src = from.data + static_cast<int64_t>(r * d + t) * from.stride;
            for (uint64_t x = 0; x < span; ++x) acc[x] = static_cast<Acc>(acc[x] + src[x]);
        }
        uint8_t* __restrict dst = to.data + static_cast<int64_t>(r) * to.stride;
        for (uint64_t j = 0; j < cols; ++j) {
            const Acc* block = acc + j * d * kChannels;
            for (unsigned c = 0; c < kChannels; ++c) {
                uint64_t sum = area / 2;
                for (uint32_t t = 0; t < d; ++t) sum += block[t * kChannels + c];
                dst[j * kChannels + c] = static_cast<uint8_t>(divide(sum));
            }
        }
    }
}

template <unsigned kChannels>
void average_plane(const Plane& from, Plane& to, uint64_t cols, uint64_t rows, uint32_t d) {
    if (d <= 4) {
        std::vector<uint16_t> sums;
        if (d == 2) box_average<uint16_t, kChannels, 2>(from, to, cols, rows, d, sums);
        if (d == 3) box_average<uint16_t, kChannels, 3>(from, to, cols, rows, d, sums);
        if (d == 4) box_average<uint16_t, kChannels, 4>(from, to, cols, rows, d, sums);
    } else if (d <= 257) {
        std::vector<uint16_t> sums;
        box_average<uint16_t, kChannels>(from, to, cols, rows, d, sums);
    } else {
        std::vector<uint32_t> sums;
        box_average<uint32_t, kChannels>(from, to, cols, rows, d, sums);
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
    average_plane<1>(frame.planes[0], block.planes[0], out_w, out_h, divisor);
    if (frame.format == PixelFormat::NV12) {
        average_plane<2>(frame.planes[1], block.planes[1], out_w / 2, out_h / 2, divisor);
    } else {
        average_plane<1>(frame.planes[1], block.planes[1], out_w / 2, out_h / 2, divisor);
        average_plane<1>(frame.planes[2], block.planes[2], out_w / 2, out_h / 2, divisor);
    }
    return block.stamp(frame.time, frame.color);
}

}  // namespace tolvenbridge
