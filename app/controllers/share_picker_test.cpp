// The share picker on a private X display: the capture asks it when a
// request names no source; its window (offscreen, as every window of these
// tests) lists the display's screens or other programs' windows, and the
// choice is found again by the capture. Closing it or a stop cancels.

#include "app/controllers/controllers_testing.h"
#include "app/controllers/share_picker.h"
#include "engine/src/linux/x11/x11_capture.h"

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

// Xlib's macros after every Qt header.
#include "engine/src/linux/x11/x11_testing.h"
#include <X11/Xatom.h>

// Fontconfig keeps its caches, made when the picker's labels are laid out,
// until exit; LeakSanitizer would count them against every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so"; }

namespace tolvenbridge::app {
namespace {

using tolvenbridge::testing::TestDisplay;
using tolvenbridge::testing::TestWindow;

// Runs the GUI event loop by hand until the condition holds; the picker's queued show and close
// are carried out in here. The limit counts steps of 5 ms, not the clock, so a wait may last
// longer than ms. A condition that already holds returns without a step.
bool settle(const std::function<bool()>& condition, int ms = 10000) {
    for (int waited = 0; !condition(); waited += 5) {
        if (waited > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The test's thread plays the GUI thread, and the request that blocks in the picker runs on
// asking_. The display is shared by the suite, while the picker, the stop source and the results
// are new for each test.
class SharePickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new TestDisplay;
        // Gives the display a monitor of a known name, which the tests then expect as
        // "monitor:TB-LEFT".
        if (!display_->name().empty()) display_->set_monitor("TB-LEFT", 0, 0, 960, 1080);
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        testing::app();
        // TearDown runs after a skip too, with no picker made and no thread to join.
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
        const std::string name = display_->name();
        // The picker registers itself with the capture by default. The opener runs on the asking
        // thread and holds its own copy of the display's name.
        picker_ = std::make_unique<SharePicker>([name]() -> std::unique_ptr<CaptureSystem> {
            Result<std::unique_ptr<CaptureSystem>> opened = open_x11_capture(name);
            if (!opened) return nullptr;
            return std::move(opened).value();
        });
    }
    void TearDown() override {
        // The stop releases a request still waiting for a choice; without it the join could hang
        // after a failed assertion. The picker goes last, when no thread is inside pick.
        stop_.request_stop();
        if (asking_.joinable()) asking_.join();
        picker_.reset();
    }
    // A share request that names no source, on its own thread.
    void ask(bool window) {
        ScreenCaptureConfig config;
        // Exactly one of the two kinds is requested, and no source is named, so the capture has to
        // ask the picker.
        config.screen = !window;
        config.window = window;
        asking_ = std::thread([this, config] {
            // Blocks until the picker has answered, then gives either the capture or an error.
            auto made = make_screen_capture_on(display_->name(), config, stop_.get_token());
            if (made) {
                named_ = made.value()->name();
            } else {
                error_ = made.error();
            }
            // Set after named_ and error_ are written. They are plain members, so a test may read
            // them only once it has seen done_ true.
            done_ = true;
        });
        // The wait also runs the event loop, without which the queued show would not happen.
        ASSERT_TRUE(settle([&] { return picker_->window() != nullptr; })) << "the picker's window shows";
    }
    QStringList offered() const {
        QStringList names;
        for (const QVariant& c : picker_->window()->property("choices").toList()) names << c.toMap().value("name").toString();
        return names;
    }
    // Calls the QML function as a click on a row would end up doing: a function declared in QML
    // takes its arguments as QVariant.
    void choose(const QString& name) {
        ASSERT_TRUE(QMetaObject::invokeMethod(picker_->window(), "choose", Q_ARG(QVariant, name)));
    }

    static TestDisplay* display_;
    std::unique_ptr<SharePicker> picker_;
    std::stop_source stop_;
    std::thread asking_;
    std::atomic<bool> done_{false};
    std::string named_;
    std::optional<ErrorCode> error_;
};

TestDisplay* SharePickerTest::display_ = nullptr;

TEST_F(SharePickerTest, AScreenChosenIsCaptured) {
    ask(false);
    ASSERT_TRUE(offered().contains("monitor:TB-LEFT")) << offered().join(',').toStdString();
    choose("monitor:TB-LEFT");
    ASSERT_TRUE(settle([&] { return done_.load(); }));
    EXPECT_FALSE(error_);
    EXPECT_EQ(named_, "monitor:TB-LEFT");
    // The request can be done before the queued close has run, so the window's end needs more
    // turns of the event loop.
    EXPECT_TRUE(settle([&] { return picker_->window() == nullptr; })) << "the window goes with the answer";
}

TEST_F(SharePickerTest, AnotherProgramsWindowChosenIsCapturedAndOursAreNotOffered) {
    // The spaces around the title are there to show that the label is trimmed to "Slides".
    TestWindow other(*display_, {"--class", "Shared", "--title", "  Slides  "});
    ASSERT_NE(other.id(), 0u);
    Display* d = XOpenDisplay(display_->name().c_str());
    ASSERT_TRUE(d);
    const Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    // Xlib takes property data of format 32 as an array of longs, even where a long has 64 bits.
    // The pid is this process's, which makes the window one of the program's own.
    const unsigned long self = static_cast<unsigned long>(getpid());
    XChangeProperty(d, own, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&self), 1);
    XStoreName(d, own, "the client itself");
    XMapWindow(d, own);
    // Waits until the server has handled the requests above, so the window exists with its pid and
    // title.
    XSync(d, False);

    // The expected name is "window:", the program's path with symbolic links resolved, a bar and
    // the window's class.
    const QString shared = QString::fromStdString(
        "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|Shared");
    // The window manager lists both before the request.
    Result<std::unique_ptr<CaptureSystem>> system = open_x11_capture(display_->name());
    ASSERT_TRUE(system.ok());
    // The picker lists the windows once per request, so both must be known beforehand. Otherwise
    // the other window could be missing, and the absence of the own one would prove nothing.
    ASSERT_TRUE(settle([&] {
        int seen = 0;
        for (const WindowEntry& w : system.value()->windows()) seen += (w.id == own || w.id == other.id());
        return seen == 2;
    }));

    ask(true);
    const QVariantList choices = picker_->window()->property("choices").toList();
    ASSERT_TRUE(offered().contains(shared)) << offered().join(',').toStdString();
    for (const QVariant& c : choices) {
        EXPECT_NE(c.toMap().value("label").toString(), "the client itself");
        if (c.toMap().value("name").toString() == shared) {
            EXPECT_EQ(c.toMap().value("label").toString(), "Slides");
        }
    }
    choose(shared);
    ASSERT_TRUE(settle([&] { return done_.load(); }));
    EXPECT_FALSE(error_);
    EXPECT_EQ(named_, shared.toStdString());
    XDestroyWindow(d, own);
    XCloseDisplay(d);
}

TEST_F(SharePickerTest, ClosingTheWindowOrStoppingCancels) {
    ask(false);
    // Hiding the window with nothing chosen is what answers the request as cancelled.
    picker_->window()->close();
    ASSERT_TRUE(settle([&] { return done_.load(); }));
    EXPECT_EQ(error_, ErrorCode::Cancelled);
    // The thread must be joined before ask assigns a new one: assigning to a joinable std::thread
    // ends the program.
    asking_.join();

    // Left true, this would let the next wait pass before the second request has ended.
    done_ = false;
    error_.reset();
    ask(false);
    // A stop source cannot be reset once stopped, so this half has to come last.
    stop_.request_stop();
    ASSERT_TRUE(settle([&] { return done_.load(); }));
    EXPECT_EQ(error_, ErrorCode::Cancelled);
    EXPECT_TRUE(settle([&] { return picker_->window() == nullptr; })) << "a stop closes the window";
}

}  // namespace
}  // namespace tolvenbridge::app
