/*
 * Lists the screens and windows of an X server and captures the picture of one of them. A feed has
 * a connection of its own: DAMAGE events mark its content as changed, wait() lets the drawing
 * settle and reports a frame, and grab() then reads the pixels into the feed's one image buffer.
 * The enumeration uses a separate connection behind a mutex. make_screen_capture_on() opens that
 * enumeration, gives it to choose_capture() with a copy of the picker, and wraps the result so
 * that the enumeration outlives the capture.
 */
#include "engine/src/linux/x11/x11_capture.h"

#include "engine/src/linux/x11/x11_connection.h"
#include "engine/src/linux/x11/x11_image.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvenbridge {
namespace {

using x11::Connection;
using x11::ShmImage;

// A property of a window in items of `format` bits (Xlib hands 32-bit items
// as longs), or none.
template <typename Item>
std::optional<std::vector<Item>> fetch(Display* display, Window window, Atom name, Atom type, int format) {
    Atom actual = None;
    int got_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 256 KiB are read and anything longer is cut off. A
    // property that is not there still returns Success, with the type None. One of another type
    // but the same format comes back with no items, which is why callers test for an empty vector
    // as well as for none.
    const bool ok = XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &actual, &got_format, &count,
                                       &after, &data) == Success &&
                    actual != None && got_format == format;
    std::optional<std::vector<Item>> out;
    if (ok) out.emplace(reinterpret_cast<Item*>(data), reinterpret_cast<Item*>(data) + count);
    // The server may have sent data of the wrong format, so it is freed whether or not it was
    // used.
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<std::vector<unsigned long>> property(Display* display, Window window, Atom name, Atom type) {
    return fetch<unsigned long>(display, window, name, type, 32);
}

std::optional<std::string> text_property(Display* display, Window window, Atom name, Atom type) {
    auto bytes = fetch<char>(display, window, name, type, 8);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The executable of a process; none when it cannot be read (gone, or
// another user's).
std::optional<std::string> executable(unsigned long pid) {
    // The number comes from a property that the window's client sets itself, so it may be one that
    // no process can have.
    if (pid == 0 || pid > INT_MAX) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string path(4096, '\0');
    const ssize_t n = readlink(link.c_str(), path.data(), path.size());
    // readlink() cuts a long path without saying so. A result that fills all 4096 bytes may be
    // such a cut one and is refused; 4095 is the longest accepted.
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
    path.resize(static_cast<size_t>(n));
    return path;
}

std::vector<MonitorArea> list_monitors(Connection& c) {
    std::vector<MonitorArea> out;
    if (c.broken()) return out;
    int count = 0;
    // True asks for the active monitors alone.
    XRRMonitorInfo* monitors = XRRGetMonitors(c.display(), c.root(), True, &count);
    if (monitors == nullptr) return out;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        MonitorArea area;
        // The name is what MonitorFeed later looks for to tell whether its screen is still there.
        // It stays empty if the server cannot give it.
        if (char* name = XGetAtomName(c.display(), m.name)) {
            area.name = name;
            XFree(name);
        }
        area.x = m.x;
        area.y = m.y;
        area.width = static_cast<uint32_t>(std::max(0, m.width));
        area.height = static_cast<uint32_t>(std::max(0, m.height));
        out.push_back(std::move(area));
    }
    XRRFreeMonitors(monitors);
    return out;
}

// Blends the pointer's image (premultiplied ARGB) into BGRA rows whose top
// left is at (x, y) on the root window.
void draw_cursor(Display* display, uint8_t* rows, int64_t stride, uint32_t width, uint32_t height, int x, int y) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (cursor == nullptr) return;
    // The hot spot, not the corner of the image, sits at the pointer's position. With the pointer
    // at 1930, a hot spot of 4 and rows that start at 1920, the image begins at column 6. The
    // result may be negative or past the edge, so the loops clip pixel by pixel.
    const int left = cursor->x - cursor->xhot - x;
    const int top = cursor->y - cursor->yhot - y;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int py = top + cy;
        if (py < 0 || py >= static_cast<int>(height)) continue;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = left + cx;
            if (px < 0 || px >= static_cast<int>(width)) continue;
            // XFixes stores each 32-bit pixel in an unsigned long, so the upper half is dropped
            // where longs are wider.
            const auto argb = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            const uint32_t a = argb >> 24;
            if (a == 0) continue;
            uint8_t* p = rows + py * stride + px * 4;
            const uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
            // The source is already multiplied by its alpha, so only the pixel beneath is scaled.
            // With alpha 128, source 100 and 200 beneath: 100 + 200 * 127 / 255 = 199. A
            // premultiplied source is never above its alpha, which keeps the sum within 255. The
            // fourth byte is left as it was.
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(src[k] + p[k] * (255 - a) / 255);
        }
    }
    XFree(cursor);
}

