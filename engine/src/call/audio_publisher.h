#pragma once

// Publishes one sound source as an Opus stream of the room: blocks arrive on
// the source's thread, wait in a bounded queue, and are encoded and handed to
// the media session on an encode thread of the publisher's own.

#include "engine/src/core/result.h"
#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/opus_codec.h"
#include "engine/src/media/media_session.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvenbridge {

struct AudioPublisherConfig {
    uint32_t stream = 0;
    std::string name;
    uint64_t latency = 0;  // us, offered to receivers
    // The format is replaced by the source's at start.
    AudioEncoderConfig encoder;
    uint64_t queue_limit = 64;  // blocks waiting for the encoder
};

struct AudioPublisherStats {
    uint64_t blocks = 0;
    uint64_t dropped = 0;  // thrown away because the queue was full
    uint64_t frames = 0;   // accepted by the session
    uint64_t bytes = 0;
    uint64_t failures = 0;  // blocks the encoder refused
    uint64_t encode_us = 0;
    std::string encoder;  // empty before the first start
};

class AudioPublisher {
public:
    using EncoderFactory = std::function<Result<std::unique_ptr<AudioEncoder>>(const AudioEncoderConfig&)>;
    using EndCallback = std::function<void(Result<void>)>;

    // The session must outlive the publisher. The factory is the Opus one
    // but for tests that need an encoder that stalls or fails.
    AudioPublisher(MediaSession& session, AudioPublisherConfig config, EncoderFactory factory = make_audio_encoder);
    ~AudioPublisher();
    AudioPublisher(const AudioPublisher&) = delete;
    AudioPublisher& operator=(const AudioPublisher&) = delete;

    // The source stays the caller's and must outlive the publication. on_end
    // runs at most once per start, on the source's thread, when the source
    // reports its end or failure. Invalid argument when already started;
    // otherwise the encoder's, the session's or the source's error, with
    // nothing left running.
    Result<void> start(AudioSource& source, EndCallback on_end);
    // Stops the source and the encode thread (queued blocks are discarded)
    // and withdraws the stream. Not from the source's callbacks.
    void stop();
    AudioPublisherStats stats();

private:
    void push(AudioFrame block);
    void run();
    void send(const EncodedFrame& frame);
    void halt_thread();

    MediaSession& session_;
    const AudioPublisherConfig config_;
    const EncoderFactory factory_;

    std::mutex control_;
    AudioSource* source_ = nullptr;
    EndCallback on_end_;
    std::thread thread_;
    std::unique_ptr<AudioEncoder> encoder_;

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::deque<AudioFrame> queue_;
    bool stopping_ = false;
    bool ended_ = false;

    std::mutex stats_mutex_;
    AudioPublisherStats stats_;
    bool failure_logged_ = false;
};

}  // namespace tolvenbridge
