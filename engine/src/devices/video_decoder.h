#pragma once

// Video decoding over FFmpeg: H.264 and H.265 with FFmpeg's own decoders,
// AV1 with libdav1d, every one set for low delay (slice threads only, the
// low-delay flag, one picture of frame delay). Decoded pictures leave as
// memory frames that point into FFmpeg's frame and keep it alive.
//
// The frames come from other members, so a stream may claim any size:
// FFmpeg refuses pictures over 8192 x 8192 pixels before it allocates them,
// and a picture wider or taller than kMaxVideoSide is a decode failure. The
// pictures an H.264 or H.265 decoder holds, references too, are bounded by
// what a stream within the codec's levels needs at its size
// (decoder_memory.h): a stream past that is malformed.

#include "engine/src/core/buffer.h"
#include "engine/src/devices/av_support.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/decoder_memory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenbridge {

inline constexpr int64_t kMaxDecodedPixels = int64_t{8192} * 8192;

struct VideoDecoderConfig {
    uint8_t codec = 0;     // 1 H.264, 2 H.265, 3 AV1
    Buffer configuration;  // the stream's codec configuration (extradata); may be empty
    bool hardware = false;  // a GPU decoder may be tried first
    // Pictures with more pixels are refused before FFmpeg allocates them;
    // only a lower bound than the default takes effect.
    int64_t max_pixels = kMaxDecodedPixels;
    // Slice threads; 0 leaves the choice to FFmpeg (one per core).
    unsigned threads = 0;
};

// Slice threads for pictures of this size: one per half a 720p picture,
// at least one, at most one per core; a size nobody decodes buys no more
// threads than the machine has.
unsigned decoder_threads(uint64_t width, uint64_t height);

// The codec bytes this process can decode, AV1 first, then H.265, H.264.
std::vector<uint8_t> video_decoders();

// Invalid argument for a codec that is not video; unavailable when FFmpeg
// has no decoder for it or it will not open.
Result<std::unique_ptr<VideoDecoder>> make_video_decoder(const VideoDecoderConfig& config);

// libdav1d for AV1, FFmpeg's decoder for the id otherwise; null when absent.
const AVCodec* find_video_decoder(AVCodecID id);

// The picture over the decoded frame's planes, which it takes over (the
// frame is left empty for the next picture); none for a pixel format the
// engine does not handle.
std::optional<VideoFrame> frame_to_picture(AVFrame* frame, int64_t time);

class FfmpegVideoDecoder final : public VideoDecoder {
public:
    // Without a ledger the decoder's pictures are not bounded.
    FfmpegVideoDecoder(av::CodecContext context, std::string name, av::Packet packet, av::Frame frame,
                       std::unique_ptr<PictureLedger> ledger = nullptr);
    ~FfmpegVideoDecoder() override;

    const std::string& info() const override { return name_; }
    // A refused frame gives the mapped FFmpeg error; a picture beyond the
    // size bounds gives malformed, and nothing of it reaches the callback.
    Result<void> decode(const EncodedFrame& frame, PictureCallback callback) override;

    // The context, for those who check its settings.
    const AVCodecContext* context() const { return context_.get(); }

private:
    // Whether the ledger refused a picture since the last look (then logged).
    bool over_bound(uint64_t frame_number);

    av::CodecContext context_;
    std::string name_;
    av::Packet packet_;
    av::Frame frame_;
    std::unique_ptr<PictureLedger> ledger_;
};

}  // namespace tolvenbridge