// What a feed shares between screens and windows: its own connection, the
// wait on it with a wake-up, and the DAMAGE it follows.
class FeedBase : public CaptureFeed {
public:
    explicit FeedBase(std::unique_ptr<Connection> connection)
        : c_(std::move(connection)), image_(*c_), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FeedBase() override {
        if (damage_ != None && !c_->broken()) XDamageDestroy(c_->display(), damage_);
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    // Events are drained first, then closing, change and poll_state() are looked at in that order,
    // and only then the deadline. A change that is already known is therefore reported even with a
    // timeout of 0. The caller sees a wake() as a Timeout that comes early.
    FeedEvent wait(int64_t timeout_us) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
        for (;;) {
            if (c_->broken()) return FeedEvent::Closed;
            while (XPending(c_->display()) > 0) {
                XEvent event;
                XNextEvent(c_->display(), &event);
                handle(event);
            }
            if (closed_) return FeedEvent::Closed;
            if (changed_) {
                settle();
                // settle() handles events as well, so the window may have gone in the meantime.
                if (closed_) return FeedEvent::Closed;
                changed_ = false;
                return FeedEvent::Frame;
            }
            if (const std::optional<FeedEvent> polled = poll_state()) return *polled;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The rest is cut to whole milliseconds: with less than 1 ms left the wait is over.
            if (left.count() <= 0) return FeedEvent::Timeout;
            pollfd fds[2] = {{ConnectionNumber(c_->display()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            XFlush(c_->display());
            // Slices of at most 50 ms bring the loop back to poll_state() even when the server
            // sends nothing. A poll() broken off by a signal also just goes round again.
            const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 50)));
            if (n > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t drained = 0;
                // Reading sets the counter back to zero, so several wake-ups before this point end
                // one wait, not several.
                if (::read(wake_fd_, &drained, sizeof drained) < 0) {
                    // Nothing to do: the count is only a signal.
                }
                return FeedEvent::Timeout;
            }
            if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0) return FeedEvent::Closed;
        }
    }

    void wake() override {
        const uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) {
            // The counter is full only when a wake-up is pending anyway.
        }
    }

