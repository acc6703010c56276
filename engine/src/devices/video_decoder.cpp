#include "engine/src/devices/video_decoder.h"

#include "engine/src/media/session_records.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace tolvenbridge {
namespace {

bool is_video(uint8_t codec) {
    const std::optional<MediaKind> kind = media_kind_of(static_cast<Codec>(codec));
    return kind && *kind == MediaKind::Video;
}

Result<std::unique_ptr<FfmpegVideoDecoder>> open_video_decoder(const AVCodec* codec, const VideoDecoderConfig& config,
                                                               bool gpu) {
    // A GPU decoder needs a Direct3D 11 device, and this system has none:
    // the attempt falls through to software, and names stay plain.
    if (gpu) return ErrorCode::Unavailable;
    av::CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return ErrorCode::Internal;
    context->pkt_timebase = AVRational{1, 1'000'000};
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = static_cast<int>(config.threads);
    context->thread_type = FF_THREAD_SLICE;
    context->max_pixels = std::clamp<int64_t>(config.max_pixels, 1, kMaxDecodedPixels);
    std::unique_ptr<PictureLedger> ledger;
    if (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC) {
        ledger = std::make_unique<PictureLedger>();
        ledger->attach(context.get());
    }
    std::string name = codec->name;
    if (config.configuration.size() != 0) {
        const uint64_t size = config.configuration.size();
        if (size > kMaxCodecConfig) return ErrorCode::InvalidArgument;
        auto* extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extradata == nullptr) return ErrorCode::Internal;
        std::memcpy(extradata, config.configuration.data(), size);
        context->extradata = extradata;
        context->extradata_size = static_cast<int>(size);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_frame_delay", "1", 0);
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        KVEL_DEBUG("engine", "decoder " << name << " cannot open: " << av_error_text(opened));
        return ErrorCode::Unavailable;
    }
    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    if (!packet || !frame) return ErrorCode::Internal;
    return std::make_unique<FfmpegVideoDecoder>(std::move(context), std::move(name), std::move(packet),
                                                std::move(frame), std::move(ledger));
}

}  // namespace

unsigned decoder_threads(uint64_t width, uint64_t height) {
    constexpr uint64_t kPixelsPerThread = 1280 * 720 / 2;
    const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t pixels = std::min<uint64_t>(width, 1u << 20) * std::min<uint64_t>(height, 1u << 20);
    return static_cast<unsigned>(std::clamp<uint64_t>((pixels + kPixelsPerThread - 1) / kPixelsPerThread, 1, cores));
}

namespace {

Result<std::unique_ptr<VideoDecoder>> choose_video_decoder(const VideoDecoderConfig& config) {
    const AVCodecID id = codec_to_av(config.codec);
    if (config.hardware) {
        if (const AVCodec* codec = avcodec_find_decoder(id)) {
            Result<std::unique_ptr<FfmpegVideoDecoder>> made = open_video_decoder(codec, config, true);
            if (made) {
                KVEL_INFO("engine", "video decoder: " << made.value()->info());
                return std::unique_ptr<VideoDecoder>(std::move(made).value());
            }
        }
    }
    const AVCodec* codec = find_video_decoder(id);
    if (codec == nullptr) return ErrorCode::Unavailable;
    Result<std::unique_ptr<FfmpegVideoDecoder>> made = open_video_decoder(codec, config, false);
    if (!made) return made.error();
    KVEL_INFO("engine", "video decoder: " << made.value()->info());
    return std::unique_ptr<VideoDecoder>(std::move(made).value());
}

}  // namespace

const AVCodec* find_video_decoder(AVCodecID id) {
    if (id == AV_CODEC_ID_AV1) return avcodec_find_decoder_by_name("libdav1d");
    return avcodec_find_decoder(id);
}

std::vector<uint8_t> video_decoders() {
    static const std::vector<uint8_t> decodable = [] {
        std::vector<uint8_t> list;
        for (Codec codec : {Codec::AV1, Codec::H265, Codec::H264}) {
            if (find_video_decoder(codec_to_av(static_cast<uint8_t>(codec))) != nullptr) {
                list.push_back(static_cast<uint8_t>(codec));
            }
        }
        return list;
    }();
    return decodable;
}

Result<std::unique_ptr<VideoDecoder>> make_video_decoder(const VideoDecoderConfig& config) {
    route_ffmpeg_log();
    if (!is_video(config.codec)) return ErrorCode::InvalidArgument;
    return choose_video_decoder(config);
}

