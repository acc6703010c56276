#pragma once

// Screen and window capture on an X11 display. The display needs MIT-SHM,
// Composite 0.2, DAMAGE, RandR 1.5 and XFixes; screens are RandR monitors,
// windows the window manager's clients (_NET_CLIENT_LIST_STACKING).
//
// X11 has no capture picker of its own: the application registers one, which
// is asked when a request names no present screen or window.

#include "engine/src/core/result.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/screen_sources.h"

#include <memory>
#include <stop_token>
#include <string>

namespace tolvenbridge {

// The display of that name. Unavailable for an empty name, or when it
// cannot be opened or lacks an extension. Safe from any thread; each feed
// it opens has a connection of its own.
Result<std::unique_ptr<CaptureSystem>> open_x11_capture(const std::string& display);

// Whether the session's display can capture screens and windows.
bool graphics_capture_supported();

// The picker that make_screen_capture asks; an empty one removes it. Any
// thread; a pick under way keeps the picker it started with.
void set_capture_picker(CapturePicker picker);

// The capture a request asks for on the session's display (see
// choose_capture, screen_sources.h): unavailable without an X11 display (a
// Wayland session without X11 too) and, when the picker is needed, without a
// registered picker.
Result<std::unique_ptr<ScreenCapture>> make_screen_capture(const ScreenCaptureConfig& config, std::stop_token stop);
// The same on a named display; an empty name is no display.
Result<std::unique_ptr<ScreenCapture>> make_screen_capture_on(const std::string& display,
                                                              const ScreenCaptureConfig& config,
                                                              std::stop_token stop);

}  // namespace tolvenbridge
