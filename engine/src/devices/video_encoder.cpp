#include "engine/src/devices/video_encoder.h"

#include "engine/src/media/session_records.h"
#include "libkvel/core/logger.h"

extern "C" {
#include <libavutil/dict.h>
}

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace tolvenbridge {
namespace {

constexpr uint64_t kPacketHeadroom = 128;
constexpr int kEndlessGop = 0x40000000;

std::mutex& codec_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct ProbeCache {
    std::mutex mutex;
    std::map<const EncoderRow*, bool> latency;  // the probe's answers
    std::map<const EncoderRow*, bool> opens;    // rows without a probe, tried at a small size
};

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

uint64_t pixel_rate(const VideoEncoderConfig& config) {
    const uint64_t den = config.frame_rate_den == 0 ? 1 : config.frame_rate_den;
    return uint64_t{config.width} * config.height * config.frame_rate_num / den;
}

void set(AVDictionary** options, const char* key, const char* value) { av_dict_set(options, key, value, 0); }

void nvenc_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig&) {
    set(o, "preset", "p4");
    set(o, "tune", "ull");
    set(o, "rc", "cbr");
    set(o, "zerolatency", "1");
    set(o, "delay", "0");
    set(o, "forced-idr", "1");
}

void qsv_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig&) {
    set(o, "preset", "veryfast");
    set(o, "async_depth", "1");
    set(o, "low_delay_brc", "1");
    set(o, "forced_idr", "1");
}

void amf_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig&) {
    set(o, "usage", "ultralowlatency");
    set(o, "rc", "cbr");
    set(o, "quality", "speed");
}

void svtav1_options(AVCodecContext* context, AVDictionary** o, const VideoEncoderConfig& config) {
    context->rc_max_rate = 0;
    set(o, "preset", pixel_rate(config) <= 55'296'000 ? "10" : "11");
    const int64_t rate = std::max<int64_t>(context->bit_rate, 1);
    int64_t buffer_ms = int64_t{context->rc_buffer_size} * 1000 / rate;
    if (buffer_ms < 25) {
        context->rc_buffer_size = static_cast<int>(rate * 25 / 1000);
        buffer_ms = 25;
    }
    const int64_t fill = std::min(std::max<int64_t>(buffer_ms / 2, 20), buffer_ms - 1);
    const std::string params = "pred-struct=1:rc=2:buf-initial-sz=" + std::to_string(fill) +
                               ":buf-optimal-sz=" + std::to_string(fill);
    set(o, "svtav1-params", params.c_str());
}

void aom_options(AVCodecContext* context, AVDictionary** o, const VideoEncoderConfig&) {
    context->rc_min_rate = context->bit_rate;
    set(o, "usage", "realtime");
    set(o, "cpu-used", "8");
    set(o, "lag-in-frames", "0");
    set(o, "row-mt", "1");
}

void x265_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig&) {
    set(o, "preset", "ultrafast");
    set(o, "tune", "zerolatency");
    set(o, "forced-idr", "1");
    // With frame threads of its own choosing it holds pictures back at 720p.
    set(o, "x265-params", "frame-threads=1:log-level=error");
}

void x264_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig& config) {
    set(o, "tune", "zerolatency");
    set(o, "forced-idr", "1");
    const uint64_t rate = pixel_rate(config);
    set(o, "preset", rate <= 27'648'000 ? "veryfast" : rate <= 62'208'000 ? "superfast" : "ultrafast");
}

void openh264_options(AVCodecContext*, AVDictionary** o, const VideoEncoderConfig&) {
    set(o, "profile", "constrained_baseline");
    set(o, "rc_mode", "bitrate");
    set(o, "allow_skip_frames", "0");
}

// name, codec, hardware, in place, follows timing, options, probe, synthetic
constexpr std::array<EncoderRow, 14> kRows{{
    {"av1_nvenc", 3, true, true, true, nvenc_options, false, false},
    {"av1_qsv", 3, true, true, true, qsv_options, false, false},
    {"av1_amf", 3, true, false, true, amf_options, false, false},
    {"libsvtav1", 3, false, false, true, svtav1_options, true, false},
    {"libaom-av1", 3, false, false, false, aom_options, false, true},
    {"hevc_nvenc", 2, true, true, true, nvenc_options, false, false},
    {"hevc_qsv", 2, true, true, true, qsv_options, false, false},
    {"hevc_amf", 2, true, false, true, amf_options, false, false},
    {"libx265", 2, false, false, true, x265_options, true, false},
    {"h264_nvenc", 1, true, true, true, nvenc_options, false, false},
    {"h264_qsv", 1, true, true, true, qsv_options, false, false},
    {"h264_amf", 1, true, false, true, amf_options, false, false},
    {"libx264", 1, false, true, true, x264_options, true, false},
    {"libopenh264", 1, false, false, false, openh264_options, false, false},
}};

