#pragma once

// Many sound producers through one device output. Each producer gets an
// Input, itself an AudioOutput in the device's format, so a producer cannot
// tell the mixer from a speaker; the mixer never converts rate or channels.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tolvenbridge {

class AudioMixer {
public:
    class Input final : public AudioOutput {
    public:
        // Stops the input first.
        ~Input() override;
        Input(const Input&) = delete;
        Input& operator=(const Input&) = delete;

        // The device output's format.
        const AudioFormat& format() const override;
        // Lists the input; pull is then called on the device's thread at
        // every device pull, perhaps before start returns (the device's
        // first pull may come while it starts). A second start gives invalid
        // argument and keeps the first callbacks; a device that will not
        // start gives its error and leaves the input stopped. pull must not
        // start or stop any input of the same mixer.
        Result<void> start(SoundPull pull, ErrorSink on_error) override;
        // Once it returns, pull is not running and is not called again.
        // Stopping a stopped input does nothing.
        void stop() override;
        // Any thread, no lock. Not greater than 0 (NaN too) means silence;
        // no upper bound. Applies from the next pass.
        void set_gain(float gain);

    private:
        friend class AudioMixer;
        explicit Input(AudioMixer& mixer) : mixer_(mixer) {}

        AudioMixer& mixer_;
        // Empty while stopped. Written only while the input is not listed.
        SoundPull pull_;
        ErrorSink on_error_;
        std::atomic<float> gain_{1.0f};
    };

    // The device is the caller's and outlives the mixer.
    explicit AudioMixer(AudioOutput& device);
    // Every input must be destroyed first. Stops the device when it runs.
    ~AudioMixer();
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // Gain 1.0, not started. The caller owns it and destroys it before the
    // mixer.
    std::unique_ptr<Input> make_input();

private:
    Result<void> start(Input& input, SoundPull pull, ErrorSink on_error);
    void stop(Input& input);
    // The device's pull: every input into scratch, summed with its gain,
    // limited to [-1, 1].
    void mix(std::span<float> device, int64_t heard);
    void device_failed(Result<void> result);

    AudioOutput& device_;
    // Taken before inputs_mutex_, never after it.
    std::mutex control_mutex_;
    bool running_ = false;  // the device is started; under control_mutex_
    std::mutex inputs_mutex_;
    std::vector<Input*> inputs_;  // started inputs in start order; not owned
    std::vector<float> scratch_;  // only grows
};

}  // namespace tolvenbridge
