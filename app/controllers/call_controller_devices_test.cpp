// The controller's side that faces the machine: the device lists on a
// sound server of the test's own, the own camera in a call (a source of the
// test's: there is no camera here), and the programs whose sound a share
// can carry, from windows of other processes on a private X display.

#include "app/controllers/call_controller_devices.h"
#include "app/controllers/call_rig_testing.h"
#include "app/controllers/environment.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "engine/src/linux/x11/x11_capture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>

// Xlib's macros after every Qt header.
#include "engine/src/linux/x11/x11_testing.h"
#include <X11/Xatom.h>

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::FakeEnvironment;
using testing::RigMember;
using testing::settle;
using tolvenbridge::testing::TestDisplay;
using tolvenbridge::testing::TestWindow;
using State = CallController::State;

// Checks how the controller lists devices and sound-carrying programs and how it runs the own
// camera, mostly through real CallController objects whose Environment hooks are swapped one by
// one. The first tests feed plain values to the label, sorting and window-filter functions. The
// later ones put the same functions behind a controller that talks to a private sound server, a
// private X display or scripted sources. Results that cross threads, processes or the call are
// polled with settle, while those expected on return are asserted directly. Where the private
// server or display cannot start, the tests that need it are skipped.
QString repeat(const char* text, int times) { return QString::fromUtf8(text).repeated(times); }

// The limit counts code points, not UTF-16 units. In the row with the character at the cut, 52 + 1
// + 5 = 58 characters exceed 54, so 53 stay: the 52 letters and the whole emoji. Counting units
// would split its surrogate pair there, and would also cut the last row, whose 54 emoji take 108
// units.
TEST(AppLabelTest, NamedByProcessAndTitleAndCutAtWholeCharacters) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // one character, two UTF-16 units
    const struct {
        const char* what;
        AppWindow app;
        QString want;
    } rows[] = {
        {"process and title", {7, "Daily mix", "player"}, QString::fromUtf8("player — Daily mix")},
        {"the title names the process", {7, "Notes - EDITOR", "editor"}, "Notes - EDITOR"},
        {"no process", {7, "Untitled", ""}, "Untitled"},
        {"54 characters stay", {7, repeat("a", 54), ""}, repeat("a", 54)},
        {"60 characters: 53 and an ellipsis", {7, repeat("b", 60), ""}, repeat("b", 53) + QChar(0x2026)},
        {"a character outside the basic plane at the cut",
         {7, repeat("c", 52) + emoji + repeat("d", 5), ""}, repeat("c", 52) + emoji + QChar(0x2026)},
        {"54 such characters stay whole", {7, emoji.repeated(54), ""}, emoji.repeated(54)},
    };
    for (const auto& row : rows) EXPECT_EQ(app_label(row.app).toStdString(), row.want.toStdString()) << row.what;
}

TEST(AppRowsTest, SortedByProcessOrTitleIgnoringCase) {
    // The sort keys are zeta, beta, Alpha and Gamma, the second being a title because its process
    // is empty. A case-sensitive order would put Gamma before beta, so the expected list tells the
    // two orders apart. The shown name is not the key: Gamma sorts under G by its process, and its
    // label carries the title as well.
    const QVariantList rows =
        audio_app_rows({{3, "Zeta window", "zeta"}, {1, "beta", ""}, {2, "Alpha", "Alpha"}, {4, "Mail", "Gamma"}});
    QStringList names;
    QList<uint> pids;
    for (const QVariant& row : rows) {
        names << row.toMap().value("name").toString();
        pids << row.toMap().value("pid").toUInt();
    }
    EXPECT_EQ(names, QStringList({"Alpha", "beta", QString::fromUtf8("Gamma — Mail"), "Zeta window"}));
    EXPECT_EQ(pids, QList<uint>({2, 1, 4, 3}));
}

