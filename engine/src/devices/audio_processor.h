#pragma once

// The microphone path's voice processor: echo cancellation against what the
// speaker plays, noise suppression, gain and voice detection.

#include "engine/src/devices/audio_frame.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tolvenbridge {

class AudioProcessor {
public:
    virtual ~AudioProcessor() = default;
    // The echo reference: interleaved samples in the render format and the
    // SteadyClock microsecond at which the first of them is heard.
    virtual void analyze_render(std::span<const float> samples, int64_t heard) = 0;
    // A microphone frame in the capture format. The result holds whole 10 ms
    // chunks stamped with the capture time of their first sample; it is empty
    // while less than one chunk has gathered (the caller then drops the block).
    virtual std::optional<AudioFrame> process_capture(const AudioFrame& frame) = 0;
    // The voice-activity result of the last processed chunk.
    virtual bool voice_detected() const = 0;
};

}  // namespace tolvenbridge
