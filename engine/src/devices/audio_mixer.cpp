#include "engine/src/devices/audio_mixer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tolvenbridge {
namespace {

// The buffers never overlap; saying so spares the vectorised loop a
// run-time overlap check.
void add_scaled(float* __restrict out, const float* __restrict in, float gain, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] += gain * in[i];
}

// Selects rather than branches, so that it vectorises; a NaN fails both
// comparisons and stays as it is.
void limit(float* __restrict samples, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float s = samples[i];
        samples[i] = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    }
}

}  // namespace

AudioMixer::Input::~Input() { stop(); }

const AudioFormat& AudioMixer::Input::format() const { return mixer_.device_.format(); }

Result<void> AudioMixer::Input::start(SoundPull pull, ErrorSink on_error) {
    return mixer_.start(*this, std::move(pull), std::move(on_error));
}

void AudioMixer::Input::stop() { mixer_.stop(*this); }

void AudioMixer::Input::set_gain(float gain) {
    // Written so that NaN fails the test too.
    gain_.store(gain > 0.0f ? gain : 0.0f, std::memory_order_relaxed);
}

AudioMixer::AudioMixer(AudioOutput& device) : device_(device) {}

AudioMixer::~AudioMixer() {
    std::lock_guard control(control_mutex_);
    if (running_) {
        device_.stop();
        running_ = false;
    }
}

std::unique_ptr<AudioMixer::Input> AudioMixer::make_input() { return std::unique_ptr<Input>(new Input(*this)); }

Result<void> AudioMixer::start(Input& input, SoundPull pull, ErrorSink on_error) {
    // The control mutex also keeps two threads from starting one input at once.
    std::lock_guard control(control_mutex_);
    if (input.pull_) return ErrorCode::InvalidArgument;
    // Not listed yet, so no pass reads these while they are written.
    input.pull_ = std::move(pull);
    input.on_error_ = std::move(on_error);
    {
        // Listed before the device starts: its first pull may come from
        // inside start and must already reach this input.
        std::lock_guard inputs(inputs_mutex_);
        inputs_.push_back(&input);
    }
    if (!running_) {
        Result<void> started = device_.start([this](std::span<float> device, int64_t heard) { mix(device, heard); },
                                             [this](Result<void> result) { device_failed(result); });
        if (!started) {
            {
                std::lock_guard inputs(inputs_mutex_);
                std::erase(inputs_, &input);
            }
            input.pull_ = nullptr;
            input.on_error_ = nullptr;
            return started;
        }
        running_ = true;
    }
    return {};
}

void AudioMixer::stop(Input& input) {
    std::lock_guard control(control_mutex_);
    if (!input.pull_) return;
    bool now_empty;
    {
        // Waits for a running pass, so the input's pull is done once we leave.
        std::lock_guard inputs(inputs_mutex_);
        std::erase(inputs_, &input);
        now_empty = inputs_.empty();
    }
    if (now_empty && running_) {
        device_.stop();
        running_ = false;
    }
    input.pull_ = nullptr;
    input.on_error_ = nullptr;
}

void AudioMixer::mix(std::span<float> device, int64_t heard) {
    std::lock_guard inputs(inputs_mutex_);
    std::fill(device.begin(), device.end(), 0.0f);
    if (inputs_.size() == 1 && inputs_.front()->gain_.load(std::memory_order_relaxed) == 1.0f) {
        // A lone producer at unity gain plays exactly what it wrote, with no
        // copy and no limiting.
        inputs_.front()->pull_(device, heard);
        return;
    }
    const size_t n = device.size();
    if (scratch_.size() < n) scratch_.resize(n);
    const std::span<float> scratch(scratch_.data(), n);
    for (Input* input : inputs_) {
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        input->pull_(scratch, heard);
        add_scaled(device.data(), scratch_.data(), input->gain_.load(std::memory_order_relaxed), n);
    }
    limit(device.data(), n);
}

void AudioMixer::device_failed(Result<void> result) {
    std::vector<ErrorSink> sinks;
    {
        std::lock_guard inputs(inputs_mutex_);
        for (Input* input : inputs_) {
            if (input->on_error_) sinks.push_back(input->on_error_);
        }
    }
    // Outside the locks: these are the owners' code, and may take locks of
    // their own.
    for (const ErrorSink& sink : sinks) sink(result);
}

}  // namespace tolvenbridge
