// The GUI thread's time a frame while 50 speaking avatars breathe, on a
// private display (Xvfb + openbox, the window active so the glow runs),
// beside 50 bare Rectangles holding a Label, which animate nothing. Each
// iteration is one frame; its time is the GUI thread's CPU time over it
// (CLOCK_THREAD_CPUTIME_ID), the scene's sync included. Goal: at most 1 ms
// a frame more than the bare scene.

#include "app/qml/testing/qml_testing.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kAvatars[] =
    "import QtQuick\nimport Tolvenbridge 1.0\nGrid { columns: 10; spacing: 16; padding: 16\n"
    "  Repeater { model: 50; Avatar { width: 36; height: 36; name: \"bob\"; tag: \"abc\" + index; speaking: true } } }\n";
constexpr char kBare[] =
    "import QtQuick\nimport QtQuick.Controls\nGrid { columns: 10; spacing: 16; padding: 16\n"
    "  Repeater { model: 50; Rectangle { width: 36; height: 36; radius: 18; color: \"#9b59b6\"\n"
    "    Label { anchors.centerIn: parent; text: \"B\"; font.bold: true } } } }\n";

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

QQmlEngine* engine = nullptr;

void run(benchmark::State& state, const char* source) {
    QQuickWindow window;
    window.resize(560, 300);
    QQmlComponent component(engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/bench.qml")));
    std::unique_ptr<QObject> scene(component.create());
    auto* item = qobject_cast<QQuickItem*>(scene.get());
    if (item == nullptr) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    item->setParentItem(window.contentItem());
    window.show();
    window.requestActivate();
    if (!QTest::qWaitForWindowActive(&window, 10'000)) {
        state.SkipWithError("the window did not become active");
        return;
    }
    int frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; });
    for (auto _ : state) {
        const int before = frames;
        // The bare scene animates nothing: ask for the frame, as an
        // animation does.
        window.update();
        const double start = thread_cpu_seconds();
        while (frames == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
}

void BM_BareRectanglesFrame(benchmark::State& state) { run(state, kBare); }
void BM_SpeakingAvatarsFrame(benchmark::State& state) { run(state, kAvatars); }

BENCHMARK(BM_BareRectanglesFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_SpeakingAvatarsFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tolvenbridge::app::testing::PrivateDisplay display;
    if (const std::string why = display.start(false); !why.empty()) {
        std::fprintf(stderr, "avatar_frame_bench needs a private display: %s\n", why.c_str());
        return 0;
    }
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Drawing on a thread of its own, so the GUI thread's time is the
    // animations, the bindings and the scene's sync, not Mesa's drawing.
    ::setenv("QSG_RENDER_LOOP", "threaded", 1);
    ::setenv("XDG_RUNTIME_DIR", display.runtime_folder().c_str(), 1);
    std::string name = "avatar_frame_bench", platform = "-platform", xcb = "xcb", option = "-display";
    std::string number = display.display();
    char* qt_argv[] = {name.data(), platform.data(), xcb.data(), option.data(), number.data(), nullptr};
    int qt_argc = 5;
    QApplication app(qt_argc, qt_argv);
    {
        QQmlEngine own;
        own.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine = &own;
        benchmark::RunSpecifiedBenchmarks();
        engine = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
