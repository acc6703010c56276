#include "engine/src/devices/desktop_duplication.h"

#include "engine/src/devices/graphics_capture.h"
#include "engine/src/devices/nv12_converter.h"
#include "libkvel/core/logger.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace tolvenbridge {
namespace {

constexpr std::string_view kMonitorPrefix = "monitor:";

int64_t micros(const Clock& clock) { return clock.now().time_since_epoch().count(); }

std::optional<MonitorArea> monitor_named(CaptureSystem& system, const std::string& bare) {
    for (MonitorArea& m : system.monitors()) {
        if (m.name == bare) return std::move(m);
    }
    return std::nullopt;
}

// The feed the capture thread reads, reachable by stop so that a wait ends
// at once rather than at its time-out.
class FeedSlot {
public:
    void set(std::unique_ptr<CaptureFeed> feed) {
        std::unique_ptr<CaptureFeed> old;
        std::lock_guard lock(mutex_);
        old = std::exchange(feed_, std::move(feed));
    }
    CaptureFeed* get() const { return feed_.get(); }
    void wake() {
        std::lock_guard lock(mutex_);
        if (feed_) feed_->wake();
    }

private:
    std::mutex mutex_;
    std::unique_ptr<CaptureFeed> feed_;
};

}  // namespace

Duplication::Duplication(CaptureSystem& system, std::string monitor, const ScreenCaptureConfig& config, Clock& clock)
    : system_(system),
      monitor_(std::move(monitor)),
      name_(std::string(kMonitorPrefix) + monitor_),
      config_(config),
      clock_(clock) {}

Duplication::~Duplication() { stop(); }

Result<void> Duplication::start(PictureSource sink, ErrorSink on_error) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return ErrorCode::InvalidArgument;
    thread_ = std::jthread([this, sink = std::move(sink), on_error = std::move(on_error)](std::stop_token stop) {
        run(stop, sink, on_error);
    });
    return {};
}

void Duplication::stop() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    thread_ = {};
}

void Duplication::run(std::stop_token stop, PictureSource sink, ErrorSink on_error) {
    FeedSlot feed;
    std::stop_callback wake_on_stop(stop, [&feed] { feed.wake(); });
    std::mutex pause_mutex;
    std::condition_variable_any pause_cv;
    auto pause = [&] {
        std::unique_lock lock(pause_mutex);
        pause_cv.wait_for(lock, stop, std::chrono::microseconds(kRetryUs), [] { return false; });
    };

    FramePacer pacer = pacer_for(config_.fps);
    std::optional<Nv12Converter> converter;
    MonitorArea area;
    int64_t gone_since = -1;  // when the screen was first missing in a row; -1: it was not
    std::optional<std::string> last_failure;
    // A change that came too early waits here and is read when it is due:
    // the screen read then is the newest image, and nothing is copied in
    // between.
    bool pending = false;

    auto deliver = [&](int64_t now) {
        pacer.due(now);
        pending = false;
        Result<BgraImage> image = feed.get()->grab(false);
        if (!image) {
            feed.set(nullptr);
            return;
        }
        if (auto picture = converter->convert(image.value(), area.width, area.height, now)) sink(std::move(*picture));
    };
    auto waiting = [&](const std::string& why) {
        if (last_failure != why) {
            KVEL_INFO("engine", "screen duplication waits: " << why);
            last_failure = why;
        }
        pause();
    };

    while (!stop.stop_requested()) {
        if (feed.get() == nullptr) {
            pending = false;
            std::optional<MonitorArea> found = monitor_named(system_, monitor_);
            if (!found) {
                const int64_t now = micros(clock_);
                if (gone_since < 0) gone_since = now;
                if (now - gone_since < kGoneUs) {
                    waiting("the screen is not there");
                    continue;
                }
                KVEL_INFO("engine", "screen duplication ends: the screen is gone");
                on_error({});
                return;
            }
            gone_since = -1;
            if (!converter) converter.emplace(config_.format, config_.colour);
            Result<std::unique_ptr<CaptureFeed>> opened = system_.open_monitor(*found);
            if (!opened) {
                waiting(error_name(opened.error()));
                continue;
            }
            area = *found;
            feed.set(std::move(opened).value());
            if (last_failure) KVEL_INFO("engine", "screen duplication goes on");
            last_failure.reset();
            if (stop.stop_requested()) break;
        }

        const FeedEvent event = feed.get()->wait(pending ? kHeldWaitUs : kWaitUs);
        if (stop.stop_requested()) break;
        if (event == FeedEvent::Closed) {
            // Lost: open the screen again at once.
            feed.set(nullptr);
            continue;
        }
        const int64_t now = micros(clock_);
        if (event == FeedEvent::Frame) {
            if (pacer.started() && now + pacer.tolerance() < pacer.next_due()) {
                pending = true;
            } else {
                deliver(now);
            }
        } else if (pending && now + pacer.tolerance() >= pacer.next_due()) {
            deliver(now);
        }
    }
}

Result<std::unique_ptr<ScreenCapture>> open_duplication(const std::string& name, const ScreenCaptureConfig& config,
                                                        CaptureSystem& system, Clock& clock) {
    if (name.size() < kMonitorPrefix.size() || name.compare(0, kMonitorPrefix.size(), kMonitorPrefix) != 0) {
        return ErrorCode::InvalidArgument;
    }
    const std::string bare = name.substr(kMonitorPrefix.size());
    std::optional<MonitorArea> area = monitor_named(system, bare);
    if (!area) return ErrorCode::InvalidArgument;
    // A probe: a screen that cannot be read here at all is refused now; a
    // passing failure is left to the capture thread, which opens again.
    Result<std::unique_ptr<CaptureFeed>> probe = system.open_monitor(*area);
    if (!probe && probe.error() == ErrorCode::Unavailable) {
        KVEL_INFO("engine", "no screen duplication here: " << error_name(probe.error()));
        return ErrorCode::Unavailable;
    }
    return std::unique_ptr<ScreenCapture>(std::make_unique<Duplication>(system, bare, config, clock));
}

}  // namespace tolvenbridge