// The defaults describe a window that gets listed, so a test row spells out just the property that
// should exclude it. A program of nullopt stands for a process whose executable is unknown.
WindowEntry window(uint32_t pid, const char* title, bool visible = true, bool own_root = true,
                   std::optional<std::string> program = "/usr/lib/app/player.bin") {
    WindowEntry w;
    w.visible = visible;
    w.own_root = own_root;
    w.title = title;
    w.pid = pid;
    w.program = std::move(program);
    return w;
}

// Ten windows go in and two entries come out. Pid 10 has titles of 5, 11 and 11 characters, and a
// later title has to be strictly longer to replace the one held. The others fall out for one
// reason each: not visible, not its own root, a title of blanks, the caller's own pid 99, no pid,
// or pid 0. Pid 14 stays although its program is unknown, with an empty process name.
TEST(AppWindowsTest, OneEntryPerOtherProcessWithItsLongestTitle) {
    WindowEntry no_pid = window(0, "no pid");
    no_pid.pid.reset();
    const std::vector<AppWindow> apps = app_windows(
        {window(10, "short"), window(10, "the longest"), window(10, "same length"), window(11, "  hidden  ", false),
         window(12, "child", true, false), window(13, "   "), window(99, "own window"), no_pid,
         window(0, "pid zero"), window(14, "  spaced  ", true, true, std::nullopt)},
        99);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].pid, 10u);
    EXPECT_EQ(apps[0].title, "the longest") << "the first of equal length stays";
    EXPECT_EQ(apps[0].process, "player") << "the executable's complete base name";
    EXPECT_EQ(apps[1].pid, 14u);
    EXPECT_EQ(apps[1].title, "spaced");
    EXPECT_EQ(apps[1].process, "");
}

// ---- the device lists on a private PulseAudio server with null sinks

TEST(DeviceLists, AChosenDeviceThatIsGoneShowsOnceWithItsName) {
    testing::app();
    tolvenbridge::testing::PrivateSoundServer server;
    if (!server.ok()) GTEST_SKIP() << server.reason();
    FakeEnvironment fake;
    fake.store("devices/microphone/id", "gone-headset");
    fake.store("devices/microphone/name", "Old headset");
    fake.store("devices/camera/id", "/dev/video9");
    fake.store("devices/camera/name", "Desk camera");
    CallController::Environment env = fake.make();
    const CallController::Environment system = CallController::Environment::system();
    // Just the two sound lists come from the real system, which here means the private server. The
    // camera list stays the fake's, so a camera plugged into the machine running the test cannot
    // change the result.
    env.listMicrophones = system.listMicrophones;
    env.listSpeakers = system.listSpeakers;
    CallController c(std::move(env));
    ASSERT_EQ(c.microphoneDevice(), "gone-headset");
    ASSERT_EQ(c.speakerDevice(), "") << "the default speaker";
    QSignalSpy changed(&c, &CallController::devicesChanged);
    c.listDevices();
    // The second listing is the point of the test: the row added for a device that is gone must be
    // rebuilt, not added again. The signal comes with every listing, even when nothing changed,
    // hence two.
    c.listDevices();
    EXPECT_EQ(changed.count(), 2);

    const auto ids = [](const QVariantList& list) {
        QStringList out;
        for (const QVariant& row : list) out << row.toMap().value("id").toString();
        return out;
    };
    const QStringList speakers = ids(c.speakerDevices());
    EXPECT_TRUE(speakers.contains("desk") && speakers.contains("plain")) << speakers.join(',').toStdString();
    // The default speaker has an empty id and must not be taken for a chosen device that went
    // away. Rows of present devices lack the "missing" key altogether, so the test asks for the
    // key and not for its value.
    for (const QVariant& row : c.speakerDevices()) EXPECT_FALSE(row.toMap().contains("missing"));
    const QVariantList microphones = c.microphoneDevices();
    ASSERT_FALSE(microphones.isEmpty());
    EXPECT_EQ(ids(microphones).count("gone-headset"), 1);
    // The remembered device goes after the ones really found, and its name can come only from the
    // settings, since the server does not know it.
    const QVariantMap last = microphones.last().toMap();
    EXPECT_EQ(last.value("id").toString(), "gone-headset");
    EXPECT_EQ(last.value("name").toString(), "Old headset");
    EXPECT_TRUE(last.value("missing").toBool());
    ASSERT_EQ(c.cameraDevices().size(), 1) << "no camera here but the chosen one";
    EXPECT_EQ(c.cameraDevices()[0].toMap().value("name").toString(), "Desk camera");
    EXPECT_TRUE(c.cameraDevices()[0].toMap().value("missing").toBool());
}

