// What the start pages cost the GUI thread, with the fake controller:
// - the home page with 5 pins and 3 recent rooms, from a change of the pins
//   to both lists laid out again (the pins' cards made anew, each recent
//   row's "Pin room" asked again). Goal: at most 2 ms.
// - on a private display (Xvfb + openbox, drawing on its own thread), one
//   frame of the walking logo beside one frame of an empty window in the
//   same run. Goal: at most 0.5 ms a frame more than the empty window.
// Each iteration's time is the GUI thread's CPU time (CLOCK_THREAD_CPUTIME_ID).
// Without a private display, or with --offscreen, the lists run offscreen
// and the logo is skipped.

#include "app/qml/bench/main_window_bench.h"
#include "app/qml/testing/fake_call/fake_call_controller.h"
#include "app/qml/testing/qml_testing.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool g_on_display = false;

QVariantList pins(const QString& title) {
    QVariantList list;
    for (int i = 0; i < 5; ++i)
        list.append(QVariantMap{{QStringLiteral("link"), QStringLiteral("tolvenbridge://r/pin%1").arg(i)},
                                {QStringLiteral("title"), QStringLiteral("%1 %2").arg(title).arg(i)}});
    return list;
}

void BM_HomeListsAfterAPinChange(benchmark::State& state) {
    QTemporaryDir home;
    ::setenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8().constData(), 1);
    QQmlApplicationEngine engine;
    tolvenbridge::app::bench::prepare_main(engine, home);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects()[0]);
    auto* call = window == nullptr ? nullptr : window->findChild<tolvenbridge::app::FakeCallController*>();
    if (call == nullptr) {
        state.SkipWithError("the main window did not load");
        return;
    }
    call->setProperty("name", QStringLiteral("Ann"));
    QVariantList recent;
    for (int i = 0; i < 3; ++i)
        recent.append(QVariantMap{{QStringLiteral("link"), QStringLiteral("tolvenbridge://r/left%1").arg(i)},
                                  {QStringLiteral("names"), QStringList{QStringLiteral("Ann"), QStringLiteral("Bo")}},
                                  {QStringLiteral("left"), QDateTime::currentDateTime()}});
    call->setProperty("recentRooms", recent);
    window->setProperty("loginSaved", true);
    auto* pinned = window->findChild<QQuickItem*>(QStringLiteral("pinnedList"));
    if (pinned == nullptr || !QTest::qWaitForWindowExposed(window)) {
        state.SkipWithError("no pinned list shown");
        return;
    }
    const QVariantList lists[2] = {pins(QStringLiteral("Room")), pins(QStringLiteral("Team"))};
    int turn = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        call->setProperty("pinnedRooms", lists[turn ^= 1]);
        if (!QQuickTest::qWaitForPolish(pinned, 1000)) {
            state.SkipWithError("the lists were not laid out");
            return;
        }
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
    state.counters["goal_ms"] = 2;
}

constexpr char kLogo[] =
    "import QtQuick\nimport Tolvenbridge 1.0\nAppLogo { width: 140; height: 140; running: true }\n";
constexpr char kEmpty[] = "import QtQuick\nItem { width: 140; height: 140 }\n";

void frames(benchmark::State& state, const char* source) {
    if (!g_on_display) {
        state.SkipWithError("needs the private display");
        return;
    }
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQuickWindow window;
    window.resize(300, 300);
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/bench.qml")));
    std::unique_ptr<QObject> scene(component.create());
    auto* item = qobject_cast<QQuickItem*>(scene.get());
    if (item == nullptr) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    item->setParentItem(window.contentItem());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10'000)) {
        state.SkipWithError("the window was not shown");
        return;
    }
    int swapped = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&swapped] { ++swapped; });
    for (auto _ : state) {
        const int before = swapped;
        // The empty window animates nothing: ask for the frame, as the
        // logo's animation does.
        window.update();
        const double start = thread_cpu_seconds();
        // Blocking until the swap's queued signal arrives: the overload
        // with a time limit returns at once when nothing is pending, and
        // looping on it would count the wait as work.
        while (swapped == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
    state.counters["goal_ms_more_than_empty"] = 0.5;
}

void BM_EmptyWindowFrame(benchmark::State& state) { frames(state, kEmpty); }
void BM_RunningLogoFrame(benchmark::State& state) { frames(state, kLogo); }

BENCHMARK(BM_HomeListsAfterAPinChange)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_EmptyWindowFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_RunningLogoFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool offscreen = argc > 1 && std::string(argv[1]) == "--offscreen";
    tolvenbridge::app::testing::PrivateDisplay display;
    std::string name = "start_pages_bench", platform = "-platform", backend = "offscreen", option = "-display";
    std::string number;
    if (const std::string why = offscreen ? "--offscreen" : display.start(false); why.empty()) {
        g_on_display = true;
        backend = "xcb";
        number = display.display();
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // Drawing on a thread of its own, so the GUI thread's time is the
        // animation, the bindings and the scene's sync, not Mesa's drawing.
        ::setenv("QSG_RENDER_LOOP", "threaded", 1);
        ::setenv("XDG_RUNTIME_DIR", display.runtime_folder().c_str(), 1);
    } else {
        std::fprintf(stderr, "start_pages_bench: no private display (%s): the lists offscreen only\n", why.c_str());
    }
    char* qt_argv[] = {name.data(), platform.data(), backend.data(), option.data(), number.data(), nullptr};
    int qt_argc = g_on_display ? 5 : 3;
    QApplication app(qt_argc, qt_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
