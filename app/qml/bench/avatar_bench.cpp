// What an Avatar with a letter costs to make, offscreen: the resident
// memory each adds (the slope from 100 to 500 live avatars) and the time to
// create one, beside a bare Rectangle holding a Label, the least an avatar
// could be. Goals: at most 30 KiB and 0.2 ms an avatar.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kAvatar[] =
    "import QtQuick\nimport Tolvenbridge 1.0\nAvatar { name: \"bob\"; tag: \"abc\" }\n";
constexpr char kBare[] =
    "import QtQuick\nimport QtQuick.Controls\nRectangle { width: 28; height: 28; radius: 14; color: \"#9b59b6\";"
    " Label { anchors.centerIn: parent; text: \"B\"; font.bold: true } }\n";

double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

struct Stage {
    QQmlEngine engine;
    QQuickWindow window;
    Stage() {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        window.resize(800, 600);
        window.show();
    }
};

Stage* stage = nullptr;

// Makes 500 of the document, rendering a frame after 100 and after 500,
// then destroys them; reports KiB a piece (slope) and ms to create one.
void run(benchmark::State& state, const char* source) {
    QQmlComponent component(&stage->engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/bench.qml")));
    if (!component.isReady()) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    double slope = 0, create_ms = 0;
    for (auto _ : state) {
        std::vector<QObject*> made;
        made.reserve(500);
        double at100 = 0;
        std::chrono::nanoseconds creating{0};
        for (int i = 0; i < 500; ++i) {
            const auto start = std::chrono::steady_clock::now();
            QObject* object = component.create();
            creating += std::chrono::steady_clock::now() - start;
            auto* item = qobject_cast<QQuickItem*>(object);
            item->setParentItem(stage->window.contentItem());
            item->setPosition(QPointF((i % 25) * 30, (i / 25) * 30));
            made.push_back(object);
            if (i == 99) {
                stage->window.grabWindow();
                at100 = resident_kib();
            }
        }
        stage->window.grabWindow();
        const double at500 = resident_kib();
        state.SetIterationTime(std::chrono::duration<double>(creating).count());
        slope = (at500 - at100) / 400.0;
        create_ms = std::chrono::duration<double, std::milli>(creating).count() / 500.0;
        for (QObject* object : made) delete object;
        stage->window.grabWindow();
        // Hand the freed memory back, so the next round's growth shows in
        // the resident size again.
        ::malloc_trim(0);
    }
    state.counters["KiB_per_item"] = slope;
    state.counters["ms_per_create"] = create_ms;
}

void BM_BareRectangleWithLabel(benchmark::State& state) { run(state, kBare); }
void BM_AvatarWithLetter(benchmark::State& state) { run(state, kAvatar); }

BENCHMARK(BM_BareRectangleWithLabel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AvatarWithLetter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    {
        Stage own;
        stage = &own;
        benchmark::RunSpecifiedBenchmarks();
        stage = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
