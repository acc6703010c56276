// What the room's live lists cost the GUI thread, offscreen, with the fake
// controller over the real MembersModel: 50 members of whom half start or
// stop speaking every 60 ms for 30 s (goal: at most 1 ms a refresh, and no
// row rebuilt: every row made at the start is the same object at the end),
// and the statistics pane's 12 sections of 8 rows replaced once a second
// (goal: at most 4 ms a replacement). A refresh's time runs from the
// model's hand-over to the end of the frame it causes.

#include "app/qml/testing/fake_call/fake_call_controller.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <vector>

// Builds a QML scene from text for each benchmark, feeds its fake controller fixed data, and times
// how the GUI thread takes in each new set. A first fill goes in untimed, so the loops measure
// changes to standing content and not its creation. Each change then passes through one timing
// helper, whose two durations are summed into the reported iteration time and the counters. The
// two member benchmarks run the same code over different QML, so their numbers can be compared
// directly. The application object must exist before a scene is made, since a scene opens a window
// and relies on the event loop.
Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

using tolvenbridge::app::FakeCallController;
using tolvenbridge::app::MemberRow;

// The window's root as the areas read it, with the window's own texts.
constexpr char kScene[] = R"(
import QtQuick
import Tolvenbridge.Call
import "qrc:/qt/qml/Tolvenbridge/main"
import "qrc:/qt/qml/Tolvenbridge/main/texts.js" as Texts
Item {
    id: scene
    property alias call: call
    property alias members: members
    property alias stats: stats
    width: 640
    height: 2200
    QtObject {
        id: window
        readonly property bool inRoom: true
        readonly property bool compact: false
        readonly property bool mobile: false
        readonly property bool oledTheme: false
        readonly property real width: scene.width
        readonly property color accentColor: "#14b8a6"
        readonly property color bgCard: "#262932"
        readonly property color borderSubtle: "#353945"
        readonly property url dataFolder: "file:///tmp"
        function memberName(name, peer) { return Texts.memberName(name, peer) }
        function qualityColor(quality) { return Texts.qualityColor(quality) }
    }
    CallController { id: call }
    MemberList {
        id: members
        width: 218
        height: 2200
        root: window
        call: call
    }
    Item {
        id: stage
        x: 238
        width: 402
        height: 2200
    }
    Item {
        id: controls
        y: 2100
    }
    StatsPane {
        id: stats
        root: window
        call: call
        stage: stage
        controls: controls
        shown: true
    }
}
)";

// The least a list of members could be: one rectangle a row that lights up
// while the member speaks.
constexpr char kBare[] = R"(
import QtQuick
import Tolvenbridge.Call
Item {
    property alias call: call
    property alias members: holder
    width: 640
    height: 2200
    CallController { id: call }
    Item {
        id: holder
        width: 218
        height: 2200
        ListView {
            objectName: "members"
            anchors.fill: parent
            spacing: 2
            model: call.members
            delegate: Rectangle {
                required property string peerId
                required property bool speaking
                objectName: "member:" + peerId
                width: 218
                height: 38
                radius: 8
                color: speaking ? "#1f2fd573" : "transparent"
            }
        }
    }
}
)";

// The order of the fields matters: members are destroyed in reverse, so the engine outlives the
// window, and the destructor's body deletes the QML tree before either goes.
struct Scene {
    QQmlEngine engine;
    QQuickWindow window;
    QObject* root = nullptr;
    // Borrowed: the controller is made inside the QML tree and dies with root.
    FakeCallController* call = nullptr;

    // True only when both root and call are set, so callers return at once on false and may use
    // both without a check afterwards.
    bool load(benchmark::State& state, const char* source) {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The QML is compiled from memory; the URL is only the base for relative names and the
        // file name in error messages.
        component.setData(source, QUrl(QStringLiteral("qrc:/side_pane_bench.qml")));
        root = component.create();
        if (root == nullptr) {
            state.SkipWithError(component.errorString().toUtf8().constData());
            return false;
        }
        auto* item = qobject_cast<QQuickItem*>(root);
        window.resize(640, 2200);
        // This places the item in the window's visual tree so that it is drawn, but does not hand
        // over ownership; hence the delete in the destructor.
        item->setParentItem(window.contentItem());
        window.show();
        call = qobject_cast<FakeCallController*>(root->property("call").value<QObject*>());
        // Lets the window's showing and its first frames pass before anything is timed.
        QTest::qWait(50);
        return call != nullptr;
    }
    ~Scene() { delete root; }
};

