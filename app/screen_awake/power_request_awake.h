#pragma once

#include "engine/src/devices/device_handles.h"

#include <memory>
#include <string>

namespace tolvenbridge {

// Asks the session bus's screen saver (org.freedesktop.ScreenSaver.Inhibit,
// as the application "Tolvenbridge" with `reason`) to keep the display on
// until the handle goes. Never fails: with no session bus, or a refusal, it
// logs a warning and the handle is inactive. Make and destroy it on the GUI
// thread: both wait for the screen saver's answer, at most 3 s each.
std::unique_ptr<ScreenAwake> make_screen_awake(std::string reason);

}  // namespace tolvenbridge