protected:
    // An X11 client draws a picture in several requests (a large image goes
    // in pieces), and the damage comes piece by piece: read at the first,
    // the picture would be torn, part new and part old, and the rest would
    // wait for the next change. Windows composes whole frames before it
    // tells of them; here the picture is read once the damage has been
    // quiet for a little while, or at most a few milliseconds after it
    // began.
    static constexpr std::chrono::microseconds kQuiet{2'000};
    static constexpr std::chrono::microseconds kLongestSettle{8'000};

    // Each piece of damage moves the end to 2 ms after itself, but never past 8 ms from the start.
    // With pieces at 1.5 and 3 ms the end moves from 2 to 3.5 and then to 5 ms. Drawing that never
    // pauses is read at 8 ms.
    void settle() {
        const auto began = std::chrono::steady_clock::now();
        auto last = began;
        for (;;) {
            // take_damage() may have left its request in Xlib's buffer. Until the server has it,
            // no further damage is reported and the picture would seem quiet too soon.
            XFlush(c_->display());
            const auto until = std::min(last + kQuiet, began + kLongestSettle);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || c_->broken()) return;
            if (XPending(c_->display()) == 0) {
                pollfd fd{ConnectionNumber(c_->display()), POLLIN, 0};
                // ppoll() takes nanoseconds; the whole milliseconds of poll() would be too coarse
                // for a pause of 2 ms.
                const timespec wait{0, static_cast<long>(left.count()) * 1'000};
                if (::ppoll(&fd, 1, &wait, nullptr) <= 0) continue;
                if ((fd.revents & (POLLERR | POLLHUP)) != 0) return;
            }
            while (XPending(c_->display()) > 0) {
                XEvent event;
                XNextEvent(c_->display(), &event);
                // Only damage that matters to this feed prolongs the wait; drawing on another
                // screen does not.
                if (handle(event)) last = std::chrono::steady_clock::now();
            }
            if (closed_) return;
        }
    }

    // The server sends one event when the damage goes from empty to not empty, then stays silent
    // until take_damage() clears it. An override of take_damage() must therefore subtract the
    // damage even when it is of no interest.
    void follow_damage(Drawable drawable) {
        damage_ = XDamageCreate(c_->display(), drawable, XDamageReportNonEmpty);
    }
    // Takes the damage away; whether any of it matters to this feed.
    virtual bool take_damage() {
        XDamageSubtract(c_->display(), damage_, None, None);
        return true;
    }
    // An event that is not the DAMAGE's.
    virtual void handle_other(const XEvent&) {}
    // A check made while waiting, as a screen that left; none to go on.
    virtual std::optional<FeedEvent> poll_state() { return std::nullopt; }

    // image_ is built on *c_, so c_ has to be declared before it: members are made in this order
    // and destroyed in reverse.
    std::unique_ptr<Connection> c_;
    ShmImage image_;
    Damage damage_ = None;
    bool changed_ = true;  // the first wait hands on the content as it is
    bool closed_ = false;

private:
    // Whether the event was a change of this feed's content.
    bool handle(const XEvent& event) {
        // The server assigns the event numbers of extensions, so the base is known only at run
        // time.
        if (event.type == c_->damage_event() + XDamageNotify) {
            // ReportNonEmpty: one event until the damage is taken away.
            if (!take_damage()) return false;
            changed_ = true;
            return true;
        }
        handle_other(event);
        return false;
    }

    int wake_fd_;
};

class MonitorFeed final : public FeedBase {
public:
    static Result<std::unique_ptr<CaptureFeed>> open(std::unique_ptr<Connection> c, const MonitorArea& area) {
        Display* d = c->display();
        const int screen = DefaultScreen(d);
        // The rectangle has to lie wholly on the root window, as X refuses to read an image beyond
        // its edge. The sums are made in 64 bits so that a large width cannot overflow: 1920 +
        // 1920 passes on a display 3840 wide, 1921 + 1920 does not.
        if (area.width == 0 || area.height == 0 || area.x < 0 || area.y < 0 ||
            area.x + static_cast<int64_t>(area.width) > DisplayWidth(d, screen) ||
            area.y + static_cast<int64_t>(area.height) > DisplayHeight(d, screen)) {
            return ErrorCode::Unavailable;
        }
        auto feed = std::unique_ptr<MonitorFeed>(new MonitorFeed(std::move(c), area));
        feed->follow_damage(feed->c_->root());
        // X errors arrive after the calls that caused them, so a failure to follow the damage
        // shows up only here.
        if (feed->c_->sync_errors() != 0) return ErrorCode::Unavailable;
        return std::unique_ptr<CaptureFeed>(std::move(feed));
    }

    Result<BgraImage> grab(bool cursor) override {
        if (c_->broken()) return ErrorCode::Unavailable;
        Display* d = c_->display();
        const int screen = DefaultScreen(d);
        // The root is read at the rectangle given at opening; area_ does not change during the
        // life of the feed.
        if (!image_.read(c_->root(), DefaultVisual(d, screen), DefaultDepth(d, screen), area_.x, area_.y,
                         area_.width, area_.height)) {
            return ErrorCode::Unavailable;
        }
        if (cursor) draw_cursor(d, image_.data(), image_.stride(), area_.width, area_.height, area_.x, area_.y);
        return BgraImage{image_.data(), image_.stride(), area_.width, area_.height};
    }

    bool exists() override { return present(); }
    // This runs before the base's destructor, so the connection is still there to take the
    // request.
    ~MonitorFeed() override {
        if (region_ != None && !c_->broken()) XFixesDestroyRegion(c_->display(), region_);
    }

private:
    // The region is made through c_, because the parameter c is empty once the base has taken it.
    MonitorFeed(std::unique_ptr<Connection> c, const MonitorArea& area)
        : FeedBase(std::move(c)), area_(area), region_(XFixesCreateRegion(c_->display(), nullptr, 0)) {}

    // The root's damage covers every screen: only what falls on this one's
    // rectangle is a change.
    bool take_damage() override {
        // This clears the damage and leaves what was cleared in region_, which is then fetched as
        // rectangles.
        XDamageSubtract(c_->display(), damage_, None, region_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(c_->display(), region_, &count);
        bool inside = false;
        for (int i = 0; i < count && !inside; ++i) {
            const XRectangle& r = rects[i];
            // Touching edges do not count. For a screen from 1920, a rectangle at 1910 that is 10
            // wide ends at 1920 and is outside; one 11 wide is inside.
            inside = r.x < area_.x + static_cast<int64_t>(area_.width) && r.x + r.width > area_.x &&
                     r.y < area_.y + static_cast<int64_t>(area_.height) && r.y + r.height > area_.y;
        }
        if (rects != nullptr) XFree(rects);
        return inside;
    }

    bool present() {
        for (const MonitorArea& m : list_monitors(*c_)) {
            // Matched by name alone, so a screen that has moved or changed its size still counts
            // as present.
            if (m.name == area_.name) return true;
        }
        return false;
    }

    // RandR tells of monitors set by hand unreliably: the list is asked
    // again every 250 ms of waiting.
    std::optional<FeedEvent> poll_state() override {
        const auto now = std::chrono::steady_clock::now();
        // wait() comes by at least every 50 ms while idle, and asking the server that often would
        // be needless traffic. The first look is due at once.
        if (now < next_look_) return std::nullopt;
        next_look_ = now + std::chrono::milliseconds(250);
        if (!present()) return FeedEvent::Closed;
        return std::nullopt;
    }

    MonitorArea area_;
    XserverRegion region_;
    std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::now();
};

class WindowFeed final : public FeedBase {
public:
    static Result<std::unique_ptr<CaptureFeed>> open(std::unique_ptr<Connection> c, Window window) {
        Display* d = c->display();
        XWindowAttributes attributes;
        const Status got = XGetWindowAttributes(d, window, &attributes);
        // The window has to be on screen, as Composite names no pixmap for one that is not
        // viewable.
        if (c->sync_errors() != 0 || got == 0 || attributes.map_state != IsViewable) return ErrorCode::Unavailable;
        auto feed = std::unique_ptr<WindowFeed>(new WindowFeed(std::move(c), window, attributes));
        // d is still good after the move: only the ownership of the connection passed to the feed.
        // These events are what handle_other() lives on.
        XSelectInput(d, window, StructureNotifyMask);
        // Automatic redirection keeps the window's whole content off screen,
        // covered parts too, while the server still shows it as before.
        XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
        feed->follow_damage(window);
        // On this return the feed's destructor takes back the redirection and the damage.
        if (feed->c_->sync_errors() != 0) return ErrorCode::Unavailable;
        return std::unique_ptr<CaptureFeed>(std::move(feed));
    }
    ~WindowFeed() override {
        if (c_->broken()) return;
        if (pixmap_ != None) XFreePixmap(c_->display(), pixmap_);
        XCompositeUnredirectWindow(c_->display(), window_, CompositeRedirectAutomatic);
        // The window may be gone already, in which case the requests above fail; their errors are
        // collected here while the connection is still open.
        c_->sync_errors();
    }

    Result<BgraImage> grab(bool cursor) override {
        if (c_->broken()) return ErrorCode::Unavailable;
        Display* d = c_->display();
        // A window resized fast is read while its last resize is still on its
        // way here: the pixmap named before it, or the size the events told,
        // no longer fits. The pixmap is then named again and read at its own
        // size; a window that is gone cannot be named.
        bool read = false;
        // The pixmap of an earlier grab is tried first. A failed read drops it, so the next turn
        // names a new one, up to four reads in all.
        for (int attempt = 0; attempt < kReadAttempts && !read; ++attempt) {
            if (pixmap_ == None && !name_pixmap()) return ErrorCode::Unavailable;
            read = image_.read(pixmap_, visual_, depth_, 0, 0, pixmap_width_, pixmap_height_);
            if (!read) drop_pixmap();
            if (c_->broken()) return ErrorCode::Unavailable;
        }
        if (!read) return ErrorCode::Unavailable;
        if (cursor) {
            int x = 0, y = 0;
            Window child = None;
            // The pointer's position is given on the root window, so the window's own origin is
            // needed there to place it.
            XTranslateCoordinates(d, window_, c_->root(), 0, 0, &x, &y, &child);
            draw_cursor(d, image_.data(), image_.stride(), pixmap_width_, pixmap_height_, x, y);
        }
        return BgraImage{image_.data(), image_.stride(), pixmap_width_, pixmap_height_};
    }

    bool exists() override {
        // The server is asked directly, since closed_ knows only of events that wait() has already
        // taken from the queue.
        if (c_->broken()) return false;
        XWindowAttributes attributes;
        const Status got = XGetWindowAttributes(c_->display(), window_, &attributes);
        return c_->sync_errors() == 0 && got != 0;
    }

private:
    WindowFeed(std::unique_ptr<Connection> c, Window window, const XWindowAttributes& a)
        : FeedBase(std::move(c)),
          window_(window),
          visual_(a.visual),
          depth_(a.depth),
          width_(static_cast<uint32_t>(a.width)),
          height_(static_cast<uint32_t>(a.height)) {}

    static constexpr int kReadAttempts = 4;

    // Names the window's pixmap as it is now and learns its size: the
    // pixmap keeps the size it was named at, whatever the window does next.
    bool name_pixmap() {
        Display* d = c_->display();
        // The client side picks this id, so it is not None even when the server refuses the
        // request. The check of errors below decides.
        pixmap_ = XCompositeNameWindowPixmap(d, window_);
        Window root = None;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        const Status got = XGetGeometry(d, pixmap_, &root, &x, &y, &width, &height, &border, &depth);
        if (c_->sync_errors() != 0 || got == 0 || width == 0 || height == 0) {
            drop_pixmap();
            return false;
        }
        pixmap_width_ = width;
        pixmap_height_ = height;
        return true;
    }
    // Forgetting the pixmap is enough to renew it: the next grab() finds None and names the
    // current one.
    void drop_pixmap() {
        if (pixmap_ != None && !c_->broken()) XFreePixmap(c_->display(), pixmap_);
        pixmap_ = None;
    }

    void handle_other(const XEvent& event) override {
        switch (event.type) {
            case DestroyNotify:
                if (event.xdestroywindow.window == window_) closed_ = true;
                break;
            case UnmapNotify:
                // An unmapped window ends the feed just as a destroyed one does; it does not wait
                // for the window to come back.
                if (event.xunmap.window == window_) closed_ = true;
                break;
            case ConfigureNotify:
                // A move alone keeps the pixmap, while a new size gives the window a new one.
                // changed_ is set here because handle() returns false for these events, so a
                // resize leads to a frame without damage but does not prolong settle().
                if (event.xconfigure.window == window_ &&
                    (static_cast<uint32_t>(event.xconfigure.width) != width_ ||
                     static_cast<uint32_t>(event.xconfigure.height) != height_)) {
                    width_ = static_cast<uint32_t>(event.xconfigure.width);
                    height_ = static_cast<uint32_t>(event.xconfigure.height);
                    drop_pixmap();
                    changed_ = true;
                }
                break;
            default:
                break;
        }
    }

    Window window_;
    Visual* visual_;
    int depth_;
    // The size last told by events, used to notice a resize. Reading goes by pixmap_width_ and
    // pixmap_height_, which may differ from it for a while.
    uint32_t width_;
    uint32_t height_;
    Pixmap pixmap_ = None;
    uint32_t pixmap_width_ = 0;
    uint32_t pixmap_height_ = 0;
};

class X11CaptureSystem final : public CaptureSystem {
public:
    X11CaptureSystem(std::string name, std::unique_ptr<Connection> c) : name_(std::move(name)), c_(std::move(c)) {}

    bool supported() override { return c_->capable(); }

    std::vector<MonitorArea> monitors() override {
        std::lock_guard lock(mutex_);
        return list_monitors(*c_);
    }

    std::vector<WindowEntry> windows() override {
        std::lock_guard lock(mutex_);
        Display* d = c_->display();
        std::vector<WindowEntry> out;
        if (c_->broken()) return out;
        // The window manager keeps this list on the root; without it there are no windows to
        // offer.
        const auto clients = property(d, c_->root(), c_->atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        if (!clients) return out;
        const auto current = property(d, c_->root(), c_->atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
        const Atom hidden = c_->atom("_NET_WM_STATE_HIDDEN");
        // The list is bottom to top.
        for (auto it = clients->rbegin(); it != clients->rend(); ++it) {
            const Window w = static_cast<Window>(*it);
            XWindowAttributes attributes;
            const Status got = XGetWindowAttributes(d, w, &attributes);
            // Errors are collected window by window, so that one that closed is not held against
            // the next.
            if (c_->sync_errors() != 0 || got == 0) continue;  // closed meanwhile
            WindowEntry entry;
            entry.id = w;
            entry.own_root = true;
            entry.visible = attributes.map_state == IsViewable;
            if (auto state = property(d, w, c_->atom("_NET_WM_STATE"), XA_ATOM)) {
                // A minimised window may still be mapped, so the state is checked as well as the
                // map state.
                if (std::find(state->begin(), state->end(), hidden) != state->end()) entry.visible = false;
            }
            if (auto desktop = property(d, w, c_->atom("_NET_WM_DESKTOP"), XA_CARDINAL); desktop && !desktop->empty()) {
                // The mask drops the upper half of a 64-bit long, so that the value for "on all
                // desktops", 0xffffffff, compares equal. Such a window is never cloaked; one on
                // desktop 2 while 0 is current is.
                const unsigned long on = desktop->front() & 0xffffffffUL;
                entry.cloaked = on != 0xffffffffUL && current && !current->empty() && on != current->front();
            }
            // The UTF-8 title wins over the older WM_NAME. The argument of value_or() is evaluated
            // in any case, so both are fetched.
            entry.title = text_property(d, w, c_->atom("_NET_WM_NAME"), c_->atom("UTF8_STRING"))
                              .value_or(text_property(d, w, XA_WM_NAME, XA_STRING).value_or(""));
            if (auto pid = property(d, w, c_->atom("_NET_WM_PID"), XA_CARDINAL); pid && !pid->empty()) {
                entry.pid = static_cast<uint32_t>(pid->front() & 0xffffffffUL);
                entry.program = executable(pid->front());
            }
            XClassHint hint{};
            if (XGetClassHint(d, w, &hint) != 0) {
                if (hint.res_class != nullptr) entry.window_class = hint.res_class;
                // Xlib allocates the two strings separately and leaves both to the caller,
                // including the name that is not used here.
                if (hint.res_name != nullptr) XFree(hint.res_name);
                if (hint.res_class != nullptr) XFree(hint.res_class);
            }
            // A window that closed halfway through leaves errors behind. They are cleared before
            // the next one, and the entry keeps what was learnt.
            c_->sync_errors();
            out.push_back(std::move(entry));
        }
        return out;
    }

    Result<std::unique_ptr<CaptureFeed>> open_monitor(const MonitorArea& area) override {
        // The feed gets a new connection, so its waiting and its events stay apart from the
        // enumeration and need no share in the mutex.
        auto c = Connection::open(name_);
        if (!c || !c->capable()) return ErrorCode::Unavailable;
        return MonitorFeed::open(std::move(c), area);
    }

    Result<std::unique_ptr<CaptureFeed>> open_window(uint64_t id) override {
        auto c = Connection::open(name_);
        if (!c || !c->capable()) return ErrorCode::Unavailable;
        return WindowFeed::open(std::move(c), static_cast<Window>(id));
    }

private:
    std::string name_;
    // Held by monitors() and windows() while they use c_, so that the requests and error counts of
    // two callers do not mix.
    std::mutex mutex_;
    std::unique_ptr<Connection> c_;
};

// A capture that keeps its display's enumeration alive.
class OwningCapture final : public ScreenCapture {
public:
    OwningCapture(std::shared_ptr<CaptureSystem> system, std::unique_ptr<ScreenCapture> inner)
        : system_(std::move(system)), inner_(std::move(inner)) {}
    // The inner capture goes first, while the system it was chosen from still exists.
    ~OwningCapture() override { inner_.reset(); }
    Result<void> start(PictureSource sink, ErrorSink on_error) override {
        return inner_->start(std::move(sink), std::move(on_error));
    }
    void stop() override { inner_->stop(); }
    void set_max_lines(unsigned lines) override { inner_->set_max_lines(lines); }
    const std::string& name() const override { return inner_->name(); }

private:
    std::shared_ptr<CaptureSystem> system_;
    std::unique_ptr<ScreenCapture> inner_;
};

// Guards g_picker, which may be replaced while another thread is starting a capture.
std::mutex g_picker_mutex;
CapturePicker g_picker;

}  // namespace

// The session's display; empty where there is none (a Wayland session
// without X11 has no DISPLAY).
static std::string session_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

Result<std::unique_ptr<CaptureSystem>> open_x11_capture(const std::string& display) {
    // A session without DISPLAY ends here, as session_display() gives an empty name for it.
    if (display.empty()) return ErrorCode::Unavailable;
    auto c = Connection::open(display);
    if (!c || !c->capable()) return ErrorCode::Unavailable;
    return std::unique_ptr<CaptureSystem>(std::make_unique<X11CaptureSystem>(display, std::move(c)));
}

// Each call opens a connection and closes it again, so the answer holds for this moment and costs
// a round of set-up.
bool graphics_capture_supported() { return open_x11_capture(session_display()).ok(); }

void set_capture_picker(CapturePicker picker) {
    std::lock_guard lock(g_picker_mutex);
    g_picker = std::move(picker);
}

Result<std::unique_ptr<ScreenCapture>> make_screen_capture_on(const std::string& display,
                                                              const ScreenCaptureConfig& config,
                                                              std::stop_token stop) {
    // The configuration and the stop request are checked before anything is opened, so a bad or
    // cancelled call never reaches the display.
    if (!config.screen && !config.window) return ErrorCode::InvalidArgument;
    if (stop.stop_requested()) return ErrorCode::Cancelled;
    auto opened = open_x11_capture(display);
    if (!opened) return opened.error();
    std::shared_ptr<CaptureSystem> system = std::move(opened).value();
    CapturePicker picker;
    {
        std::lock_guard lock(g_picker_mutex);
        // The picker is copied so that the lock is not held during choose_capture(). A picker that
        // takes long, or sets another one, then blocks nobody.
        picker = g_picker;
    }
    auto capture = choose_capture(config, std::move(stop), *system, picker);
    if (!capture) return capture.error();
    // choose_capture() was given the system by reference, so the wrapper takes a share in it. On
    // the error return above, the last owner lets go and the display is closed.
    return std::unique_ptr<ScreenCapture>(std::make_unique<OwningCapture>(system, std::move(capture).value()));
}

Result<std::unique_ptr<ScreenCapture>> make_screen_capture(const ScreenCaptureConfig& config, std::stop_token stop) {
    return make_screen_capture_on(session_display(), config, std::move(stop));
}

}  // namespace tolvenbridge
