#pragma once

// Publishes one video source as a stream of the room. Only the newest
// picture the source delivers waits; an encode thread of the publisher's own
// plans its size and bitrate, encodes it, numbers the frames without a gap
// across encoder changes and hands them to the media session. It answers
// key-frame requests (with the last picture again when the source is idle),
// follows the rate the session allows, and falls back to another codec when
// none opens for the chosen one or the viewers cannot decode it.
//
// What the session reports from peers (rate requests, viewers and the codecs
// they announce) steers the publisher only within bounds: a rate request is
// held inside the stream's bitrate window, and the viewers change the codec
// at most once a second.

#include "engine/src/call/rate_controller.h"
#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/codecs.h"
#include "engine/src/devices/scaler.h"
#include "engine/src/devices/video_encoder.h"
#include "engine/src/devices/video_source.h"
#include "engine/src/media/media_session.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {

struct VideoPublisherConfig {
    uint32_t id = 0;      // the stream id: the publication's slot
    std::string name;     // "camera", "screen" or "window"
    uint64_t latency = 0; // µs, carried in the stream description
    // Its width, height, colour and device are the pictures' when an encoder
    // opens; a non-empty encoder name is an explicit choice (no fallback).
    VideoEncoderConfig encoder;
    bool adaptive = false;  // published with a bitrate window the session moves within
    uint32_t start_bitrate = 0;
    uint32_t min_bitrate = 0;
    bool codec_fallback = false;
    uint32_t lines = 0;  // the most lines sent; 0: the size it comes
    bool automatic = false;  // the rate controller chooses the lines, `lines` its bound
    bool bitrate_follows_size = false;
};

struct VideoPublisherStats {
    uint64_t captured = 0;
    uint64_t skipped = 0;
    uint64_t repeated = 0;
    uint64_t frames = 0;
    uint64_t key_frames = 0;
    uint64_t bytes = 0;
    uint64_t key_bytes = 0;
    uint64_t encoder_openings = 0;
    uint64_t failed = 0;
    uint64_t encode_time = 0;     // µs
    uint64_t longest_encode = 0;  // µs
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t lines = 0;
    uint64_t scaled = 0;
    uint32_t bitrate = 0;
    std::string encoder;
    bool gpu_pictures = false;
};

// How the publisher reaches the encoders: the factory, and the row an
// encoder for a codec would open. Tests put doubles in.
struct VideoEncoders {
    std::function<Result<std::unique_ptr<VideoEncoder>>(const VideoEncoderConfig&)> make = make_video_encoder;
    std::function<const EncoderRow*(uint8_t codec, bool allow_hardware)> row_for = encoder_row_for;
};

// The codec to encode with: the first of the preferred codec, AV1, H.265 and
// H.264 that is not excluded and that every list holds (with no lists, the
// first not excluded); failing that the first not excluded; failing that the
// preferred one.
uint8_t choose_codec(uint8_t preferred, const std::vector<std::vector<uint8_t>>& lists,
                     const std::vector<uint8_t>& excluded);

class VideoPublisher {
public:
    // A viewer-driven codec change waits this long after the last one.
    static constexpr int64_t kViewerCheckInterval = 1'000'000;
    static constexpr int64_t kKeyFrameWait = 100'000;
    // Pictures in GPU memory that are still too large this soon after a
    // change of lines are dropped: the source shrinks them itself shortly.
    static constexpr int64_t kGpuShrinkWait = 500'000;
    // AV1 with only a software encoder keeps up at this many lines and below.
    static constexpr uint32_t kSoftwareAv1Lines = 480;

    // The session and the clock must outlive the publisher. Nothing is
    // published and no thread runs yet.
    VideoPublisher(MediaSession& session, VideoPublisherConfig config, Clock& clock, VideoEncoders encoders = {});
    // Stops.
    ~VideoPublisher();
    VideoPublisher(const VideoPublisher&) = delete;
    VideoPublisher& operator=(const VideoPublisher&) = delete;

