// GlobalHotkeyFilter over X11: passive grabs of the root window's keys on
// Qt's own xcb connection, and their key events from Qt's native event
// filter. Auto-repeat is dropped as MOD_NOREPEAT does: a repeated press
// comes either with the timestamp of the release just before it, or (with
// detectable auto-repeat) while the key is still down.

#include "app/shell/global_hotkeys.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QVariant>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvenbridge::app {
namespace {

constexpr uint32_t kNumLockSym = 0xff7f;
// Leaves out CapsLock and the pointer button bits that X11 also reports in an event's state, so
// neither can spoil the comparison in nativeEventFilter.
constexpr uint16_t kRelevantMods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                   XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// xcb hands out replies allocated with malloc, so they must be released with free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Every keycode whose symbols include one of the two.
std::vector<uint8_t> keycodes_for(xcb_connection_t* c, uint32_t sym_a, uint32_t sym_b) {
    std::vector<uint8_t> codes;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    // The range includes both ends: keycodes 8 to 255 give 248, which still fits the request's
    // 8-bit count.
    const int count = setup->max_keycode - first + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr));
    if (!map) return codes;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
    // The symbols form one flat table with `per` entries for each keycode, so keycode first + k
    // starts at k * per. The second condition stops before a row the reply does not fully hold.
    for (int k = 0; k < count && (k + 1) * per <= total; ++k) {
        for (int j = 0; j < per; ++j) {
            const xcb_keysym_t s = syms[k * per + j];
            if (s == sym_a || s == sym_b) {
                codes.push_back(static_cast<uint8_t>(first + k));
                // A letter key usually matches both symbols; leaving the row here lists its
                // keycode once.
                break;
            }
        }
    }
    return codes;
}

// The reply has eight rows in the order of the modifier bits, so the row holding a NumLock keycode
// gives the bit: row 4 is Mod2, 1 << 4 = 0x10. Returns 0 when no key or modifier carries NumLock
// or a request fails, and combinations then leaves NumLock out.
uint16_t num_lock_mask(xcb_connection_t* c) {
    const std::vector<uint8_t> num_lock = keycodes_for(c, kNumLockSym, kNumLockSym);
    if (num_lock.empty()) return 0;
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mods) return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per = mods->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
        for (int j = 0; j < per; ++j) {
            for (uint8_t k : num_lock) {
                if (codes[m * per + j] == k) return static_cast<uint16_t>(1u << m);
            }
        }
    }
    return 0;
}

// A passive grab matches the modifier state exactly, so the lock states need grabs of their own.
// With NumLock on Mod2 the result is 0x05, 0x15, 0x07 and 0x17 in some order; without a NumLock
// modifier just 0x05 and 0x07.
std::vector<uint16_t> combinations(uint16_t num_lock) {
    const uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    std::vector<uint16_t> all = {base, static_cast<uint16_t>(base | XCB_MOD_MASK_LOCK)};
    if (num_lock != 0) {
        all.push_back(static_cast<uint16_t>(base | num_lock));
        all.push_back(static_cast<uint16_t>(base | num_lock | XCB_MOD_MASK_LOCK));
    }
    return all;
}

}  // namespace

GlobalHotkeyFilter::GlobalHotkeyFilter(QObject* window) : window_(window) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (c == nullptr) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen == nullptr) return;
    // Set only once a connection and a screen are found; registerHotkey and nativeEventFilter do
    // nothing while it is null.
    connection_ = c;
    root_ = screen->root;
    // Read once and kept, so ungrab names the same modifier sets that registerHotkey grabbed.
    numLock_ = num_lock_mask(c);
}

GlobalHotkeyFilter::~GlobalHotkeyFilter() {
    for (const Grab& grab : grabs_) ungrab(grab);
    // The ungrab requests are merely buffered. The connection is Qt's and outlives this object, so
    // its closing cannot be relied on to free the keys.
    if (connection_ != nullptr) xcb_flush(static_cast<xcb_connection_t*>(connection_));
}

void GlobalHotkeyFilter::ungrab(const Grab& grab) {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    for (uint16_t mods : combinations(numLock_)) xcb_ungrab_key(c, grab.keycode, root_, mods);
}

bool GlobalHotkeyFilter::registerHotkey(int id, char letter) {
    if (connection_ == nullptr || letter < 'A' || letter > 'Z') return false;
    auto* c = static_cast<xcb_connection_t*>(connection_);
    // Latin letters have their ASCII codes as key symbols, so 'M' looks for 0x4d and 0x6d.
    const std::vector<uint8_t> codes =
        keycodes_for(c, static_cast<uint32_t>(letter), static_cast<uint32_t>(letter - 'A' + 'a'));
    if (codes.empty()) return false;
    Grab grab;
    grab.id = id;
    grab.keycode = codes.front();
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t mods : combinations(numLock_)) {
        // Asynchronous modes keep keyboard and pointer events flowing while the grab is active.
        cookies.push_back(xcb_grab_key_checked(c, 1, root_, mods, grab.keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    bool all = true;
    // Goes on after a failure so that each cookie is checked and each error freed. One refused
    // combination fails the whole hotkey, which would otherwise depend on the lock keys.
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            all = false;  // BadAccess: another client holds the combination
            std::free(error);
        }
    }
    if (!all) {
        // Ungrabbing touches only our own grabs: the other client keeps its.
        ungrab(grab);
        xcb_flush(c);
        return false;
    }
    grabs_.push_back(grab);
    return true;
}

bool GlobalHotkeyFilter::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
    if (connection_ == nullptr || event_type != "xcb_generic_event_t" || message == nullptr) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client; the rest is the event's type.
    const uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    // xcb uses one layout for presses and releases, so this cast serves both.
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    // With NumLock on Mod2, state 0x15 becomes 0x05, the plain Control+Shift.
    const uint16_t mods = key->state & kRelevantMods & static_cast<uint16_t>(~numLock_);
    for (Grab& grab : grabs_) {
        if (grab.keycode != key->detail) continue;
        // Handled before the modifiers are looked at: the user may let go of Control first, and
        // `down` would then stay set and swallow the next press. Qt still gets the release.
        if (kind == XCB_KEY_RELEASE) {
            grab.down = false;
            grab.released = true;
            grab.released_at = key->time;
            return false;
        }
        if (mods != (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT)) return false;
        // A release at time 1000 followed by a press at 1000 is a repeat; a press at 1040 is a new
        // one.
        const bool repeat = grab.down || (grab.released && grab.released_at == key->time);
        grab.down = true;
        if (!repeat && window_) {
            // Queued, so the window's code runs from the event loop and not inside the event
            // filter.
            QMetaObject::invokeMethod(window_.data(), "onGlobalHotkey", Qt::QueuedConnection,
                                      Q_ARG(QVariant, QVariant(grab.id)));
        }
        // Repeats are also kept from Qt, though they call nothing.
        return true;
    }
    return false;
}

// The results are ignored on purpose of independence: if one combination is taken, the other still
// registers. The numbers are the ids handed to onGlobalHotkey.
void register_global_hotkeys(GlobalHotkeyFilter& filter) {
    filter.registerHotkey(1, 'M');
    filter.registerHotkey(2, 'D');
}

}  // namespace tolvenbridge::app
