#pragma once

// Turns grabbed BGRA rows into the capture's pixel format. There is no GPU
// path here: every picture goes through memory, converted straight from the
// grabbed rows into pooled planes by convert (video_frame.h).

#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/video_frame.h"

#include <optional>

namespace tolvenbridge {

class Nv12Converter {
public:
    Nv12Converter(PixelFormat format, VideoColor color) : format_(format), color_(color) {}

    // The top-left max_width x max_height of the image (no more than it has),
    // each side rounded down to even unless the target is BGRA. None when a
    // side comes to 0 or the conversion fails: no picture this time, and no
    // error.
    std::optional<VideoFrame> convert(const BgraImage& image, uint32_t max_width, uint32_t max_height,
                                      int64_t time) const;

    PixelFormat format() const { return format_; }

private:
    PixelFormat format_;
    VideoColor color_;
};

}  // namespace tolvenbridge
