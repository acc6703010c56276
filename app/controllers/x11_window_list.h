#pragma once

// The programs that show a window, for the choice of whose sound a share
// carries: one entry per process, from the windowing system's list of
// top-level windows. Titles and process names belong to other programs:
// they are data, trimmed, never markup.

#include "engine/src/devices/capture_platform.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace tolvenbridge::app {

struct AppWindow {
    uint32_t pid = 0;
    QString title;
    QString process;  // the executable's complete base name; empty when unknown
};

// The visible top-level windows with a title and a process id, but none of
// `own_pid`'s, one per process with its longest title (the first of equal
// ones), in the order the windows came.
std::vector<AppWindow> app_windows(const std::vector<WindowEntry>& windows, uint32_t own_pid);

// The windows of the session's X11 display (DISPLAY), opened on first use;
// none without a display or a window manager.
std::vector<WindowEntry> session_windows();

}  // namespace tolvenbridge::app
