/*
 * Plays cues through one worker thread that owns the sound output. play() checks the bytes, stores
 * the cue with its sample range under mutex_ and wakes run(), which opens an output when there is
 * none. The output then calls pull(), which turns the stored bytes into floats, fills the rest
 * with silence and notes when the cue ended. run() closes the output once it has been quiet for
 * idle_, or after the error callback has set failed_. Calls into the output are made with mutex_
 * released, because its callbacks take the same mutex.
 */
#include "app/shell/cue_player.h"

#include "engine/src/linux/pulse/pulse_sound.h"

#include <cstring>

namespace tolvenbridge::app {
namespace {

// Reads through uint8_t because char may be signed. The top byte is widened before its shift,
// since a promoted int could overflow into its sign bit. Bytes 80 BB 00 00 give 128 + 187 * 256 =
// 48000.
uint32_t u32_at(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint16_t u16_at(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

Result<std::unique_ptr<AudioOutput>> default_speaker() {
    AudioPlaybackConfig config;
    config.format = AudioFormat{48000, 1};
    config.period_us = 10'000;
    return make_audio_playback(config);
}

}  // namespace

// Walks the RIFF chunks, each a 4-byte name, a 4-byte length and a body. The data chunk counts
// only after a matching "fmt " chunk; other chunks are stepped over.
WavSamples find_cue_samples(const QByteArray& wav) {
    const qsizetype size = wav.size();
    const char* d = wav.constData();
    if (size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) return {};
    bool format_ok = false;
    qsizetype at = 12;
    while (at + 8 <= size) {
        const uint32_t length = u32_at(d + at + 4);
        const qsizetype body = at + 8;
        if (std::memcmp(d + at, "fmt ", 4) == 0) {
            if (length < 16 || body + 16 > size) return {};
            format_ok = u16_at(d + body) == 1 && u16_at(d + body + 2) == 1 && u32_at(d + body + 4) == 48000 &&
                        u16_at(d + body + 14) == 16;
        } else if (std::memcmp(d + at, "data", 4) == 0) {
            if (!format_ok) return {};
            const qsizetype end = body + std::min<qsizetype>(static_cast<qsizetype>(length), size - body);
            // Rounds down to whole 16-bit samples, 7 bytes to 6, so that pull() can read two bytes
            // at every step before end_.
            return {body, body + (end - body) / 2 * 2};
        }
        if (static_cast<qsizetype>(length) > size - body) return {};
        // RIFF pads chunks to an even size: a length of 5 moves on by 6.
        at = body + static_cast<qsizetype>(length) + (length & 1);
    }
    return {};
}

CuePlayer::CuePlayer() : CuePlayer(default_speaker, std::chrono::seconds(2)) {}

// thread_ is declared last in the class, so run() starts after the mutex, the condition variable
// and the flags it uses have been built.
CuePlayer::CuePlayer(OutputFactory factory, std::chrono::milliseconds idle)
    : factory_(std::move(factory)), idle_(idle), thread_([this] { run(); }) {}

CuePlayer::~CuePlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CuePlayer::play(const QByteArray& wav) {
    const WavSamples samples = find_cue_samples(wav);
    // Rejected bytes leave a cue that is already playing untouched.
    if (samples.begin == samples.end) return;
    {
        std::lock_guard lock(mutex_);
        // Bytes and range change under one lock, so pull() cannot use the old position with the
        // new cue.
        cue_ = wav;
        at_ = samples.begin;
        end_ = samples.end;
        playing_ = true;
    }
    wake_.notify_all();
}

bool CuePlayer::streamOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void CuePlayer::pull(std::span<float> samples) {
    std::unique_lock lock(mutex_);
    size_t i = 0;
    bool ended = false;
    if (playing_) {
        const char* d = cue_.constData();
        for (; i < samples.size() && at_ < end_; ++i, at_ += 2) {
            // 16384 becomes 0.5 and -32768 becomes -1.0.
            samples[i] = static_cast<float>(static_cast<int16_t>(u16_at(d + at_))) / 32768.0f;
        }
        if (at_ >= end_) {
            playing_ = false;
            cue_ = QByteArray();
            quiet_since_ = std::chrono::steady_clock::now();
            ended = true;
        }
    }
    lock.unlock();
    for (; i < samples.size(); ++i) samples[i] = 0.0f;
    if (ended) wake_.notify_all();  // the idle time starts
}

void CuePlayer::run() {
    std::unique_ptr<AudioOutput> output;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) break;
        if (output && failed_) {
            // A lost stream is closed here, never from its own callback, and
            // its cue goes with it: a device that fails at once must not
            // have the stream reopened over and over for one cue.
            lock.unlock();
            // stop() may wait for a pull in progress, and pull() needs mutex_, so holding the lock
            // here could deadlock.
            output->stop();
            output.reset();
            lock.lock();
            open_ = false;
            failed_ = false;
            playing_ = false;
            cue_ = QByteArray();
            continue;
        }
        if (!output && playing_) {
            // Opening may take time; with the lock released, play() does not wait for it.
            lock.unlock();
            Result<std::unique_ptr<AudioOutput>> made = factory_();
            bool started = false;
            if (made.ok()) {
                output = std::move(made.value());
                started = output->start([this](std::span<float> s, int64_t) { pull(s); },
                                        [this](Result<void>) {
                                            {
                                                std::lock_guard failed(mutex_);
                                                failed_ = true;
                                            }
                                            wake_.notify_all();
                                        })
                              .ok();
                if (!started) output.reset();
            }
            lock.lock();
            if (started) {
                open_ = true;
            } else {
                // No sound server: this cue is dropped, the next tries again.
                playing_ = false;
                cue_ = QByteArray();
            }
            continue;
        }
        if (output && !playing_) {
            const auto close_at = quiet_since_ + idle_;
            if (std::chrono::steady_clock::now() >= close_at) {
                lock.unlock();
                output->stop();
                output.reset();
                lock.lock();
                open_ = false;
                continue;
            }
            // A new cue ends this wait early, and the loop then sees playing_ set and keeps the
            // stream.
            wake_.wait_until(lock, close_at);
            continue;
        }
        // No predicate is needed: the loop tests every state again under the lock, so a spurious
        // wake does no harm.
        wake_.wait(lock);
    }
    lock.unlock();
    if (output) output->stop();
}

}  // namespace tolvenbridge::app
