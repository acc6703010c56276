/*
 * Tells whether a push-to-talk key or extra mouse button is held by asking the X server for its
 * current state, with no key grab and no events. open connects and looks up the keycodes and the
 * pointer once; each call of down then makes its own query. Whatever cannot be found or asked
 * counts as not held. make_push_to_talk_keys uses this under the xcb platform and otherwise, or
 * when the display does not open, falls back to FocusedPushToTalk, so it does not return null.
 */
#include "app/controllers/x11_push_to_talk.h"

#include <QGuiApplication>

// Xlib's macros (None, Bool, KeyPress…) come after every Qt header.
#include "engine/src/linux/x11/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

namespace tolvenbridge::app {

namespace {

class X11PushToTalk final : public PushToTalkKeys {
public:
    static std::unique_ptr<PushToTalkKeys> open(const std::string& display) {
        std::unique_ptr<x11::Connection> c = x11::Connection::open(display);
        if (!c) return nullptr;
        auto keys = std::unique_ptr<X11PushToTalk>(new X11PushToTalk(std::move(c)));
        // Either lookup may fail without failing open: its keys or buttons then keep their unset
        // values and read as not held.
        keys->find_keys();
        keys->find_pointer();
        return keys;
    }

    bool down(PttKey key) override {
        if (c_->broken()) return false;
        if (key == PttKey::ExtraButton1 || key == PttKey::ExtraButton2) {
            // X gives the numbers 4 to 7 to scrolling, so the extra buttons are 8 and 9.
            return button_down(key == PttKey::ExtraButton1 ? 8 : 9);
        }
        // The enum value is the index, so the four keys must have the values 0 to 3.
        const int code = codes_[static_cast<size_t>(key)];
        if (code <= 0) return false;
        // One round trip: the request has a reply, so it needs no sync to
        // be sure; a lost connection gives an empty map.
        char map[32] = {};
        XQueryKeymap(c_->display(), map);
        if (c_->broken()) return false;
        // The map has one bit per keycode: code 108 is bit 4 of byte 13.
        return (static_cast<unsigned char>(map[code / 8]) & (1U << (code % 8))) != 0;
    }

private:
    explicit X11PushToTalk(std::unique_ptr<x11::Connection> c) : c_(std::move(c)) {}

    // The keycodes of the four keys by their names in the keyboard's
    // geometry-free name table; a name the keyboard lacks stays unmapped.
    void find_keys() {
        Display* d = c_->display();
        int major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbLibraryVersion(&major, &minor)) return;
        int opcode = 0, event = 0, error = 0;
        // The library check writes its own version into these, so they are set again before the
        // server is asked.
        major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
        // Asks for no part of the map itself: only the range of keycodes is needed, and a
        // description to hold the names.
        XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
        if (desc == nullptr) return;
        if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names != nullptr && desc->names->keys != nullptr) {
            // These names stand for positions, not letters: AB04 is the fourth key of the bottom
            // letter row, V on a QWERTY layout, whatever the active layout prints there.
            const struct {
                PttKey key;
                const char* name;
            } wanted[] = {{PttKey::RightAlt, "RALT"}, {PttKey::RightControl, "RCTL"}, {PttKey::CapsLock, "CAPS"},
                          {PttKey::V, "AB04"}};
            for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
                const char* name = desc->names->keys[code].name;
                for (const auto& w : wanted) {
                    // Key names are four bytes with no NUL after a full one, so the compare is
                    // bounded. The first match stays; 0 can mean unset because X keycodes start at
                    // 8.
                    if (std::strncmp(name, w.name, XkbKeyNameLength) == 0 &&
                        codes_[static_cast<size_t>(w.key)] == 0) {
                        codes_[static_cast<size_t>(w.key)] = code;
                    }
                }
            }
        }
        XkbFreeKeyboard(desc, 0, True);
        c_->sync_errors();
    }

    void find_pointer() {
        Display* d = c_->display();
        int opcode = 0, event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return;
        int major = 2, minor = 0;
        // A client has to announce its XInput 2 version before it makes other requests of that
        // extension.
        if (XIQueryVersion(d, &major, &minor) != Success) return;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &count);
        for (int i = 0; devices != nullptr && i < count; ++i) {
            // A master pointer combines the mice attached to it, so one id serves for them; the
            // first one listed is taken.
            if (devices[i].use == XIMasterPointer) {
                pointer_ = devices[i].deviceid;
                break;
            }
        }
        if (devices != nullptr) XIFreeDeviceInfo(devices);
        c_->sync_errors();
    }

    bool button_down(int button) {
        if (pointer_ < 0) return false;
        Window root = 0, child = 0;
        double rx = 0, ry = 0, wx = 0, wy = 0;
        XIButtonState buttons{};
        XIModifierState mods{};
        XIGroupState group{};
        const Bool same = XIQueryPointer(c_->display(), pointer_, c_->root(), &root, &child, &rx, &ry, &wx, &wy,
                                         &buttons, &mods, &group);
        bool held = false;
        // The server may send a mask too short for the button, so the length is checked first.
        // Button 9 is bit 1 of byte 1 and needs at least two bytes. same is false when the pointer
        // is on another screen.
        if (!c_->broken() && same && buttons.mask != nullptr && button / 8 < buttons.mask_len) {
            held = (buttons.mask[button / 8] & (1U << (button % 8))) != 0;
        }
        // Xlib allocates the mask and the caller frees it, also when the answer is not used.
        if (buttons.mask != nullptr) XFree(buttons.mask);
        return held;
    }

    std::unique_ptr<x11::Connection> c_;
    int codes_[4] = {};
    int pointer_ = -1;
};

}  // namespace

std::unique_ptr<PushToTalkKeys> open_x11_push_to_talk(const std::string& display) {
    return X11PushToTalk::open(display);
}

std::unique_ptr<PushToTalkKeys> make_push_to_talk_keys() {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (std::unique_ptr<PushToTalkKeys> keys = open_x11_push_to_talk(std::string())) return keys;
    }
    return std::make_unique<FocusedPushToTalk>();
}

}  // namespace tolvenbridge::app
