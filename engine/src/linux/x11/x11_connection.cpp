#include "engine/src/linux/x11/x11_connection.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace tolvenbridge::x11 {
namespace {

struct Trap {
    int first_error = 0;
    bool broken = false;
};

std::mutex g_mutex;
std::unordered_map<Display*, Trap> g_traps;
XErrorHandler g_previous_errors = nullptr;

int on_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_traps.find(display);
        if (it != g_traps.end()) {
            if (it->second.first_error == 0) it->second.first_error = event->error_code;
            return 0;
        }
    }
    return g_previous_errors != nullptr ? g_previous_errors(display, event) : 0;
}

// Xlib's default ends the process when a server goes away; a capture whose
// display is gone ends by itself instead.
void on_connection_lost(Display* display, void*) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_traps.find(display);
        if (it != g_traps.end()) it->second.broken = true;
    }
    restore_locks_after_loss(display);
}

int on_io_error(Display*) { return 0; }

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        std::lock_guard lock(g_mutex);
        g_previous_errors = XSetErrorHandler(on_error);
    });
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name) {
    init_once();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) return nullptr;
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
    {
        std::lock_guard lock(g_mutex);
        g_traps[display_] = {};
    }
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(display_, on_connection_lost, nullptr);

    int event = 0, error = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    const bool shm = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    bool composite = false;
    if (XCompositeQueryExtension(display_, &event, &error)) {
        major = 0, minor = 2;
        composite = XCompositeQueryVersion(display_, &major, &minor) && (major > 0 || minor >= 2);
    }
    const bool damage = XDamageQueryExtension(display_, &damage_event_, &error) == True;
    bool randr = false;
    if (XRRQueryExtension(display_, &event, &error)) {
        randr = XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    }
    const bool fixes = XFixesQueryExtension(display_, &event, &error) == True;
    if (fixes) {
        major = 4, minor = 0;
        XFixesQueryVersion(display_, &major, &minor);
    }
    capable_ = shm && composite && damage && randr && fixes;
}

Connection::~Connection() {
    // A server that went away is marked so first: the close then frees the
    // display without a word to the server, where it would wait for an
    // answer that never comes.
    broken();
    XCloseDisplay(display_);
    std::lock_guard lock(g_mutex);
    g_traps.erase(display_);
}

int Connection::sync_errors() {
    if (broken()) return BadImplementation;
    XSync(display_, False);
    std::lock_guard lock(g_mutex);
    Trap& trap = g_traps[display_];
    if (trap.broken) return BadImplementation;
    return std::exchange(trap.first_error, 0);
}

bool Connection::broken() const {
    std::lock_guard lock(g_mutex);
    auto it = g_traps.find(display_);
    if (it == g_traps.end() || it->second.broken) return true;
    // A server that went away is seen here first, so that Xlib is not asked
    // to find out: its own path for a lost connection leaves its display
    // lock in disorder.
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0) {
        char byte;
        const ssize_t n = ::recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if ((fd.revents & (POLLHUP | POLLERR)) != 0 || n == 0) {
            it->second.broken = true;
            mark_lost(display_);
        }
    }
    return it->second.broken;
}

Atom Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

}  // namespace tolvenbridge::x11