RateRow rate_row(const EncoderRow& row) { return {row.rate_follows_timing, row.in_place_rate, row.synthetic_timestamps}; }

void set_context_colour(AVCodecContext* context, VideoColor color) {
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = color.bt601() ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
    context->color_range = color.full_range() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// The first of NV12 and I420 the encoder lists; I420 when it lists none.
std::optional<PixelFormat> memory_format(const AVCodec* codec) {
    if (codec->pix_fmts == nullptr) return PixelFormat::I420;
    for (PixelFormat wanted : {PixelFormat::NV12, PixelFormat::I420}) {
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == pixel_format_to_av(wanted)) return wanted;
        }
    }
    return std::nullopt;
}

Result<av::CodecContext> open_codec_context(const EncoderRow& row, const AVCodec* codec,
                                            const VideoEncoderConfig& config, const VideoEncoderInfo& info,
                                            AVBufferRef* frames) {
    std::lock_guard lock(codec_mutex());
    av::CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return ErrorCode::Internal;
    context->width = static_cast<int>(config.width);
    context->height = static_cast<int>(config.height);
    context->pix_fmt = pixel_format_to_av(info.pixel_format);
    if (frames != nullptr) {
        context->pix_fmt = static_cast<AVPixelFormat>(reinterpret_cast<AVHWFramesContext*>(frames->data)->format);
        context->hw_frames_ctx = av_buffer_ref(frames);
        if (context->hw_frames_ctx == nullptr) return ErrorCode::Internal;
    }
    context->time_base = AVRational{1, 1'000'000};
    context->framerate = AVRational{static_cast<int>(config.frame_rate_num), static_cast<int>(config.frame_rate_den)};
    set_context_colour(context.get(), config.color);
    context->max_b_frames = 0;
    context->gop_size = config.key_interval != 0 ? static_cast<int>(config.key_interval) : kEndlessGop;
    set_context_rate(context.get(), config.bitrate, config.frame_rate_num, config.frame_rate_den);
    AVDictionary* options = nullptr;
    row.set_options(context.get(), &options, config);
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    drain_encoder_log();
    if (opened < 0) {
        KVEL_DEBUG("engine", "encoder " << row.name << " cannot open: " << av_error_text(opened));
        return opened == AVERROR(EINVAL) ? ErrorCode::InvalidArgument : ErrorCode::Unavailable;
    }
    return context;
}

void close_codec_context(av::CodecContext context) {
    if (!context) return;
    std::lock_guard lock(codec_mutex());
    avcodec_send_frame(context.get(), nullptr);
    context.reset();
    drain_encoder_log();
}

VideoEncoderConfig probe_config(const EncoderRow& row) {
    VideoEncoderConfig config;
    config.codec = row.codec;
    config.width = 64;
    config.height = 64;
    config.frame_rate_num = 60;
    config.frame_rate_den = 1;
    config.bitrate = 100'000;
    return config;
}

// Opens the row at the probe's settings and, with a picture, encodes it as
// a key frame: the packets it gave, or none when something failed.
std::optional<int> try_row(const EncoderRow& row, const AVCodec* codec, PixelFormat format, bool encode) {
    // Probes run before any encoder is asked for, as when the encodable
    // codecs are listed.
    route_ffmpeg_log();
    FfmpegVideoEncoder encoder(row, codec, probe_config(row), format, nullptr);
    if (!encoder.open()) return std::nullopt;
    if (!encode) return 0;
    PictureBlock block(format, 64, 64);
    for (unsigned i = 0; i < plane_count(format); ++i) {
        for (uint64_t y = 0; y < plane_rows(format, i, 64); ++y) {
            std::memset(block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride, 128,
                        plane_row_bytes(format, i, 64));
        }
    }
    int packets = 0;
    auto count = [&packets](const EncodedFrame&) { ++packets; };
    if (!encoder.encode(block.stamp(0, {}), true, PacketCallback::of(count))) return std::nullopt;
    return packets;
}

bool config_valid(const VideoEncoderConfig& config) {
    const std::optional<MediaKind> kind = media_kind_of(static_cast<Codec>(config.codec));
    return kind && *kind == MediaKind::Video && config.width != 0 && config.height != 0 && config.width % 2 == 0 &&
           config.height % 2 == 0 && config.width <= INT32_MAX && config.height <= INT32_MAX &&
           config.frame_rate_num != 0 && config.frame_rate_den != 0 && config.frame_rate_num <= INT32_MAX &&
           config.frame_rate_den <= INT32_MAX && config.bitrate != 0;
}

Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const VideoEncoderConfig& config) {
    bool frames_tried = false;
    av::BufferRef frames;
    for (const EncoderRow& row : kRows) {
        if (row.codec != config.codec) continue;
        if (!config.encoder.empty() && config.encoder != row.name) continue;
        if (row.hardware ? !config.allow_hardware : !config.allow_software) continue;
        const AVCodec* codec = avcodec_find_encoder_by_name(row.name);
        if (codec == nullptr) continue;
        const std::optional<PixelFormat> format = memory_format(codec);
        if (!format) continue;
        if (!probe_encoder_latency(row, codec, *format)) continue;
        std::unique_ptr<FfmpegVideoEncoder> encoder;
        if (config.device && takes_d3d11_frames(codec, config.device)) {
            if (!frames_tried) {
                frames_tried = true;
                Result<av::BufferRef> made = make_d3d11_frames(config.device, config.width, config.height);
                if (made) frames = std::move(made).value();
            }
            if (frames) {
                encoder = std::make_unique<FfmpegVideoEncoder>(row, codec, config, PixelFormat::NV12,
                                                               av::BufferRef(av_buffer_ref(frames.get())));
                if (!encoder->open()) encoder.reset();
            }
        }
        if (!encoder) {
            encoder = std::make_unique<FfmpegVideoEncoder>(row, codec, config, *format, nullptr);
            if (!encoder->open()) continue;
        }
        KVEL_INFO("engine", "video encoder: " << row.name << " " << config.width << "x" << config.height << " at "
                                              << config.bitrate << " bit/s"
                                              << (encoder->info().gpu_pictures ? ", GPU pictures" : ""));
        return std::unique_ptr<VideoEncoder>(std::move(encoder));
    }
    return ErrorCode::Unavailable;
}

}  // namespace

std::span<const EncoderRow> encoder_rows() { return kRows; }

bool probe_encoder_latency(const EncoderRow& row, const AVCodec* codec, PixelFormat format) {
    if (!row.probe) return true;
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.latency.find(&row); found != cache.latency.end()) return found->second;
    const std::optional<int> packets = try_row(row, codec, format, true);
    const bool passed = packets && *packets == 1;
    if (!passed) KVEL_INFO("engine", row.name << " holds pictures back here: passed over");
    cache.latency[&row] = passed;
    return passed;
}

std::optional<bool> cached_probe(const std::string& name) {
    ProbeCache& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [row, passed] : cache.latency) {
        if (name == row->name) return passed;
    }
    return std::nullopt;
}

const EncoderRow* encoder_row_for(uint8_t codec, bool allow_hardware) {
    for (const EncoderRow& row : kRows) {
        if (row.codec != codec || (row.hardware && !allow_hardware)) continue;
        const AVCodec* found = avcodec_find_encoder_by_name(row.name);
        if (found == nullptr) continue;
        const std::optional<PixelFormat> format = memory_format(found);
        if (!format) continue;
        if (row.probe) {
            if (probe_encoder_latency(row, found, *format)) return &row;
            continue;
        }
        ProbeCache& cache = probe_cache();
        std::lock_guard lock(cache.mutex);
        auto known = cache.opens.find(&row);
        if (known == cache.opens.end()) {
            known = cache.opens.emplace(&row, try_row(row, found, *format, false).has_value()).first;
        }
        if (known->second) return &row;
    }
    return nullptr;
}

Result<std::unique_ptr<VideoEncoder>> make_video_encoder(const VideoEncoderConfig& config) {
    route_ffmpeg_log();
    if (!config_valid(config)) return ErrorCode::InvalidArgument;
    return open_video_encoder(config);
}

FfmpegVideoEncoder::FfmpegVideoEncoder(const EncoderRow& row, const AVCodec* codec, const VideoEncoderConfig& config,
                                       PixelFormat format, av::BufferRef frames)
    : row_(row),
      codec_(codec),
      config_(config),
      frames_(std::move(frames)),
      frame_(av_frame_alloc()),
      packet_(av_packet_alloc()),
      rate_(rate_row(row), config.bitrate, config.frame_rate_num, config.frame_rate_den) {
    info_.name = row.name;
    info_.codec = row.codec;
    info_.hardware = row.hardware;
    info_.pixel_format = format;
    info_.gpu_pictures = frames_ != nullptr;
}

