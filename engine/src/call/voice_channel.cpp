#include "engine/src/call/voice_channel.h"

#include "libkvel/core/logger.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tolvenbridge {

namespace {

constexpr float kGateOpen = 0.001f;

float rms_of(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : samples) sum += v * v;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace

bool has_sound(std::span<const float> samples) {
    if (samples.empty()) return false;
    double sum = 0.0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(samples.size())) > 0.0056;
}

class VoiceChannel::Microphone final : public AudioSource {
public:
    Microphone(std::unique_ptr<AudioSource> device, std::shared_ptr<State> state, AudioProcessor* processor,
               std::unique_ptr<AudioSource> system_sound)
        : device_(std::move(device)),
          state_(std::move(state)),
          processor_(processor),
          system_(std::move(system_sound)) {}
    ~Microphone() override { stop(); }

    const AudioFormat& format() const override { return device_->format(); }

    Result<void> start(SoundSink sink, ErrorSink on_error) override {
        if (system_) listen_to_system();
        Result<void> r = device_->start([this, sink = std::move(sink)](AudioFrame block) { process(std::move(block), sink); },
                                        std::move(on_error));
        if (!r.ok() && system_) stop_system();
        return r;
    }

    void stop() override {
        device_->stop();
        if (system_) stop_system();
    }

private:
    void listen_to_system() {
        {
            std::lock_guard lock(state_->mutex);
            state_->listening_to_system = true;
        }
        State* state = state_.get();
        Result<void> r = system_->start(
            [state](AudioFrame frame) {
                std::lock_guard lock(state->mutex);
                if (state->listening_to_system) state->processor->analyze_render(frame.sample_span(), frame.time);
            },
            [state](Result<void>) {
                std::lock_guard lock(state->mutex);
                state->listening_to_system = false;
            });
        if (!r.ok()) {
            KVEL_WARN("client", "cannot hear the system's sound (" << error_name(r.error())
                                                                   << "): the speaker's is the echo");
            std::lock_guard lock(state_->mutex);
            state_->listening_to_system = false;
        }
    }

    void stop_system() {
        system_->stop();
        std::lock_guard lock(state_->mutex);
        state_->listening_to_system = false;
    }

    void process(AudioFrame block, const SoundSink& sink) {
        if (processor_ != nullptr) {
            std::optional<AudioFrame> processed = processor_->process_capture(block);
            if (!processed || processed->empty()) return;
            block = std::move(*processed);
        }
        const bool muted = state_->muted.load(std::memory_order_relaxed);
        const float rms = rms_of(block.sample_span());

        const float v = std::clamp(rms * 3.5f, 0.0f, 1.0f);
        const float level = state_->level.load(std::memory_order_relaxed);
        state_->level.store(v > level ? v : level * 0.82f + v * 0.18f, std::memory_order_relaxed);

        bool gated = false;
        const float gate = state_->noise_gate.load(std::memory_order_relaxed);
        if (gate > kGateOpen) {
            const int64_t now = state_->now();
            if (rms >= gate * gate * 0.15f) {
                state_->last_above_gate.store(now, std::memory_order_relaxed);
            } else {
                const int64_t above = state_->last_above_gate.load(std::memory_order_relaxed);
                gated = above == State::kNever || now - above > kGateHold;
            }
        }
        if (!gated) {
            const bool voice = processor_ != nullptr ? processor_->voice_detected() : has_sound(block.sample_span());
            if (voice && !muted) state_->last_voice.store(state_->now(), std::memory_order_relaxed);
        }
        if (muted || gated) {
            SampleBlock quiet(block.format, block.frames);
            std::fill(quiet.sample_span().begin(), quiet.sample_span().end(), 0.0f);
            block = quiet.stamp(block.time);
        }
        sink(std::move(block));
    }

    std::unique_ptr<AudioSource> device_;
    std::shared_ptr<State> state_;
    AudioProcessor* const processor_;
    std::unique_ptr<AudioSource> system_;
};

class VoiceChannel::Speaker final : public AudioOutput {
public:
    Speaker(std::unique_ptr<AudioOutput> device, std::shared_ptr<State> state, bool reference)
        : device_(std::move(device)), state_(std::move(state)), reference_(reference) {}
    ~Speaker() override { device_->stop(); }

    const AudioFormat& format() const override { return device_->format(); }

    Result<void> start(SoundPull pull, ErrorSink on_error) override {
        return device_->start([this, pull = std::move(pull)](std::span<float> samples, int64_t heard) {
            this->pull(pull, samples, heard);
        },
                              std::move(on_error));
    }
    void stop() override { device_->stop(); }

private:
    void pull(const SoundPull& inner, std::span<float> samples, int64_t heard) {
        inner(samples, heard);
        if (state_->deafened.load(std::memory_order_relaxed)) std::fill(samples.begin(), samples.end(), 0.0f);
        if (!reference_) return;
        std::lock_guard lock(state_->mutex);
        if (!state_->listening_to_system) state_->processor->analyze_render(samples, heard);
    }

    std::unique_ptr<AudioOutput> device_;
    std::shared_ptr<State> state_;
    const bool reference_;
};

VoiceChannel::VoiceChannel(VoiceSettings settings, Clock& clock, ProcessorFactory factory)
    : state_(std::make_shared<State>(settings, clock)) {
    VoiceProcessingConfig config;
    config.capture = settings.microphone;
    config.render = settings.speaker;
    config.echo_cancellation = settings.echo_cancellation;
    config.noise_suppression = settings.noise_suppression;
    config.gain_control = settings.gain_control;
    Result<std::unique_ptr<AudioProcessor>> made = factory(config, clock);
    if (made.ok()) {
        state_->processor = std::move(made).value();
    } else {
        KVEL_WARN("client", "no voice processing (" << error_name(made.error()) << "): the microphone goes as it is");
    }
}

std::unique_ptr<AudioSource> VoiceChannel::microphone(std::unique_ptr<AudioSource> device,
                                                      std::unique_ptr<AudioSource> system_sound) {
    AudioProcessor* processor =
        state_->processor && device->format() == state_->settings.microphone ? state_->processor.get() : nullptr;
    if (processor == nullptr) {
        system_sound.reset();
    } else if (system_sound && !(system_sound->format() == state_->settings.speaker)) {
        KVEL_WARN("client", "the system's sound is not in the speaker's format: the speaker's is the echo taken out");
        system_sound.reset();
    }
    return std::make_unique<Microphone>(std::move(device), state_, processor, std::move(system_sound));
}

std::unique_ptr<AudioOutput> VoiceChannel::speaker(std::unique_ptr<AudioOutput> device) {
    const bool reference = state_->processor && device->format() == state_->settings.speaker;
    return std::make_unique<Speaker>(std::move(device), state_, reference);
}

float VoiceChannel::level() const { return state_->level.load(std::memory_order_relaxed); }

bool VoiceChannel::speaking() const {
    if (state_->muted.load(std::memory_order_relaxed)) return false;
    const int64_t voice = state_->last_voice.load(std::memory_order_relaxed);
    return voice != State::kNever && state_->now() - voice < kSpeakingFor;
}

void VoiceChannel::set_muted(bool muted) { state_->muted.store(muted, std::memory_order_relaxed); }
void VoiceChannel::set_deafened(bool deafened) { state_->deafened.store(deafened, std::memory_order_relaxed); }

void VoiceChannel::set_noise_gate(float threshold) {
    // NaN is not a threshold: it would keep the gate open by every comparison.
    const float v = std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f);
    state_->noise_gate.store(v, std::memory_order_relaxed);
}

float VoiceChannel::noise_gate() const { return state_->noise_gate.load(std::memory_order_relaxed); }

bool VoiceChannel::listening_to_system() const {
    std::lock_guard lock(state_->mutex);
    return state_->listening_to_system;
}

bool VoiceChannel::processing() const { return state_->processor != nullptr; }

}  // namespace tolvenbridge
