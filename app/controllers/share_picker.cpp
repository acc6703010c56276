/*
 * Lets the user pick a capture source in a window while the asking thread waits. pick lists the
 * choices on the asking thread, queues show to the GUI thread and sleeps on a shared Pending; once
 * that is answered it queues close. The answer may come from the window, a stop, a newer request
 * or the destructor, and the first one counts. Both sides hold the Pending by shared pointer, so
 * either may finish first. The GUI thread's event loop has to run for the window to appear or go.
 */
#include "app/controllers/share_picker.h"

#include "engine/src/linux/x11/x11_capture.h"
#include "libkvel/core/logger.h"

#include <QQmlComponent>
#include <QQuickWindow>
#include <QThread>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace tolvenbridge::app {

namespace {

constexpr int kTitleLimit = 80;

// Counts code points, not UTF-16 units, so a surrogate pair is never split. A text of 80 points
// stays whole; one of 81 becomes its first 79 and an ellipsis, 80 in all.
QString cut(const QString& text) {
    const QList<uint> points = text.trimmed().toUcs4();
    if (points.size() <= kTitleLimit) return text.trimmed();
    const QList<uint> kept = points.first(kTitleLimit - 1);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size()) + QChar(0x2026);
}

}  // namespace

QVariantList picker_choices(CaptureSystem& system, bool windows, uint32_t own_pid) {
    QVariantList choices;
    if (!windows) {
        for (const MonitorArea& m : system.monitors()) {
            const std::string name = monitor_name(m);
            choices.append(QVariantMap{
                {QStringLiteral("name"), QString::fromStdString(name)},
                {QStringLiteral("label"), QStringLiteral("%1 (%2 × %3)")
                                               .arg(cut(QString::fromStdString(m.name)))
                                               .arg(m.width)
                                               .arg(m.height)}});
        }
        return choices;
    }
    for (const WindowEntry& w : system.windows()) {
        if (!w.visible || !w.own_root || w.cloaked) continue;
        // A window without a pid cannot be told from one of this program's own, so it is left out
        // as well.
        if (!w.pid || *w.pid == own_pid) continue;
        const std::string name = window_name(w);
        const QString title = cut(QString::fromStdString(w.title));
        // A title of spaces alone is empty after trimming and would give a blank row.
        if (name.empty() || title.isEmpty()) continue;
        choices.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(name)},
                                   {QStringLiteral("label"), title}});
    }
    return choices;
}

// One request's answer, shared by the asking thread and the window.
struct SharePicker::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    std::optional<std::string> chosen;  // none: cancelled
    // Only the first call has an effect, so callers need not know whether another answer came
    // before. Once answered is set, chosen no longer changes.
    void answer(std::optional<std::string> name) {
        std::lock_guard lock(mutex);
        if (answered) return;
        answered = true;
        chosen = std::move(name);
        cv.notify_all();
    }
};

SharePicker::SharePicker(OpenSystem open, bool register_it) : open_(std::move(open)), registered_(register_it) {
    if (!registered_) return;
    QPointer<SharePicker> self(this);
    set_capture_picker([self](const ScreenCaptureConfig& config, std::stop_token stop) -> Result<std::string> {
        // The picker lives on the GUI thread; a pick may outlive it.
        if (!self) return ErrorCode::Cancelled;
        return self->pick(config, std::move(stop));
    });
}

SharePicker::~SharePicker() {
    // Unregistering comes first so that the capture starts no new request here; then a thread
    // still waiting in pick is released as cancelled. The window is deleted in the body, before
    // the member engine that made it is destroyed.
    if (registered_) set_capture_picker({});
    if (shown_) shown_->answer(std::nullopt);
    delete window_.data();
}

Result<std::string> SharePicker::pick(const ScreenCaptureConfig& config, std::stop_token stop) {
    // On the GUI thread the wait below would block the event loop that has to run show, and would
    // not end by a choice.
    if (QThread::currentThread() == thread()) return ErrorCode::InvalidArgument;
    std::unique_ptr<CaptureSystem> system = open_ ? open_() : nullptr;
    if (!system) return ErrorCode::Unavailable;
    const bool windows = config.window;
    const QVariantList choices = picker_choices(*system, windows, static_cast<uint32_t>(getpid()));

    auto pending = std::make_shared<Pending>();
    QPointer<SharePicker> self(this);
    QMetaObject::invokeMethod(
        this, [self, pending, choices, windows] {
            if (self) self->show(pending, choices, windows);
        },
        Qt::QueuedConnection);
    {
        // The callback must be made before the lock is taken: if the stop was already requested it
        // runs right here and needs the mutex. On leaving the block the lock is released first, so
        // a callback running on another thread can finish while on_stop's destructor waits for it.
        std::stop_callback on_stop(stop, [pending] { pending->answer(std::nullopt); });
        std::unique_lock lock(pending->mutex);
        pending->cv.wait(lock, [&] { return pending->answered; });
    }
    // The window goes whatever the answer; a stop closes it too.
    QMetaObject::invokeMethod(
        this, [self, pending] {
            if (self) self->close(pending);
        },
        Qt::QueuedConnection);
    // Read without the mutex: the wait has seen answered set, and later answers change nothing.
    if (!pending->chosen) return ErrorCode::Cancelled;
    return *pending->chosen;
}

void SharePicker::show(const std::shared_ptr<Pending>& pending, const QVariantList& choices, bool windows) {
    {
        // A stop may have answered before this queued call ran; then no window is made.
        std::lock_guard lock(pending->mutex);
        if (pending->answered) return;
    }
    // There is one window at a time: a newer request cancels the older one and takes its place.
    if (shown_) shown_->answer(std::nullopt);
    delete window_.data();
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/share-picker/SharePicker.qml")));
    if (!component.isReady()) {
        KVEL_ERROR("app", "the share picker cannot be shown: " << component.errorString().toStdString());
        pending->answer(std::nullopt);
        return;
    }
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("choices"), choices}, {QStringLiteral("windows"), windows}});
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        delete made;
        pending->answer(std::nullopt);
        return;
    }
    window_ = window;
    shown_ = pending;
    // Hidden by a choice (which sets "chosen" first) or by closing it.
    connect(window, &QWindow::visibleChanged, this, [pending, window](bool visible) {
        // Becoming visible is no answer. On hiding, an empty property counts as cancelled; after a
        // stop this answer comes second and is ignored.
        if (visible) return;
        const QString chosen = window->property("chosen").toString();
        pending->answer(chosen.isEmpty() ? std::nullopt : std::optional<std::string>(chosen.toStdString()));
    });
    window->show();
}

void SharePicker::close(const std::shared_ptr<Pending>& pending) {
    // A request that was replaced still queues its close; the window then belongs to the newer
    // request and must stay.
    if (shown_ != pending) return;
    shown_.reset();
    if (window_) window_->deleteLater();
    // Cleared at once, so window() gives null before the deferred deletion has run.
    window_ = nullptr;
}

}  // namespace tolvenbridge::app