// Sixty-four hexadecimal digits padded with zeros: 10 gives 63 zeros and then "a".
QString peer_id(int i) { return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')); }

// Only speaking depends on flipped: with 50 members, the 25 of even index speak when it is true
// and nobody does when it is false. The other fields follow from the index, so two calls with
// opposite flags differ in those 25 values alone.
std::vector<MemberRow> members(int count, bool flipped) {
    std::vector<MemberRow> rows;
    for (int i = 0; i < count; ++i) {
        MemberRow row;
        row.peerId = peer_id(i);
        // For the indexes used here the first eight digits are all zeros, so peer is the same text
        // in every row and peerId tells them apart.
        row.peer = row.peerId.left(8);
        row.name = QStringLiteral("Member %1").arg(i);
        row.tag = QStringLiteral("T%1").arg(i % 100, 2, 10, QLatin1Char('0'));
        row.speaking = i % 2 == 0 && flipped;
        row.muted = i % 7 == 0;
        row.sharing = i % 11 == 0;
        row.volume = i % 5 == 0 ? 0.5 : 1.0;
        rows.push_back(row);
    }
    return rows;
}

// The list's rows, found by their names.
std::vector<QPointer<QQuickItem>> rows_of(QObject* list) {
    // Guarded pointers turn null when their item is destroyed, which lets the caller see later
    // which rows survived.
    std::vector<QPointer<QQuickItem>> found;
    auto* view = list->findChild<QQuickItem*>(QStringLiteral("members"));
    if (view == nullptr) return found;
    // A ListView parents its delegates to its content item, which can hold other children too;
    // hence the filter by name.
    auto* content = view->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* child : content->childItems())
        if (child->objectName().startsWith(QLatin1String("member:"))) found.emplace_back(child);
    return found;
}

// Hands over what change makes, then waits for the frame it causes: the
// time the hand-over itself takes (the bindings and delegates it updates),
// and the time until that frame is done (layouts, and offscreen the
// software renderer drawing it, which a display's own render thread does
// elsewhere).
struct Spent {
    // Both are read from one timer, so frame includes update: a hand-over of 0.4 ms followed by 3
    // ms until the frame is done gives 0.4 and 3.4.
    std::chrono::nanoseconds update{0};
    std::chrono::nanoseconds frame{0};
};

template <typename Change>
Spent timed_refresh(QQuickWindow& window, Change change) {
    bool drawn = false;
    // Connected before the change so that no frame can be missed. The plain bool needs the signal
    // to arrive on this same thread.
    const auto connection = QObject::connect(&window, &QQuickWindow::afterRendering, [&drawn] { drawn = true; });
    QElapsedTimer timer;
    timer.start();
    change();
    Spent spent;
    // Read before the event loop runs again, so work that the change merely queued counts towards
    // frame only.
    spent.update = std::chrono::nanoseconds(timer.nsecsElapsed());
    while (!drawn && timer.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents);
    // If no frame comes, the loop above gives up after 200 ms, and this then holds at least that
    // long.
    spent.frame = std::chrono::nanoseconds(timer.nsecsElapsed());
    // The lambda refers to a local variable, so it must not outlive this call: the next frame
    // would write to a dead stack slot.
    QObject::disconnect(connection);
    return spent;
}

double ms(std::chrono::nanoseconds n) { return std::chrono::duration<double, std::milli>(n).count(); }

