// How long the main window takes from the program's start to its first
// frame, offscreen, with the real controller, and the resident memory
// then; one fresh process a measurement, since a second window in the same
// process finds the documents and the style already loaded. Goals: at most
// 300 ms to the first frame and 150 MB resident after it.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

std::chrono::steady_clock::time_point g_start;
int g_argc = 0;
char** g_argv = nullptr;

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
        QApplication app(g_argc, g_argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
        QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.setInitialProperties({{QStringLiteral("appVersion"), QStringLiteral("bench")},
                                     {QStringLiteral("link"), QString()},
                                     {QStringLiteral("statsEvery"), 0},
                                     {QStringLiteral("dataFolder"), QUrl::fromLocalFile(home.path())},
                                     {QStringLiteral("systemInfo"), QStringLiteral("bench")}});
        bool framed = false;
        QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &app, [&](QObject* object, const QUrl&) {
            auto* window = qobject_cast<QQuickWindow*>(object);
            if (window == nullptr) {
                app.exit(1);
                return;
            }
            QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
                if (framed) return;
                framed = true;
                first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
                resident = resident_mib();
                app.exit(0);
            });
        });
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        if (app.exec() != 0 || !framed) {
            state.SkipWithError("the main window did not load");
            return;
        }
        state.SetIterationTime(first_ms / 1000.0);
    }
    state.counters["first_frame_ms"] = first_ms;
    state.counters["goal_ms"] = 300;
    state.counters["resident_MiB"] = resident;
    state.counters["goal_MiB"] = 150;
}

// One measurement: the process's first window is the only one that counts.
BENCHMARK(BM_MainFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    g_start = std::chrono::steady_clock::now();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    g_argc = argc;
    g_argv = argv;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
