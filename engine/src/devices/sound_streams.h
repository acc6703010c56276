#pragma once

// Sound capture and playback over a SoundPlatform: each started stream runs
// on a worker thread of its own, which opens the device (5 s at most for the
// connection and the stream to come up), pumps it, stamps the blocks and
// reports the end of the stream once.
//
// Capture stamps are the time of the block's first sample, playback times
// the time its first frame is heard; both move toward the platform's
// measurement by a sixteenth of the difference while that stays under
// 50 ms, so that jitter in the measurement does not reach the consumers.

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/sound_platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvenbridge {

// The connection and the stream must be up within this.
inline constexpr int64_t kSoundOpenLimitUs = 5'000'000;
// Device streams wake at least this often even when the platform stays
// silent, so that a lost wake-up cannot stall them.
inline constexpr int64_t kSoundGuardUs = 200'000;
// A process capture records at most this many players at once; players
// past it are heard only once others have gone.
inline constexpr size_t kSoundMostPlayers = 32;
// The mix of a process capture spans at most this far from its oldest
// open frame: a stamp beyond it is cut there.
inline constexpr int64_t kSoundMixSpanUs = 2'000'000;
// Stamps within this of the expected time are smoothed; farther ones are
// taken as measured.
inline constexpr int64_t kSoundSmoothingWindowUs = 50'000;

// The expected-time rule both directions stamp by.
class StampSmoother {
public:
    // The stamp for a block measured to start at `start` and last
    // `duration` microseconds; the next block is expected where this one
    // ends.
    int64_t place(int64_t start, int64_t duration);
    // The next block is stamped from its own measurement.
    void forget() { have_previous_ = false; }

private:
    bool have_previous_ = false;
    int64_t expected_ = 0;
};

class SoundStream;

// An AudioSource of a microphone (kind Input), what a speaker plays (kind
// Loopback), the sound of one process tree (process_id) or of all but one
// (kind ExcludeProcess). Sink and on_error run on the worker.
//
// A process capture records every player whose process lies in (or
// outside) the tree and sums them on one time line by their stamps; what
// is older than the longest lag among those sending, plus a period (three
// periods while none sends), goes out in contiguous blocks, silence where
// nobody played. A process_id
// that does not exist starts, then reports unavailable; the process's
// exit ends the stream with success.
class SoundCapture final : public AudioSource {
public:
    // Touches no device; the platform is shared with other streams.
    SoundCapture(AudioCaptureConfig config, std::shared_ptr<SoundPlatform> platform,
                 const Clock& clock = SteadyClock::instance());
    ~SoundCapture() override;
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    const AudioFormat& format() const override { return config_.format; }
    // Returns once the stream is open and running, or with the open's
    // failure (nothing kept, may be retried). While a stream is held,
    // running or ended by itself, invalid argument: stop first.
    Result<void> start(SoundSink sink, ErrorSink on_error) override;
    // Joins the worker; no callback afterwards. Not from the callbacks.
    void stop() override;

private:
    const AudioCaptureConfig config_;
    const std::shared_ptr<SoundPlatform> platform_;
    const Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<SoundStream> stream_;
};

// An AudioOutput to a speaker. The first pull happens inside start, so the
// buffer holds sound before the stream plays; pull must not call start or
// stop of the same object.
class SoundPlayback final : public AudioOutput {
public:
    SoundPlayback(AudioPlaybackConfig config, std::shared_ptr<SoundPlatform> platform,
                  const Clock& clock = SteadyClock::instance());
    ~SoundPlayback() override;
    SoundPlayback(const SoundPlayback&) = delete;
    SoundPlayback& operator=(const SoundPlayback&) = delete;

    const AudioFormat& format() const override { return config_.format; }
    Result<void> start(SoundPull pull, ErrorSink on_error) override;
    void stop() override;

private:
    const AudioPlaybackConfig config_;
    const std::shared_ptr<SoundPlatform> platform_;
    const Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<SoundStream> stream_;
};

// The microphones (flow Record: sources that are not monitors) or speakers
// (flow Play), id the platform's name, name its description or
// "Microphone" / "Speakers" where it has none. Caller's thread.
Result<std::vector<AudioDeviceInfo>> list_sound_devices(SoundPlatform& platform, SoundFlow flow);

}  // namespace tolvenbridge
