#pragma once

// Resizing YUV pictures with libswscale for a publisher that sends fewer
// lines than its source has. One holder per publisher keeps the libswscale
// context between pictures; libswscale rebuilds it only when sizes or format
// change. A holder is used by one thread at a time.

#include "engine/src/core/result.h"
#include "engine/src/devices/video_frame.h"

#include <cstdint>
#include <memory>

struct SwsContext;

namespace tolvenbridge {

// The holder frees its libswscale context itself, so the plain holder that
// make_scaler gives cannot leak it.
struct Scaler {
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    ~Scaler();

    SwsContext* context = nullptr;
};

std::unique_ptr<Scaler> make_scaler();
void free_scaler(Scaler* scaler);

struct ScalerDeleter {
    void operator()(Scaler* scaler) const { free_scaler(scaler); }
};

// A new picture of the target size in the source's format, time and colour.
// Invalid argument for an empty source or a zero or odd target side;
// unsupported unless the source is I420 or NV12; a GPU picture is read back
// first and the read-back's failure returned.
Result<VideoFrame> scale_picture(Scaler& scaler, const VideoFrame& picture, uint32_t width, uint32_t height);

}  // namespace tolvenbridge
