#pragma once

// What the video codecs share of FFmpeg: its error numbers as text and as
// engine error codes, owners for its objects, the engine's pixel formats and
// codec bytes in FFmpeg's terms, and the GPU frames a hardware encoder could
// take. This system has no Direct3D 11: make_d3d11_frames answers
// "unsupported" and takes_d3d11_frames false, so every codec takes memory
// pictures, as it would for a cpu_only device.

#include "engine/src/core/result.h"
#include "engine/src/devices/gpu_picture.h"
#include "engine/src/devices/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <memory>
#include <string>

namespace tolvenbridge {

namespace av {
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferRef = std::unique_ptr<AVBufferRef, BufferDeleter>;
}  // namespace av

// FFmpeg's text for an error number.
std::string av_error_text(int error);
// InvalidData malformed; PatchWelcome unsupported; encoder or decoder not
// found and ENOSYS unavailable; EINVAL invalid argument; anything else
// internal error.
ErrorCode av_error_code(int error);

// FFmpeg's own messages go to the engine's log, at DEBUG and rate-limited,
// instead of standard error: a member's broken stream makes FFmpeg complain
// about every frame. Warnings and worse are kept, the rest dropped. Called
// by the codec factories; once per process takes effect, any thread.
// libsvtav1's own lines are sent the same way, by drain_encoder_log.
void route_ffmpeg_log();

// Hands libsvtav1's lines written since the last call to the engine's log;
// called after an encoder opens or closes. Any thread.
void drain_encoder_log();

// AV_PIX_FMT_NONE for a format FFmpeg has no plain equivalent of.
AVPixelFormat pixel_format_to_av(PixelFormat format);
// H.264, HEVC, AV1, Opus; AV_CODEC_ID_NONE for any other byte.
AVCodecID codec_to_av(uint8_t codec);

// An FFmpeg hardware-frames context on the device for pictures of that size,
// owned by the caller. Unsupported here.
Result<av::BufferRef> make_d3d11_frames(const std::shared_ptr<GpuDevice>& device, uint32_t width, uint32_t height);
// Whether the encoder could be fed the device's pictures without a trip
// through memory. False here.
bool takes_d3d11_frames(const AVCodec* codec, const std::shared_ptr<GpuDevice>& device);

}  // namespace tolvenbridge