std::optional<VideoFrame> frame_to_picture(AVFrame* frame, int64_t time) {
    PixelFormat format;
    unsigned planes = 0;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            format = PixelFormat::I420;
            planes = 3;
            break;
        case AV_PIX_FMT_NV12:
            format = PixelFormat::NV12;
            planes = 2;
            break;
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
            format = PixelFormat::BGRA;
            planes = 1;
            break;
        default:
            return std::nullopt;
    }
    std::shared_ptr<AVFrame> owned(av_frame_alloc(), av::FrameDeleter{});
    if (!owned) return std::nullopt;
    av_frame_move_ref(owned.get(), frame);
    std::array<Plane, 3> plane_list{};
    for (unsigned i = 0; i < planes; ++i) plane_list[i] = {owned->data[i], owned->linesize[i]};
    const ColorMatrix matrix = owned->colorspace == AVCOL_SPC_SMPTE170M || owned->colorspace == AVCOL_SPC_BT470BG
                                   ? ColorMatrix::Bt601
                                   : ColorMatrix::Bt709;
    const ColorRange range = owned->color_range == AVCOL_RANGE_JPEG || owned->format == AV_PIX_FMT_YUVJ420P
                                 ? ColorRange::Full
                                 : ColorRange::Limited;
    const auto width = static_cast<uint32_t>(owned->width);
    const auto height = static_cast<uint32_t>(owned->height);
    return VideoFrame(format, width, height, std::span<const Plane>(plane_list.data(), planes), std::move(owned), time,
                      VideoColor(matrix, range));
}

FfmpegVideoDecoder::FfmpegVideoDecoder(av::CodecContext context, std::string name, av::Packet packet,
                                       av::Frame frame, std::unique_ptr<PictureLedger> ledger)
    : context_(std::move(context)),
      name_(std::move(name)),
      packet_(std::move(packet)),
      frame_(std::move(frame)),
      ledger_(std::move(ledger)) {}

FfmpegVideoDecoder::~FfmpegVideoDecoder() {
    // The context lets go of its pictures before the ledger of them closes.
    frame_.reset();
    context_.reset();
}

bool FfmpegVideoDecoder::over_bound(uint64_t frame_number) {
    if (!ledger_ || !ledger_->take_refusal()) return false;
    KVEL_LOG_LIMITED(::libkvel::LogLevel::Debug, "engine",
                     name_ << " refused frame " << frame_number
                           << ": it holds more pictures than a stream within its levels needs");
    return true;
}

Result<void> FfmpegVideoDecoder::decode(const EncodedFrame& frame, PictureCallback callback) {
    const uint64_t size = frame.payload.size();
    if (size > static_cast<uint64_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return ErrorCode::InvalidArgument;
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return ErrorCode::Internal;
    if (size != 0) std::memcpy(packet_->data, frame.payload.data(), size);
    packet_->pts = frame.timestamp;
    if (frame.key_frame) packet_->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (over_bound(frame.frame_number)) return ErrorCode::Malformed;
    if (sent < 0) {
        KVEL_LOG_LIMITED(::libkvel::LogLevel::Debug, "engine",
                         name_ << " refused frame " << frame.frame_number << ": " << av_error_text(sent));
        return av_error_code(sent);
    }
    for (;;) {
        const int got = avcodec_receive_frame(context_.get(), frame_.get());
        if (over_bound(frame.frame_number)) {
            av_frame_unref(frame_.get());
            return ErrorCode::Malformed;
        }
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) return av_error_code(got);
        // FFmpeg checks the pixel count; the session's bound is per side.
        if (frame_->width <= 0 || frame_->height <= 0 || static_cast<uint32_t>(frame_->width) > kMaxVideoSide ||
            static_cast<uint32_t>(frame_->height) > kMaxVideoSide) {
            KVEL_WARN_LIMITED("engine", name_ << " decoded a " << frame_->width << "x" << frame_->height
                                              << " picture, beyond the largest side " << kMaxVideoSide);
            av_frame_unref(frame_.get());
            return ErrorCode::Malformed;
        }
        if (ledger_ && !ledger_->hand_out(frame_.get())) {
            av_frame_unref(frame_.get());
            return ErrorCode::Internal;
        }
        int64_t time = frame_->best_effort_timestamp;
        if (time == AV_NOPTS_VALUE) time = frame_->pts;
        std::optional<VideoFrame> picture = frame_to_picture(frame_.get(), time);
        if (!picture) {
            KVEL_WARN_LIMITED("engine", name_ << " produced pixel format " << frame_->format
                                              << ", which the engine does not handle");
            av_frame_unref(frame_.get());
            return ErrorCode::Unsupported;
        }
        callback(*picture);
    }
}

}  // namespace tolvenbridge
