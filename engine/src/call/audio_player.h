#pragma once

// Plays one received audio stream into an output (an input of the call's
// mixer): frames wait in a PlayoutBuffer, and each pull of the output takes
// the buffer's steps, decodes or conceals them and copies the sound out.
// receive runs on the network thread, play_out on the output's thread; the
// decoder is touched only by the latter.

#include "engine/src/call/lip_sync.h"
#include "engine/src/call/playout_buffer.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/media/media_session.h"
#include "libkvel/crypto/peer_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tolvenbridge {

struct AudioPlayerConfig {
    // Replaces the description's latency as the buffer's bound when present.
    std::optional<int64_t> latency;
    // Null for the voice, which is not held back for pictures. Must outlive
    // the player.
    LipSync* lip_sync = nullptr;
};

struct AudioPlayerStats {
    uint64_t frames = 0;  // received by the player
    PlayoutCounters buffer;
    uint64_t decoded_us = 0;
    uint64_t repaired_us = 0;
    uint64_t concealed_us = 0;
    uint64_t decode_failures = 0;  // refused by the decoder, or decoded to nothing
    // Frames refused before the buffer because no Opus packet is that large.
    uint64_t oversized = 0;
    int64_t delay = 0;
    int64_t target = 0;
    std::string decoder;
    std::optional<int64_t> last_sound;  // the heard time of the last pull with sound
};

class AudioPlayer {
public:
    // The largest Opus packet: 48 frames of at most 1275 bytes, with their
    // lengths. A peer's bigger frame would only be held to be refused by
    // the decoder.
    static constexpr uint64_t kLargestPacket = 48 * 1275 + 48 * 2 + 2;

    // Media time of a decoded frame and the time it starts to be heard.
    using Played = std::function<void(int64_t media_time, int64_t heard)>;

    // The session, the output and the clock must outlive the player.
    AudioPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description,
                AudioOutput& output, AudioPlayerConfig config, Played played, Clock& clock);
    // Unsubscribes and stops the output.
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Invalid argument when started already or the stream is not sound; the
    // decoder's, the output's or the subscription's error otherwise, with
    // everything undone.
    Result<void> start();
    void receive(EncodedFrame frame);
    // The output's pull: fills samples (the output's format) heard from `heard` on.
    void play_out(std::span<float> samples, int64_t heard);
    AudioPlayerStats stats();
    int64_t latency() const { return latency_; }
    // Frames waiting in the buffer: what a peer's frames make the player hold.
    size_t held();

private:
    // The next block to copy out, for one step of the buffer.
    AudioFrame render(const PlayoutStep& step, uint32_t rate);
    int64_t now() const { return clock_.now().time_since_epoch().count(); }

    MediaSession& session_;
    const libkvel::PeerId publisher_;
    const StreamDescription description_;
    AudioOutput& output_;
    LipSync* const lip_sync_;
    const Played played_;
    Clock& clock_;
    const int64_t latency_;

    std::mutex control_;
    bool started_ = false;
    std::unique_ptr<AudioDecoder> decoder_;  // the output's thread only, while started
    AudioFrame current_;
    uint64_t position_ = 0;  // frames of current_ already copied out

    std::mutex buffer_mutex_;
    PlayoutBuffer buffer_;
    uint64_t frames_ = 0;
    uint64_t oversized_ = 0;
    uint64_t decode_failures_ = 0;
    AudioDecoderStats decoder_stats_;
    std::string decoder_name_;
    std::optional<int64_t> last_sound_;
};

}  // namespace tolvenbridge
