// Start-up speed: a second start that hands its link to the running
// program, from exec to its exit (goal 50 ms), and the main document from
// the engine's creation to its first frame offscreen (goal 300 ms; the
// program's own start adds the process and application before it).

#include "app/shell/shell_testing.h"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using tolvenbridge::app::testing::Running;
using tolvenbridge::app::testing::TempHome;

void BM_SecondStartToExit(benchmark::State& state) {
    TempHome home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));
    Running first(QStringLiteral(TB_TOLVENBRIDGE), {}, env);
    const std::string log = home.file("data/Tolvenbridge/tolvenbridge.log");
    for (int i = 0; i < 400 && libkvel::read_text(log).find("language ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    int failed = 0;
    for (auto _ : state) {
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(TB_TOLVENBRIDGE), {QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA")});
        second.waitForFinished(10'000);
        if (second.exitCode() != 0) ++failed;
    }
    state.counters["not_handed_over"] = failed;
    state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_SecondStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_MainDocumentToFirstFrame(benchmark::State& state) {
    TempHome home;
    tolvenbridge::app::testing::test_app();
    for (auto _ : state) {
        QQmlApplicationEngine engine;
        engine.setInitialProperties(QVariantMap{{QStringLiteral("appVersion"), QStringLiteral("1.18")},
                                                {QStringLiteral("link"), QString()},
                                                {QStringLiteral("statsEvery"), 0},
                                                {QStringLiteral("dataFolder"), QUrl::fromLocalFile(home.qfile("data"))},
                                                {QStringLiteral("systemInfo"), QStringLiteral("Qt")}});
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects()[0]);
        if (window == nullptr) {
            state.SkipWithError("the main document did not load");
            return;
        }
        bool drawn = false;
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { drawn = true; });
        if (!QTest::qWaitFor([&] { return drawn; }, 10'000)) {
            state.SkipWithError("no frame within 10 s");
            return;
        }
    }
    state.counters["goal_ms"] = 300;
}
BENCHMARK(BM_MainDocumentToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
