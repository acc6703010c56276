// The cost of a 1080p screen picture on a private Xvfb while a window is
// redrawn at 60 Hz: our shared-memory grab beside ffmpeg's x11grab on the
// same display in the same run, and the grab with its NV12 conversion.

#include <benchmark/benchmark.h>

#include "engine/src/devices/nv12_converter.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_testing.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>
#include <optional>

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

    Scene() {
        if (display.name().empty()) return;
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

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
