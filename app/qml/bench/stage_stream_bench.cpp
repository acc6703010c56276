// The stage under a full load of pictures on a private display (Xvfb +
// openbox, Mesa's software OpenGL, threaded render loop): a 1080p share at
// 60 pictures a second into the watched picture and six 720p cameras at 30
// into the member tiles, each from a producer thread of its own, as the
// controller's decoders deliver them. Measured: the GUI thread's CPU time
// per delivered picture (goal: at most 20 us; the GUI thread is told only
// of size changes), the render thread's time a frame (sync to swap, to be
// read beside video_upload_bench's figure), and the resident memory's
// growth after the first fifth of the run (goal: within 5 MiB). Then the
// own share preview: a producer hands pictures to the controller's
// sharePreview only while it is set, as the controller does, and the
// pictures that reach the view while it is folded or resting are counted
// (goal: 0).
//
// --seconds=N sets the loaded run's length (default 10; the goal's own run
// is 300).

#include "app/qml/testing/fake_call/fake_call_controller.h"
#include "app/qml/testing/qml_testing.h"
#include "app/video/video_view.h"
#include "engine/src/devices/video_frame.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QEventLoop>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace tolvenbridge::app {
namespace {

int g_seconds = 10;

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VideoFrame picture(uint32_t width, uint32_t height, int shade) {
    PictureBlock block(PixelFormat::I420, width, height);
    for (unsigned i = 0; i < 3; ++i) {
        for (uint64_t y = 0; y < plane_rows(PixelFormat::I420, i, height); ++y) {
            std::memset(block.planes[i].data + static_cast<int64_t>(y) * block.planes[i].stride,
                        static_cast<int>(shade + y % 64), plane_row_bytes(PixelFormat::I420, i, width));
        }
    }
    return block.stamp(0, {});
}

// A decoder's thread: one picture every period into a sink until told to
// stop.
class Producer {
public:
    using Target = std::function<std::function<void(VideoFrame)>()>;

    Producer(Target target, VideoFrame frame, std::chrono::microseconds period)
        : target_(std::move(target)), frame_(std::move(frame)), period_(period) {}
    ~Producer() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (!stopping_.load()) {
                next += period_;
                std::this_thread::sleep_until(next);
                if (std::function<void(VideoFrame)> sink = target_()) {
                    sink(frame_);  // shares the pixels, as a decoder's frame does
                    delivered_.fetch_add(1);
                }
            }
        });
    }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int64_t delivered() const { return delivered_.load(); }
    void reset() { delivered_.store(0); }

private:
    Target target_;
    VideoFrame frame_;
    std::chrono::microseconds period_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> delivered_{0};
    std::thread thread_;
};

VideoView* view_of(QObject* item, const char* property) {
    return qobject_cast<VideoView*>(item == nullptr ? nullptr : item->property(property).value<QObject*>());
}

// What the controller does with its sharePreview: the view's sink while it
// is set, nothing otherwise. GUI thread sets, the producer reads.
struct PreviewTarget {
    std::mutex mutex;
    std::function<void(VideoFrame)> sink;

    void follow(FakeCallController* call) {
        std::lock_guard lock(mutex);
        VideoView* view = call->sharePreview();
        sink = view != nullptr ? view->sink() : std::function<void(VideoFrame)>();
    }
    std::function<void(VideoFrame)> get() {
        std::lock_guard lock(mutex);
        return sink;
    }
};

