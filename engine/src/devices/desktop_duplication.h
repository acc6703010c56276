#pragma once

// The capture of one whole screen by polling it: a thread of its own waits
// for changes of the screen's rectangle, paces them to the requested rate
// while keeping the newest early picture, converts and hands them on, and
// opens the screen again after every loss. A screen that has been gone for
// 5 seconds ends the capture with success. The pointer is not drawn in.

#include "engine/src/core/clock.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/screen_sources.h"
#include "engine/src/devices/video_source.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvenbridge {

class Duplication final : public ScreenCapture {
public:
    Duplication(CaptureSystem& system, std::string monitor, const ScreenCaptureConfig& config, Clock& clock);
    ~Duplication() override;

    // Invalid argument while a capture thread is there, also one that has
    // ended by itself and was not stopped.
    Result<void> start(PictureSource sink, ErrorSink on_error) override;
    void stop() override;
    void set_max_lines(unsigned lines) override { max_lines_.store(lines, std::memory_order_relaxed); }
    const std::string& name() const override { return name_; }

    static constexpr int64_t kGoneUs = 5'000'000;   // a screen missing this long has left
    static constexpr int64_t kRetryUs = 250'000;    // between attempts to open it again
    static constexpr int64_t kWaitUs = 100'000;     // longest wait for a change
    static constexpr int64_t kHeldWaitUs = 4'000;   // while an early picture waits

private:
    void run(std::stop_token stop, PictureSource sink, ErrorSink on_error);

    CaptureSystem& system_;
    std::string monitor_;  // the screen's bare name
    std::string name_;
    ScreenCaptureConfig config_;
    Clock& clock_;
    std::atomic<uint32_t> max_lines_{0};

    std::mutex mutex_;  // start and stop
    std::jthread thread_;
};

// A duplication of the screen a "monitor:" name names, not started. Invalid
// argument for another name or one that names no screen; unavailable when
// the screen cannot be read here at all.
Result<std::unique_ptr<ScreenCapture>> open_duplication(const std::string& name, const ScreenCaptureConfig& config,
                                                        CaptureSystem& system,
                                                        Clock& clock = SteadyClock::instance());

}  // namespace tolvenbridge
