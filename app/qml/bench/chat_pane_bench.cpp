// The chat pane of the main window (with the fake controller and the real
// chat model) under load, each figure beside its goal:
// - scrolling end to end through 5,000 messages, one in ten with a picture
//   held locally: the frame time's 95th percentile (goal 16 ms, on
//   llvmpipe with --private-display), and the resident memory after it with
//   4000 x 3000 files and with 400 x 300 files (goal: within 10 % of each
//   other, since every picture is decoded at its box);
// - 100 messages appended in one pass at the end of the list: the GUI
//   thread's CPU time for the model, the one scroll and the list's layout
//   (goal 20 ms), and beside it the time with the two frames that show them;
// - 100 openings of a 20-megapixel picture in the image viewer: the
//   resident memory after them against before (goal: within 10 MB).

#include "app/qml/testing/fake_call/fake_call_controller.h"
#include "app/qml/testing/qml_testing.h"
#include "libkvel/crypto/peer_id.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <time.h>

#include <algorithm>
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

namespace tb = tolvenbridge::app;

namespace {

int g_argc = 0;
char** g_argv = nullptr;
QTemporaryDir* g_scratch = nullptr;

QApplication* application() {
    static QApplication* const standing = new QApplication(g_argc, g_argv);
    return standing;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// Pictures in one colour, written once per size.
std::vector<QString> pictures(int width, int height, int count) {
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i) {
        const QString path = g_scratch->filePath(QStringLiteral("p%1x%2-%3.png").arg(width).arg(height).arg(i));
        if (!QFile::exists(path)) {
            QImage picture(width, height, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(i * 36, 200, 220));
            picture.save(path, "PNG");
        }
        paths.push_back(path);
    }
    return paths;
}

tolvenbridge::FileId file_id(uint32_t n) {
    tolvenbridge::FileId id{};
    for (int i = 0; i < 4; ++i) id[static_cast<size_t>(28 + i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    id[0] = 0x5a;
    return id;
}

struct Window {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    tb::FakeCallController* call = nullptr;
    QQuickItem* messages = nullptr;
    QObject* pane = nullptr;
    QObject* viewer = nullptr;
    int frames = 0;

    bool open() {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        QObject* made = component.createWithInitialProperties(
            {{"appVersion", "1.0"}, {"link", ""}, {"statsEvery", 0}, {"dataFolder", QUrl("file:///tmp")},
             {"systemInfo", "bench"}});
        window.reset(qobject_cast<QQuickWindow*>(made));
        if (!window) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return false;
        }
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++frames; });
        call = window->findChild<tb::FakeCallController*>();
        pane = window->findChild<QObject*>(QStringLiteral("chatPane"));
        messages = window->findChild<QQuickItem*>(QStringLiteral("messages"));
        viewer = window->findChild<QObject*>(QStringLiteral("imageViewer"));
        if (call == nullptr || pane == nullptr || messages == nullptr || viewer == nullptr) return false;
        call->setProperty("state", 2);
        pane->setProperty("shown", true);
        return QTest::qWaitForWindowExposed(window.get(), 10'000);
    }

    void next_frame() {
        const int before = frames;
        window->update();
        while (frames == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    void append(int count, int first, const std::vector<QString>& files, int width, int height) {
        const auto author = libkvel::PeerId::from_hex(std::string(64, 'a'));
        for (int i = first; i < first + count; ++i) {
            tolvenbridge::ChatMessage m;
            m.author = *author;
            m.author_name = "Ann";
            m.time = 1'767'000'000'000'000LL + static_cast<int64_t>(i) * 400'000'000LL;
            m.text = "message " + std::to_string(i) + " with a few words so that it takes a line or two";
            const bool picture = !files.empty() && i % 10 == 0;
            if (picture) {
                tolvenbridge::ChatAttachment a;
                a.file_id = file_id(static_cast<uint32_t>(i));
                a.name = "picture.png";
                a.size = 1'000'000;
                a.width = static_cast<uint32_t>(width);
                a.height = static_cast<uint32_t>(height);
                m.attachments.push_back(a);
            }
            call->chatRows().append(m, false);
            if (picture) {
                tb::AttachmentState state;
                state.status = tb::AttachmentState::Here;
                state.path = files[static_cast<size_t>(i / 10) % files.size()];
                state.done = 1'000'000;
                call->chatRows().setAttachmentState(file_id(static_cast<uint32_t>(i)), state);
            }
        }
    }
};

void scroll_end_to_end(benchmark::State& state, int width, int height) {
    application();
    const std::vector<QString> files = pictures(width, height, 10);
    for (auto _ : state) {
        Window w;
        if (!w.open()) {
            state.SkipWithError("the main window did not open");
            return;
        }
        w.append(5000, 0, files, width, height);
        // The pane follows the new rows to the end first; then back to the top.
        for (int i = 0; i < 5; ++i) w.next_frame();
        // As the user's own scroll would, the view stops following the end.
        QMetaObject::invokeMethod(w.messages, "positionViewAtBeginning");
        w.messages->setProperty("following", false);
        for (int i = 0; i < 5; ++i) w.next_frame();
        std::vector<double> times;
        const double step = w.messages->height() / 2;
        while (!w.messages->property("atYEnd").toBool() && times.size() < 100'000) {
            w.messages->setProperty("contentY", w.messages->property("contentY").toDouble() + step);
            const auto start = std::chrono::steady_clock::now();
            w.next_frame();
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Let the last pictures finish decoding before memory is read.
        for (int i = 0; i < 30; ++i) w.next_frame();
        std::sort(times.begin(), times.end());
        const double p95 = times.empty() ? 0 : times[static_cast<size_t>(0.95 * static_cast<double>(times.size() - 1))];
        state.counters["frames"] = static_cast<double>(times.size());
        state.counters["p95_ms"] = p95;
        state.counters["goal_p95_ms"] = 16;
        state.counters["rss_mb"] = resident_mb();
    }
}

void BM_ScrollWith400x300Pictures(benchmark::State& state) { scroll_end_to_end(state, 400, 300); }
void BM_ScrollWith4000x3000Pictures(benchmark::State& state) { scroll_end_to_end(state, 4000, 3000); }

void BM_AppendHundredAtTheEnd(benchmark::State& state) {
    application();
    Window w;
    if (!w.open()) {
        state.SkipWithError("the main window did not open");
        return;
    }
    w.append(200, 0, {}, 0, 0);
    for (int i = 0; i < 5; ++i) w.next_frame();
    int first = 200;
    double with_frames = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        w.append(100, first, {}, 0, 0);
        // The pass ends (the one scroll to the end runs) and the list lays
        // out its rows: the GUI thread's part before anything is drawn.
        QCoreApplication::processEvents();
        QMetaObject::invokeMethod(w.messages, "forceLayout");
        state.SetIterationTime(thread_cpu_seconds() - start);
        w.next_frame();
        w.next_frame();
        with_frames += thread_cpu_seconds() - start;
        first += 100;
    }
    state.counters["goal_ms"] = 20;
    // With the two frames that show them, drawn on this thread by llvmpipe.
    state.counters["with_frames_ms"] = with_frames * 1000 / static_cast<double>(state.iterations());
    state.counters["at_end"] = w.messages->property("atYEnd").toBool() ? 1 : 0;
}

void BM_ViewerOpenings(benchmark::State& state) {
    application();
    const QString path = pictures(5472, 3648, 1).front();
    Window w;
    if (!w.open()) {
        state.SkipWithError("the main window did not open");
        return;
    }
    const QVariantMap file{{"id", QString(64, 'b')}, {"name", "big.png"}, {"width", 5472}, {"height", 3648},
                           {"image", true}, {"status", "here"}, {"url", QUrl::fromLocalFile(path).toString()}};
    QQuickItem* image = w.viewer->findChild<QQuickItem*>(QStringLiteral("image"));
    auto open_once = [&] {
        QMetaObject::invokeMethod(w.viewer, "show", Q_ARG(QVariant, file));
        while (image->property("status").toInt() != 1) w.next_frame();
        QMetaObject::invokeMethod(w.viewer, "close");
        while (w.viewer->property("visible").toBool()) w.next_frame();
        w.next_frame();
    };
    open_once();
    const double before = resident_mb();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) open_once();
    }
    state.counters["rss_growth_mb"] = resident_mb() - before;
    state.counters["goal_growth_mb"] = 10;
}

BENCHMARK(BM_ScrollWith400x300Pictures)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScrollWith4000x3000Pictures)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AppendHundredAtTheEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ViewerOpenings)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<tolvenbridge::app::testing::PrivateDisplay> display;
    if (argc > 1 && std::strcmp(argv[1], "--private-display") == 0) {
        display = std::make_unique<tolvenbridge::app::testing::PrivateDisplay>();
        if (const std::string why = display->start(false); !why.empty()) {
            std::fprintf(stderr, "chat_pane_bench needs a private display: %s\n", why.c_str());
            return 0;
        }
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("DISPLAY", display->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("XDG_RUNTIME_DIR", display->runtime_folder().c_str(), 1);
        --argc;
        ++argv;
        argv[0] = const_cast<char*>("chat_pane_bench");
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QTemporaryDir scratch;
    g_scratch = &scratch;
    QTemporaryDir home;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit().constData(), 1);
    g_argc = argc;
    g_argv = argv;
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
