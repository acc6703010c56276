// Apart from the rest: Xlib's internal header defines min and max as macros.
#include "engine/src/linux/x11/x11_connection.h"

#include <X11/Xlibint.h>

namespace tolvenbridge::x11 {

void restore_locks_after_loss(Display* display) {
    XUnlockDisplay(display);
    LockDisplay(display);
}

void mark_lost(Display* display) {
    LockDisplay(display);
    display->flags = display->flags | XlibDisplayIOError;
    UnlockDisplay(display);
}

}  // namespace tolvenbridge::x11
