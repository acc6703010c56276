#include "engine/src/devices/av_support.h"

#include "engine/src/media/session_records.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstdarg>
#include <string_view>

namespace tolvenbridge {

std::string av_error_text(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

ErrorCode av_error_code(int error) {
    switch (error) {
        case AVERROR_INVALIDDATA:
            return ErrorCode::Malformed;
        case AVERROR_PATCHWELCOME:
            return ErrorCode::Unsupported;
        case AVERROR_ENCODER_NOT_FOUND:
        case AVERROR_DECODER_NOT_FOUND:
        case AVERROR(ENOSYS):
            return ErrorCode::Unavailable;
        case AVERROR(EINVAL):
            return ErrorCode::InvalidArgument;
        default:
            return ErrorCode::Internal;
    }
}

namespace {

void to_engine_log(void* object, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING || level > av_log_get_level()) return;
    char line[512];
    int prefix = 1;
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(object, level, format, copy, line, sizeof line, &prefix);
    va_end(copy);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;
    KVEL_LOG_LIMITED(::libkvel::LogLevel::Debug, "engine", "ffmpeg: " << text);
}

}  // namespace

void route_ffmpeg_log() {
    static const bool routed = [] {
        av_log_set_callback(to_engine_log);
        return true;
    }();
    (void)routed;
}

AVPixelFormat pixel_format_to_av(PixelFormat format) {
    switch (format) {
        case PixelFormat::I420:
            return AV_PIX_FMT_YUV420P;
        case PixelFormat::NV12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::BGRA:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::RGBA:
            return AV_PIX_FMT_RGBA;
        case PixelFormat::YUYV:
            return AV_PIX_FMT_YUYV422;
    }
    return AV_PIX_FMT_NONE;
}

AVCodecID codec_to_av(uint8_t codec) {
    switch (static_cast<Codec>(codec)) {
        case Codec::H264:
            return AV_CODEC_ID_H264;
        case Codec::H265:
            return AV_CODEC_ID_HEVC;
        case Codec::AV1:
            return AV_CODEC_ID_AV1;
        case Codec::Opus:
            return AV_CODEC_ID_OPUS;
        default:
            return AV_CODEC_ID_NONE;
    }
}

Result<av::BufferRef> make_d3d11_frames(const std::shared_ptr<GpuDevice>&, uint32_t, uint32_t) {
    return ErrorCode::Unsupported;
}

bool takes_d3d11_frames(const AVCodec*, const std::shared_ptr<GpuDevice>&) { return false; }

}  // namespace tolvenbridge
