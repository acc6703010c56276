/*
 * Resizes one YUV picture at a time into a newly allocated picture of the same format. Requests
 * are checked first, then the picture is brought into memory, and only then is the libswscale
 * context touched. That context lives in the caller's Scaler and is the only state carried from
 * one call to the next.
 */
#include "engine/src/devices/scaler.h"

#include "engine/src/devices/av_support.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tolvenbridge {

std::unique_ptr<Scaler> make_scaler() { return std::make_unique<Scaler>(); }

Scaler::~Scaler() {
    if (context != nullptr) sws_freeContext(context);
}

void free_scaler(Scaler* scaler) { delete scaler; }

Result<VideoFrame> scale_picture(Scaler& scaler, const VideoFrame& picture, uint32_t width, uint32_t height) {
    if (picture.width == 0 || width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
        return ErrorCode::InvalidArgument;
    }
    if (picture.format != PixelFormat::I420 && picture.format != PixelFormat::NV12) return ErrorCode::Unsupported;
    // libswscale takes int sides.
    if (picture.width > INT32_MAX || picture.height > INT32_MAX || width > INT32_MAX || height > INT32_MAX) {
        return ErrorCode::InvalidArgument;
    }
    Result<VideoFrame> source = picture.to_memory();
    if (!source) return source.error();
    // This refers into source, which must therefore stay alive until sws_scale has read the
    // planes.
    const VideoFrame& in = source.value();
    const AVPixelFormat format = pixel_format_to_av(in.format);
    // libswscale may free the context passed in, so the result must replace it even when it is
    // null; the destructor would otherwise free the old one twice.
    scaler.context = sws_getCachedContext(scaler.context, static_cast<int>(in.width), static_cast<int>(in.height),
                                          format, static_cast<int>(width), static_cast<int>(height), format, SWS_AREA,
                                          nullptr, nullptr, nullptr);
    if (scaler.context == nullptr) return ErrorCode::Unsupported;
    const int* coefficients = sws_getCoefficients(in.color.bt601() ? SWS_CS_ITU601 : SWS_CS_ITU709);
    const int full = in.color.full_range() ? 1 : 0;
    // Set for each picture, because colour is not among the values a cached context is matched on.
    // Both sides get the same matrix and range, so only the size changes; 0 leaves brightness
    // alone and 1 << 16 is a factor of 1.0 for contrast and saturation.
    sws_setColorspaceDetails(scaler.context, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
    PictureBlock block(in.format, width, height);
    const uint8_t* source_planes[4] = {in.planes[0].data, in.planes[1].data, in.planes[2].data, nullptr};
    const int source_strides[4] = {static_cast<int>(in.planes[0].stride), static_cast<int>(in.planes[1].stride),
                                   static_cast<int>(in.planes[2].stride), 0};
    uint8_t* target_planes[4] = {block.planes[0].data, block.planes[1].data, block.planes[2].data, nullptr};
    const int target_strides[4] = {static_cast<int>(block.planes[0].stride), static_cast<int>(block.planes[1].stride),
                                   static_cast<int>(block.planes[2].stride), 0};
    sws_scale(scaler.context, source_planes, source_strides, 0, static_cast<int>(in.height), target_planes,
              target_strides);
    return block.stamp(in.time, in.color);
}

}  // namespace tolvenbridge