// The sink a stream of this server plays on, by the sink's name; empty
// while there is none.
std::vector<std::string> playing_on(tolvenbridge::testing::PrivateSoundServer& server) {
    // The two pactl tables are joined by sink index, as a stream's row names its sink by number.
    // With a sink row "1 plain" and a stream row "7 1", the result is "plain".
    std::map<std::string, std::string> sinks;  // index -> name
    std::istringstream listed(server.pactl("list short sinks"));
    for (std::string line; std::getline(listed, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name) sinks[index] = name;
    }
    std::vector<std::string> on;
    std::istringstream inputs(server.pactl("list short sink-inputs"));
    for (std::string line; std::getline(inputs, line);) {
        std::istringstream fields(line);
        std::string index, sink;
        // A stream whose sink is not in the first table is left out, which can happen when the
        // server changes between the two pactl calls. There is one entry per stream, so two
        // streams on one sink give its name twice.
        if (fields >> index >> sink && sinks.count(sink)) on.push_back(sinks[sink]);
    }
    return on;
}

// Member a plays through the private server while b supplies the voice, because a call in which
// nobody talks would give no playback to look at.
TEST(DeviceLists, ASpeakerChosenDuringACallTakesOverThePlayback) {
    tolvenbridge::testing::PrivateSoundServer server;
    if (!server.ok()) GTEST_SKIP() << server.reason();
    ControllerRig rig;
    ASSERT_TRUE(rig.ready());
    RigMember& a = rig.add([](CallController::Environment& env) {
        const CallController::Environment system = CallController::Environment::system();
        env.makeSpeaker = system.makeSpeaker;
        env.listSpeakers = system.listSpeakers;
    });
    tolvenbridge::testing::Feeder feeder;
    feeder.run();
    RigMember& b = rig.add([&feeder](CallController::Environment& env) {
        env.askMicrophone = nullptr;
        env.makeMicrophone = [&feeder](const std::string&) { return feeder.voice(); };
    });
    a->listDevices();
    // create() has to reach the room before it returns, as the state is asserted without polling.
    // Joining takes the other side's answer, so b is waited for below.
    a->create();
    ASSERT_EQ(a->state(), State::InRoom);
    // A member who talks, so the call plays.
    b->join(a->invites().value(0));
    ASSERT_TRUE(settle([&] { return b->state() == State::InRoom; }));
    EXPECT_TRUE(settle([&] { return playing_on(server) == std::vector<std::string>{"desk"}; }))
        << "the default speaker plays the call: " << server.pactl("list short sink-inputs") << server.pactl("list short sinks") << a->notice().toStdString();
    a->setSpeakerDevice("plain");
    // Comparing the whole list also proves that the old playback ended: a stream left on "desk"
    // beside the new one would give two entries and never match.
    EXPECT_TRUE(settle([&] { return playing_on(server) == std::vector<std::string>{"plain"}; }))
        << server.pactl("list short sink-inputs");
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();
}

// ---- the own camera in a call

class Camera : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests below may use the
    // rig without checking it again.
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    // The member's own id in the text form that setCameraView takes. It goes through call(), so
    // the member has to be in a call first.
    static QString hex(RigMember& m) { return QString::fromStdString(m->call()->self_id().to_hex()); }
    // Members are destroyed in reverse order, so the feeder outlives the rig and the controllers
    // whose cameras it supplied. Keep it declared first.
    tolvenbridge::testing::Feeder feeder;
    ControllerRig rig;
};

