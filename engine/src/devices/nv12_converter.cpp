#include "engine/src/devices/nv12_converter.h"

#include <algorithm>

namespace tolvenbridge {

std::optional<VideoFrame> Nv12Converter::convert(const BgraImage& image, uint32_t max_width, uint32_t max_height,
                                                 int64_t time) const {
    if (image.data == nullptr) return std::nullopt;
    uint32_t width = std::min(image.width, max_width);
    uint32_t height = std::min(image.height, max_height);
    if (format_ != PixelFormat::BGRA) {
        width &= ~1u;
        height &= ~1u;
    }
    if (width == 0 || height == 0) return std::nullopt;
    // The grabbed rows are wrapped, not copied: convert copies them once,
    // into the target format.
    const Plane plane{const_cast<uint8_t*>(image.data), image.stride};
    const VideoFrame grabbed(PixelFormat::BGRA, width, height, std::span<const Plane>(&plane, 1), nullptr, time,
                             VideoColor{});
    Result<VideoFrame> converted = tolvenbridge::convert(grabbed, format_, color_);
    if (!converted) return std::nullopt;
    return std::move(converted).value();
}

}  // namespace tolvenbridge
