// What the in-room controls cost on the GUI thread, offscreen, in the main
// window over the tests' stand-in controller: opening the share menu with
// 50 programs listed and the microphone menu with 20 devices, to the
// rendered frame (goal: 16 ms, one frame at 60 Hz), also with the list
// handed over afresh just before (as the controller's refresh does, which
// remakes the items), and one wake of the full-screen chrome, as the stage
// calls it on every pointer move (goal: 0.1 ms at 120 moves a second). A
// bare Menu of 50 plain items, made afresh and opened the same way, stands
// beside them.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdlib>
#include <memory>

// Loads the real main window once, then times separate interactions with it through QML object
// names and invoked methods. main creates the one Room and points the global room at it for as
// long as the benchmarks run. The menu benchmarks share a pattern: prepare a list off the clock,
// start timing, open the menu, render a frame with grabWindow, stop timing, and settle the menu
// before the next round. The chrome benchmark times only the call itself.
Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

// The Instantiator remakes its items whenever names is replaced and puts each into the menu at its
// own index, so assigning names includes the cost of building the items.
constexpr char kBareMenu[] =
    "import QtQuick\nimport QtQuick.Controls\n"
    "Item { property alias menu: menu; property var names: []\n"
    "  Menu { id: menu\n"
    "    Instantiator { model: names; delegate: MenuItem { required property var modelData; text: modelData }\n"
    "      onObjectAdded: (index, object) => menu.insertItem(index, object)\n"
    "      onObjectRemoved: (index, object) => menu.removeItem(object) } } }\n";

// A null window marks a failed load. The engine is declared after home, so it is destroyed before
// the temporary folder is removed.
struct Room {
    QTemporaryDir home;
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    QObject* call = nullptr;

    // The configuration path is redirected before anything is loaded, so settings kept under it go
    // to the temporary folder and not to the user's own.
    Room() {
        ::setenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8().constData(), 1);
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Initial properties apply only to a later load, so they are set before it.
        engine.setInitialProperties({{QStringLiteral("appVersion"), QStringLiteral("bench")},
                                     {QStringLiteral("link"), QString()},
                                     {QStringLiteral("statsEvery"), 0},
                                     {QStringLiteral("dataFolder"), QUrl::fromLocalFile(home.path())},
                                     {QStringLiteral("systemInfo"), QStringLiteral("bench")}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
        // load returns no result; a failure shows as an empty list of root objects.
        if (engine.rootObjects().isEmpty()) return;
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        // Looks the controller up by its QML id in the window's context, whereas find() goes by
        // objectName.
        call = qmlContext(window)->objectForName(QStringLiteral("call"));
        if (call == nullptr) {
            // Clearing window lets one null check cover a missing controller too.
            window = nullptr;
            return;
        }
        call->setProperty("state", 2);  // in a room
        // Renders one frame now, so that the first-time setup of the scene is not charged to the
        // first benchmark.
        window->grabWindow();
    }

    QObject* find(const char* name) const { return window->findChild<QObject*>(QLatin1String(name)); }
};

Room* room = nullptr;

// The round is part of each name, so no two rounds hand over equal lists. Devices carry an id and
// a name, programs a name and a pid.
QVariantList entries(int count, int round, bool devices) {
    QVariantList list;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("Program %1 of round %2 with a title of some length").arg(i).arg(round);
        if (devices)
            list.append(QVariantMap{{QStringLiteral("id"), QStringLiteral("dev%1").arg(i)}, {QStringLiteral("name"), name}});
        else
            list.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("pid"), 1000 + i}});
    }
    return list;
}

// Closes the menu and lets its exit transition end, outside the timing.
void settle(QObject* menu) {
    // The menu can stay visible while its exit transition runs, so events are processed until it
    // is hidden, for at most 2 seconds so that a stuck menu cannot hang the run. The closing grab
    // renders the window once more before the next round.
    QMetaObject::invokeMethod(menu, "close");
    QElapsedTimer waited;
    waited.start();
    while (menu->property("visible").toBool() && waited.elapsed() < 2000) QCoreApplication::processEvents();
    room->window->grabWindow();
}