TEST_F(Camera, OnInARoomItIsPublishedShownHereAndDecodedThere) {
    feeder.run();
    RigMember& a = rig.add([this](CallController::Environment& env) {
        env.makeCamera = [this](const std::string&) { return feeder.camera(); };
    });
    RigMember& b = rig.add();
    ASSERT_TRUE(ControllerRig::meet(a, b));
    VideoView own, tile;
    // Both views are attached before the camera starts, so the test also shows that a view may
    // wait for a stream that does not exist yet.
    a->setPreview(&own);
    b->setCameraView(hex(a), &tile);
    QSignalSpy camera(a.controller.get(), &CallController::cameraChanged);
    a->setCamera(true);
    EXPECT_TRUE(a->camera());
    // Turning the camera on is one change and must signal once, before setCamera returns; no event
    // loop has run at this point.
    EXPECT_EQ(camera.count(), 1);
    EXPECT_TRUE(a->cameraMirrored()) << "the camera list reports no placement";
    // The three waits follow the picture's path: the local preview, the decoded tile at the other
    // member, then that member's count of cameras shown. A picture size becomes valid only with a
    // first picture, so it serves as proof of arrival.
    EXPECT_TRUE(settle([&] { return own.pictureSize().isValid(); })) << "the preview gets the camera's pictures";
    EXPECT_TRUE(settle([&] { return tile.pictureSize().isValid(); })) << "the other member decodes them";
    EXPECT_TRUE(settle([&] { return b->cameras() == 1; }));
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();

    // A tile forgotten: its view gets nothing more.
    b->setCameraView(hex(a), nullptr);
    // A text that is no peer id has to be tolerated. Nothing is asserted about it except that the
    // call goes on working in the steps below.
    b->setCameraView("not a peer id", &tile);

    a->setCamera(false);
    EXPECT_FALSE(a->camera());
    // The own state changes at once, but the other member learns of the end through the call, so
    // its count is polled.
    EXPECT_TRUE(settle([&] { return b->cameras() == 0; }));
    EXPECT_TRUE(a->notice().isEmpty()) << "turning it off says nothing";
}

// Two different failures with two different notices. Member a gets no source object at all; member
// b gets one whose start fails, and its notice carries the reason in brackets. In both cases
// camera() must be false again when setCamera returns.
TEST_F(Camera, WithoutASourceOrWhenItCannotBePublished) {
    RigMember& a = rig.add();  // the fake factory gives no camera
    a->create();
    a->setCamera(true);
    EXPECT_FALSE(a->camera());
    EXPECT_EQ(a->notice(), "There is no camera.");

    RigMember& b = rig.add([](CallController::Environment& env) {
        env.makeCamera = [](const std::string&) {
            auto source = std::make_unique<tolvenbridge::testing::ScriptedSource>();
            source->start_result = ErrorCode::Unavailable;
            return std::unique_ptr<VideoSource>(std::move(source));
        };
    });
    b->create();
    b->setCamera(true);
    EXPECT_FALSE(b->camera());
    // Only the frame of the sentence is pinned, so the wording of the error between the brackets
    // may change without breaking this test.
    EXPECT_TRUE(b->notice().startsWith("The camera cannot be used (")) << b->notice().toStdString();
    EXPECT_TRUE(b->notice().endsWith(").")) << b->notice().toStdString();
}

// The permission answers are kept in a list and given by hand, which lets the test choose when
// each one arrives. An answer has to be weighed against what the user wants by then, not against
// what was wanted when the question was asked.
TEST_F(Camera, ALatePermissionAnswerAfterTurningItOffOpensNothing) {
    std::vector<std::function<void(bool)>> asked;
    std::atomic<int> opened{0};
    RigMember& a = rig.add([&](CallController::Environment& env) {
        env.askMicrophone = nullptr;
        env.askCamera = [&](std::function<void(bool)> answer) { asked.push_back(std::move(answer)); };
        env.makeCamera = [&](const std::string&) {
            ++opened;
            return feeder.camera();
        };
    });
    a->create();
    a->setCamera(true);
    ASSERT_EQ(asked.size(), 1u);
    a->setCamera(false);
    // Consent arrives after the camera was turned off. Opening it now would switch on a camera
    // nobody wants any more, so the factory must not be called.
    asked[0](true);
    EXPECT_EQ(opened.load(), 0);
    EXPECT_FALSE(a->camera());

    a->setCamera(true);
    // Turning the camera on again asks afresh; the late consent to the first question does not
    // count for the second.
    ASSERT_EQ(asked.size(), 2u);
    asked[1](false);
    EXPECT_FALSE(a->camera());
    EXPECT_EQ(a->notice(), "The camera is not allowed.");
    EXPECT_EQ(opened.load(), 0);
}

