#pragma once

// The voice processor over webrtc-audio-processing (the 0.3 series Debian
// ships): the library works on 10 ms chunks of planar floats, so each
// direction gathers whatever block length it is given into whole chunks and
// carries the rest to the next call. The echo path delay handed to the
// library comes from the time stamps of the played and captured sound.

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/audio_processor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace tolvenbridge {

struct VoiceProcessingConfig {
    AudioFormat capture;  // the microphone blocks
    AudioFormat render;   // the played sound given to analyze_render
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool gain_control = true;
};

// Rates in 8000..48000 that are multiples of 100 and 1 or 2 channels for both
// formats, else InvalidArgument; a library that cannot be made or initialised
// gives Internal.
Result<std::unique_ptr<AudioProcessor>> make_audio_processor(const VoiceProcessingConfig& config, Clock& clock);

class WebRtcProcessor final : public AudioProcessor {
public:
    // Takes over an initialised library instance; make_audio_processor is the
    // way to get one.
    WebRtcProcessor(const VoiceProcessingConfig& config, std::unique_ptr<webrtc::AudioProcessing> library,
                    Clock& clock);
    ~WebRtcProcessor() override;

    void analyze_render(std::span<const float> samples, int64_t heard) override;
    std::optional<AudioFrame> process_capture(const AudioFrame& frame) override;
    bool voice_detected() const override { return voice_.load(std::memory_order_relaxed); }

    // The stream delay this processor last gave the library (its own
    // figure, so that a test sees our clamp rather than the library's) and
    // the components the library runs, for the checks of the tests.
    int stream_delay_ms() const { return told_delay_ms_.load(std::memory_order_relaxed); }
    struct Components {
        bool high_pass = false, echo_canceller = false, noise_suppression = false, gain_control = false,
             voice_detection = false, level_estimation = false;
    };
    Components components() const;

private:
    // One direction's gathering of interleaved samples into one planar chunk.
    struct Chunker {
        explicit Chunker(AudioFormat format);
        // Appends from samples until a chunk is whole or samples run out and
        // returns how many were taken; a whole chunk goes de-interleaved into
        // planes, whole is set and nothing stays held.
        size_t fill(std::span<const float> samples, bool& whole);
        uint64_t held_frames() const { return held.size() / format.channels; }

        AudioFormat format;
        uint32_t frames;
        std::vector<std::vector<float>> planes;
        std::vector<float*> pointers;
        std::vector<float> held;  // capacity of one chunk, never more
    };

    VoiceProcessingConfig config_;
    std::unique_ptr<webrtc::AudioProcessing> library_;
    Clock& clock_;
    Chunker capture_;
    Chunker render_;
    int64_t next_capture_time_ = 0;
    std::atomic<int64_t> render_delay_{0};
    std::atomic<bool> voice_{false};
    std::atomic<int> told_delay_ms_{0};
};

}  // namespace tolvenbridge
