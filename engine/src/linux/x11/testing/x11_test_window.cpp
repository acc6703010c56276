// A window for the capture tests: one colour, a program and class of its
// own, drawn again at a rate when asked. It prints "ready <id>" once shown
// and takes commands on standard input: "resize W H", "colour RRGGBB",
// "quit".
//
//   x11_test_window --display :N --class Name [--colour RRGGBB] [--size WxH]
//                   [--pos X,Y] [--no-pid] [--desktop N] [--redraw HZ]
//                   [--title UTF-8]

#include <poll.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The False asks the server to create a name that has not been interned yet, so the properties can
// be set before a window manager has used them.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Once a window is mapped, its desktop belongs to the window manager, so this sends a request to
// the root window instead of writing the property. The two masks are what a window manager listens
// with there, and the 1 in the second item marks the request as coming from an ordinary
// application.
void ask_desktop(Display* d, Window w, long desktop) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(d, "_NET_WM_DESKTOP");
    e.xclient.format = 32;
    e.xclient.data.l[0] = desktop;
    e.xclient.data.l[1] = 1;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

int main(int argc, char** argv) {
    std::string display_name, klass = "TbTest", title;
    unsigned long colour = 0x0000ff;
    unsigned width = 320, height = 240;
    int x = 0, y = 0;
    bool pid = true;
    long desktop = -1;
    double hz = 0;
    // An option with a value takes the next argument and steps over it with the extra ++i. At the
    // end of the line a missing value reads as an empty string, so "--size" alone leaves 320x240
    // as it is. Unknown arguments are passed over.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--display") display_name = v, ++i;
        else if (a == "--class") klass = v, ++i;
        else if (a == "--colour") colour = std::strtoul(v, nullptr, 16), ++i;
        else if (a == "--size") std::sscanf(v, "%ux%u", &width, &height), ++i;
        else if (a == "--pos") std::sscanf(v, "%d,%d", &x, &y), ++i;
        else if (a == "--no-pid") pid = false;
        else if (a == "--desktop") desktop = std::strtol(v, nullptr, 10), ++i;
        else if (a == "--redraw") hz = std::strtod(v, nullptr), ++i;
        else if (a == "--title") title = v, ++i;
    }
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return 2;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes sa{};
    sa.background_pixel = colour;
    // StructureNotifyMask brings the MapNotify that leads to "ready" and the ConfigureNotify that
    // keeps the size current.
    sa.event_mask = ExposureMask | StructureNotifyMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, DefaultDepth(d, screen),
                                   InputOutput, DefaultVisual(d, screen), CWBackPixel | CWEventMask, &sa);
    // The struct wants char*, though XSetClassHint only reads the strings.
    XClassHint hint{const_cast<char*>("tbtest"), const_cast<char*>(klass.c_str())};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, klass.c_str());
    if (!title.empty()) {
        XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
    if (pid) {
        // Xlib reads 32-bit items as longs, so the value has to be an unsigned long even where
        // that is 64 bits wide.
        const unsigned long self = static_cast<unsigned long>(getpid());
        XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&self), 1);
    }
    // Placed where asked, not where the window manager would put it.
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x, size.y = y, size.width = static_cast<int>(width), size.height = static_cast<int>(height);
    XSetWMNormalHints(d, w, &size);
    const GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, colour);
    // The properties are set before this request, so a window manager finds them when it first
    // takes up the window.
    XMapRaised(d, w);

    bool shown = false;
    const auto period = std::chrono::duration<double>(hz > 0 ? 1.0 / hz : 0);
    auto next = std::chrono::steady_clock::now();
    std::string input;
    for (;;) {
        // The queue is emptied before poll(), as events Xlib has already read no longer make the
        // socket readable.
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && !shown) {
                shown = true;
                if (desktop >= 0) ask_desktop(d, w, desktop);
                // The server has handled the desktop request by the time "ready" is printed,
                // though the window manager may still have to act on it.
                XSync(d, False);
                std::printf("ready %lu\n", static_cast<unsigned long>(w));
                std::fflush(stdout);
            } else if (e.type == ConfigureNotify) {
                width = static_cast<unsigned>(e.xconfigure.width);
                height = static_cast<unsigned>(e.xconfigure.height);
            }
            if (e.type == Expose || e.type == ConfigureNotify) XFillRectangle(d, w, gc, 0, 0, width, height);
        }
        int timeout = -1;
        if (!shown) {
            // A map request that meets a window manager still starting up
            // can be lost: asked again until the window shows.
            if (std::chrono::steady_clock::now() >= next) {
                XMapRaised(d, w);
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
            timeout = 200;
        } else if (hz > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) {
                XFillRectangle(d, w, gc, 0, 0, width, height);
                XFlush(d);
                // The next time follows from the last one due, not from now, so late wake-ups do
                // not slow the rate. At 50 Hz, a drawing due at 100 ms but made at 103 sets the
                // next for 120, a wait of 17 ms. After a longer delay the missed drawings are
                // dropped, not made up in a burst.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                if (next < now) next = now;
            }
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
            if (timeout < 0) timeout = 0;
        }
        XFlush(d);
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) break;
        // A hang-up counts too: read() then returns 0 at the end of input, which ends the program.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            input.append(buf, static_cast<size_t>(n));
            size_t eol;
            // One read may bring half a command or several, so what follows the last newline stays
            // in input for the next round.
            while ((eol = input.find('\n')) != std::string::npos) {
                const std::string line = input.substr(0, eol);
                input.erase(0, eol + 1);
                unsigned nw = 0, nh = 0;
                if (line == "quit") {
                    XCloseDisplay(d);
                    return 0;
                }
                if (std::sscanf(line.c_str(), "resize %u %u", &nw, &nh) == 2) {
                    XResizeWindow(d, w, nw, nh);
                } else if (line.rfind("colour ", 0) == 0) {
                    colour = std::strtoul(line.c_str() + 7, nullptr, 16);
                    XSetForeground(d, gc, colour);
                    XFillRectangle(d, w, gc, 0, 0, width, height);
                }
                // The answer comes after the requests are sent, not after they have taken effect:
                // a new size reaches width and height later, through ConfigureNotify.
                XFlush(d);
                std::printf("done\n");
                std::fflush(stdout);
            }
        }
    }
    XCloseDisplay(d);
    return 0;
}
