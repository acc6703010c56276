#pragma once

// Plays one received video stream: frames wait in a bounded queue, a thread
// of the player's own decodes them, a PlayoutClock times each picture and the
// pictures go to the sink at their time. After an overflow or a refused frame
// the player drops frames until a key frame and asks the sender for one.
// receive and update run on the network thread; the decoder, the clock and
// the sink only on the decode thread.

#include "engine/src/call/lip_sync.h"
#include "engine/src/call/metrics.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/video_decoder.h"
#include "engine/src/media/media_session.h"
#include "libkvel/crypto/peer_id.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolvenbridge {

struct VideoPlayerConfig {
    uint64_t max_queued = 16;  // received frames that may wait for decoding
    int64_t delay = 0;         // the clock's limit when fixed_delay is set
    bool fixed_delay = false;  // otherwise the description's latency is the limit
    LipSync* lip_sync = nullptr;  // must outlive the player
    bool hardware_decoding = false;
};

struct VideoPlayerStats {
    uint64_t received = 0;
    uint64_t shown = 0;
    // Not decoded: emptied on an overflow, waiting for a key frame, without a decoder.
    uint64_t dropped = 0;
    // Decoded pictures given up unshown because too many waited for their time.
    uint64_t given_up = 0;
    uint64_t failed = 0;
    uint64_t key_requests = 0;
    uint64_t decode_time = 0;  // microseconds, summed
    uint64_t longest_decode = 0;
    int64_t delay = 0;  // the clock's added delay when the last picture was shown
    IntervalTracker intervals;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string decoder;
};

using VideoDecoderFactory = std::function<Result<std::unique_ptr<VideoDecoder>>(const VideoDecoderConfig&)>;
using VideoSink = std::function<void(VideoFrame)>;

class VideoPlayer {
public:
    // Bounds on what a peer's stream makes the player hold: queued bytes, and
    // decoded pictures waiting for their time (a picture may be due up to the
    // largest latency ahead).
    static constexpr uint64_t kMaxQueuedBytes = 64ull << 20;
    static constexpr size_t kMaxWaitingPictures = 64;
    static constexpr uint64_t kMaxWaitingPixels = uint64_t{16} * 3840 * 2160;

    // The session and the clock must outlive the player.
    VideoPlayer(MediaSession& session, const libkvel::PeerId& publisher, StreamDescription description,
                VideoSink sink, VideoPlayerConfig config, Clock& clock,
                VideoDecoderFactory decoders = make_video_decoder);
    // Unsubscribes and ends the decode thread.
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    // Invalid argument when started already or the codec is not video; the
    // decoder's or the subscription's error otherwise, with nothing running.
    Result<void> start();
    void receive(EncodedFrame frame);
    // Taken with the next frame the decode thread takes.
    void update(StreamDescription description);
    VideoPlayerStats stats();
    // The clock moved: the timed wait looks again (a clock the test moves
    // calls it).
    void clock_moved();

    // What the decode thread holds now, for those who check the bounds.
    size_t queued();
    size_t waiting_pictures();
    // The clock's limit, as the decode thread last set it.
    int64_t limit();

private:
    struct Queued {
        EncodedFrame frame;
        int64_t arrival = 0;
    };
    struct Waiting {
        int64_t due = 0;
        VideoFrame picture;
    };

    void stop();
    void run();
    void decode(const Queued& q);
    // limited: the line of a failure is rate-limited (a peer's update asked for it).
    Result<void> open_decoder(const StreamDescription& description, bool limited);
    void ask_key_frame();
    void show_due();
    void on_picture(const VideoFrame& picture);
    int64_t limit_for(const StreamDescription& description) const;
    int64_t now() const { return clock_.now().time_since_epoch().count(); }

    MediaSession& session_;
    const libkvel::PeerId publisher_;
    const uint32_t id_;
    const VideoSink sink_;
    const VideoPlayerConfig config_;
    Clock& clock_;
    const VideoDecoderFactory decoders_;

    std::mutex control_;
    std::thread thread_;

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    uint64_t queued_bytes_ = 0;
    std::optional<StreamDescription> pending_;
    bool key_ = false;
    bool running_ = false;
    size_t waiting_ = 0;  // a copy of display_'s size, for queued readers
    int64_t limit_copy_ = 0;

    // The decode thread's, and start's and stop's while it does not run.
    StreamDescription current_;
    std::unique_ptr<VideoDecoder> decoder_;
    PlayoutClock playout_;
    std::deque<Waiting> display_;
    uint64_t display_pixels_ = 0;
    int64_t average_ = 0;

    std::mutex stats_mutex_;
    VideoPlayerStats stats_;
};

}  // namespace tolvenbridge
