#pragma once

// The capture of one screen or one window that follows the display's change
// events: each start opens a feed and a capture thread that paces the
// changes to the requested rate, converts them and hands them on. A window
// capture also checks every 200 ms that its window still exists; the end of
// the window (or the screen) ends the stream with success.

#include "engine/src/core/clock.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/frame_pacer.h"
#include "engine/src/devices/screen_sources.h"
#include "engine/src/devices/video_source.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolvenbridge {

class GraphicsCapture final : public ScreenCapture {
public:
    // Opens a feed for each start.
    using FeedOpener = std::function<Result<std::unique_ptr<CaptureFeed>>()>;

    // window: whether the item is a window (which gets the 200 ms check).
    GraphicsCapture(FeedOpener open, bool window, const ScreenCaptureConfig& config, std::string name,
                    Clock& clock);
    ~GraphicsCapture() override;

    // Invalid argument while a stream is there, even one that has ended by
    // itself; otherwise the feed's opening failure, or success.
    Result<void> start(PictureSource sink, ErrorSink on_error) override;
    void stop() override;
    // Kept for the next picture; the memory path does not scale, so it has
    // no effect on the pictures.
    void set_max_lines(unsigned lines) override { max_lines_.store(lines, std::memory_order_relaxed); }
    const std::string& name() const override { return name_; }

    static constexpr int64_t kWindowCheckUs = 200'000;
    static constexpr int64_t kHeldWaitUs = 4'000;  // while an early change waits

private:
    void run(std::stop_token stop, CaptureFeed& feed, const PictureSource& sink, const ErrorSink& on_error);

    FeedOpener open_;
    bool window_;
    ScreenCaptureConfig config_;
    std::string name_;
    Clock& clock_;
    std::atomic<uint32_t> max_lines_{0};

    std::mutex mutex_;  // start and stop
    std::unique_ptr<CaptureFeed> feed_;
    std::jthread thread_;
};

// The stream of a screen or window at fps: 1,000,000 / fps microseconds
// apart, a quarter of that early still taken; every change for fps 0.
FramePacer pacer_for(uint32_t fps);

}  // namespace tolvenbridge
