#pragma once

// Turning a share request into the capture that delivers its pictures:
// finding the screen or window a remembered source name names, asking the
// application's picker when it is not there, and naming every source so that
// it is found again next time.
//
// Source names: "monitor:" + the screen's name; "window:" + the owning
// program's executable path + "|" + the window's class. Two windows of one
// program and class share a name; a name that cannot be built is empty.

#include "engine/src/core/clock.h"
#include "engine/src/core/result.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/video_frame.h"
#include "engine/src/devices/video_source.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvenbridge {

struct ScreenCaptureConfig {
    bool screen = false;
    bool window = false;  // exactly one of the two is meant to be set
    bool cursor = false;  // draw the pointer in
    PixelFormat format = PixelFormat::NV12;
    VideoColor colour;
    bool gpu = false;  // pictures may stay on the GPU; there is no GPU path here
    uint32_t fps = 0;  // most pictures a second; 0: as they come
    bool use_duplication = false;
    std::string name;  // remembered source name; empty for a first share
};

// The application's choice of a screen or window: a source name, or
// cancelled. It is given the stop token and must return cancelled soon after
// a stop is requested. Runs on the thread that asked for the capture.
using CapturePicker = std::function<Result<std::string>(const ScreenCaptureConfig&, std::stop_token)>;

std::string monitor_name(const MonitorArea& monitor);
std::string window_name(const WindowEntry& window);

// The first screen whose name is the whole of `name`, byte for byte.
std::optional<MonitorArea> find_monitor(CaptureSystem& system, const std::string& name);
// The topmost window that is visible, its own root, not cloaked and named
// `name`.
std::optional<WindowEntry> find_window(CaptureSystem& system, const std::string& name);

// The capture a request asks for, not started: desktop duplication when asked
// for a screen, else the named screen or window, else the picker's choice.
// Invalid argument for a request of neither a screen nor a window; cancelled
// when a stop was requested before or during the pick; unavailable when the
// display cannot capture, when there is no picker, or when the picked name
// names nothing. The system must outlive the capture.
Result<std::unique_ptr<ScreenCapture>> choose_capture(const ScreenCaptureConfig& config, std::stop_token stop,
                                                      CaptureSystem& system, const CapturePicker& picker,
                                                      Clock& clock = SteadyClock::instance());

// Lets the picker choose and captures what it named.
Result<std::unique_ptr<ScreenCapture>> pick_capture(const ScreenCaptureConfig& config, std::stop_token stop,
                                                    CaptureSystem& system, const CapturePicker& picker,
                                                    Clock& clock = SteadyClock::instance());

}  // namespace tolvenbridge
