#pragma once

// The video and audio encoder and decoder interfaces and the records they
// answer with. Encoders and decoders are used from one thread at a time.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_frame.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/media/session_records.h"

#include <cstdint>
#include <string>

namespace tolvenbridge {

// A non-owning callback: a context pointer and a function that takes it.
// Called on the calling thread before the operation that takes it returns,
// so it may point at a local; it is not kept.
template <typename Item>
struct ItemCallback {
    void* context = nullptr;
    void (*function)(void* context, const Item& item) = nullptr;

    void operator()(const Item& item) const { function(context, item); }

    // Over a callable that outlives the call it is handed to.
    template <typename F>
    static ItemCallback of(F& callable) {
        return {&callable, [](void* c, const Item& item) { (*static_cast<F*>(c))(item); }};
    }
};

using PacketCallback = ItemCallback<EncodedFrame>;
using PictureCallback = ItemCallback<VideoFrame>;

struct VideoEncoderInfo {
    std::string name;  // the FFmpeg encoder name
    uint8_t codec = 0;  // the media session's codec byte
    bool hardware = false;
    // The memory format taken without conversion; NV12 when fed GPU pictures.
    PixelFormat pixel_format = PixelFormat::NV12;
    bool gpu_pictures = false;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual const VideoEncoderInfo& info() const = 0;
    // Every packet the picture produces goes to the callback.
    virtual Result<void> encode(const VideoFrame& frame, bool key_frame, PacketCallback callback) = 0;
    virtual void set_bitrate(uint32_t bits_per_second) = 0;
    // End of stream: the remaining packets go to the callback.
    virtual Result<void> flush(PacketCallback callback) = 0;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // The decoder's name.
    virtual const std::string& info() const = 0;
    // Every decoded picture goes to the callback.
    virtual Result<void> decode(const EncodedFrame& frame, PictureCallback callback) = 0;
};

struct AudioEncoderInfo {
    std::string name;
    uint8_t codec = 0;
    AudioFormat format;
    int64_t frame_duration = 0;  // microseconds
};

struct AudioDecoderInfo {
    std::string name;
    AudioFormat format;
};

// Microseconds of sound since the decoder was made.
struct AudioDecoderStats {
    int64_t decoded = 0;    // from packets
    int64_t repaired = 0;   // rebuilt from in-band forward error correction
    int64_t concealed = 0;  // made up for lost packets
};

class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual const AudioEncoderInfo& format() const = 0;
    // The frame has the encoder's format; each packet goes to the callback
    // as it is made.
    virtual Result<void> encode(const AudioFrame& frame, PacketCallback callback) = 0;
    virtual void set_bitrate(uint32_t bits_per_second) = 0;
    virtual void set_packet_loss(uint8_t percent) = 0;
};

class AudioDecoder {
public:
    virtual ~AudioDecoder() = default;
    virtual const AudioDecoderInfo& format() const = 0;
    virtual Result<AudioFrame> decode(const EncodedFrame& frame) = 0;
    // Sound in place of a lost packet: duration microseconds at SteadyClock
    // microsecond `at`, using next's forward error correction when given.
    // An empty frame for less than 2.5 ms.
    virtual Result<AudioFrame> conceal(int64_t duration, int64_t at, const EncodedFrame* next) = 0;
    virtual AudioDecoderStats stats() const = 0;
};

}  // namespace tolvenbridge
