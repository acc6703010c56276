// Sharing on a real session of the test's own: a private X display with a
// window manager, where this process's Qt runs on the xcb platform so the
// share picker is a real window that xdotool can click; a private sound
// server, so nothing the call opens reaches the user's; a private session
// bus with a mock screen saver, where the watching member's screen-awake
// request is seen. A shares its screen through the real capture, B watches.

#include "app/controllers/call_rig_testing.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/share_picker.h"
#include "app/screen_awake/power_request_awake.h"
#include "app/screen_awake/screen_saver_testing.h"
#include "engine/src/call/share/share_sources.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

// Xlib's macros after every Qt header.
#include "engine/src/linux/x11/x11_testing.h"

// Fontconfig keeps its caches, made when the picker's labels are laid out,
// until exit, and libx265 3.5 some of each encoder's filter buffers past its
// close; LeakSanitizer would count both against every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::RigMember;
using testing::settle;
using tolvenbridge::testing::Call;
using tolvenbridge::testing::PrivateSoundServer;
using tolvenbridge::testing::ScreenSaverBus;
using tolvenbridge::testing::TestDisplay;

constexpr char kScreen[] = "monitor:TB-LEFT";

class SharingOnADisplay : public ::testing::Test {
protected:
    // The display and the application on it live for the whole suite: Qt's
    // xcb connection must end before the display does.
    static void SetUpTestSuite() {
        display_ = new TestDisplay;
        if (display_->name().empty()) return;
        display_->set_monitor("TB-LEFT", 0, 0, 960, 1080);
        if (::access("/usr/bin/xdotool", X_OK) != 0) return;
        runtime_ = new QTemporaryDir;
        QFile::setPermissions(runtime_->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
#if defined(__SANITIZE_ADDRESS__)
        // Mesa's GL driver is unloaded before LeakSanitizer looks, so what it
        // keeps shows as leaks of an unnamed module no suppression can name;
        // the picker draws without GL there.
        qputenv("QT_QUICK_BACKEND", "software");
#endif
        qputenv("DISPLAY", QByteArray::fromStdString(display_->name()));
        qInstallMessageHandler(testing::fail_on_warning);
        static int argc = 1;
        static char name[] = "call_controller_share_display_test";
        static char* argv[] = {name, nullptr};
        application_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application_;
        application_ = nullptr;
        delete display_;
        display_ = nullptr;
        delete runtime_;
        runtime_ = nullptr;
    }

    void SetUp() override {
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
        if (!application_) GTEST_SKIP() << "xdotool is not installed";
        sound_.emplace();
        if (!sound_->ok()) GTEST_SKIP() << "no private PulseAudio: " << sound_->reason();
        if (const std::string missing = tolvenbridge::testing::missing_tools(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        // The session bus QtDBus opens for the screen-awake request is the
        // test's; it must be named before the first use.
        bus_.emplace();
        ASSERT_EQ(bus_->start("ret = 4242"), "");
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus_->address()));

        // What the window's controller brings: the session's picker, here on
        // the test's display.
        const std::string name = display_->name();
        picker_ = std::make_unique<SharePicker>([name]() -> std::unique_ptr<CaptureSystem> {
            Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(name);
            if (!opened) return nullptr;
            return std::move(opened).value();
        });
        rig_.emplace();
        ASSERT_TRUE(rig_->ready());
    }
    void TearDown() override {
        rig_.reset();
        picker_.reset();
        bus_.reset();
        sound_.reset();
    }

    static QString hex(RigMember& m) { return QString::fromStdString(m->call()->self_id().to_hex()); }

    // The picker's row for a source, in the window's coordinates.
    QPoint row_of(const QString& source) const {
        QQuickWindow* window = picker_->window();
        auto* list = window->findChild<QQuickItem*>(QStringLiteral("choices"));
        if (!list) return {};
        auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
        if (!content) return {};
        for (QQuickItem* row : content->childItems()) {
            if (row->property("modelData").toMap().value(QStringLiteral("name")).toString() != source) continue;
            return row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
        }
        return {};
    }

    static TestDisplay* display_;
    static QTemporaryDir* runtime_;
    static QGuiApplication* application_;
    std::optional<PrivateSoundServer> sound_;
    std::optional<ScreenSaverBus> bus_;
    std::unique_ptr<SharePicker> picker_;
    std::optional<ControllerRig> rig_;
};

TestDisplay* SharingOnADisplay::display_ = nullptr;
QTemporaryDir* SharingOnADisplay::runtime_ = nullptr;
QGuiApplication* SharingOnADisplay::application_ = nullptr;

TEST_F(SharingOnADisplay, TheScreenPickedWithTheMouseIsWatchedAndKeepsTheWatchersScreenAwake) {
    RigMember& a = rig_->add([](CallController::Environment& env) { env.makeShareSources = make_share_sources; });
    RigMember& b = rig_->add(
        [](CallController::Environment& env) { env.makeScreenAwake = [] { return make_screen_awake("Watching a share"); }; });
    ASSERT_TRUE(ControllerRig::meet(a, b));
    VideoView watched_view;
    b->setVideo(&watched_view);

    a->share(false, false);
    EXPECT_TRUE(a->choosing());
    ASSERT_TRUE(settle([&] { return picker_->window() != nullptr && picker_->window()->isExposed(); }))
        << "the picker's window shows on the display";
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QPoint row;
    ASSERT_TRUE(settle([&] { return !(row = row_of(kScreen)).isNull(); })) << "the picker lists " << kScreen;
    EXPECT_TRUE(a->choosing()) << "nothing is shared before the user picks";

    const std::string click = "DISPLAY=" + display_->name() + " xdotool mousemove --window " +
                              std::to_string(picker_->window()->winId()) + " " + std::to_string(row.x()) + " " +
                              std::to_string(row.y()) + " click 1 2>&1";
    const libkvel::CommandResult clicked = libkvel::run_command(click);
    ASSERT_EQ(clicked.status, 0) << clicked.output;
    ASSERT_TRUE(settle([&] { return a->sharing(); })) << a->notice().toStdString();
    EXPECT_FALSE(a->choosing());
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();
    EXPECT_TRUE(settle([&] { return picker_->window() == nullptr; })) << "the picker goes with the choice";

    ASSERT_TRUE(settle([&] { return b->watching() == hex(a); }));
    EXPECT_TRUE(settle([&] { return watched_view.pictureSize().isValid(); })) << "B's video view gets A's screen";
    ASSERT_TRUE(settle([&] { return !bus_->calls_of("Inhibit").empty(); })) << "B keeps its screen awake";
    EXPECT_EQ(bus_->calls_of("Inhibit"), (std::vector<Call>{{"s:Tolvenbridge", "s:Watching a share"}}));
    EXPECT_TRUE(bus_->calls_of("UnInhibit").empty()) << "held while watching";

    a->stopSharing();
    EXPECT_FALSE(a->sharing());
    ASSERT_TRUE(settle([&] { return b->watching().isEmpty(); }));
    EXPECT_TRUE(settle([&] { return !bus_->calls_of("UnInhibit").empty(); })) << "released when watching ends";
    EXPECT_EQ(bus_->calls_of("UnInhibit"), (std::vector<Call>{{"u:4242"}}));
    EXPECT_EQ(bus_->calls_of("Inhibit").size(), 1u);
}

}  // namespace
}  // namespace tolvenbridge::app
