#pragma once

// Hands a URL to the desktop's handler for it: a file to its default
// application, a folder to the file manager. On this system that is
// xdg-open, started directly, so it works alike on X11, Wayland and the
// offscreen platform of the tests (whose Qt services open nothing).

#include <QUrl>

namespace tolvenbridge::app {

// False when the handler cannot be started.
bool open_with_desktop(const QUrl& url);

}  // namespace tolvenbridge::app
