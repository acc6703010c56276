#pragma once

// Pictures that live on a graphics device, and the device that holds them.

#include "engine/src/core/result.h"
#include "engine/src/devices/video_frame.h"

#include <memory>

namespace tolvenbridge {

class GpuDevice {
public:
    virtual ~GpuDevice() = default;
    // True when this device's pictures are not to be handed to hardware codecs.
    virtual bool cpu_only() const = 0;
};

// Shared by every frame that carries it; the implementation serialises its
// own device access, so frames on different threads may read it.
class GpuPicture {
public:
    virtual ~GpuPicture() = default;
    virtual const std::shared_ptr<GpuDevice>& device() const = 0;
    // Copies the pixels into a block the caller allocated with the picture's
    // format and size.
    virtual Result<void> download(PictureBlock& block) = 0;
    // A memory frame over pixels the processor can read directly, or an empty
    // frame (width 0) when there are none.
    virtual VideoFrame cpu_view() = 0;
};

}  // namespace tolvenbridge
