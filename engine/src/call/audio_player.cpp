#include "engine/src/call/audio_player.h"

#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/opus_codec.h"
#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <cstring>
#include <variant>

namespace tolvenbridge {

namespace {

// A description's latency is the publisher's word; the session holds it to
// this range, and so does the player, since the buffer's capacity grows with it.
constexpr int64_t kLongestLatency = 30'000'000;

AudioFrame silence(AudioFormat format, uint64_t frames, int64_t time) {
    SampleBlock block(format, frames);
    std::fill(block.sample_span().begin(), block.sample_span().end(), 0.0f);
    return block.stamp(time);
}

}  // namespace

AudioPlayer::AudioPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description,
                         AudioOutput& output, AudioPlayerConfig config, Played played, Clock& clock)
    : session_(session),
      publisher_(publisher),
      description_(std::move(description)),
      output_(output),
      lip_sync_(config.lip_sync),
      played_(std::move(played)),
      clock_(clock),
      latency_(std::clamp<int64_t>(config.latency.value_or(description_.latency), 1, kLongestLatency)),
      buffer_(PlayoutBufferConfig::for_latency(latency_)) {}

AudioPlayer::~AudioPlayer() {
    std::lock_guard control(control_);
    if (!started_) return;
    started_ = false;
    session_.unsubscribe(publisher_, description_.id);
    output_.stop();
    decoder_.reset();
}

Result<void> AudioPlayer::start() {
    std::lock_guard control(control_);
    if (started_ || !std::holds_alternative<AudioInfo>(description_.format)) return ErrorCode::InvalidArgument;
    AudioDecoderConfig decoder_config;
    decoder_config.codec = static_cast<uint8_t>(description_.codec);
    decoder_config.format = output_.format();
    decoder_config.config = description_.config;
    Result<std::unique_ptr<AudioDecoder>> made = make_audio_decoder(decoder_config);
    if (!made.ok()) {
        KVEL_WARN("client", "stream " << description_.id << ": no audio decoder: " << error_name(made.error()));
        return made.error();
    }
    decoder_ = std::move(made).value();
    current_ = AudioFrame();
    position_ = 0;
    {
        std::lock_guard lock(buffer_mutex_);
        buffer_.reset();
        decoder_name_ = decoder_->format().name;
    }
    if (Result<void> r = output_.start([this](std::span<float> samples, int64_t heard) { play_out(samples, heard); },
                                       {});
        !r.ok()) {
        decoder_.reset();
        return r;
    }
    if (Result<void> r = session_.subscribe(publisher_, description_.id); !r.ok()) {
        output_.stop();
        decoder_.reset();
        return r;
    }
    started_ = true;
    return {};
}

void AudioPlayer::receive(EncodedFrame frame) {
    const int64_t at = now();
    std::lock_guard lock(buffer_mutex_);
    ++frames_;
    if (frame.payload.size() > kLargestPacket) {
        ++oversized_;
        return;
    }
    buffer_.insert(std::move(frame), at);
}

AudioFrame AudioPlayer::render(const PlayoutStep& step, uint32_t rate) {
    Result<AudioFrame> out = ErrorCode::Unavailable;
    if (step.kind == PlayoutStep::kFrame && step.frame) {
        out = decoder_->decode(*step.frame);
        if (!out.ok() || out.value().empty()) {
            {
                std::lock_guard lock(buffer_mutex_);
                ++decode_failures_;
            }
            // A peer decides how many of its frames fail: the line is limited.
            KVEL_LOG_LIMITED(libkvel::LogLevel::Debug, "client",
                             "stream " << description_.id << ": frame " << step.frame->frame_number << " did not decode");
            out = decoder_->conceal(step.duration, step.time, nullptr);
        }
    } else {
        out = decoder_->conceal(step.duration, step.time, step.frame ? &*step.frame : nullptr);
    }
    if (out.ok() && !out.value().empty() && out.value().format == output_.format()) return std::move(out).value();
    const int64_t duration = std::clamp<int64_t>(step.duration, 0, PlayoutBuffer::kLongestFrame);
    const uint64_t frames = std::max<uint64_t>(1, static_cast<uint64_t>(duration) * rate / 1'000'000);
    return silence(output_.format(), frames, step.time);
}

void AudioPlayer::play_out(std::span<float> samples, int64_t heard) {
    const AudioFormat format = output_.format();
    const size_t channels = std::max<size_t>(format.channels, 1);
    const uint64_t wanted = samples.size() / channels;
    // A span that is not whole frames keeps its tail silent.
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(wanted * channels), samples.end(), 0.0f);
    if (!decoder_) {
        std::fill(samples.begin(), samples.end(), 0.0f);
        return;
    }
    const int64_t start = now();
    uint64_t filled = 0;
    while (filled < wanted) {
        if (position_ < current_.frames && current_.format == format) {
            const uint64_t n = std::min(wanted - filled, current_.frames - position_);
            std::memcpy(samples.data() + filled * channels, current_.samples + position_ * channels,
                        n * channels * sizeof(float));
            filled += n;
            position_ += n;
            continue;
        }
        const int64_t off = static_cast<int64_t>(filled * 1'000'000 / std::max<uint32_t>(format.rate, 1));
        PlayoutStep step;
        int64_t delay = 0, target = 0;
        {
            std::lock_guard lock(buffer_mutex_);
            if (lip_sync_ != nullptr) buffer_.set_floor(lip_sync_->audio_floor());
            step = buffer_.next(start + off);
            delay = buffer_.delay();
            target = buffer_.histogram_target();
        }
        if (step.kind == PlayoutStep::kNothing) {
            std::fill(samples.begin() + static_cast<std::ptrdiff_t>(filled * channels), samples.end(), 0.0f);
            break;
        }
        current_ = render(step, format.rate);
        position_ = 0;
        if (lip_sync_ != nullptr) lip_sync_->audio_report(step.time, heard + off, delay, target);
        if (step.kind == PlayoutStep::kFrame && step.frame && played_) played_(step.frame->timestamp, heard + off);
    }
    const AudioDecoderStats decoded = decoder_->stats();
    const bool sound = has_sound(samples);
    std::lock_guard lock(buffer_mutex_);
    decoder_stats_ = decoded;
    if (sound) last_sound_ = heard;
}

size_t AudioPlayer::held() {
    std::lock_guard lock(buffer_mutex_);
    return buffer_.size();
}

AudioPlayerStats AudioPlayer::stats() {
    std::lock_guard lock(buffer_mutex_);
    AudioPlayerStats s;
    s.frames = frames_;
    s.buffer = buffer_.counters();
    s.decoded_us = static_cast<uint64_t>(std::max<int64_t>(decoder_stats_.decoded, 0));
    s.repaired_us = static_cast<uint64_t>(std::max<int64_t>(decoder_stats_.repaired, 0));
    s.concealed_us = static_cast<uint64_t>(std::max<int64_t>(decoder_stats_.concealed, 0));
    s.decode_failures = decode_failures_;
    s.oversized = oversized_;
    s.delay = buffer_.delay();
    s.target = buffer_.target();
    s.decoder = decoder_name_;
    s.last_sound = last_sound_;
    return s;
}

}  // namespace tolvenbridge
