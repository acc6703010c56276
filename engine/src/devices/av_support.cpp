#include "engine/src/devices/av_support.h"

#include "engine/src/media/session_records.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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

// libsvtav1 writes its own lines to standard error, or to the file that
// SVT_LOG_FILE names: here an in-memory file that drain_encoder_log reads
// into the engine log. It has no callback.
struct SvtLog {
    std::mutex mutex;
    int fd = -1;
    off_t read = 0;       // how far the lines have been read
    std::string partial;  // a line not yet ended
};

SvtLog& svt_log() {
    static SvtLog log;
    return log;
}

void route_svt_log() {
    // A log file someone chose is left to them.
    if (std::getenv("SVT_LOG_FILE") != nullptr) return;
    const int fd = memfd_create("svt-log", MFD_CLOEXEC);
    if (fd < 0) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Before any encoder opens (the library reads both at each opening):
    // warnings and worse, as FFmpeg's own lines are kept.
    setenv("SVT_LOG", "2", 0);
    setenv("SVT_LOG_FILE", path.c_str(), 1);
    SvtLog& log = svt_log();
    std::lock_guard lock(log.mutex);
    log.fd = fd;
}

}  // namespace

void route_ffmpeg_log() {
    static const bool routed = [] {
        av_log_set_callback(to_engine_log);
        route_svt_log();
        return true;
    }();
    (void)routed;
}

void drain_encoder_log() {
    SvtLog& log = svt_log();
    std::lock_guard lock(log.mutex);
    if (log.fd < 0) return;
    // The library's file is buffered by its C library stream; only a flush
    // of every stream reaches it.
    std::fflush(nullptr);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::pread(log.fd, buffer, sizeof buffer, log.read);
        if (n <= 0) break;
        // What was read is given back to memory; the file's size stays, so
        // the library's writes land where they would.
        (void)::fallocate(log.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, log.read, n);
        log.read += n;
        log.partial.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t eol; (eol = log.partial.find('\n', start)) != std::string::npos; start = eol + 1) {
            std::string_view text(log.partial.data() + start, eol - start);
            while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (!text.empty()) KVEL_LOG_LIMITED(::libkvel::LogLevel::Debug, "engine", "libsvtav1: " << text);
        }
        log.partial.erase(0, start);
        // A line without an end that outgrows any line is handed on as it is.
        if (log.partial.size() > sizeof buffer) {
            KVEL_LOG_LIMITED(::libkvel::LogLevel::Debug, "engine", "libsvtav1: " << log.partial);
            log.partial.clear();
        }
    }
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
