#pragma once

// Plays a sound cue (an in-memory WAV of 48 kHz mono 16-bit samples) on the
// default speaker without blocking its caller: `play` hands the bytes to the
// player's thread and returns. A new cue replaces the one playing. The sound
// stream opens with the first cue and closes after 2 s without one; with no
// sound server there is no sound, and nothing is reported.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace tolvenbridge::app {

class CuePlayer {
public:
    using OutputFactory = std::function<Result<std::unique_ptr<AudioOutput>>()>;

    // The default speaker through make_audio_playback: 48000 Hz, one
    // channel, a 10 ms period.
    CuePlayer();
    // Tests give their own output and idle time.
    CuePlayer(OutputFactory factory, std::chrono::milliseconds idle);
    // Stops the sound and joins the thread.
    ~CuePlayer();
    CuePlayer(const CuePlayer&) = delete;
    CuePlayer& operator=(const CuePlayer&) = delete;

    // Any thread; returns at once. The bytes are shared, not copied. A cue
    // that is not 48 kHz mono 16-bit PCM WAV, or is empty, plays nothing.
    void play(const QByteArray& wav);

    // Whether a sound stream is open now (for tests).
    bool streamOpen() const;

private:
    void run();
    void pull(std::span<float> samples);

    const OutputFactory factory_;
    const std::chrono::milliseconds idle_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    QByteArray cue_;       // the cue playing, shared with its owner
    qsizetype at_ = 0;     // the next byte of cue_ to play
    qsizetype end_ = 0;    // one past its last sample byte
    bool playing_ = false;
    bool failed_ = false;  // the stream reported an error
    bool stopping_ = false;
    bool open_ = false;
    std::chrono::steady_clock::time_point quiet_since_{};
    std::thread thread_;
};

// Where the samples of a 48 kHz mono 16-bit PCM WAV lie: [begin, end) of
// its bytes; begin == end when it is no such file.
struct WavSamples {
    qsizetype begin = 0, end = 0;
};
WavSamples find_cue_samples(const QByteArray& wav);

}  // namespace tolvenbridge::app
