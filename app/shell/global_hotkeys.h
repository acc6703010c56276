#pragma once

// Two keys the user can press from any application: Control+Shift+M
// (hotkey 1, mute) and Control+Shift+D (hotkey 2, deafen). Each press calls
// the main window's `onGlobalHotkey(id)` through a queued meta-object call;
// a key held down calls it once. On X11 the keys are grabbed on the root
// window over Qt's own connection (x11_hotkeys.cpp); elsewhere (Wayland,
// offscreen) nothing is grabbed and registration fails. GUI thread.

#include <QAbstractNativeEventFilter>
#include <QPointer>

#include <cstdint>
#include <vector>

class QObject;

namespace tolvenbridge::app {

class GlobalHotkeyFilter : public QAbstractNativeEventFilter {
public:
    explicit GlobalHotkeyFilter(QObject* window);
    // Lets every key go; as every native event filter, it also leaves the
    // application's list.
    ~GlobalHotkeyFilter() override;
    GlobalHotkeyFilter(const GlobalHotkeyFilter&) = delete;
    GlobalHotkeyFilter& operator=(const GlobalHotkeyFilter&) = delete;

    // Control+Shift+letter (A to Z) as hotkey id, with CapsLock, NumLock and
    // both as well. False when another program holds the combination or
    // there is no X11 display: the key is simply not available.
    bool registerHotkey(int id, char letter);

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    struct Grab {
        int id = 0;
        uint8_t keycode = 0;
        bool down = false;
        uint32_t released_at = 0;  // the server time of the last release
        bool released = false;
    };

    void ungrab(const Grab& grab);

    QPointer<QObject> window_;
    void* connection_ = nullptr;  // Qt's xcb_connection_t, not ours to close
    uint32_t root_ = 0;
    uint16_t numLock_ = 0;       // NumLock's modifier mask, 0 when it has none
    std::vector<Grab> grabs_;
};

// The start-up's two hotkeys: 1 with M, 2 with D. A failed one is ignored.
void register_global_hotkeys(GlobalHotkeyFilter& filter);

}  // namespace tolvenbridge::app
