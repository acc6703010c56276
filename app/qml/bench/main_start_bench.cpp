// How long the main window takes from the program's start to its first
// frame, with the real controller, and the resident memory then; one fresh
// process a measurement, since a second window in the same process finds
// the documents and the style already loaded. Goals: at most 300 ms to the
// first frame offscreen, 800 ms on a private display (llvmpipe), 150 MB
// resident after it. With --private-display it also drags the window by its
// title bar for 2 s (60 moves of xdotool) and counts the settings file's
// writes. Goal: at most 5.

#include "app/qml/bench/main_window_bench.h"
#include "app/qml/testing/qml_testing.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

std::chrono::steady_clock::time_point g_start;
int g_argc = 0;
char** g_argv = nullptr;
tolvenbridge::app::testing::PrivateDisplay* g_display = nullptr;

// On the private display one application serves the whole run and is left
// standing: a second one on xcb crashes, and destroying it unloads the GL
// driver. Offscreen each measurement gets its own.
QApplication* shared_application() {
    if (g_display == nullptr) return nullptr;
    static QApplication* const standing = new QApplication(g_argc, g_argv);
    return standing;
}

using tolvenbridge::app::bench::prepare_main;

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_MainFirstFrame(benchmark::State& state) {
    double first_ms = 0, resident = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        ::setenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8().constData(), 1);
        ::setenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8().constData(), 1);
        std::unique_ptr<QApplication> own;
        QApplication* app = shared_application();
        if (app == nullptr) {
            own = std::make_unique<QApplication>(g_argc, g_argv);
            app = own.get();
        }
        QQmlApplicationEngine engine;
        prepare_main(engine, home);
        bool framed = false;
        QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, app, [&](QObject* object, const QUrl&) {
            auto* window = qobject_cast<QQuickWindow*>(object);
            if (window == nullptr) {
                app->exit(1);
                return;
            }
            QObject::connect(window, &QQuickWindow::frameSwapped, app, [&] {
                if (framed) return;
                framed = true;
                first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
                resident = resident_mib();
                app->exit(0);
            });
        });
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        if (app->exec() != 0 || !framed) {
            state.SkipWithError("the main window did not load");
            return;
        }
        state.SetIterationTime(first_ms / 1000.0);
    }
    state.counters["first_frame_ms"] = first_ms;
    state.counters["goal_ms"] = g_display != nullptr ? 800 : 300;
    state.counters["resident_MiB"] = resident;
    state.counters["goal_MiB"] = 150;
}

// One measurement: the process's first window is the only one that counts.
BENCHMARK(BM_MainFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return tolvenbridge::app::testing::run_program(all, g_display->environment(), "/dev/null");
}

// Writes of the file named name in the folder watched by fd so far: a
// QSettings write ends in a rename onto it or a close after writing.
int count_writes(int fd, const std::string& name) {
    int writes = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name && (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0)
                ++writes;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return writes;
}

void BM_WindowDragWrites(benchmark::State& state) {
    if (g_display == nullptr) {
        state.SkipWithError("needs --private-display");
        return;
    }
    int writes = -1;
    for (auto _ : state) {
        QTemporaryDir home;
        ::setenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8().constData(), 1);
        std::unique_ptr<QApplication> own;
        QApplication* app = shared_application();
        if (app == nullptr) {
            own = std::make_unique<QApplication>(g_argc, g_argv);
            app = own.get();
        }
        QQmlApplicationEngine engine;
        prepare_main(engine, home);
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        auto* window = engine.rootObjects().isEmpty() ? nullptr
                                                      : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (window == nullptr || !QTest::qWaitForWindowExposed(window)) {
            state.SkipWithError("the main window did not show");
            return;
        }
        // Past the start's own saves and the first batched write.
        QTest::qWait(1500);
        const QString file = QSettings().fileName();
        const std::string folder = QFileInfo(file).absolutePath().toStdString();
        const std::string name = QFileInfo(file).fileName().toStdString();
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        // The title bar: above the client area, inside the frame.
        const QPoint grip = window->framePosition() + QPoint(window->width() / 2, (window->y() - window->framePosition().y()) / 2);
        if (xdotool({"mousemove", std::to_string(grip.x()), std::to_string(grip.y())}) != 0 ||
            xdotool({"mousedown", "1"}) != 0) {
            ::close(fd);
            state.SkipWithError("xdotool failed");
            return;
        }
        for (int i = 0; i < 60; ++i) {
            xdotool({"mousemove_relative", "--", "3", "2"});
            QTest::qWait(33);
        }
        xdotool({"mouseup", "1"});
        QTest::qWait(2000);
        writes = count_writes(fd, name);
        ::close(fd);
        // How far the window went: a drag that moved nothing measures nothing.
        state.counters["moved_px"] = window->framePosition().x() - (grip.x() - window->width() / 2);
    }
    state.counters["ini_writes"] = writes;
    state.counters["goal_writes"] = 5;
}

BENCHMARK(BM_WindowDragWrites)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    g_start = std::chrono::steady_clock::now();
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<tolvenbridge::app::testing::PrivateDisplay> display;
    if (argc > 1 && std::strcmp(argv[1], "--private-display") == 0) {
        display = std::make_unique<tolvenbridge::app::testing::PrivateDisplay>();
        if (const std::string why = display->start(false); !why.empty()) {
            std::fprintf(stderr, "main_start_bench needs a private display: %s\n", why.c_str());
            return 0;
        }
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("DISPLAY", display->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("XDG_RUNTIME_DIR", display->runtime_folder().c_str(), 1);
        g_display = display.get();
        --argc;
        ++argv;
        argv[0] = const_cast<char*>("main_start_bench");
        // The program's start is counted from here: the display is no part of it.
        g_start = std::chrono::steady_clock::now();
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    g_argc = argc;
    g_argv = argv;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
