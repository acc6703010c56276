// The machine-facing controller work, each beside its reference measured
// in the same run:
// - one push-to-talk poll beside a bare XQueryKeymap round trip on the same
//   private display: goal at most 1.5 times;
// - listAudioApps over 200 windows of other processes on a private display
//   (their process ids are not this one's; no /proc entry names them):
//   goal at most 20 ms on the GUI thread;
// - the one-second statistics tick for a call of 6 cameras, 6 voices, a
//   watched share with its sound and 12 paths, beside stats_table of the
//   same figures alone: goal at most 1.2 times. The tick's figures are
//   handed in, so the sample itself, which both would pay alike, is in
//   neither side.

#include "app/controllers/call_rig_testing.h"
#include "app/controllers/x11_push_to_talk.h"
#include "engine/src/call/call_report.h"
#include "engine/src/linux/x11/x11_capture.h"

#include <benchmark/benchmark.h>

#include <QTimer>

#include <chrono>

// Xlib's macros after every Qt header.
#include "engine/src/linux/x11/x11_testing.h"
#include <X11/Xatom.h>

namespace {

using namespace tolvenbridge;
using tolvenbridge::app::CallController;
using tolvenbridge::testing::TestDisplay;
using clock_type = std::chrono::steady_clock;

// Made on first use and ended (by its pids) at exit.
TestDisplay& display() {
    static TestDisplay d;
    return d;
}

void BM_PushToTalkPollBesideXQueryKeymap(benchmark::State& state) {
    app::testing::app();
    if (display().name().empty()) {
        state.SkipWithError(("no private X display: " + display().why()).c_str());
        return;
    }
    std::unique_ptr<app::PushToTalkKeys> keys = app::open_x11_push_to_talk(display().name());
    Display* bare = XOpenDisplay(display().name().c_str());
    clock_type::duration ours{}, reference{};
    bool held = false;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        held ^= keys->down(app::PttKey::RightAlt);
        const auto t1 = clock_type::now();
        char map[32];
        XQueryKeymap(bare, map);
        benchmark::DoNotOptimize(map);
        reference += clock_type::now() - t1;
        ours += t1 - t0;
    }
    benchmark::DoNotOptimize(held);
    XCloseDisplay(bare);
    const double n = static_cast<double>(state.iterations());
    state.counters["poll_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(reference).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(reference);
    state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_PushToTalkPollBesideXQueryKeymap);

void BM_ListAudioApps200Windows(benchmark::State& state) {
    app::testing::app();
    if (display().name().empty()) {
        state.SkipWithError(("no private X display: " + display().why()).c_str());
        return;
    }
    Display* d = XOpenDisplay(display().name().c_str());
    std::vector<Window> windows;
    for (int i = 0; i < 200; ++i) {
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 + i, 10 + i, 120, 80, 0, 0, 0);
        const unsigned long pid = 4'000'000UL + static_cast<unsigned long>(i);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(d, w, ("Program " + std::to_string(i) + " — a window with a title").c_str());
        XMapWindow(d, w);
        windows.push_back(w);
    }
    XSync(d, False);
    Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(display().name());
    if (!opened) {
        state.SkipWithError("the display lacks an extension capture needs");
        return;
    }
    std::shared_ptr<CaptureSystem> system(std::move(opened).value());
    // Until the window manager lists them all.
    for (int i = 0; i < 500 && system->windows().size() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app::testing::FakeEnvironment fake;
    CallController::Environment env = fake.make();
    env.listWindows = [system] { return system->windows(); };
    CallController controller(std::move(env));
    size_t listed = 0;
    for (auto _ : state) {
        controller.listAudioApps();
        listed = static_cast<size_t>(controller.audioApps().size());
    }
    for (Window w : windows) XDestroyWindow(d, w);
    XCloseDisplay(d);
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["goal_ms"] = 20;
}
BENCHMARK(BM_ListAudioApps200Windows)->Unit(benchmark::kMillisecond);

libkvel::PeerId member(int i) {
    libkvel::PeerId p;
    p.bytes.fill(static_cast<uint8_t>(0x10 + i));
    return p;
}

CallStats busy_call() {
    CallStats s;
    s.interval = 1'000'000;
    s.cpu = 35;
    const char* names[] = {"screen", "sound", "camera", "voice"};
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        SenderReport r;
        r.slot = slot;
        r.name = names[slot - 1];
        r.kind = slot % 2 == 1 ? 1 : 2;
        r.encoder = r.kind == 1 ? "h264" : "opus";
        r.bitrate = 2'000'000;
        r.viewers = 6;
        s.senders.push_back(r);
    }
    for (int i = 0; i < 6; ++i) {
        VideoReceiverReport v;
        v.peer = member(i);
        v.decoder = "h264";
        v.width = 640, v.height = 360, v.frame_rate = 30, v.bitrate = 600'000;
        for (int n = 0; n < 30; ++n) v.frame_times.add(33'000 + n * 100);
        s.cameras.push_back(v);
        AudioReceiverReport a;
        a.peer = member(i);
        a.decoder = "opus";
        a.frame_rate = 50;
        s.voices.push_back(a);
    }
    s.pictures = s.cameras.front();
    s.sound = s.voices.front();
    for (int i = 0; i < 12; ++i) {
        PathReport p;
        p.peer = member(i);
        p.round_trip = 20'000;
        p.bandwidth = 20'000'000;
        p.loss = 0.001;
        s.paths.push_back(p);
    }
    return s;
}

void BM_StatsTickBesideStatsTable(benchmark::State& state) {
    app::testing::ControllerRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the loopback server did not start");
        return;
    }
    const CallStats figures = busy_call();
    app::testing::RigMember& m = rig.add([&figures](CallController::Environment& env) {
        env.sampleStats = [&figures](StatsCollector&) { return figures; };
    });
    m->create();
    QTimer* tick = m.controller->findChild<QTimer*>("routeTimer");
    tick->stop();
    clock_type::duration ours{}, reference{}, copying{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        QMetaObject::invokeMethod(tick, "timeout");
        const auto t1 = clock_type::now();
        std::vector<StatsRow> table = stats_table(figures);
        benchmark::DoNotOptimize(table);
        const auto t2 = clock_type::now();
        // What handing the figures in costs the tick, which a real sample
        // (moved out of the collector) does not.
        CallStats copy = figures;
        benchmark::DoNotOptimize(copy);
        copying += clock_type::now() - t2;
        reference += t2 - t1;
        ours += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tick_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
    state.counters["stats_table_us"] = std::chrono::duration<double, std::micro>(reference).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(reference);
    state.counters["goal_ratio"] = 1.2;
    state.counters["copy_us"] = std::chrono::duration<double, std::micro>(copying).count() / n;
    state.counters["rows"] = static_cast<double>(m->stats().size());
    m->leave();
}
BENCHMARK(BM_StatsTickBesideStatsTable);

}  // namespace

BENCHMARK_MAIN();
