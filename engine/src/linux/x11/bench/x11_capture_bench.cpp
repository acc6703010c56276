// The cost of a 1080p screen picture on a private Xvfb while a window is
// redrawn at 60 Hz: our shared-memory grab beside ffmpeg's x11grab on the
// same display in the same run, the grab with its NV12 conversion, and the
// time from a picture's capture to its libx264 packet at 1080p30, over that
// window's flat redraw and over a scrolling detailed picture.

#include <benchmark/benchmark.h>

#include "engine/src/devices/nv12_converter.h"
#include "engine/src/devices/video_encoder.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_testing.h"

#include <sys/resource.h>
#include <sys/wait.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::Child;
using testing::TestDisplay;
using testing::TestWindow;

// One display with a busy window for every benchmark of the run.
struct Scene {
    TestDisplay display;
    std::optional<TestWindow> window;
    std::unique_ptr<CaptureSystem> system;
    std::unique_ptr<CaptureFeed> feed;
    bool whole_monitor = false;  // the whole screen as the RandR monitor TB-WHOLE

    Scene() {
        if (display.name().empty()) return;
        whole_monitor = display.set_monitor("TB-WHOLE", 0, 0, 1920, 1080);
        window.emplace(display, std::vector<std::string>{"--class", "Busy", "--size", "1280x720", "--pos", "100,100",
                                                         "--redraw", "60"});
        auto opened = open_x11_capture(display.name());
        if (!opened) return;
        system = std::move(opened).value();
        auto f = system->open_monitor(MonitorArea{"whole", 0, 0, 1920, 1080});
        if (f) feed = std::move(f).value();
    }
    static Scene& get() {
        static Scene scene;
        return scene;
    }
};

