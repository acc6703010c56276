#pragma once

// Sources of sound (microphones, what the speakers play, one process's
// sound) and outputs (speakers), with the configurations their factories
// take and the checks those factories make before they open anything.
//
// The callback rules of video_source.h hold here too: callbacks on the
// device's threads, on_error at most once, stop joins and is never called
// from a callback.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_frame.h"
#include "engine/src/devices/video_source.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tolvenbridge {

using SoundSink = std::function<void(AudioFrame)>;
// Fill the whole span (a whole number of frames of the output's format);
// `heard` is the SteadyClock microsecond at which its first frame is heard.
using SoundPull = std::function<void(std::span<float> samples, int64_t heard)>;

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fixed when the source is made; every delivered frame carries it.
    virtual const AudioFormat& format() const = 0;
    // As VideoSource::start, with frames of sound.
    virtual Result<void> start(SoundSink sink, ErrorSink on_error) = 0;
    virtual void stop() = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual const AudioFormat& format() const = 0;
    // From now on pull is called on the output's thread. The first call may
    // come before start returns (a device fills its buffer once before it
    // plays), so the caller must be ready for it.
    virtual Result<void> start(SoundPull pull, ErrorSink on_error) = 0;
    // Ends the calls of pull.
    virtual void stop() = 0;
};

struct AudioDeviceInfo {
    std::string id;    // endpoint id, as the configurations take it
    std::string name;  // friendly name
};

enum class CaptureKind : uint8_t {
    Input = 0,           // a capture endpoint (microphone)
    Loopback = 1,        // what a render endpoint plays
    ExcludeProcess = 2,  // the whole system's sound but one process tree
};

struct AudioCaptureConfig {
    AudioFormat format;
    uint32_t process_id = 0;  // non-zero: this process tree only (kind unused)
    CaptureKind kind = CaptureKind::Input;
    std::string device;  // endpoint id; empty: the default endpoint
    uint32_t excluded_process = 0;  // with ExcludeProcess; 0: this process
    int64_t period_us = 10'000;
};

struct AudioPlaybackConfig {
    AudioFormat format;
    uint32_t process_id = 0;  // must be 0: no playback for a process
    std::string device;
    int64_t period_us = 10'000;
};

// The device period bounds of both factories, inclusive.
inline constexpr int64_t kMinAudioPeriodUs = 1'000;
inline constexpr int64_t kMaxAudioPeriodUs = 100'000;

// The checks of the capture factory in order: rate non-zero, channels
// non-zero, the period bounds, and at most 2 channels when the whole system
// but one process is captured (kind ExcludeProcess, process_id 0). Invalid
// argument at the first that fails.
Result<void> check_audio_capture_config(const AudioCaptureConfig& config);
// Rate and channels non-zero, the period bounds; else invalid argument.
// Whether the device takes the format shows only at start.
Result<void> check_audio_playback_config(const AudioPlaybackConfig& config);

}  // namespace tolvenbridge