FfmpegVideoEncoder::~FfmpegVideoEncoder() {
    close_current();
    synthetic_to_real_.clear();
    if (closing_.valid()) closing_.wait();
    if (reopen_.valid()) {
        Result<av::CodecContext> made = reopen_.get();
        if (made) close_codec_context(std::move(made).value());
    }
}

void FfmpegVideoEncoder::close_current() { close_codec_context(std::move(context_)); }

uint32_t FfmpegVideoEncoder::context_bitrate() const {
    return context_ ? static_cast<uint32_t>(context_->bit_rate) : 0;
}

Result<void> FfmpegVideoEncoder::open() {
    if (!frame_ || !packet_) return ErrorCode::Internal;
    VideoEncoderConfig settings = config_;
    settings.bitrate = rate_.timed_rate();
    Result<av::CodecContext> made = open_codec_context(row_, codec_, settings, info_, frames_.get());
    if (!made) return made.error();
    close_codec_context(std::exchange(context_, std::move(made).value()));
    ++contexts_opened_;
    rate_.set_applied(settings.bitrate);
    return {};
}

void FfmpegVideoEncoder::start_reopen() {
    if (reopen_.valid()) {
        reopen_again_ = true;
        return;
    }
    VideoEncoderConfig settings = config_;
    settings.bitrate = rate_.timed_rate();
    av::BufferRef frames(frames_ ? av_buffer_ref(frames_.get()) : nullptr);
    reopen_ = std::async(std::launch::async, [row = &row_, codec = codec_, settings, info = info_,
                                              frames = std::move(frames)]() {
        return open_codec_context(*row, codec, settings, info, frames.get());
    });
    rate_.set_applied(settings.bitrate);
}

void FfmpegVideoEncoder::set_bitrate(uint32_t bits_per_second) {
    const EncoderRate::Step step = rate_.set_bitrate(bits_per_second);
    config_.bitrate = rate_.wanted();
    if (step == EncoderRate::Step::InPlace && context_) {
        set_context_rate(context_.get(), rate_.applied(), config_.frame_rate_num, config_.frame_rate_den);
    } else if (step == EncoderRate::Step::Reopen) {
        start_reopen();
    }
}

Result<void> FfmpegVideoEncoder::encode(const VideoFrame& frame, bool key_frame, PacketCallback callback) {
    if (frame.format == PixelFormat::BGRA || frame.width != config_.width || frame.height != config_.height ||
        frame.color != config_.color) {
        return ErrorCode::InvalidArgument;
    }
    if (!info_.gpu_pictures && (frame.gpu || frame.format != info_.pixel_format)) {
        Result<VideoFrame> converted = convert(frame, info_.pixel_format, frame.color);
        if (!converted) return converted.error();
        return encode_prepared(converted.value(), key_frame, callback);
    }
    return encode_prepared(frame, key_frame, callback);
}

Result<void> FfmpegVideoEncoder::swap_in(av::CodecContext next, PacketCallback& callback) {
    ended_ = true;
    const int sent = avcodec_send_frame(context_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        close_codec_context(std::move(next));
        return av_error_code(sent);
    }
    if (Result<void> drained = drain(callback); !drained) {
        close_codec_context(std::move(next));
        return drained;
    }
    av::CodecContext old = std::exchange(context_, std::move(next));
    ++contexts_opened_;
    if (closing_.valid()) closing_.wait();
    closing_ = std::async(std::launch::async,
                          [old = std::make_shared<av::CodecContext>(std::move(old))]() mutable {
                              close_codec_context(std::move(*old));
                          });
    ended_ = false;
    return {};
}

