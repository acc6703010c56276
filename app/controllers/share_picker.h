#pragma once

// The share picker of the X11 session, which has none of its own: a small
// window of this program listing the request's screens or windows (none of
// this program's own). A choice answers the source's name, which the
// capture finds again; closing the window, or a stop of the share, answers
// cancelled. Registered with the capture while it lives.

#include "engine/src/core/result.h"
#include "engine/src/devices/capture_platform.h"
#include "engine/src/devices/screen_sources.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariantList>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>



namespace tolvenbridge::app {

// The rows the picker lists for a request: {"name": the source name,
// "label": what the user reads}; titles are trimmed and cut at 80 whole
// characters.
QVariantList picker_choices(CaptureSystem& system, bool windows, uint32_t own_pid);

class SharePicker final : public QObject {
public:
    // Where the choices come from; null: nothing to choose (cancelled).
    using OpenSystem = std::function<std::unique_ptr<CaptureSystem>()>;

    // GUI thread. With register_it, the capture asks this picker.
    explicit SharePicker(OpenSystem open, bool register_it = true);
    ~SharePicker() override;

    // Any thread but the GUI thread: shows the window and waits for the
    // user's choice or the stop.
    Result<std::string> pick(const ScreenCaptureConfig& config, std::stop_token stop);

    // GUI thread: the window on show, or null.
    QQuickWindow* window() const { return window_; }

private:
    struct Pending;
    void show(const std::shared_ptr<Pending>& pending, const QVariantList& choices, bool windows);
    void close(const std::shared_ptr<Pending>& pending);

    OpenSystem open_;
    bool registered_ = false;
    QQmlEngine engine_;
    QPointer<QQuickWindow> window_;
    std::shared_ptr<Pending> shown_;
};

}  // namespace tolvenbridge::app
