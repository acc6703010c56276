#pragma once

// Video encoding over FFmpeg. A fixed table of encoders, hardware first
// within each codec, is walked from the top; the first row that the
// configuration allows, that FFmpeg has, that takes NV12 or I420 and, where
// the row asks for it, that hands a picture back at once (the latency
// probe, answered once per row for the process) is opened. Every encoder is
// set for live video: constant rate, no B-frames, a rate buffer of four
// pictures, key frames only when asked for or at the configured interval.
//
// One encoder is driven by one thread at a time. A rate change reopens some
// rows on a thread of their own (see encoder_rate.h); every open and close
// of an encoder context in the process is serialised by one mutex.

#include "engine/src/devices/av_support.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/encoder_rate.h"
#include "engine/src/devices/gpu_picture.h"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvenbridge {

struct VideoEncoderConfig {
    uint8_t codec = 0;  // 1 H.264, 2 H.265, 3 AV1
    uint32_t width = 0;   // non-zero and even
    uint32_t height = 0;  // non-zero and even
    uint32_t frame_rate_num = 0;
    uint32_t frame_rate_den = 0;
    uint32_t bitrate = 0;  // wanted bits per second
    VideoColor color;      // of the pictures; others are refused
    uint32_t key_interval = 0;  // pictures between forced key frames; 0: only on request
    std::string encoder;        // an FFmpeg encoder name of the table; empty: any
    bool allow_hardware = true;
    bool allow_software = true;
    std::shared_ptr<GpuDevice> device;  // where the pictures come from, or null
};

// One row of the encoder table.
struct EncoderRow {
    const char* name;
    uint8_t codec;
    bool hardware;
    bool in_place_rate;        // the rate may change on the open context
    bool rate_follows_timing;  // handed the wanted rate scaled by the real picture interval
    // Fills the option dictionary; may adjust the context.
    void (*set_options)(AVCodecContext* context, AVDictionary** options, const VideoEncoderConfig& config);
    bool probe;                 // must hand the first picture back at once
    bool synthetic_timestamps;  // fed evenly spaced time stamps
};

// The table in search order.
std::span<const EncoderRow> encoder_rows();

// Invalid argument for a configuration out of bounds; unavailable when no
// row opens.
Result<std::unique_ptr<VideoEncoder>> make_video_encoder(const VideoEncoderConfig& config);

// The row an encoder for the codec would open, hardware rows only when
// allowed; null when none. The latency probe's answers come from the cache
// (a row not probed yet is probed now), and a row without a probe is tried
// once at a small size, its answer kept for the process too.
const EncoderRow* encoder_row_for(uint8_t codec, bool allow_hardware);

// The process's cached probe answer for the named row, if it was probed.
std::optional<bool> cached_probe(const std::string& name);

// Whether the row passes the latency probe with pictures of that format;
// answered once per row for the process.
bool probe_encoder_latency(const EncoderRow& row, const AVCodec* codec, PixelFormat format);

class FfmpegVideoEncoder final : public VideoEncoder {
public:
    // Nothing is opened yet: open does. Takes over the frames context.
    FfmpegVideoEncoder(const EncoderRow& row, const AVCodec* codec, const VideoEncoderConfig& config,
                       PixelFormat format, av::BufferRef frames);
    ~FfmpegVideoEncoder() override;
    FfmpegVideoEncoder(const FfmpegVideoEncoder&) = delete;
    FfmpegVideoEncoder& operator=(const FfmpegVideoEncoder&) = delete;

    // Opens a context at the timed rate; on failure the encoder stays as it was.
    Result<void> open();

    const VideoEncoderInfo& info() const override { return info_; }
    // Invalid argument for a BGRA picture, or one of another size or colour
    // than configured; others are converted to the encoder's format first.
    Result<void> encode(const VideoFrame& frame, bool key_frame, PacketCallback callback) override;
    void set_bitrate(uint32_t bits_per_second) override;
    Result<void> flush(PacketCallback callback) override;

    // For those who watch the rate control: the rate the open context was
    // given, the rate bookkeeping, and how many contexts have been opened
    // (the first, reopens and opens after a flush).
    uint32_t context_bitrate() const;
    const EncoderRate& rate() const { return rate_; }
    uint64_t contexts_opened() const { return contexts_opened_; }
    bool reopen_pending() const { return reopen_.valid(); }
    const AVCodecContext* context() const { return context_.get(); }

private:
    Result<void> encode_prepared(const VideoFrame& frame, bool key_frame, PacketCallback& callback);
    Result<void> swap_in(av::CodecContext next, PacketCallback& callback);
    void start_reopen();
    Result<void> prepare_frame(const VideoFrame& frame, bool key_frame);
    Result<void> drain(PacketCallback& callback);
    void close_current();

    const EncoderRow& row_;
    const AVCodec* codec_;
    VideoEncoderConfig config_;
    VideoEncoderInfo info_;
    av::BufferRef frames_;
    av::CodecContext context_;
    av::Frame frame_;
    av::Packet packet_;
    bool ended_ = false;
    std::future<Result<av::CodecContext>> reopen_;
    bool reopen_again_ = false;
    bool deferred_key_ = false;
    std::future<void> closing_;
    std::optional<int64_t> last_time_;
    std::optional<int64_t> last_synthetic_;
    std::map<int64_t, int64_t> synthetic_to_real_;
    int64_t packets_ = 0;
    uint64_t contexts_opened_ = 0;
    EncoderRate rate_;
};

}  // namespace tolvenbridge
