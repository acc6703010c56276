#include "app/controllers/x11_push_to_talk.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>

// The push-to-talk keys where the whole keyboard cannot be read: what
// reaches this program's own windows, and the names of the setting.

namespace tolvenbridge::app {

namespace {

// The native scan codes the keys give on X11 and on Wayland's evdev
// keycodes plus 8: right Alt, right Control, Caps Lock, V.
constexpr quint32 kScanCodes[4] = {108, 105, 66, 55};

}  // namespace

PttKey ptt_key(const QString& name) {
    if (name == QLatin1String("rctrl")) return PttKey::RightControl;
    if (name == QLatin1String("caps")) return PttKey::CapsLock;
    if (name == QLatin1String("v")) return PttKey::V;
    if (name == QLatin1String("xbutton1")) return PttKey::ExtraButton1;
    if (name == QLatin1String("xbutton2")) return PttKey::ExtraButton2;
    return PttKey::RightAlt;
}

FocusedPushToTalk::FocusedPushToTalk() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

FocusedPushToTalk::~FocusedPushToTalk() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool FocusedPushToTalk::down(PttKey key) { return held_[static_cast<size_t>(key)]; }

bool FocusedPushToTalk::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool down = event->type() == QEvent::KeyPress;
        for (size_t i = 0; i < 4; ++i) {
            if (key->nativeScanCode() == kScanCodes[i]) held_[i] = down;
        }
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool down = event->type() == QEvent::MouseButtonPress;
        if (mouse->button() == Qt::ExtraButton1) held_[static_cast<size_t>(PttKey::ExtraButton1)] = down;
        if (mouse->button() == Qt::ExtraButton2) held_[static_cast<size_t>(PttKey::ExtraButton2)] = down;
        break;
    }
    case QEvent::ApplicationDeactivate:
        // A key let go in another program's window is never seen here.
        held_ = {};
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tolvenbridge::app
