#include "engine/src/devices/opus_codec.h"

#include "engine/src/devices/opus_lbrr.h"
#include "libkvel/core/logger.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

namespace tolvenbridge {
namespace {

constexpr uint8_t kOpusCodec = static_cast<uint8_t>(Codec::Opus);
constexpr uint32_t kMinBitrate = 6000;
constexpr uint32_t kMaxBitrate = 510000;
// Room for the largest packet libopus makes, and for the media session's
// header in front of it without a copy.
constexpr uint64_t kPacketRoom = 4000;
constexpr uint64_t kPacketHeadroom = 128;
// The longest stretch libopus conceals in one call.
constexpr uint64_t kConcealStepMs = 120;

bool rate_allowed(uint32_t rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

bool format_allowed(AudioFormat format) {
    return rate_allowed(format.rate) && (format.channels == 1 || format.channels == 2);
}

bool duration_allowed(int64_t us) { return us == 10000 || us == 20000 || us == 40000 || us == 60000; }

int64_t frames_to_us(uint64_t frames, uint32_t rate) {
    return static_cast<int64_t>(frames * 1'000'000 / rate);
}

}  // namespace

Result<std::unique_ptr<AudioEncoder>> make_audio_encoder(const AudioEncoderConfig& config) {
    if (config.codec != kOpusCodec || !format_allowed(config.format) || !duration_allowed(config.frame_duration) ||
        config.bitrate < kMinBitrate || config.bitrate > kMaxBitrate || config.expected_loss > 100) {
        return ErrorCode::InvalidArgument;
    }
    int error = OPUS_OK;
    OpusEncoder* state =
        opus_encoder_create(static_cast<opus_int32>(config.format.rate), config.format.channels,
                            config.music ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || state == nullptr) {
        KVEL_ERROR("engine", "opus_encoder_create: " << opus_strerror(error));
        if (state != nullptr) opus_encoder_destroy(state);
        return ErrorCode::Internal;
    }
    opus_encoder_ctl(state, OPUS_SET_BITRATE(static_cast<opus_int32>(config.bitrate)));
    opus_encoder_ctl(state, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(state, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    opus_encoder_ctl(state, OPUS_SET_SIGNAL(config.music ? OPUS_SIGNAL_MUSIC : OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(state, OPUS_SET_DTX(config.dtx ? 1 : 0));
    opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(config.expected_loss != 0 ? 1 : 0));
    opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(config.expected_loss)));
    return std::unique_ptr<AudioEncoder>(new OpusAudioEncoder(state, config));
}

OpusAudioEncoder::OpusAudioEncoder(OpusEncoder* state, const AudioEncoderConfig& config)
    : state_(state),
      info_{opus_get_version_string(), kOpusCodec, config.format, config.frame_duration},
      frame_size_(static_cast<uint64_t>(config.format.rate) * static_cast<uint64_t>(config.frame_duration) / 1'000'000),
      dtx_(config.dtx),
      pending_samples_(frame_size_ * config.format.channels, 0.0f) {}

OpusAudioEncoder::~OpusAudioEncoder() { opus_encoder_destroy(state_); }

Result<void> OpusAudioEncoder::encode(const AudioFrame& frame, PacketCallback callback) {
    if (frame.format != info_.format) return ErrorCode::InvalidArgument;
    const uint64_t channels = info_.format.channels;
    const uint32_t rate = info_.format.rate;
    uint64_t p = 0;
    while (p < frame.frames) {
        const int64_t time = frame.time + frames_to_us(p, rate);
        if (pending_ == 0) {
            if (frame.frames - p >= frame_size_) {
                const Result<void> r = encode_one(frame.samples + p * channels, time, callback);
                if (!r) return r;
                p += frame_size_;
                continue;
            }
            pending_time_ = time;
        }
        const uint64_t take = std::min(frame.frames - p, frame_size_ - pending_);
        std::memcpy(pending_samples_.data() + pending_ * channels, frame.samples + p * channels,
                    take * channels * sizeof(float));
        pending_ += take;
        p += take;
        if (pending_ == frame_size_) {
            pending_ = 0;
            const Result<void> r = encode_one(pending_samples_.data(), pending_time_, callback);
            if (!r) return r;
        }
    }
    return {};
}

Result<void> OpusAudioEncoder::encode_one(const float* samples, int64_t time, PacketCallback& callback) {
    Buffer packet = Buffer::allocate(kPacketRoom, kPacketHeadroom);
    uint8_t* out = packet.extend(kPacketRoom);
    const opus_int32 size = opus_encode_float(state_, samples, static_cast<int>(frame_size_), out,
                                              static_cast<opus_int32>(kPacketRoom));
    if (size < 0) {
        KVEL_ERROR("engine", "opus_encode_float: " << opus_strerror(size));
        return ErrorCode::Internal;
    }
    if (dtx_ && size <= 2) {
        // A run of silence needs its first packet only; the rest would say
        // the same again.
        if (last_was_dtx_) return {};
        last_was_dtx_ = true;
    } else {
        last_was_dtx_ = false;
    }
    packet.set_size(static_cast<uint64_t>(size));
    EncodedFrame encoded;
    encoded.frame_number = static_cast<int64_t>(frame_counter_++);
    encoded.timestamp = time;
    encoded.key_frame = true;
    encoded.payload = std::move(packet);
    callback(encoded);
    return {};
}

void OpusAudioEncoder::set_bitrate(uint32_t bits_per_second) {
    const uint32_t b = std::clamp(bits_per_second, kMinBitrate, kMaxBitrate);
    opus_encoder_ctl(state_, OPUS_SET_BITRATE(static_cast<opus_int32>(b)));
}

void OpusAudioEncoder::set_packet_loss(uint8_t percent) {
    opus_encoder_ctl(state_, OPUS_SET_INBAND_FEC(percent != 0 ? 1 : 0));
    opus_encoder_ctl(state_, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(std::min<uint8_t>(percent, 100))));
}

int32_t OpusAudioEncoder::current_bitrate() const {
    opus_int32 value = 0;
    opus_encoder_ctl(state_, OPUS_GET_BITRATE(&value));
    return value;
}

bool OpusAudioEncoder::current_fec() const {
    opus_int32 value = 0;
    opus_encoder_ctl(state_, OPUS_GET_INBAND_FEC(&value));
    return value != 0;
}

int32_t OpusAudioEncoder::current_packet_loss() const {
    opus_int32 value = 0;
    opus_encoder_ctl(state_, OPUS_GET_PACKET_LOSS_PERC(&value));
    return value;
}

Result<std::unique_ptr<AudioDecoder>> make_audio_decoder(const AudioDecoderConfig& config) {
    if (config.codec != kOpusCodec || !format_allowed(config.format)) return ErrorCode::InvalidArgument;
    int error = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(static_cast<opus_int32>(config.format.rate), config.format.channels, &error);
    if (error != OPUS_OK || state == nullptr) {
        KVEL_ERROR("engine", "opus_decoder_create: " << opus_strerror(error));
        if (state != nullptr) opus_decoder_destroy(state);
        return ErrorCode::Internal;
    }
    return std::unique_ptr<AudioDecoder>(new OpusAudioDecoder(state, config.format));
}

OpusAudioDecoder::OpusAudioDecoder(OpusDecoder* state, AudioFormat format)
    : state_(state), info_{opus_get_version_string(), format} {}

OpusAudioDecoder::~OpusAudioDecoder() { opus_decoder_destroy(state_); }

Result<AudioFrame> OpusAudioDecoder::decode(const EncodedFrame& frame) {
    const uint64_t size = frame.payload.size();
    if (size == 0 || size > static_cast<uint64_t>(INT32_MAX)) return ErrorCode::Malformed;
    const int n = opus_decoder_get_nb_samples(state_, frame.payload.data(), static_cast<opus_int32>(size));
    if (n <= 0) return ErrorCode::Malformed;
    SampleBlock block(info_.format, static_cast<uint64_t>(n));
    const int got = opus_decode_float(state_, frame.payload.data(), static_cast<opus_int32>(size), block.samples, n, 0);
    if (got < 0) {
        KVEL_DEBUG("engine", "frame " << frame.frame_number << " failed to decode: " << opus_strerror(got));
        return ErrorCode::Malformed;
    }
    stats_.decoded += frames_to_us(static_cast<uint64_t>(n), info_.format.rate);
    return block.stamp(frame.timestamp);
}

Result<AudioFrame> OpusAudioDecoder::conceal(int64_t duration, int64_t at, const EncodedFrame* next) {
    const uint32_t rate = info_.format.rate;
    const uint64_t step = rate / 400;
    // A negative duration asks for nothing; a huge one would overflow the
    // frame count before the cut to whole steps.
    const uint64_t us = duration > 0 ? static_cast<uint64_t>(std::min<int64_t>(duration, INT64_MAX / rate)) : 0;
    const uint64_t d = us * rate / 1'000'000 / step * step;
    if (d == 0) return AudioFrame{};

    uint64_t f = 0;
    const bool has_next = next != nullptr && next->payload.size() > 0 &&
                          next->payload.size() <= static_cast<uint64_t>(INT32_MAX);
    if (has_next) {
        const int n = opus_packet_get_nb_samples(next->payload.data(), static_cast<opus_int32>(next->payload.size()),
                                                 static_cast<opus_int32>(rate));
        if (n > 0 && static_cast<uint64_t>(n) <= d) f = static_cast<uint64_t>(n);
    }

    SampleBlock block(info_.format, d);
    const uint64_t channels = info_.format.channels;
    const uint64_t max_step = static_cast<uint64_t>(rate) * kConcealStepMs / 1000;
    for (uint64_t done = 0; done < d - f;) {
        const uint64_t count = std::min(d - f - done, max_step);
        const int got = opus_decode_float(state_, nullptr, 0, block.samples + done * channels, static_cast<int>(count), 0);
        if (got < 0) return ErrorCode::Internal;
        done += count;
    }
    bool repaired = false;
    if (f > 0) {
        const int got = opus_decode_float(state_, next->payload.data(), static_cast<opus_int32>(next->payload.size()),
                                          block.samples + (d - f) * channels, static_cast<int>(f), 1);
        if (got < 0) return ErrorCode::Malformed;
        const Result<bool> lbrr = opus_packet_has_lbrr({next->payload.data(), next->payload.size()});
        repaired = lbrr.ok() && lbrr.value();
    }
    const int64_t fixed = repaired ? frames_to_us(f, rate) : 0;
    stats_.repaired += fixed;
    stats_.concealed += frames_to_us(d, rate) - fixed;
    return block.stamp(at);
}

}  // namespace tolvenbridge
