#include "engine/src/devices/webrtc_processor.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

namespace tolvenbridge {

namespace {

constexpr int64_t kChunkUs = 10000;
constexpr int64_t kMaxStreamDelayUs = 500000;

bool supported(AudioFormat f) {
    return f.rate >= 8000 && f.rate <= 48000 && f.rate % 100 == 0 && (f.channels == 1 || f.channels == 2);
}

webrtc::StreamConfig stream_of(AudioFormat f) {
    return webrtc::StreamConfig(static_cast<int>(f.rate), f.channels, false);
}

int64_t now_us(const Clock& clock) { return clock.now().time_since_epoch().count(); }

// 0.3 has no configuration record: its components are switched one by one.
// Every setting is made explicitly so that the library's defaults do not
// decide what runs.
bool configure(webrtc::AudioProcessing& apm, const VoiceProcessingConfig& c) {
    bool ok = true;
    auto check = [&ok](int rc) { ok = ok && rc == webrtc::AudioProcessing::kNoError; };
    check(apm.high_pass_filter()->Enable(c.echo_cancellation || c.noise_suppression));

    check(apm.echo_control_mobile()->Enable(false));
    check(apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression));
    check(apm.echo_cancellation()->enable_drift_compensation(false));
    check(apm.echo_cancellation()->Enable(c.echo_cancellation));

    check(apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate));
    check(apm.noise_suppression()->Enable(c.noise_suppression));

    // The fixed-target digital controller stands in for the newer adaptive
    // digital one: it needs no microphone volume to steer.
    check(apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital));
    check(apm.gain_control()->set_target_level_dbfs(3));
    check(apm.gain_control()->set_compression_gain_db(9));
    check(apm.gain_control()->enable_limiter(true));
    check(apm.gain_control()->set_analog_level_limits(0, 255));
    check(apm.gain_control()->Enable(c.gain_control));

    check(apm.voice_detection()->Enable(true));
    check(apm.level_estimator()->Enable(false));
    return ok;
}

}  // namespace

Result<std::unique_ptr<AudioProcessor>> make_audio_processor(const VoiceProcessingConfig& config, Clock& clock) {
    if (!supported(config.capture) || !supported(config.render)) return ErrorCode::InvalidArgument;

    webrtc::Config options;
    options.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    options.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // The analog volume manager would otherwise run beside the digital
    // controller and wait for microphone volumes nobody reports.
    options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(options));
    if (!apm) return ErrorCode::Internal;

    webrtc::ProcessingConfig streams;
    streams.input_stream() = stream_of(config.capture);
    streams.output_stream() = stream_of(config.capture);
    streams.reverse_input_stream() = stream_of(config.render);
    streams.reverse_output_stream() = stream_of(config.render);
    if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError) return ErrorCode::Internal;
    if (!configure(*apm, config)) return ErrorCode::Internal;

    return std::unique_ptr<AudioProcessor>(std::make_unique<WebRtcProcessor>(config, std::move(apm), clock));
}

WebRtcProcessor::Chunker::Chunker(AudioFormat f)
    : format(f), frames(f.rate / 100), planes(f.channels, std::vector<float>(frames)) {
    for (auto& p : planes) pointers.push_back(p.data());
    held.reserve(static_cast<size_t>(frames) * f.channels);
}

size_t WebRtcProcessor::Chunker::fill(std::span<const float> samples, bool& whole) {
    const size_t chunk = static_cast<size_t>(frames) * format.channels;
    const size_t take = std::min(samples.size(), chunk - held.size());
    held.insert(held.end(), samples.begin(), samples.begin() + static_cast<ptrdiff_t>(take));
    whole = held.size() == chunk;
    if (whole) {
        const unsigned n = format.channels;
        for (unsigned c = 0; c < n; ++c) {
            float* plane = planes[c].data();
            for (uint32_t i = 0; i < frames; ++i) plane[i] = held[static_cast<size_t>(i) * n + c];
        }
        held.clear();
    }
    return take;
}

WebRtcProcessor::WebRtcProcessor(const VoiceProcessingConfig& config, std::unique_ptr<webrtc::AudioProcessing> library,
                                 Clock& clock)
    : config_(config), library_(std::move(library)), clock_(clock), capture_(config.capture), render_(config.render) {}

WebRtcProcessor::~WebRtcProcessor() = default;

void WebRtcProcessor::analyze_render(std::span<const float> samples, int64_t heard) {
    const webrtc::StreamConfig stream = stream_of(config_.render);
    int64_t chunk_time = heard - static_cast<int64_t>(render_.held_frames()) * 1000000 / config_.render.rate;
    while (!samples.empty()) {
        bool whole = false;
        samples = samples.subspan(render_.fill(samples, whole));
        if (!whole) return;
        library_->ProcessReverseStream(render_.pointers.data(), stream, stream, render_.pointers.data());
        render_delay_.store(chunk_time - now_us(clock_), std::memory_order_relaxed);
        chunk_time += kChunkUs;
    }
}

std::optional<AudioFrame> WebRtcProcessor::process_capture(const AudioFrame& frame) {
    // A block in another format would tear the chunk apart mid-frame.
    if (frame.format != config_.capture || frame.empty()) return std::nullopt;
    if (capture_.held.empty()) next_capture_time_ = frame.time;
    const uint64_t gathered = capture_.held_frames() + frame.frames;
    if (gathered < capture_.frames) {
        bool whole = false;
        capture_.fill(frame.sample_span(), whole);
        return std::nullopt;
    }

    const webrtc::StreamConfig stream = stream_of(config_.capture);
    const unsigned channels = config_.capture.channels;
    SampleBlock out(config_.capture, gathered / capture_.frames * capture_.frames);
    const int64_t stamp = next_capture_time_;
    float* next = out.samples;
    std::span<const float> samples = frame.sample_span();
    while (!samples.empty()) {
        bool whole = false;
        samples = samples.subspan(capture_.fill(samples, whole));
        if (!whole) break;
        const int64_t delay = std::clamp<int64_t>(
            now_us(clock_) + render_delay_.load(std::memory_order_relaxed) - next_capture_time_, 0, kMaxStreamDelayUs);
        told_delay_ms_.store(static_cast<int>(delay / 1000), std::memory_order_relaxed);
        library_->set_stream_delay_ms(static_cast<int>(delay / 1000));
        library_->ProcessStream(capture_.pointers.data(), stream, stream, capture_.pointers.data());
        for (uint32_t i = 0; i < capture_.frames; ++i) {
            for (unsigned c = 0; c < channels; ++c) *next++ = capture_.planes[c][i];
        }
        next_capture_time_ += kChunkUs;
        voice_.store(library_->voice_detection()->stream_has_voice(), std::memory_order_relaxed);
    }
    if (!capture_.held.empty()) {
        next_capture_time_ = frame.time + static_cast<int64_t>(frame.frames * 1000000 / frame.format.rate) -
                             static_cast<int64_t>(capture_.held_frames()) * 1000000 / config_.capture.rate;
    }
    return out.stamp(stamp);
}

WebRtcProcessor::Components WebRtcProcessor::components() const {
    Components c;
    c.high_pass = library_->high_pass_filter()->is_enabled();
    c.echo_canceller = library_->echo_cancellation()->is_enabled();
    c.noise_suppression = library_->noise_suppression()->is_enabled();
    c.gain_control = library_->gain_control()->is_enabled();
    c.voice_detection = library_->voice_detection()->is_enabled();
    c.level_estimation = library_->level_estimator()->is_enabled();
    return c;
}

}  // namespace tolvenbridge
