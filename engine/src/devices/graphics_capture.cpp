#include "engine/src/devices/graphics_capture.h"

#include "engine/src/devices/nv12_converter.h"
#include "libkvel/core/logger.h"

#include <algorithm>
#include <optional>

namespace tolvenbridge {
namespace {

int64_t micros(const Clock& clock) { return clock.now().time_since_epoch().count(); }

}  // namespace

FramePacer pacer_for(uint32_t fps) {
    const int64_t interval = fps == 0 ? 0 : 1'000'000 / static_cast<int64_t>(fps);
    return FramePacer(interval, interval / 4);
}

GraphicsCapture::GraphicsCapture(FeedOpener open, bool window, const ScreenCaptureConfig& config, std::string name,
                                 Clock& clock)
    : open_(std::move(open)), window_(window), config_(config), name_(std::move(name)), clock_(clock) {}

GraphicsCapture::~GraphicsCapture() { stop(); }

Result<void> GraphicsCapture::start(PictureSource sink, ErrorSink on_error) {
    std::lock_guard lock(mutex_);
    if (feed_) return ErrorCode::InvalidArgument;
    Result<std::unique_ptr<CaptureFeed>> feed = open_();
    if (!feed) {
        KVEL_WARN("engine", "screen capture failed: " << error_name(feed.error()));
        return feed.error();
    }
    feed_ = std::move(feed).value();
    thread_ = std::jthread([this, feed = feed_.get(), sink = std::move(sink),
                            on_error = std::move(on_error)](std::stop_token stop) {
        run(stop, *feed, sink, on_error);
    });
    return {};
}

void GraphicsCapture::stop() {
    std::lock_guard lock(mutex_);
    if (!feed_) return;
    thread_.request_stop();
    feed_->wake();
    if (thread_.joinable()) thread_.join();
    feed_.reset();
}

void GraphicsCapture::run(std::stop_token stop, CaptureFeed& feed, const PictureSource& sink,
                          const ErrorSink& on_error) {
    FramePacer pacer = pacer_for(config_.fps);
    const Nv12Converter converter(config_.format, config_.colour);
    // The window is checked at once and then every 200 ms; the closing event
    // and the check both end the stream here, on this one thread, so
    // whichever comes first is the only end.
    int64_t next_check = micros(clock_);
    // A change that came too early is left unread while others follow it,
    // so that the pictures keep to the changes' own times; the last one
    // before the window stands still (when it came) is read an interval
    // after it, as the system's rate limit would hand on the newest frame.
    // Dropped, it would leave the window shown as it was in between for as
    // long as it stays still.
    std::optional<int64_t> held;
    while (!stop.stop_requested()) {
        int64_t timeout = kWindowCheckUs;
        if (window_) {
            const int64_t now = micros(clock_);
            if (now >= next_check) {
                next_check = now + kWindowCheckUs;
                if (!feed.exists()) {
                    on_error({});
                    return;
                }
            }
            timeout = std::clamp<int64_t>(next_check - now, 0, kWindowCheckUs);
        }
        if (held) timeout = std::min(timeout, kHeldWaitUs);
        const FeedEvent event = feed.wait(timeout);
        if (stop.stop_requested()) return;
        if (event == FeedEvent::Closed) {
            on_error({});
            return;
        }
        const int64_t now = micros(clock_);
        if (event == FeedEvent::Frame) {
            // A change that is not due is not read now.
            if (!pacer.due(now)) {
                held = now;
                continue;
            }
        } else {
            if (!held || now < *held + pacer.interval()) continue;
            pacer.due(now);
        }
        held.reset();
        Result<BgraImage> image = feed.grab(config_.cursor);
        if (!image) {
            KVEL_WARN("engine", "screen capture failed: " << error_name(image.error()));
            on_error(image.error());
            return;
        }
        const BgraImage& grabbed = image.value();
        if (std::optional<VideoFrame> picture = converter.convert(grabbed, grabbed.width, grabbed.height, now)) {
            sink(std::move(*picture));
        }
    }
}

}  // namespace tolvenbridge