// The GUI thread's event loop for a while, sleeping between events, so its
// CPU time is what the window really costs.
void pump(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The share and the six cameras streamed into the views for the run's
// length, with the figures as the benchmark's counters.
void stream(benchmark::State& state, QQuickWindow* window, VideoView* share, const std::vector<VideoView*>& views) {
    // Render thread: from the start of a frame's sync to its swap.
    std::atomic<int64_t> sync_started{0}, render_ns{0};
    std::atomic<int64_t> frames{0};
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [&] { sync_started.store(now_ns()); },
                     Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        render_ns.fetch_add(now_ns() - sync_started.load());
        frames.fetch_add(1);
    }, Qt::DirectConnection);

    std::vector<std::unique_ptr<Producer>> producers;
    auto share_sink = share->sink();
    producers.push_back(std::make_unique<Producer>([share_sink] { return share_sink; }, picture(1920, 1080, 60),
                                                   std::chrono::microseconds(16'667)));
    for (VideoView* view : views) {
        auto sink = view->sink();
        producers.push_back(std::make_unique<Producer>([sink] { return sink; }, picture(1280, 720, 100),
                                                       std::chrono::microseconds(33'333)));
    }

    double gui_us = 0, render_ms = 0, growth = 0, pictures = 0, drawn = 0;
    for (auto _ : state) {
        for (auto& p : producers) p->start();
        // The first fifth settles the pools and caches; then the GUI
        // thread and the memory are measured over the rest.
        pump(g_seconds * 1000 / 5);
        const double rss_start = resident_mib();
        for (auto& p : producers) p->reset();
        const int64_t frames_start = frames.load(), render_start = render_ns.load();
        const double cpu_start = thread_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        pump(g_seconds * 1000 * 4 / 5);
        const double cpu = thread_cpu_seconds() - cpu_start;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (auto& p : producers) p->stop();
        for (auto& p : producers) pictures += static_cast<double>(p->delivered());
        drawn = static_cast<double>(frames.load() - frames_start);
        gui_us = pictures > 0 ? cpu * 1e6 / pictures : 0;
        render_ms = drawn > 0 ? static_cast<double>(render_ns.load() - render_start) / drawn / 1e6 : 0;
        growth = resident_mib() - rss_start;
        state.SetIterationTime(wall);
    }
    state.counters["gui_us_per_picture"] = gui_us;
    state.counters["goal_gui_us"] = 20;
    state.counters["render_ms_per_frame"] = render_ms;
    state.counters["frames"] = drawn;
    state.counters["pictures"] = pictures;
    state.counters["rss_growth_MiB"] = growth;
    state.counters["goal_rss_MiB"] = 5;
    state.counters["seconds"] = g_seconds;
}

void BM_StageUnderLoad(benchmark::State& state) {
    QTemporaryDir home;
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{QStringLiteral("appVersion"), QStringLiteral("bench")},
         {QStringLiteral("link"), QString()},
         {QStringLiteral("statsEvery"), 0},
         {QStringLiteral("dataFolder"), QUrl::fromLocalFile(home.path())},
         {QStringLiteral("systemInfo"), QStringLiteral("bench")}}));
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* call = root ? root->findChild<FakeCallController*>() : nullptr;
    QObject* stage = root ? root->findChild<QObject*>(QStringLiteral("stage")) : nullptr;
    if (window == nullptr || call == nullptr || stage == nullptr) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    if (!QTest::qWaitForWindowExposed(window, 10'000)) {
        state.SkipWithError("the window was not exposed");
        return;
    }

    // In a room, watching a share, six members with their cameras shown.
    std::vector<MemberRow> rows;
    for (int i = 0; i < 6; ++i) {
        MemberRow row;
        row.peerId = QString(64, QChar(u'a' + i));
        row.peer = row.peerId.left(8);
        row.name = QStringLiteral("Member %1").arg(i);
        row.camera = row.cameraShown = true;
        rows.push_back(row);
    }
    call->setProperty("state", QVariant::fromValue(FakeCallController::State::InRoom));
    call->memberRows().setMembers(rows);
    call->setProperty("cameras", 6);
    call->setProperty("watching", QStringLiteral("p1"));
    pump(300);

    VideoView* share = view_of(stage, "picture");
    QObject* cameras = stage->property("cameras").value<QObject*>();
    QObject* tiles = cameras != nullptr ? cameras->property("memberTiles").value<QObject*>() : nullptr;
    std::vector<VideoView*> views;
    for (int i = 0; tiles != nullptr && i < 6; ++i) {
        QQuickItem* tile = nullptr;
        QMetaObject::invokeMethod(tiles, "itemAt", Q_RETURN_ARG(QQuickItem*, tile), Q_ARG(int, i));
        if (auto* view = tile != nullptr ? tile->findChild<VideoView*>(QStringLiteral("theirCamera")) : nullptr)
            views.push_back(view);
    }
    if (share == nullptr || views.size() != 6) {
        state.SkipWithError("the stage's views were not found");
        return;
    }

    stream(state, window, share, views);

    // The own share preview: live, folded, then resting behind another
    // window. The producer plays the controller.
    call->setProperty("watching", QString());
    call->setProperty("sharing", true);
    window->requestActivate();
    PreviewTarget target;
    target.follow(call);
    QObject::connect(call, &FakeCallController::sharePreviewChanged, call, [&] { target.follow(call); });
    Producer preview([&target] { return target.get(); }, picture(1920, 1080, 80), std::chrono::microseconds(16'667));
    const QString id = QString::number(window->winId());
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
    if (!QTest::qWaitFor([&] { return window->isActive(); }, 5000)) {
        state.SkipWithError("the window did not become active");
        return;
    }
    preview.start();
    pump(1000);
    const double live = static_cast<double>(preview.delivered());

    root->setProperty("ownShareShown", false);
    // A picture the producer took before the fold may still land.
    pump(100);
    preview.reset();
    pump(1000);
    const double folded = static_cast<double>(preview.delivered());
    root->setProperty("ownShareShown", true);

    QWindow other;
    other.resize(200, 120);
    other.show();
    if (!QTest::qWaitForWindowExposed(&other, 5000)) {
        state.SkipWithError("the other window was not exposed");
        return;
    }
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(other.winId())});
    if (!QTest::qWaitFor([&] { return !window->isActive(); }, 5000)) {
        state.SkipWithError("the other window did not become active");
        return;
    }
    pump(100);
    preview.reset();
    pump(1000);
    const double resting = static_cast<double>(preview.delivered());
    preview.stop();
    state.counters["preview_live_pictures"] = live;
    state.counters["preview_folded_pictures"] = folded;
    state.counters["preview_resting_pictures"] = resting;
    state.counters["goal_preview_folded_resting"] = 0;
}

// The reference: the same seven views alone in a plain window, at the
// places the stage gives them, so the stage's own share of the GUI thread
// shows beside it.
void BM_BareViewsUnderLoad(benchmark::State& state) {
    QQuickWindow window;
    window.resize(940, 610);
    auto* share = new VideoView(window.contentItem());
    share->setPosition(QPointF(8, 8));
    share->setSize(QSizeF(686 - 218, 528));
    std::vector<VideoView*> views;
    for (int i = 0; i < 6; ++i) {
        auto* view = new VideoView(window.contentItem());
        view->setPosition(QPointF(8 + 686 - 210 + 3, 8 + i * 163.5 + 3));
        view->setSize(QSizeF(204, 151.5));
        views.push_back(view);
    }
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10'000)) {
        state.SkipWithError("the window was not exposed");
        return;
    }
    stream(state, &window, share, views);
}

BENCHMARK(BM_StageUnderLoad)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_BareViewsUnderLoad)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tolvenbridge::app

int main(int argc, char** argv) {
    // Our own flag, taken out before Google Benchmark reads the rest.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            tolvenbridge::app::g_seconds = std::max(1, std::atoi(argv[i] + 10));
            continue;
        }
        rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    tolvenbridge::app::testing::PrivateDisplay display;
    if (const std::string why = display.start(false); !why.empty()) {
        std::fprintf(stderr, "stage_stream_bench needs a private display: %s\n", why.c_str());
        return 0;
    }
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Drawing on a thread of its own, so the GUI thread's time is its own.
    ::setenv("QSG_RENDER_LOOP", "threaded", 1);
    ::setenv("XDG_RUNTIME_DIR", display.runtime_folder().c_str(), 1);
    ::setenv("DISPLAY", display.display().c_str(), 1);
    QTemporaryDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
    std::string name = "stage_stream_bench", platform = "-platform", xcb = "xcb", option = "-display";
    std::string number = display.display();
    char* qt_argv[] = {name.data(), platform.data(), xcb.data(), option.data(), number.data(), nullptr};
    int qt_argc = 5;
    // Left standing: destroying it unloads the GL driver.
    auto* app = new QApplication(qt_argc, qt_argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)app;
    return 0;
}
