#include "engine/src/devices/video_frame.h"

#include "engine/src/devices/gpu_picture.h"

#include <utility>

namespace tolvenbridge {
namespace {

constexpr uint64_t kAlign = 64;

uint64_t half_up(uint64_t x) { return (x + 1) / 2; }
uint64_t round_up(uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

}  // namespace

unsigned plane_count(PixelFormat format) {
    switch (format) {
        case PixelFormat::I420:
            return 3;
        case PixelFormat::NV12:
            return 2;
        case PixelFormat::BGRA:
        case PixelFormat::RGBA:
        case PixelFormat::YUYV:
            return 1;
    }
    return 0;
}

uint64_t plane_row_bytes(PixelFormat format, unsigned plane, uint32_t width) {
    if (plane >= plane_count(format)) return 0;
    switch (format) {
        case PixelFormat::I420:
            return plane == 0 ? width : half_up(width);
        case PixelFormat::NV12:
            return plane == 0 ? width : 2 * half_up(width);
        case PixelFormat::BGRA:
        case PixelFormat::RGBA:
            return 4 * uint64_t{width};
        case PixelFormat::YUYV:
            return 4 * half_up(width);
    }
    return 0;
}

uint64_t plane_rows(PixelFormat format, unsigned plane, uint32_t height) {
    if (plane >= plane_count(format)) return 0;
    if (plane == 0) return height;
    return half_up(height);
}

VideoFrame::VideoFrame(PixelFormat format_, uint32_t width_, uint32_t height_, std::span<const Plane> planes_,
                       std::shared_ptr<void> owner_, int64_t time_, VideoColor color_)
    : format(format_), width(width_), height(height_), time(time_), color(color_), owner(std::move(owner_)) {
    for (size_t i = 0; i < planes_.size() && i < planes.size(); ++i) planes[i] = planes_[i];
}

VideoFrame::VideoFrame(PixelFormat format_, uint32_t width_, uint32_t height_, std::shared_ptr<GpuPicture> gpu_,
                       int64_t time_, VideoColor color_)
    : format(format_), width(width_), height(height_), time(time_), color(color_), gpu(std::move(gpu_)) {}

VideoFrame::VideoFrame(VideoFrame&& other) noexcept
    : format(std::exchange(other.format, PixelFormat::I420)),
      width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)),
      planes(std::exchange(other.planes, {})),
      time(std::exchange(other.time, 0)),
      color(std::exchange(other.color, {})),
      storage(other.storage.take()),
      owner(std::move(other.owner)),
      gpu(std::move(other.gpu)) {}

VideoFrame& VideoFrame::operator=(VideoFrame&& other) noexcept {
    if (this != &other) {
        format = std::exchange(other.format, PixelFormat::I420);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        planes = std::exchange(other.planes, {});
        time = std::exchange(other.time, 0);
        color = std::exchange(other.color, {});
        storage = other.storage.take();
        owner = std::move(other.owner);
        gpu = std::move(other.gpu);
    }
    return *this;
}

Result<VideoFrame> VideoFrame::to_memory(BufferPool& pool) const {
    if (!gpu) return VideoFrame(*this);
    VideoFrame view = gpu->cpu_view();
    if (view.width != 0) {
        view.time = time;
        view.color = color;
        return view;
    }
    PictureBlock block(format, width, height, pool);
    Result<void> copied = gpu->download(block);
    if (!copied) return copied.error();
    return block.stamp(time, color);
}

PictureBlock::PictureBlock(PixelFormat format_, uint32_t width_, uint32_t height_, BufferPool& pool)
    : format(format_), width(width_), height(height_) {
    std::array<uint64_t, 3> offsets{};
    std::array<uint64_t, 3> strides{};
    uint64_t total = 0;
    const unsigned count = plane_count(format);
    for (unsigned i = 0; i < count; ++i) {
        offsets[i] = total;
        strides[i] = round_up(plane_row_bytes(format, i, width));
        total += strides[i] * plane_rows(format, i, height);
    }
    // The pool's blocks are not 64-byte aligned, so room for the shift to the
    // first aligned address comes with the planes.
    const uint64_t size = total + 2 * kAlign;
    storage = Buffer::allocate_from(size, 0, pool);
    uint8_t* base = storage.extend(size);
    const uintptr_t address = reinterpret_cast<uintptr_t>(base);
    uint8_t* aligned = base + ((kAlign - address % kAlign) % kAlign);
    for (unsigned i = 0; i < count; ++i) planes[i] = Plane{aligned + offsets[i], static_cast<int64_t>(strides[i])};
}

PictureBlock::PictureBlock(PictureBlock&& other) noexcept
    : format(std::exchange(other.format, PixelFormat::I420)),
      width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)),
      planes(std::exchange(other.planes, {})),
      storage(other.storage.take()) {}

PictureBlock& PictureBlock::operator=(PictureBlock&& other) noexcept {
    if (this != &other) {
        format = std::exchange(other.format, PixelFormat::I420);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        planes = std::exchange(other.planes, {});
        storage = other.storage.take();
    }
    return *this;
}

VideoFrame PictureBlock::stamp(int64_t time, VideoColor color) {
    VideoFrame frame;
    frame.format = std::exchange(format, PixelFormat::I420);
    frame.width = std::exchange(width, 0);
    frame.height = std::exchange(height, 0);
    frame.planes = std::exchange(planes, {});
    frame.time = time;
    frame.color = color;
    frame.storage = storage.take();
    return frame;
}

}  // namespace tolvenbridge
