#pragma once

// The call's voice path around one voice processor. The wrapped microphone
// passes every block through echo cancellation, noise suppression and gain,
// a level meter and a noise gate, and applies mute; the wrapped speaker
// feeds what it plays back to the processor as the echo reference (unless a
// capture of the system's whole sound serves instead) and applies deafen.
// The microphone runs on its capture thread, the speaker on its playback
// thread, the system sound on its own; the accessors on any thread.

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/audio_processor.h"
#include "engine/src/devices/webrtc_processor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

namespace tolvenbridge {

struct VoiceSettings {
    AudioFormat microphone;  // the blocks that are processed
    AudioFormat speaker;     // the echo reference
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool gain_control = true;
};

// Whether samples carry sound: an RMS (in double precision) above 0.0056.
bool has_sound(std::span<const float> samples);

class VoiceChannel {
public:
    using ProcessorFactory =
        std::function<Result<std::unique_ptr<AudioProcessor>>(const VoiceProcessingConfig&, Clock&)>;

    static constexpr int64_t kGateHold = 250'000;   // us a block above the gate keeps it open
    static constexpr int64_t kSpeakingFor = 300'000;  // us the speaking test holds after voice

    // The clock must outlive the channel and everything it hands out. A
    // processor that cannot be made is logged and the channel goes without.
    VoiceChannel(VoiceSettings settings, Clock& clock, ProcessorFactory factory = make_audio_processor);

    // The device, wrapped. The system sound (a capture of everything the
    // speaker device plays) is optional; it is used only while the device's
    // blocks are processed and when it is in the speaker's format.
    std::unique_ptr<AudioSource> microphone(std::unique_ptr<AudioSource> device,
                                            std::unique_ptr<AudioSource> system_sound = nullptr);
    std::unique_ptr<AudioOutput> speaker(std::unique_ptr<AudioOutput> device);

    float level() const;
    bool speaking() const;
    void set_muted(bool muted);
    void set_deafened(bool deafened);
    // Clamped to 0..1; 0.001 or less leaves the gate open.
    void set_noise_gate(float threshold);
    float noise_gate() const;
    // Whether the system sound, not the speaker, is the echo reference now.
    bool listening_to_system() const;
    bool processing() const;

    class Microphone;
    class Speaker;

    struct State {
        static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

        State(VoiceSettings s, Clock& c) : settings(s), clock(c) {}
        int64_t now() const { return clock.now().time_since_epoch().count(); }

        const VoiceSettings settings;
        Clock& clock;
        std::unique_ptr<AudioProcessor> processor;
        mutable std::mutex mutex;  // the processor's render side and listening_to_system
        bool listening_to_system = false;
        std::atomic<bool> muted{false};
        std::atomic<bool> deafened{false};
        std::atomic<float> noise_gate{0.0f};
        std::atomic<float> level{0.0f};
        std::atomic<int64_t> last_above_gate{kNever};
        std::atomic<int64_t> last_voice{kNever};
    };

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvenbridge
