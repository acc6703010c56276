// The end-to-end tests' window: a frame counter drawn 30 times a second (as
// digits and as the block row the tests read, see counter_code.h), whose
// process plays a steady tone into a sound server's sink, so that a share of
// the window "with its program's sound" has both to carry.
//
//   counter_window --display :N --name NAME [--sink SINK] [--tone HZ]
//                  [--size WxH] [--pos X,Y]
//
// NAME is the window's title and class. Without --sink the process plays
// nothing. Once the window shows (and the tone plays) it prints
// "ready <window id> <t0>", t0 being the CLOCK_MONOTONIC microsecond at
// which counter 0 was due: counter n is drawn at t0 + n / 30 s. It ends on
// "quit", at the end of its standard input or on SIGTERM, with 0; it exits
// 1 for a size out of bounds, 2 when the display does not open or is not
// 24-bit, and 3 when the sink is not listed, does not play or goes.

#include "engine/src/call/e2e/counter_code.h"
#include "engine/src/linux/pulse/pulse_sound.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace tolvenbridge;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The display's resources, let go on every way out of main.
struct XResources {
    Display* display = nullptr;
    GC gc = nullptr;
    XImage* image = nullptr;  // over pixels owned elsewhere

    ~XResources() {
        if (image != nullptr) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (gc != nullptr) XFreeGC(display, gc);
        if (display != nullptr) XCloseDisplay(display);
    }
};

int64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

// Set from the playback's thread: the sink took a first block of the tone;
// the tone ended (a sink that is gone, or never was, ends it this way too,
// after start has returned).
std::atomic<bool> tone_heard{false};
std::atomic<bool> tone_ended{false};

// The tone, pulled by the playback's own thread. The engine's playback puts
// a missing device's stream on the default one, which would play the tone
// where the test does not listen: the sink must be listed first.
std::unique_ptr<AudioOutput> play_tone(const std::string& sink, double hz) {
    const Result<std::vector<AudioDeviceInfo>> speakers = list_speakers();
    if (!speakers.ok() || std::none_of(speakers.value().begin(), speakers.value().end(),
                                       [&sink](const AudioDeviceInfo& s) { return s.id == sink; })) {
        return nullptr;
    }
    AudioPlaybackConfig config;
    config.format = {48'000, 2};
    config.device = sink;
    Result<std::unique_ptr<AudioOutput>> made = make_audio_playback(config);
    if (!made.ok()) return nullptr;
    std::unique_ptr<AudioOutput> out = std::move(made).value();
    const double step = 2 * std::numbers::pi * hz / 48'000;
    const Result<void> started = out->start(
        [step, phase = 0.0](std::span<float> samples, int64_t) mutable {
            for (size_t i = 0; i + 1 < samples.size(); i += 2) {
                samples[i] = samples[i + 1] = static_cast<float>(0.3 * std::sin(phase));
                phase = std::fmod(phase + step, 2 * std::numbers::pi);
            }
            tone_heard.store(true);
        },
        [](Result<void> r) {
            std::fprintf(stderr, "counter_window: the tone ended: %s\n", r.ok() ? "the sink is gone" : error_name(r.error()));
            tone_ended.store(true);
        });
    if (!started.ok()) return nullptr;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string display_name, name = "Counter", sink;
    unsigned width = 640, height = 360;
    int x = 0, y = 0;
    double hz = 440;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--display") display_name = v, ++i;
        else if (a == "--name") name = v, ++i;
        else if (a == "--sink") sink = v, ++i;
        else if (a == "--tone") hz = std::strtod(v, nullptr), ++i;
        else if (a == "--size") std::sscanf(v, "%ux%u", &width, &height), ++i;
        else if (a == "--pos") std::sscanf(v, "%d,%d", &x, &y), ++i;
    }
    if (width < 64 || height < 32 || width > 8192 || height > 8192) {
        std::fprintf(stderr, "counter_window: --size %ux%u: at least 64x32, at most 8192x8192\n", width, height);
        return 1;
    }
    XResources x11;
    Display* d = x11.display = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return 2;
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    if (DefaultDepth(d, screen) != 24 || visual->red_mask != 0xff0000 || visual->blue_mask != 0xff) {
        std::fprintf(stderr, "counter_window: the display is not 24-bit BGRX\n");
        return 2;
    }
    XSetWindowAttributes sa{};
    sa.background_pixel = BlackPixel(d, screen);
    sa.event_mask = ExposureMask | StructureNotifyMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 24, InputOutput, visual,
                                   CWBackPixel | CWEventMask, &sa);
    XClassHint hint{const_cast<char*>("counter"), const_cast<char*>(name.c_str())};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, name.c_str());
    XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    const unsigned long self = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&self), 1);
    XSizeHints size{};
    size.flags = USPosition | USSize | PMinSize | PMaxSize;
    size.x = x, size.y = y;
    size.width = size.min_width = size.max_width = static_cast<int>(width);
    size.height = size.min_height = size.max_height = static_cast<int>(height);
    XSetWMNormalHints(d, w, &size);
    const GC gc = x11.gc = XCreateGC(d, w, 0, nullptr);

    // The pixels outlive the image, which is taken apart before it is freed.
    const int64_t stride = int64_t{width} * 4;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
    XImage* image = x11.image = XCreateImage(d, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                             width, height, 32, static_cast<int>(stride));
    if (image == nullptr) return 2;
    image->byte_order = LSBFirst;

    std::unique_ptr<AudioOutput> tone;
    if (!sink.empty()) {
        tone = play_tone(sink, hz);
        if (!tone) {
            std::fprintf(stderr, "counter_window: sink %s does not play\n", sink.c_str());
            return 3;
        }
    }

    XMapRaised(d, w);
    bool shown = false;
    bool told = false;
    int status = 0;
    const int64_t t0 = monotonic_us();
    const int64_t period = 1'000'000 / e2e::kCounterFps;
    int64_t drawn = -1;
    int64_t remap = 0;
    std::string input;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify) shown = true;
            if (e.type == Expose) drawn = -1;
        }
        if (tone_ended.load()) {
            std::fprintf(stderr, "counter_window: sink %s does not play\n", sink.c_str());
            status = 3;
            break;
        }
        // Ready once the window shows and its tone plays.
        if (shown && !told && (!tone || tone_heard.load())) {
            told = true;
            std::printf("ready %lu %lld\n", static_cast<unsigned long>(w), static_cast<long long>(t0));
            std::fflush(stdout);
        }
        const int64_t now = monotonic_us();
        if (!shown && now >= remap) {
            // A map request that meets a window manager still starting up
            // can be lost: asked again until the window shows.
            XMapRaised(d, w);
            remap = now + 200'000;
        }
        // The counter follows the clock, so a late turn skips numbers
        // rather than drifting.
        const int64_t counter = (now - t0) / period;
        if (counter != drawn) {
            e2e::draw_counter(pixels.data(), stride, width, height, static_cast<uint32_t>(counter));
            XPutImage(d, w, gc, image, 0, 0, 0, 0, width, height);
            drawn = counter;
        }
        XFlush(d);
        const int64_t next = t0 + (counter + 1) * period;
        const int timeout = static_cast<int>(std::max<int64_t>(0, (next - monotonic_us() + 999) / 1000));
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        // Until ready, the tone is looked at every 10 ms.
        if (poll(fds, 2, told ? timeout : std::min(timeout, 10)) < 0) break;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            input.append(buf, static_cast<size_t>(n));
            if (input.find("quit\n") != std::string::npos) break;
            if (input.size() > 4096) input.clear();
        }
    }
    if (tone) tone->stop();
    return status;
}
