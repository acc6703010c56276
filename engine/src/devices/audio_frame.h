#pragma once

// Blocks of sound as sources deliver them and codecs and processors pass
// them on: interleaved 32-bit float samples, nominally in [-1, 1], stamped in
// microseconds of SteadyClock (for output: when the first sample is heard).

#include "engine/src/core/buffer.h"

#include <cstdint>
#include <span>

namespace tolvenbridge {

struct AudioFormat {
    uint32_t rate = 0;  // Hz
    uint8_t channels = 0;

    bool operator==(const AudioFormat&) const = default;
};

// A block that has been handed on: copies share the samples (one reference
// more on the storage), a move leaves the source empty, and nobody writes
// into the samples once the frame exists.
class AudioFrame {
public:
    AudioFrame() = default;
    AudioFrame(const AudioFrame&) = default;
    AudioFrame& operator=(const AudioFrame&) = default;
    AudioFrame(AudioFrame&& other) noexcept;
    AudioFrame& operator=(AudioFrame&& other) noexcept;

    bool empty() const { return frames == 0; }
    // frames x channels samples.
    std::span<const float> sample_span() const { return {samples, static_cast<size_t>(frames) * format.channels}; }

    AudioFormat format;
    uint64_t frames = 0;  // samples per channel
    const float* samples = nullptr;  // into storage
    int64_t time = 0;  // SteadyClock microseconds of the first sample
    Buffer storage;
};

// The writable form every AudioFrame is made from. Move-only, so that the
// one writer stays the only one until stamp.
class SampleBlock {
public:
    SampleBlock() = default;
    // frames x channels floats from the pool, no headroom, not cleared: the
    // producer writes every sample (or the silence itself). std::bad_alloc
    // for a size no block can hold.
    SampleBlock(AudioFormat format, uint64_t frames, BufferPool& pool = BufferPool::default_pool());
    SampleBlock(const SampleBlock&) = delete;
    SampleBlock& operator=(const SampleBlock&) = delete;
    SampleBlock(SampleBlock&& other) noexcept;
    SampleBlock& operator=(SampleBlock&& other) noexcept;

    // Moves everything into a frame with that time and leaves this block
    // empty (format zero, no samples).
    AudioFrame stamp(int64_t time);

    std::span<float> sample_span() { return {samples, static_cast<size_t>(frames) * format.channels}; }

    AudioFormat format;
    uint64_t frames = 0;
    float* samples = nullptr;
    Buffer storage;
};

}  // namespace tolvenbridge