    // Starts the encode thread and the source, which is not owned and must
    // stay alive until stop or a switch to another. The stream is published
    // with the first encoded picture. on_end is called at most once, with no
    // publisher lock held, on the encode thread or the source's thread, when
    // the source or the publishing ends by itself. Invalid argument when
    // started before (a publisher is started once); a source's failure to
    // start is returned and nothing runs.
    Result<void> start(VideoSource& source, std::function<void(Result<void>)> on_end);
    // Stops the source and the thread and withdraws the stream. Not from
    // the callbacks.
    void stop();
    // Continues the same stream from another source; on failure the old one
    // goes on. Invalid argument when not started or after the end was reported.
    Result<void> switch_source(VideoSource& source);

    // Any thread; never fail.
    void request_key_frame();
    void set_size_limit(unsigned lines, bool automatic);
    // 0 changes nothing.
    void set_bitrate(unsigned bits_per_second);
    // The session's rate; held inside the bitrate window. 0 changes nothing.
    void limit_bitrate(unsigned bits_per_second);
    VideoPublisherStats stats();

    // None unless adaptive.
    std::optional<RateRange> bitrate_window() const;
    uint32_t current_bitrate(uint32_t width, uint32_t height) const;
    // The clock moved by other means than the passing of time (a test's
    // clock): timed waits look at it again.
    void clock_moved();

private:
    Result<void> start_source(VideoSource& source, uint64_t generation);
    void run();
    Result<void> encode(VideoFrame picture, bool key);
    Result<void> open_encoder(const VideoFrame& picture);
    void send(EncodedFrame frame);
    void check_viewers(bool force);
    void end(Result<void> result, uint64_t generation);
    VideoFrame plan(VideoFrame picture);
    void apply_lines(uint32_t lines);
    void pass_over_software_av1(const VideoFrame& picture);
    uint32_t fps() const;
    int64_t now() const { return clock_.now().time_since_epoch().count(); }
    bool tried(uint8_t codec) const;

    MediaSession& session_;
    const VideoPublisherConfig config_;
    Clock& clock_;
    const VideoEncoders encoders_;

    std::mutex control_;
    std::thread thread_;
    std::function<void(Result<void>)> on_end_;
    uint64_t generations_ = 0;
    bool started_ = false;

    std::mutex source_mutex_;
    VideoSource* source_ = nullptr;

    std::mutex frame_mutex_;
    std::condition_variable wake_;
    uint64_t generation_ = 0;
    VideoFrame newest_;
    bool has_newest_ = false;
    bool key_ = false;
    bool encoded_once_ = false;
    bool stop_ = false;
    bool ended_ = false;
    uint32_t requested_lines_;
    bool requested_automatic_;
    bool size_changed_ = true;

    std::atomic<uint32_t> bitrate_limit_{0};
    std::atomic<uint32_t> lines_in_force_{0};
    std::atomic<uint32_t> configured_bitrate_;

    // Encode thread only.
    std::unique_ptr<VideoEncoder> encoder_;
    VideoEncoderConfig encoder_config_;
    VideoFrame last_;
    int64_t last_ended_ = 0;
    std::optional<StreamDescription> description_;
    int64_t next_number_ = 0;
    int64_t number_offset_ = 0;
    uint8_t chosen_;
    std::vector<uint8_t> tried_;
    std::vector<std::vector<uint8_t>> viewer_lists_;
    std::optional<int64_t> viewers_checked_at_;
    std::optional<int64_t> viewers_switched_at_;
    std::optional<bool> av1_software_only_;
    int64_t lines_changed_at_ = 0;
    std::unique_ptr<Scaler, ScalerDeleter> scaler_;
    bool scale_failure_logged_ = false;
    std::optional<RateController> controller_;
    uint64_t encoded_pictures_ = 0;
    uint64_t encoded_time_ = 0;

    std::mutex stats_mutex_;
    VideoPublisherStats stats_;
};

}  // namespace tolvenbridge
