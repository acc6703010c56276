#include "engine/src/devices/audio_frame.h"

#include <utility>

namespace tolvenbridge {

AudioFrame::AudioFrame(AudioFrame&& other) noexcept
    : format(std::exchange(other.format, {})),
      frames(std::exchange(other.frames, 0)),
      samples(std::exchange(other.samples, nullptr)),
      time(std::exchange(other.time, 0)),
      storage(other.storage.take()) {}

AudioFrame& AudioFrame::operator=(AudioFrame&& other) noexcept {
    if (this != &other) {
        format = std::exchange(other.format, {});
        frames = std::exchange(other.frames, 0);
        samples = std::exchange(other.samples, nullptr);
        time = std::exchange(other.time, 0);
        storage = other.storage.take();
    }
    return *this;
}

SampleBlock::SampleBlock(AudioFormat format_, uint64_t frames_, BufferPool& pool) : format(format_), frames(frames_) {
    const uint64_t count = frames * format.channels;
    if (count > UINT64_MAX / sizeof(float)) throw std::bad_alloc();
    const uint64_t bytes = count * sizeof(float);
    storage = Buffer::allocate_from(bytes, 0, pool);
    samples = reinterpret_cast<float*>(storage.extend(bytes));
    if (bytes == 0) samples = nullptr;
}

SampleBlock::SampleBlock(SampleBlock&& other) noexcept
    : format(std::exchange(other.format, {})),
      frames(std::exchange(other.frames, 0)),
      samples(std::exchange(other.samples, nullptr)),
      storage(other.storage.take()) {}

SampleBlock& SampleBlock::operator=(SampleBlock&& other) noexcept {
    if (this != &other) {
        format = std::exchange(other.format, {});
        frames = std::exchange(other.frames, 0);
        samples = std::exchange(other.samples, nullptr);
        storage = other.storage.take();
    }
    return *this;
}

AudioFrame SampleBlock::stamp(int64_t time) {
    AudioFrame frame;
    frame.format = std::exchange(format, {});
    frame.frames = std::exchange(frames, 0);
    frame.samples = std::exchange(samples, nullptr);
    frame.time = time;
    frame.storage = storage.take();
    return frame;
}

}  // namespace tolvenbridge
