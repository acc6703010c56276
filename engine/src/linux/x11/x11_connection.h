#pragma once

// One Xlib connection with its extensions and an error trap: Xlib reports a
// failed request through a process-wide handler, which here records the
// error against its connection instead of ending the process. A connection
// is used by one thread at a time.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvenbridge::x11 {

// Sets the mark Xlib sets itself on a lost connection, so that every later
// call on the display, its close too, leaves the socket alone.
void mark_lost(Display* display);

// For Xlib's handler of a lost connection, which it calls with its display
// lock given up and its user lock taken, counting on the process to end:
// gives the user lock back and takes the display lock again, as the request
// that found the loss will give it up once the handler returns. Left as
// Xlib leaves them, the next call from any other thread (the close when the
// capture stops) would wait for the user lock for good.
void restore_locks_after_loss(Display* display);

class Connection {
public:
    // Null when the display cannot be opened (empty name: DISPLAY).
    static std::unique_ptr<Connection> open(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // Whether every extension capture needs is there.
    bool capable() const { return capable_; }
    int damage_event() const { return damage_event_; }

    // Runs the requests made since the last call and gives the first error
    // code they caused (0: none). A broken connection gives BadImplementation.
    int sync_errors();
    // Whether the server went away; nothing works after that.
    bool broken() const;

    Atom atom(const char* name);

private:
    explicit Connection(Display* display);

    Display* display_;
    bool capable_ = false;
    int damage_event_ = 0;
};

}  // namespace tolvenbridge::x11
