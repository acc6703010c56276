// What the settings dialog costs the GUI thread, offscreen, over the fake
// controller: its first opening (all seven pages laid out and drawn), a
// later opening, and the level meter following the microphone's level as
// the test sends it every 50 ms. Goals: at most 150 ms, 30 ms and 0.2 ms an
// update. Times are the GUI thread's CPU time, so the machine's load counts
// less than in wall time.

#include "app/language/language.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <time.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_LanguagePlugin)

namespace {

constexpr char kWindow[] = R"(
import QtQuick
import QtQuick.Controls
import Tolvenbridge 1.0
import Tolvenbridge.Call 1.0
ApplicationWindow {
    property alias dialog: dialog
    property alias call: call
    width: 1000
    height: 700
    visible: true
    CallController { id: call }
    SettingsDialog {
        id: dialog
        call: call
        trayAvailable: true
        minimizedKnown: true
        appVersion: "bench"
        systemInfo: "bench"
        dataFolder: "file:///tmp"
    }
}
)";

double thread_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Stage {
    QQmlEngine engine;
    std::unique_ptr<tolvenbridge::app::Language> language;
    std::unique_ptr<QObject> window;
    QObject* dialog = nullptr;
    QObject* call = nullptr;

    bool make() {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        language = std::make_unique<tolvenbridge::app::Language>(&engine,
                                                                 tolvenbridge::app::Language::SettingsFactory{});
        QQmlComponent component(&engine);
        component.setData(kWindow, QUrl(QStringLiteral("qrc:/settings_bench.qml")));
        window.reset(component.create());
        if (window == nullptr) return false;
        dialog = window->property("dialog").value<QObject*>();
        call = window->property("call").value<QObject*>();
        qobject_cast<QQuickWindow*>(window.get())->grabWindow();
        return dialog != nullptr && call != nullptr;
    }

    // Opens the dialog and draws it; the GUI thread's ms for that.
    double open() {
        auto* quick = qobject_cast<QQuickWindow*>(window.get());
        const double start = thread_ms();
        QMetaObject::invokeMethod(dialog, "open");
        quick->grabWindow();
        const double ms = thread_ms() - start;
        // The opening's animation, outside the measurement.
        while (!dialog->property("opened").toBool())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        return ms;
    }

    void close() {
        QMetaObject::invokeMethod(dialog, "close");
        while (dialog->property("visible").toBool())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        qobject_cast<QQuickWindow*>(window.get())->grabWindow();
    }
};

// The window makes the dialog with its pages as it loads; counted here
// with the opening, as a dialog made on its first opening would cost.
void BM_SettingsFirstOpening(benchmark::State& state) {
    double make_ms = 0, open_ms = 0;
    for (auto _ : state) {
        Stage stage;
        const double start = thread_ms();
        if (!stage.make()) {
            state.SkipWithError("the dialog did not load");
            return;
        }
        make_ms = thread_ms() - start;
        open_ms = stage.open();
        state.SetIterationTime((make_ms + open_ms) / 1000.0);
    }
    state.counters["make_ms"] = make_ms;
    state.counters["open_ms"] = open_ms;
    state.counters["gui_ms"] = make_ms + open_ms;
    state.counters["goal_ms"] = 150;
}

void BM_SettingsLaterOpening(benchmark::State& state) {
    Stage stage;
    if (!stage.make()) {
        state.SkipWithError("the dialog did not load");
        return;
    }
    stage.open();
    stage.close();
    double total = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const double ms = stage.open();
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        ++rounds;
        stage.close();
    }
    state.counters["gui_ms"] = rounds > 0 ? total / static_cast<double>(rounds) : 0;
    state.counters["goal_ms"] = 30;
}

// One update as the test sends it: the level set and the meter's bindings
// and events run; the window is drawn after each hundred, outside the
// measurement, so that the scene graph keeps up.
void BM_SettingsLevelMeter(benchmark::State& state) {
    Stage stage;
    if (!stage.make()) {
        state.SkipWithError("the dialog did not load");
        return;
    }
    stage.open();
    auto* quick = qobject_cast<QQuickWindow*>(stage.window.get());
    double total = 0;
    int64_t updates = 0;
    for (auto _ : state) {
        const double start = thread_ms();
        for (int i = 0; i < 100; ++i) {
            stage.call->setProperty("micLevel", (i % 20) / 20.0);
            QCoreApplication::processEvents();
        }
        const double ms = thread_ms() - start;
        quick->grabWindow();
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        updates += 100;
    }
    state.counters["ms_per_update"] = updates > 0 ? total / static_cast<double>(updates) : 0;
    state.counters["goal_ms"] = 0.2;
}

BENCHMARK(BM_SettingsFirstOpening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SettingsLaterOpening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SettingsLevelMeter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("TolvenbridgeBench"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
