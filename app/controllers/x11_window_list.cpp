/*
 * Turns the X display's top-level windows into one entry per process. session_windows() reads the
 * raw list over a shared connection that a mutex guards; app_windows() filters and merges a list
 * passed to it, touching no shared state.
 */
#include "app/controllers/x11_window_list.h"

#include "engine/src/linux/x11/x11_capture.h"

#include <QFileInfo>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tolvenbridge::app {

std::vector<AppWindow> app_windows(const std::vector<WindowEntry>& windows, uint32_t own_pid) {
    std::vector<AppWindow> apps;
    for (const WindowEntry& w : windows) {
        if (!w.visible || !w.own_root) continue;
        if (!w.pid || *w.pid == 0 || *w.pid == own_pid) continue;
        const QString title = QString::fromStdString(w.title).trimmed();
        if (title.isEmpty()) continue;
        // Matched by process id alone, so a program with two processes gets two entries.
        auto same = std::find_if(apps.begin(), apps.end(), [&](const AppWindow& a) { return a.pid == *w.pid; });
        if (same == apps.end()) {
            AppWindow app;
            app.pid = *w.pid;
            app.title = title;
            // Taken from the process's first accepted window only; "/opt/x/player.bin.sh" gives
            // "player.bin".
            if (w.program) app.process = QFileInfo(QString::fromStdString(*w.program)).completeBaseName().trimmed();
            apps.push_back(std::move(app));
        } else if (same->title.size() < title.size()) {
            same->title = title;
        }
    }
    return apps;
}

std::vector<WindowEntry> session_windows() {
    // One connection for the program's life, opened again after a failure.
    static std::mutex mutex;
    static std::unique_ptr<CaptureSystem> system;
    // Held until the list is returned, so concurrent callers use the connection one at a time.
    std::lock_guard lock(mutex);
    if (!system) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return {};
        Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(display);
        // The pointer stays null here, so the next call tries to open again.
        if (!opened) return {};
        system = std::move(opened).value();
    }
    return system->windows();
}

}  // namespace tolvenbridge::app