void BM_Grab1080p(benchmark::State& state) {
    Scene& scene = Scene::get();
    if (!scene.feed) return state.SkipWithError("no private X display");
    for (auto _ : state) {
        auto image = scene.feed->grab(false);
        if (!image) return state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(image.value().data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Grab1080p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrabAndNv12_1080p(benchmark::State& state) {
    Scene& scene = Scene::get();
    if (!scene.feed) return state.SkipWithError("no private X display");
    const Nv12Converter converter(PixelFormat::NV12, VideoColor{});
    for (auto _ : state) {
        auto image = scene.feed->grab(false);
        if (!image) return state.SkipWithError("grab failed");
        auto picture = converter.convert(image.value(), 1920, 1080, 0);
        if (!picture) return state.SkipWithError("no picture");
        benchmark::DoNotOptimize(picture->planes[0].data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GrabAndNv12_1080p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// ffmpeg grabbing as fast as it can into nothing; its CPU time (user and
// system, from the reaped child) per picture is the reference.
void BM_FfmpegX11grab1080p(benchmark::State& state) {
    Scene& scene = Scene::get();
    if (!scene.feed) return state.SkipWithError("no private X display");
    const int frames = 300;
    double cpu_seconds = 0;
    for (auto _ : state) {
        Child ffmpeg;
        if (!ffmpeg.spawn({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "1000",
                           "-video_size", "1920x1080", "-i", scene.display.name(), "-frames:v", std::to_string(frames),
                           "-f", "null", "-"},
                          {})) {
            return state.SkipWithError("no ffmpeg");
        }
        int status = 0;
        rusage usage{};
        wait4(ffmpeg.pid(), &status, 0, &usage);
        ffmpeg.forget();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("ffmpeg failed");
        cpu_seconds += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    }
    state.counters["cpu_ms_per_picture"] =
        1000 * cpu_seconds / (static_cast<double>(state.iterations()) * frames);
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_FfmpegX11grab1080p)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A flat redraw leaves the encoder next to nothing to code. This paints a
// detailed picture over the busy window instead (coloured blocks on smooth
// bands, 1280x720), scrolled 8 pixels at each of 60 steps a second, from a
// connection of its own.
class ScrollingPicture {
public:
    static constexpr int kWidth = 1280, kHeight = 720, kSpan = 2 * kWidth;

    explicit ScrollingPicture(const std::string& display) : pixels_(static_cast<size_t>(kSpan) * kHeight) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kSpan; ++x) {
                const auto band = static_cast<uint32_t>(127.5 + 127.5 * std::sin(x * 0.013 + y * 0.021));
                const uint32_t block = static_cast<uint32_t>((x / 16) * 37 + (y / 16) * 91) & 0xff;
                pixels_[static_cast<size_t>(y) * kSpan + x] =
                    ((x / 16 + y / 16) % 2 == 0) ? (block << 16 | band << 8 | (255 - block)) : (band << 16 | block);
            }
        }
        display_ = XOpenDisplay(display.c_str());
        if (display_ == nullptr) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const int screen = DefaultScreen(display_);
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 100, 100, kWidth, kHeight, 0,
                                DefaultDepth(display_, screen), InputOutput, DefaultVisual(display_, screen),
                                CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        image_ = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap, 0,
                              reinterpret_cast<char*>(pixels_.data()), kSpan, kHeight, 32, kSpan * 4);
        XSync(display_, False);
        if (image_ != nullptr) thread_ = std::jthread([this](std::stop_token stop) { paint(stop); });
    }
    ~ScrollingPicture() {
        thread_ = {};
        if (display_ == nullptr) return;
        if (image_ != nullptr) {
            image_->data = nullptr;  // the pixels are ours
            XDestroyImage(image_);
        }
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    ScrollingPicture(const ScrollingPicture&) = delete;
    ScrollingPicture& operator=(const ScrollingPicture&) = delete;
    bool painting() const { return thread_.joinable(); }

private:
    void paint(std::stop_token stop) {
        auto next = std::chrono::steady_clock::now();
        for (int step = 0; !stop.stop_requested(); ++step) {
            XPutImage(display_, window_, gc_, image_, (step * 8) % kWidth, 0, 0, 0, kWidth, kHeight);
            XSync(display_, False);
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<uint32_t> pixels_;
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    std::jthread thread_;
};

// The share as a call runs it: the whole screen captured at 30 pictures a
// second, each picture encoded by the software H.264 row as it arrives, on
// the capture thread. A packet carries its picture's capture time (the
// clock's now when the change was taken), so its latency is the clock at
// the packet less that. The first half second settles the encoder and is
// not counted.
void BM_CaptureToPacket1080p30(benchmark::State& state, bool scrolling) {
    Scene& scene = Scene::get();
    if (!scene.feed) return state.SkipWithError("no private X display");
    std::optional<ScrollingPicture> painter;
    if (scrolling && !painter.emplace(scene.display.name()).painting()) return state.SkipWithError("no painting");
    if (!scene.whole_monitor) return state.SkipWithError("no monitor");
    const EncoderRow* row = encoder_row_for(1, false);
    if (row == nullptr || std::strcmp(row->name, "libx264") != 0) return state.SkipWithError("no libx264");
    VideoEncoderConfig settings;
    settings.codec = 1;
    settings.width = 1920;
    settings.height = 1080;
    settings.frame_rate_num = 30;
    settings.frame_rate_den = 1;
    settings.bitrate = 4'000'000;
    settings.encoder = row->name;
    settings.allow_hardware = false;
    auto made = make_video_encoder(settings);
    if (!made) return state.SkipWithError("libx264 does not open");
    auto& encoder = static_cast<FfmpegVideoEncoder&>(*made.value());
    uint8_t* preset = nullptr;
    av_opt_get(encoder.context()->priv_data, "preset", 0, &preset);
    state.SetLabel(std::string(row->name) + " " + (preset != nullptr ? reinterpret_cast<char*>(preset) : "?"));
    av_free(preset);

    ScreenCaptureConfig request;
    request.screen = true;
    request.fps = 30;
    request.name = "monitor:TB-WHOLE";
    auto capture = make_screen_capture_on(scene.display.name(), request, {});
    if (!capture) return state.SkipWithError("no capture of the whole screen");

    constexpr int64_t kSettleUs = 500'000;
    constexpr size_t kCounted = 300;  // ten seconds at 30 pictures a second
    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> latency_ms, convert_ms;
    int64_t first = -1;
    bool failed = false;
    size_t pictures = 0;
    uint64_t packet_bytes = 0;
    auto on_packet = [&](const EncodedFrame& packet) {
        const double ms = static_cast<double>(SteadyClock::instance().now().time_since_epoch().count() -
                                              packet.timestamp) / 1000;
        std::lock_guard lock(mutex);
        if (packet.timestamp - first >= kSettleUs) {
            latency_ms.push_back(ms);
            packet_bytes += packet.payload.size();
        }
        if (latency_ms.size() >= kCounted) done.notify_all();
    };
    auto sink = [&](VideoFrame picture) {
        const double ms =
            static_cast<double>(SteadyClock::instance().now().time_since_epoch().count() - picture.time) / 1000;
        bool key = false;
        {
            std::lock_guard lock(mutex);
            if (first < 0) first = picture.time, key = true;
            if (picture.time - first >= kSettleUs) convert_ms.push_back(ms);
            ++pictures;
        }
        if (!encoder.encode(picture, key, PacketCallback::of(on_packet))) {
            std::lock_guard lock(mutex);
            failed = true;
            done.notify_all();
        }
    };
    auto on_error = [&](Result<void>) {
        std::lock_guard lock(mutex);
        failed = true;
        done.notify_all();
    };
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!capture.value()->start(sink, on_error)) return state.SkipWithError("the capture does not start");
        {
            std::unique_lock lock(mutex);
            done.wait_for(lock, std::chrono::seconds(60), [&] { return failed || latency_ms.size() >= kCounted; });
        }
        capture.value()->stop();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed || latency_ms.size() < kCounted) return state.SkipWithError("the stream ended early");
    auto percentile = [](std::vector<double> values, double share) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
    };
    state.counters["p50_ms"] = percentile(latency_ms, 0.50);
    state.counters["p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["max_ms"] = percentile(latency_ms, 1.0);
    state.counters["grab_nv12_p50_ms"] = percentile(convert_ms, 0.50);
    state.counters["packets"] = static_cast<double>(latency_ms.size());
    state.counters["bytes_per_packet"] = static_cast<double>(packet_bytes) / static_cast<double>(latency_ms.size());
    state.counters["pictures_per_s"] = static_cast<double>(pictures) / seconds;
    state.counters["goal_p99_ms"] = 50;
}
BENCHMARK_CAPTURE(BM_CaptureToPacket1080p30, flat_redraw, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureToPacket1080p30, scrolling_picture, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
