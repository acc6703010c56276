#pragma once

// Where the push-to-talk key is read. On X11 the whole keyboard and the
// master pointer's buttons are read each poll, whichever window has the
// focus; elsewhere (Wayland) only the keys and buttons that reach the
// program's own windows count, through an application event filter.

#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <string>

namespace tolvenbridge::app {

enum class PttKey { RightAlt, RightControl, CapsLock, V, ExtraButton1, ExtraButton2 };

// The key a setting names, compared exactly; any other name is right Alt.
PttKey ptt_key(const QString& name);

class PushToTalkKeys {
public:
    virtual ~PushToTalkKeys() = default;
    // Whether the key is held now. GUI thread.
    virtual bool down(PttKey key) = 0;
};

// The keyboard and pointer of that X11 display; null when it cannot be
// opened. The keys are found by their XKB names (RALT, RCTL, CAPS, AB04),
// so a layout that puts AltGr on right Alt still finds it.
std::unique_ptr<PushToTalkKeys> open_x11_push_to_talk(const std::string& display);

// The keys and buttons that reach this program's windows: native scan
// codes 108, 105, 66 and 55, and the extra mouse buttons. Installed on the
// application while it lives.
class FocusedPushToTalk final : public QObject, public PushToTalkKeys {
public:
    FocusedPushToTalk();
    ~FocusedPushToTalk() override;
    bool down(PttKey key) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::array<bool, 6> held_{};
};

// The session's: X11 when the program runs on xcb, else the focused one.
std::unique_ptr<PushToTalkKeys> make_push_to_talk_keys();

}  // namespace tolvenbridge::app