Result<void> FfmpegVideoEncoder::encode_prepared(const VideoFrame& frame, bool key_frame, PacketCallback& callback) {
    if (ended_) {
        if (reopen_.valid()) {
            Result<av::CodecContext> dropped = reopen_.get();
            if (dropped) close_codec_context(std::move(dropped).value());
        }
        reopen_again_ = false;
        avcodec_send_frame(context_.get(), nullptr);
        if (Result<void> drained = drain(callback); !drained) return drained;
        if (Result<void> opened = open(); !opened) return opened;
        ended_ = false;
        deferred_key_ = false;
        key_frame = true;
    } else if (reopen_.valid()) {
        if (reopen_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            deferred_key_ = deferred_key_ || key_frame;
            key_frame = false;
        } else {
            Result<av::CodecContext> made = reopen_.get();
            if (made) {
                if (Result<void> swapped = swap_in(std::move(made).value(), callback); !swapped) return swapped;
                key_frame = true;
            }
            rate_.set_applied(context_bitrate());
            key_frame = key_frame || deferred_key_;
            deferred_key_ = false;
            if (reopen_again_) {
                reopen_again_ = false;
                start_reopen();
            }
        }
    }
    switch (rate_.track(frame.time)) {
        case EncoderRate::Step::InPlace:
            set_context_rate(context_.get(), rate_.applied(), config_.frame_rate_num, config_.frame_rate_den);
            break;
        case EncoderRate::Step::Reopen:
            start_reopen();
            break;
        case EncoderRate::Step::None:
            break;
    }
    if (Result<void> prepared = prepare_frame(frame, key_frame); !prepared) return prepared;
    const int sent = avcodec_send_frame(context_.get(), frame_.get());
    av_frame_unref(frame_.get());
    if (sent < 0) {
        KVEL_WARN("engine", row_.name << " refused a picture: " << av_error_text(sent));
        return av_error_code(sent);
    }
    return drain(callback);
}

Result<void> FfmpegVideoEncoder::prepare_frame(const VideoFrame& frame, bool key_frame) {
    // Memory pictures reach FFmpeg without a copy: the frame's one buffer
    // owns a copy of the VideoFrame, which shares its pixels.
    auto* kept = new VideoFrame(frame);
    AVBufferRef* buffer = av_buffer_create(
        kept->planes[0].data, 1, [](void* opaque, uint8_t*) { delete static_cast<VideoFrame*>(opaque); }, kept,
        AV_BUFFER_FLAG_READONLY);
    if (buffer == nullptr) {
        delete kept;
        return ErrorCode::Internal;
    }
    frame_->buf[0] = buffer;
    frame_->format = context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    for (unsigned i = 0; i < plane_count(kept->format); ++i) {
        frame_->data[i] = kept->planes[i].data;
        frame_->linesize[i] = static_cast<int>(kept->planes[i].stride);
    }
    frame_->color_primaries = context_->color_primaries;
    frame_->color_trc = context_->color_trc;
    frame_->colorspace = context_->colorspace;
    frame_->color_range = context_->color_range;
    int64_t time = frame.time;
    if (last_time_ && *last_time_ >= time) time = *last_time_ + 1;
    last_time_ = time;
    frame_->pts = time;
    if (row_.synthetic_timestamps) {
        const int64_t step = std::max<int64_t>(1, std::llround(rate_.average_interval()));
        const int64_t synthetic = last_synthetic_ ? *last_synthetic_ + step : time;
        last_synthetic_ = synthetic;
        synthetic_to_real_.emplace(synthetic, time);
        frame_->pts = synthetic;
        frame_->pkt_duration = step;
    }
    frame_->pict_type = key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return {};
}

Result<void> FfmpegVideoEncoder::drain(PacketCallback& callback) {
    for (;;) {
        const int got = avcodec_receive_packet(context_.get(), packet_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) {
            KVEL_WARN("engine", row_.name << " failed: " << av_error_text(got));
            return av_error_code(got);
        }
        EncodedFrame out;
        out.frame_number = packets_++;
        out.key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        out.timestamp = packet_->pts;
        if (row_.synthetic_timestamps) {
            if (auto real = synthetic_to_real_.find(packet_->pts); real != synthetic_to_real_.end()) {
                out.timestamp = real->second;
            }
            synthetic_to_real_.erase(synthetic_to_real_.begin(), synthetic_to_real_.upper_bound(packet_->pts));
        }
        if (!out.key_frame && out.frame_number != 0) {
            out.reference_count = 1;
            out.references[0] = out.frame_number - 1;
        }
        const auto size = static_cast<uint64_t>(packet_->size);
        out.payload = Buffer::allocate(size, kPacketHeadroom);
        out.payload.append({packet_->data, static_cast<size_t>(size)});
        av_packet_unref(packet_.get());
        callback(out);
    }
}

Result<void> FfmpegVideoEncoder::flush(PacketCallback callback) {
    ended_ = true;
    const int sent = avcodec_send_frame(context_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) return av_error_code(sent);
    return drain(callback);
}

}  // namespace tolvenbridge