// The list refreshed (as the controller does before the menu shows), the
// menu opened and the frame that shows it rendered.
void open_menu(benchmark::State& state, const char* menu_name, const char* list_property, int count, bool devices,
               bool refresh) {
    if (room == nullptr || room->window == nullptr) {
        state.SkipWithError("the main window did not load");
        return;
    }
    QObject* menu = room->find(menu_name);
    if (menu == nullptr) {
        state.SkipWithError("no such menu");
        return;
    }
    int round = 0;
    // Fills the list off the clock, so that without refresh every round opens a menu whose list
    // was set beforehand.
    room->call->setProperty(list_property, entries(count, round, devices));
    for (auto _ : state) {
        // Built before the clock starts, even when refresh is false, so making the strings is
        // never timed.
        const QVariantList list = entries(count, ++round, devices);
        const auto start = std::chrono::steady_clock::now();
        if (refresh) room->call->setProperty(list_property, list);
        QMetaObject::invokeMethod(menu, "open");
        // grabWindow returns only once the frame is rendered, so the time taken next includes the
        // drawing.
        room->window->grabWindow();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        settle(menu);
    }
    state.counters["goal_ms"] = 16;
}

void BM_ShareMenu50Programs(benchmark::State& state) {
    open_menu(state, "shareMenu", "audioApps", 50, false, false);
}
void BM_MicMenu20Devices(benchmark::State& state) {
    open_menu(state, "desktopMicMenu", "microphoneDevices", 20, true, false);
}
// The last flag puts the list assignment inside the timed part; the plain variant above leaves it
// out.
void BM_ShareMenu50ProgramsNewList(benchmark::State& state) {
    open_menu(state, "shareMenu", "audioApps", 50, false, true);
}
void BM_MicMenu20DevicesNewList(benchmark::State& state) {
    open_menu(state, "desktopMicMenu", "microphoneDevices", 20, true, true);
}

void BM_BareMenu50Items(benchmark::State& state) {
    QQmlComponent component(&room->engine);
    component.setData(kBareMenu, QUrl(QStringLiteral("qrc:/bare.qml")));
    std::unique_ptr<QObject> holder(component.create());
    if (!holder) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    // A popup needs a window to open in. This sets only the visual parent; holder still owns the
    // item.
    qobject_cast<QQuickItem*>(holder.get())->setParentItem(room->window->contentItem());
    QObject* menu = holder->property("menu").value<QObject*>();
    int round = 0;
    for (auto _ : state) {
        QStringList names;
        ++round;
        for (int i = 0; i < 50; ++i) names.append(QStringLiteral("Item %1 of round %2").arg(i).arg(round));
        const auto start = std::chrono::steady_clock::now();
        // Assigned inside the timing, so the figure compares with the NewList variants, not with
        // those that reuse their items.
        holder->setProperty("names", names);
        QMetaObject::invokeMethod(menu, "open");
        room->window->grabWindow();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        settle(menu);
    }
}

void BM_ChromeWake(benchmark::State& state) {
    if (room == nullptr || room->window == nullptr) {
        state.SkipWithError("the main window did not load");
        return;
    }
    QObject* chrome = room->find("chrome");
    // The call runs directly on this thread and no events are processed between calls, so work
    // that wake leaves for later is not counted. Results print in microseconds, so the goal of 0.1
    // ms reads as 100.
    for (auto _ : state) QMetaObject::invokeMethod(chrome, "wake");
    state.counters["goal_ms"] = 0.1;
}

// UseManualTime reports what SetIterationTime was given, which keeps settle out of the result.
BENCHMARK(BM_BareMenu50Items)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShareMenu50Programs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MicMenu20Devices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShareMenu50ProgramsNewList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MicMenu20DevicesNewList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ChromeWake)->Unit(benchmark::kMicrosecond)->Iterations(1200);

}  // namespace

int main(int argc, char** argv) {
    // Takes the benchmark flags out of argv before QApplication reads the rest.
    benchmark::Initialize(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform plugin is chosen while this is constructed, so the variable has to be set by
    // then.
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
    {
        // The inner scope destroys the window and engine while the QApplication they depend on
        // still exists.
        Room own;
        room = &own;
        benchmark::RunSpecifiedBenchmarks();
        room = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