TEST_F(Camera, ASourceThatEndsStopsTheCameraWithANotice) {
    tolvenbridge::testing::ScriptedSource* running = nullptr;
    RigMember& a = rig.add([&](CallController::Environment& env) {
        env.makeCamera = [&](const std::string&) {
            auto source = std::make_unique<tolvenbridge::testing::ScriptedSource>();
            // The pointer is taken before ownership moves to the controller. It is valid just as
            // long as the controller keeps the source, so it must not be used after the camera has
            // stopped.
            running = source.get();
            return std::unique_ptr<VideoSource>(std::move(source));
        };
    });
    a->create();
    a->setCamera(true);
    ASSERT_TRUE(a->camera());
    ASSERT_TRUE(running && running->running());
    // The source ends by itself, without the user asking for it. That is why a notice is expected
    // here, while turning the camera off by hand leaves the notice empty.
    running->finish({});
    EXPECT_TRUE(settle([&] { return !a->camera(); }));
    EXPECT_EQ(a->notice(), "The camera went.");
}

// ---- the programs that show a window, on a private display

class Applications : public ::testing::Test {
protected:
    // One X display serves the whole suite, so windows left by one test would be visible to the
    // next. Each test gets its own capture system and controller on it.
    static void SetUpTestSuite() { display_ = new TestDisplay; }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        testing::app();
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
        Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(display_->name());
        ASSERT_TRUE(opened.ok());
        system_ = std::shared_ptr<CaptureSystem>(std::move(opened).value());
        CallController::Environment env = fake_.make();
        std::shared_ptr<CaptureSystem> system = system_;
        // The lambda holds its own reference to the capture system instead of the fixture's, so
        // the listing works for as long as the controller keeps its environment.
        env.listWindows = [system] { return system->windows(); };
        c_ = std::make_unique<CallController>(std::move(env));
    }
    // The menu's rows once `ready` holds of them.
    QVariantList rows_when(const std::function<bool(const QVariantList&)>& ready) {
        // The list is asked for anew on every poll, because a window shows up some time after its
        // program starts. When time runs out the last rows are returned all the same, so a caller
        // has to check them itself.
        QVariantList rows;
        settle([&] {
            c_->listAudioApps();
            rows = c_->audioApps();
            return ready(rows);
        }, 10000);
        return rows;
    }
    static bool has_pid(const QVariantList& rows, uint32_t pid) {
        return std::any_of(rows.begin(), rows.end(), [&](const QVariant& r) { return r.toMap().value("pid").toUInt() == pid; });
    }
    static QString name_of(const QVariantList& rows, uint32_t pid) {
        for (const QVariant& r : rows) {
            if (r.toMap().value("pid").toUInt() == pid) return r.toMap().value("name").toString();
        }
        // An unknown pid gives an empty name, so a missing row shows up as a failed comparison in
        // the caller.
        return {};
    }

    static TestDisplay* display_;
    FakeEnvironment fake_;
    std::shared_ptr<CaptureSystem> system_;
    std::unique_ptr<CallController> c_;
};

TestDisplay* Applications::display_ = nullptr;

