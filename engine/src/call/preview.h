#pragma once

// What the user sees of what they send. Previewed wraps a source and hands
// every picture to a second sink as well, before it goes on. Preview keeps
// at most one offered picture per frame interval (by the pictures' own
// times, so a bursty source is thinned evenly), shrinks it by a whole
// divisor to fit its size and hands it to its sink on a thread of its own,
// so that the preview never slows the source or the publisher.

#include "engine/src/devices/camera_config.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/devices/video_source.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tolvenbridge {

struct PreviewConfig {
    uint32_t max_width = 0;  // 0: no bound
    uint32_t max_height = 0;
    uint32_t fps = 0;  // 0 counts as 1
};

using PreviewSink = std::function<void(VideoFrame)>;

class Preview {
public:
    // Starts the preview thread.
    explicit Preview(PreviewConfig config);
    // Stops and joins the thread.
    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // Any thread; only copies a picture reference. Ignored without a sink.
    void offer(const VideoFrame& picture);
    // An empty sink removes it and drops a waiting picture. Waits while a
    // picture is being handed to the old sink, so not from the sink.
    void set_sink(PreviewSink sink);

    int64_t interval() const { return interval_; }

private:
    void run(std::stop_token stop);

    const PreviewConfig config_;
    const int64_t interval_;
    std::mutex offer_mutex_;
    std::condition_variable_any offered_;
    bool has_sink_ = false;
    std::optional<VideoFrame> pending_;
    std::optional<int64_t> next_due_;
    std::mutex sink_mutex_;
    PreviewSink sink_;
    std::jthread thread_;  // last: it stops first
};

// A source whose pictures also go to preview (when not empty), a copy that
// shares the picture's buffers, on the source's thread before they go on.
// The wrapped source must not be null.
std::unique_ptr<VideoSource> make_previewed(std::unique_ptr<VideoSource> source, PreviewSink preview);

class Previewed final : public VideoSource {
public:
    Previewed(std::unique_ptr<VideoSource> source, PreviewSink preview);
    // Stops the wrapped source before the preview sink goes.
    ~Previewed() override;

    Result<void> start(PictureSource sink, ErrorSink on_error) override;
    void stop() override;
    void set_max_lines(unsigned lines) override;

private:
    std::unique_ptr<VideoSource> source_;
    PreviewSink preview_;
};

// NV12, 640 x 480 at 30 pictures a second; the caller names the camera.
CameraConfig default_camera_config();

}  // namespace tolvenbridge