void members_speaking(benchmark::State& state, const char* source, const char* what) {
    Scene scene;
    if (!scene.load(state, source)) return;
    auto& model = scene.call->memberRows();
    auto first = members(50, false);
    model.setMembers(first);
    QTest::qWait(100);
    QObject* list = scene.root->property("members").value<QObject*>();
    // Taken after the first fill has settled. In the bare scene 50 rows of 38 with gaps of 2 need
    // 1998 pixels, less than the height of 2200, so the view has a delegate for every row.
    const auto made = rows_of(list);
    double update = 0, frame = 0, worst = 0;
    int kept = 0;
    for (auto _ : state) {
        Spent total;
        constexpr int kRefreshes = 500;  // 30 s at one every 60 ms
        for (int i = 0; i < kRefreshes; ++i) {
            // Built outside the timer. The first fill is silent and i = 0 is flipped, so each
            // refresh, the first included, changes 25 rows.
            auto rows = members(50, i % 2 == 0);
            const Spent spent = timed_refresh(scene.window, [&] { model.setMembers(rows); });
            total.update += spent.update;
            total.frame += spent.frame;
            worst = std::max(worst, ms(spent.update));
            // The pause comes after the timed part, so what runs during it enters neither sum.
            QTest::qWait(60);
        }
        // The iteration's time is the sum of all hand-overs, without the frames: 500 at 0.2 ms
        // each show as 100 ms, while update_ms shows 0.2.
        state.SetIterationTime(std::chrono::duration<double>(total.update).count());
        update = ms(total.update) / kRefreshes;
        frame = ms(total.frame) / kRefreshes;
    }
    // A rebuilt row counts as lost even if its successor bears the same name, since the pointer
    // follows the object.
    for (const auto& row : made) kept += row.isNull() ? 0 : 1;
    state.counters["update_ms"] = update;
    state.counters["worst_update_ms"] = worst;
    state.counters["to_frame_ms"] = frame;
    state.counters["rows_kept"] = kept;
    std::printf("%s: %.3f ms a refresh (worst %.3f; %.3f with its software-drawn frame), goal at most "
                "1 ms; %d of %zu rows kept, goal all\n",
                what, update, worst, frame, kept, made.size());
}

void BM_MembersSpeaking(benchmark::State& state) { members_speaking(state, kScene, "member list"); }
void BM_BareRowsSpeaking(benchmark::State& state) {
    members_speaking(state, kBare, "bare rows, for reference");
}

// Each round raises every value by 7, so all 96 differ from the round before, while titles, labels
// and qualities stay the same. Round 1, section 2, row 3 reads "12 ms".
QVariantList statistics(int round) {
    QVariantList sections;
    for (int s = 0; s < 12; ++s) {
        QVariantList rows;
        for (int r = 0; r < 8; ++r)
            rows.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Measure %1").arg(r)},
                                    {QStringLiteral("value"), QStringLiteral("%1 ms").arg(round * 7 + s + r)}});
        sections.append(QVariantMap{{QStringLiteral("title"), QStringLiteral("Member %1").arg(s)},
                                    {QStringLiteral("quality"), s % 3 == 0 ? QStringLiteral("fair")
                                                                           : QStringLiteral("good")},
                                    {QStringLiteral("reason"), s % 3 == 0 ? QStringLiteral("Some loss")
                                                                          : QString()},
                                    {QStringLiteral("rows"), rows}});
    }
    return sections;
}

void BM_StatisticsReplaced(benchmark::State& state) {
    Scene scene;
    if (!scene.load(state, kScene)) return;
    // Round 0 fills the pane untimed; the loop starts at 1, so its first replacement already
    // brings new values.
    scene.call->setProperty("stats", statistics(0));
    QTest::qWait(100);
    double update = 0, frame = 0, worst = 0;
    for (auto _ : state) {
        Spent total;
        constexpr int kReplacements = 15;
        for (int i = 1; i <= kReplacements; ++i) {
            const QVariantList next = statistics(i);
            const Spent spent = timed_refresh(scene.window, [&] { scene.call->setProperty("stats", next); });
            total.update += spent.update;
            total.frame += spent.frame;
            worst = std::max(worst, ms(spent.update));
            QTest::qWait(1000);
        }
        state.SetIterationTime(std::chrono::duration<double>(total.update).count());
        update = ms(total.update) / kReplacements;
        frame = ms(total.frame) / kReplacements;
    }
    state.counters["update_ms"] = update;
    state.counters["worst_update_ms"] = worst;
    state.counters["to_frame_ms"] = frame;
    std::printf("statistics replaced: %.3f ms a replacement (worst %.3f; %.3f with its software-drawn frame), goal "
                "at most 4 ms\n",
                update, worst, frame);
}

// One iteration is fixed because the manual time leaves out the pauses: left to itself, the
// library would repeat a run of over 30 s to gather enough measured time.
BENCHMARK(BM_BareRowsSpeaking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MembersSpeaking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StatisticsReplaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argc and argv before Qt reads what remains.
    benchmark::Initialize(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform is chosen as this is constructed, so the variable has to be set before it.
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