TEST_F(Applications, OtherProgramsWindowsOnePerProcessButNeverOurOwn) {
    // 50 + 1 + 4 = 55 characters, one over the limit even without a process name in front, so the
    // label is cut whatever the window program is called.
    const std::string long_title = std::string(50, 'x') + "\xF0\x9F\x8E\xB5" + "tail";
    TestWindow player(*display_, {"--class", "Player", "--title", "  Daily mix  "});
    TestWindow player_again(*display_, {"--class", "Player", "--title", "Player: the queue"});
    TestWindow noisy(*display_, {"--class", "Noisy", "--title", long_title});
    TestWindow anonymous(*display_, {"--class", "Anonymous", "--no-pid"});
    ASSERT_TRUE(player.id() && player_again.id() && noisy.id() && anonymous.id());

    // A window of this very process.
    Display* d = XOpenDisplay(display_->name().c_str());
    ASSERT_TRUE(d);
    const Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    // Xlib takes property data of format 32 as an array of long, also where a long has 64 bits. A
    // uint32_t here would make it read past the value.
    const unsigned long self = static_cast<unsigned long>(getpid());
    XChangeProperty(d, own, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&self), 1);
    XStoreName(d, own, "the client itself");
    XMapWindow(d, own);
    // The requests are only queued until now. The sync makes the server handle them before the
    // capture system looks for the window.
    XSync(d, False);
    // Proves that the own window reached the raw list. Without this, its absence from the menu
    // could just mean that it had not appeared yet. It has to come before the rows are taken.
    const bool own_listed = settle([&] {
        for (const WindowEntry& w : system_->windows()) {
            if (w.id == own) return true;
        }
        return false;
    }, 10000);

    const QVariantList rows = rows_when([&](const QVariantList& r) {
        return has_pid(r, player.pid()) && has_pid(r, player_again.pid()) && has_pid(r, noisy.pid());
    });
    const QString process = QString::fromStdString(std::filesystem::path(TestWindow::program()).stem().string());
    EXPECT_EQ(name_of(rows, player.pid()).toStdString(), (process + QString::fromUtf8(" — Daily mix")).toStdString())
        << "trimmed, with the process in front";
    const QString noisy_name = name_of(rows, noisy.pid());
    // toUcs4 counts whole characters, whereas size() would count a surrogate pair as two.
    EXPECT_EQ(noisy_name.toUcs4().size(), 54);
    EXPECT_TRUE(noisy_name.endsWith(QChar(0x2026)));
    // A high surrogate takes its low half along with the extra step, so a low one met at the head
    // of the loop has lost its partner.
    for (qsizetype i = 0; i < noisy_name.size(); ++i) {
        if (noisy_name[i].isLowSurrogate()) ADD_FAILURE() << "half a character at " << i;
        if (noisy_name[i].isHighSurrogate()) {
            EXPECT_TRUE(i + 1 < noisy_name.size() && noisy_name[i + 1].isLowSurrogate()) << "half at " << i;
            ++i;
        }
    }
    for (const QVariant& r : rows) {
        EXPECT_NE(r.toMap().value("pid").toUInt(), static_cast<uint>(getpid()));
        EXPECT_NE(r.toMap().value("name").toString(), "Anonymous");
    }
    EXPECT_TRUE(own_listed) << "the own window was on the display's list";
    XDestroyWindow(d, own);
    XCloseDisplay(d);

    // A chosen program that went: the choice falls back to none.
    c_->setShareAudioPid(static_cast<int>(noisy.pid()));
    // The spy starts after the choice was made, so the single signal counted at the end is the
    // fall back to 0, which stands for no program. Listing while the program still runs must leave
    // the choice alone.
    QSignalSpy pid(c_.get(), &CallController::shareAudioPidChanged);
    c_->listAudioApps();
    EXPECT_EQ(c_->shareAudioPid(), static_cast<int>(noisy.pid()));
    noisy.close();
    // Each poll lists the programs again, and by the time the pid has left the rows the choice
    // must have been cleared too.
    rows_when([&](const QVariantList& r) { return !has_pid(r, noisy.pid()); });
    EXPECT_EQ(c_->shareAudioPid(), 0);
    EXPECT_EQ(pid.count(), 1);
}

}  // namespace
}  // namespace tolvenbridge::app
