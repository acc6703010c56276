#pragma once

// Opus sound: the encoder and decoder behind AudioEncoder and AudioDecoder,
// over libopus, and the factories that check a configuration first. Each
// object is used by one thread at a time and takes no lock.

#include "engine/src/devices/codecs.h"

#include <cstdint>
#include <memory>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace tolvenbridge {

struct AudioEncoderConfig {
    uint8_t codec = 0;  // 64, Opus
    AudioFormat format;  // 8, 12, 16, 24 or 48 kHz; 1 or 2 channels
    bool music = false;
    uint32_t bitrate = 0;  // 6000..510000 bit/s
    int64_t frame_duration = 0;  // 10000, 20000, 40000 or 60000 us
    bool dtx = false;
    uint8_t expected_loss = 0;  // percent, 0..100
};

struct AudioDecoderConfig {
    uint8_t codec = 0;  // 64, Opus
    AudioFormat format;  // what to decode to, the encoder's rates and channels
    Buffer config;  // the stream's codec configuration; Opus does not read it
};

// Invalid argument for a configuration outside the values above; internal
// error when libopus refuses to make its state.
Result<std::unique_ptr<AudioEncoder>> make_audio_encoder(const AudioEncoderConfig& config);
Result<std::unique_ptr<AudioDecoder>> make_audio_decoder(const AudioDecoderConfig& config);

class OpusAudioEncoder final : public AudioEncoder {
public:
    // Takes ownership of the state.
    OpusAudioEncoder(OpusEncoder* state, const AudioEncoderConfig& config);
    ~OpusAudioEncoder() override;
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    const AudioEncoderInfo& format() const override { return info_; }
    // Whole frames are encoded straight from the block; a remainder waits in
    // the pending frame for the next block and is never flushed.
    Result<void> encode(const AudioFrame& frame, PacketCallback callback) override;
    void set_bitrate(uint32_t bits_per_second) override;
    void set_packet_loss(uint8_t percent) override;

    // What libopus holds now, for those who check the settings took.
    int32_t current_bitrate() const;
    bool current_fec() const;
    int32_t current_packet_loss() const;
    uint64_t pending_frames() const { return pending_; }

private:
    Result<void> encode_one(const float* samples, int64_t time, PacketCallback& callback);

    OpusEncoder* state_;
    AudioEncoderInfo info_;
    uint64_t frame_size_;  // samples per channel
    bool dtx_;
    bool last_was_dtx_ = false;
    uint64_t frame_counter_ = 0;
    std::vector<float> pending_samples_;
    uint64_t pending_ = 0;
    int64_t pending_time_ = 0;
};

class OpusAudioDecoder final : public AudioDecoder {
public:
    // Takes ownership of the state.
    OpusAudioDecoder(OpusDecoder* state, AudioFormat format);
    ~OpusAudioDecoder() override;
    OpusAudioDecoder(const OpusAudioDecoder&) = delete;
    OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

    const AudioDecoderInfo& format() const override { return info_; }
    // Malformed for an empty or unreadable packet, which leaves the state as
    // it was.
    Result<AudioFrame> decode(const EncodedFrame& frame) override;
    // The duration is cut down to whole 2.5 ms steps. When next is given and
    // fits, its last frames come from next's redundancy and count as repaired
    // when next carries it, else as concealed.
    Result<AudioFrame> conceal(int64_t duration, int64_t at, const EncodedFrame* next) override;
    AudioDecoderStats stats() const override { return stats_; }

private:
    OpusDecoder* state_;
    AudioDecoderInfo info_;
    AudioDecoderStats stats_;
};

}  // namespace tolvenbridge
