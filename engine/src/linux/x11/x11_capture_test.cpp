// Capture on a real X server: a private Xvfb with openbox, screens added
// through RandR and windows drawn by the tree's test client.

// GoogleTest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "engine/src/devices/desktop_duplication.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_resize_testing.h"
#include "engine/src/linux/x11/x11_testing.h"
#include "engine/src/media/media_testing.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

namespace tolvenbridge {
namespace {

using testing::TestDisplay;
using testing::TestWindow;

using Received = testing::ReceivedPictures;

class X11CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new TestDisplay();
        if (display_->name().empty()) return;
        display_->set_monitor("TB-LEFT", 0, 0, 961, 541);
        display_->set_monitor("TB-RIGHT", 960, 0, 960, 1080);
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
        auto opened = open_x11_capture(display_->name());
        ASSERT_TRUE(opened.ok()) << "the test display lacks an extension capture needs";
        system_ = std::move(opened).value();
    }

    Result<std::unique_ptr<ScreenCapture>> make(ScreenCaptureConfig config, std::stop_token stop = {}) {
        return make_screen_capture_on(display_->name(), config, std::move(stop));
    }
    static ScreenCaptureConfig request(bool window, std::string name, uint32_t fps = 0) {
        ScreenCaptureConfig c;
        c.screen = !window;
        c.window = window;
        c.fps = fps;
        c.name = std::move(name);
        return c;
    }
    static std::string name_of(const std::string& klass) {
        return "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|" + klass;
    }
    std::optional<WindowEntry> entry(uint64_t id) {
        for (WindowEntry& w : system_->windows()) {
            if (w.id == id) return w;
        }
        return std::nullopt;
    }
    // Waits until the window manager lists the window with its desktop.
    bool listed(uint64_t id) {
        for (int i = 0; i < 300; ++i) {
            if (auto e = entry(id); e && e->program) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static TestDisplay* display_;
    std::unique_ptr<CaptureSystem> system_;
};

TestDisplay* X11CaptureTest::display_ = nullptr;

TEST_F(X11CaptureTest, SourcesAreFoundAgainByName) {
    auto monitor = make(request(false, "monitor:TB-RIGHT"));
    ASSERT_TRUE(monitor.ok());
    EXPECT_EQ(monitor.value()->name(), "monitor:TB-RIGHT");

    TestWindow lower(*display_, {"--class", "Twin", "--pos", "10,10"});
    ASSERT_NE(lower.id(), 0u);
    ASSERT_TRUE(listed(lower.id()));
    TestWindow upper(*display_, {"--class", "Twin", "--pos", "40,40"});
    ASSERT_TRUE(upper.id() != 0 && listed(upper.id()));
    auto twin = find_window(*system_, name_of("Twin"));
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->id, upper.id()) << "the topmost of two windows of one program and class";
    auto made = make(request(true, name_of("Twin")));
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value()->name(), name_of("Twin"));

    TestWindow away(*display_, {"--class", "Away", "--desktop", "1"});
    ASSERT_TRUE(away.id() != 0 && listed(away.id()));
    for (int i = 0; i < 300 && !entry(away.id())->cloaked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(entry(away.id())->cloaked);
    EXPECT_FALSE(find_window(*system_, name_of("Away"))) << "a window on another desktop";

    TestWindow anonymous(*display_, {"--class", "Anonymous", "--no-pid"});
    ASSERT_NE(anonymous.id(), 0u);
    std::optional<WindowEntry> e;
    for (int i = 0; i < 300 && !(e = entry(anonymous.id())); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->window_class, "Anonymous");
    EXPECT_EQ(window_name(*e), "") << "a window without a process id";
    EXPECT_FALSE(e->pid);
    EXPECT_EQ(entry(upper.id())->pid, std::optional<uint32_t>(upper.pid()));
}

bool near(int value, int want) { return value >= want - 1 && value <= want + 1; }

// Whether every sample of an NV12 picture is the colour (Y, U, V) within 1.
::testing::AssertionResult solid(const VideoFrame& picture, int y, int u, int v) {
    if (picture.format != PixelFormat::NV12) return ::testing::AssertionFailure() << "not NV12";
    const auto luma = testing::plane_bytes(picture, 0);
    const auto chroma = testing::plane_bytes(picture, 1);
    for (size_t i = 0; i < luma.size(); ++i) {
        if (!near(luma[i], y)) return ::testing::AssertionFailure() << "Y " << int(luma[i]) << " at " << i;
    }
    for (size_t i = 0; i < chroma.size(); i += 2) {
        if (!near(chroma[i], u) || !near(chroma[i + 1], v)) {
            return ::testing::AssertionFailure() << "UV " << int(chroma[i]) << "," << int(chroma[i + 1]) << " at " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(X11CaptureTest, AHalfCoveredWindowArrivesWholeInItsColour) {
    TestWindow blue(*display_, {"--class", "Blue", "--colour", "0000ff", "--pos", "100,100", "--size", "320x240"});
    ASSERT_TRUE(blue.id() != 0 && listed(blue.id()));
    TestWindow cover(*display_, {"--class", "Cover", "--colour", "ff0000", "--pos", "260,100", "--size", "320x240"});
    ASSERT_TRUE(cover.id() != 0 && listed(cover.id()));
    // The cover does lie over the blue window on the screen.
    ASSERT_TRUE(display_->set_monitor("TB-SPOT", 300, 150, 64, 64));
    auto spot = make(request(false, "monitor:TB-SPOT"));
    ASSERT_TRUE(spot.ok());
    Received seen;
    ASSERT_TRUE(spot.value()->start(seen.sink(), seen.on_error()).ok());
    ASSERT_TRUE(seen.wait_for([](Received& r) { return !r.pictures.empty(); }));
    spot.value()->stop();
    display_->remove_monitor("TB-SPOT");
    EXPECT_GT(testing::plane_bytes(*seen.last(), 1)[1], 200) << "red on the screen there";

    auto made = make(request(true, name_of("Blue")));
    ASSERT_TRUE(made.ok());
    Received got;
    ASSERT_TRUE(made.value()->start(got.sink(), got.on_error()).ok());
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
    made.value()->stop();
    const VideoFrame picture = *got.last();
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);
    // Blue at BT.709 limited range.
    EXPECT_TRUE(solid(picture, 32, 240, 118));
}

TEST_F(X11CaptureTest, AWindowThatGrowsIsFollowedAndItsCloseEndsTheStreamOnce) {
    TestWindow window(*display_, {"--class", "Grows", "--colour", "ffffff", "--size", "200x150"});
    ASSERT_TRUE(window.id() != 0 && listed(window.id()));
    auto made = make(request(true, name_of("Grows")));
    ASSERT_TRUE(made.ok());
    ScreenCapture& capture = *made.value();
    Received got;
    ASSERT_TRUE(capture.start(got.sink(), got.on_error()).ok());
    Received second;
    EXPECT_EQ(capture.start(second.sink(), second.on_error()).error(), ErrorCode::InvalidArgument);
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
    EXPECT_EQ(got.last()->width, 200u);

    ASSERT_TRUE(window.command("resize 640 480"));
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty() && r.pictures.back().width == 640; }));
    const VideoFrame grown = *got.last();
    EXPECT_EQ(grown.height, 480u);
    EXPECT_TRUE(solid(grown, 235, 128, 128)) << "white over the whole new size";

    window.close();
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.errors.empty(); }));
    // Both the closing event and the 200 ms check have had their turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(got.mutex);
        ASSERT_EQ(got.errors.size(), 1u);
        EXPECT_TRUE(got.errors[0].ok());
    }
    capture.stop();
    EXPECT_TRUE(second.pictures.empty());
}

// The long run is in the slow suite (x11_resize_test).
TEST_F(X11CaptureTest, AWindowResizedEveryFewMillisecondsKeepsItsShare) {
    testing::resize_keeps_share(*display_, std::chrono::seconds(2));
}

TEST_F(X11CaptureTest, OddScreensGiveEvenPicturesAndScreensBeyondTheDisplayCannotBeRead) {
    auto made = make(request(false, "monitor:TB-LEFT"));
    ASSERT_TRUE(made.ok());
    Received got;
    ASSERT_TRUE(made.value()->start(got.sink(), got.on_error()).ok());
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
    made.value()->stop();
    EXPECT_EQ(got.last()->width, 960u);
    EXPECT_EQ(got.last()->height, 540u);

    ASSERT_TRUE(display_->set_monitor("TB-HUGE", 0, 0, 1921, 1081));
    auto huge = make(request(false, "monitor:TB-HUGE"));
    ASSERT_TRUE(huge.ok());
    Received none;
    EXPECT_EQ(huge.value()->start(none.sink(), none.on_error()).error(), ErrorCode::Unavailable);
    ScreenCaptureConfig duplicate = request(false, "monitor:TB-HUGE");
    duplicate.use_duplication = true;
    EXPECT_EQ(make(duplicate).error(), ErrorCode::Unavailable);
    display_->remove_monitor("TB-HUGE");
}

TEST_F(X11CaptureTest, AScreenChangesOnlyWithWhatIsDrawnOnIt) {
    TestWindow busy(*display_, {"--class", "Left", "--pos", "10,10", "--size", "200x150", "--redraw", "60"});
    ASSERT_TRUE(busy.id() != 0 && listed(busy.id()));
    auto opened = system_->open_monitor(*find_monitor(*system_, "monitor:TB-RIGHT"));
    ASSERT_TRUE(opened.ok());
    CaptureFeed& feed = *opened.value();
    EXPECT_EQ(feed.wait(1'000'000), FeedEvent::Frame) << "the content as it is, at first";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(feed.wait(60'000), FeedEvent::Timeout) << "drawing on the other screen";
    TestWindow right(*display_, {"--class", "Right", "--pos", "1200,200", "--size", "200x150"});
    ASSERT_NE(right.id(), 0u);
    EXPECT_EQ(feed.wait(2'000'000), FeedEvent::Frame);
}

TEST_F(X11CaptureTest, ThePointerIsDrawnInOnlyWhenAskedFor) {
    ASSERT_TRUE(display_->set_monitor("TB-POINTER", 1500, 800, 64, 64));
    ASSERT_TRUE(display_->move_pointer(1532, 832));
    for (bool cursor : {false, true}) {
        SCOPED_TRACE(cursor);
        ScreenCaptureConfig config = request(false, "monitor:TB-POINTER");
        config.cursor = cursor;
        auto made = make(config);
        ASSERT_TRUE(made.ok());
        Received got;
        ASSERT_TRUE(made.value()->start(got.sink(), got.on_error()).ok());
        ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
        made.value()->stop();
        // The root is black; the pointer has light pixels.
        const auto luma = testing::plane_bytes(*got.last(), 0);
        const auto light = std::count_if(luma.begin(), luma.end(), [](uint8_t y) { return y > 100; });
        if (cursor) {
            EXPECT_GT(light, 0);
        } else {
            EXPECT_EQ(light, 0);
        }
    }
    display_->remove_monitor("TB-POINTER");
}

TEST(X11SessionTest, AServerThatGoesAwayEndsTheCaptureAndNotTheProcess) {
    TestDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no private X display: " << display.why();
    TestWindow window(display, {"--class", "Doomed"});
    ASSERT_NE(window.id(), 0u);
    auto opened = open_x11_capture(display.name());
    ASSERT_TRUE(opened.ok());
    std::unique_ptr<CaptureSystem> system = std::move(opened).value();
    std::optional<WindowEntry> doomed;
    const std::string name = "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|Doomed";
    for (int i = 0; i < 300 && !(doomed = find_window(*system, name)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(doomed);
    {
        auto made = system->open_window(doomed->id);
        ASSERT_TRUE(made.ok());
        std::unique_ptr<CaptureFeed> feed = std::move(made).value();
        EXPECT_EQ(feed->wait(1'000'000), FeedEvent::Frame);
        ASSERT_TRUE(feed->grab(false).ok());
        window.close();
        display.end_server();
        // Xlib's own handling would end this process here.
        FeedEvent event = FeedEvent::Timeout;
        for (int i = 0; i < 20 && event == FeedEvent::Timeout; ++i) event = feed->wait(100'000);
        EXPECT_EQ(event, FeedEvent::Closed);
        EXPECT_FALSE(feed->grab(false).ok());
        EXPECT_FALSE(feed->exists());
    }
    EXPECT_TRUE(system->monitors().empty());
    EXPECT_TRUE(system->windows().empty());
}

// The threads this process has now.
size_t thread_count() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// Stops and destroys the capture on a thread of its own; false when that
// has not come back within the limit (the capture is then left behind, as
// it cannot be taken back from a thread that hangs).
bool stops_within(std::unique_ptr<ScreenCapture> capture, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread stopper([capture = capture.release(), done] {
        capture->stop();
        delete capture;
        done->set_value();
    });
    if (returned.wait_for(limit) != std::future_status::ready) {
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}

TEST(X11SessionTest, StopReturnsAfterTheServerIsKilledDuringACapture) {
    struct Case {
        const char* what;
        bool window;
    };
    // ThreadSanitizer starts a helper thread of its own with the first
    // thread a process makes; made here, it is counted in every round alike.
    std::thread([] {}).join();
    for (const Case& c : {Case{"screen", false}, Case{"window", true}}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
            const size_t threads = thread_count();
            TestDisplay display;
            if (display.name().empty()) GTEST_SKIP() << "no private X display: " << display.why();
            ASSERT_TRUE(display.set_monitor("TB-BUSY", 0, 0, 640, 480));
            // Drawn on all the time, so that the server dies with requests
            // of the capture's in flight.
            TestWindow busy(display, {"--class", "Busy", "--size", "320x240", "--redraw", "200"});
            ASSERT_NE(busy.id(), 0u);
            const std::string window_name =
                "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|Busy";
            ScreenCaptureConfig config;
            config.screen = !c.window;
            config.window = c.window;
            config.name = c.window ? window_name : "monitor:TB-BUSY";
            std::unique_ptr<ScreenCapture> capture = testing::capture_once_listed(display, config);
            ASSERT_TRUE(capture);
            Received got;
            ASSERT_TRUE(capture->start(got.sink(), got.on_error()).ok());
            ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
            // Killed at a different moment of the capture each round.
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
            display.kill_server();
            EXPECT_TRUE(got.wait_errors(1)) << "the capture tells that it ended";
            ASSERT_TRUE(stops_within(std::move(capture), std::chrono::seconds(10))) << "stop hangs";
            busy.close();
            // A joined thread may stay listed a moment while the kernel ends it.
            for (int i = 0; i < 100 && thread_count() != threads; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(thread_count(), threads) << "a thread is left";
        }
    }
}

TEST(X11SessionTest, WithoutAnX11DisplayCaptureIsUnavailable) {
    ScreenCaptureConfig config;
    config.screen = true;
    EXPECT_EQ(make_screen_capture_on("", config, {}).error(), ErrorCode::Unavailable);
    EXPECT_EQ(open_x11_capture("").error(), ErrorCode::Unavailable);
    config.screen = false;
    EXPECT_EQ(make_screen_capture_on("", config, {}).error(), ErrorCode::InvalidArgument) << "checked first";
}

TEST_F(X11CaptureTest, APolledScreenThatLeavesEndsWithSuccessAfterFiveSeconds) {
    ASSERT_TRUE(display_->set_monitor("TB-GONE", 0, 540, 640, 480));
    testing::FakeClock clock(1'000'000);
    ScreenCaptureConfig config = request(false, "monitor:TB-GONE");
    auto made = open_duplication("monitor:TB-GONE", config, *system_, clock);
    ASSERT_TRUE(made.ok());
    Received got;
    ASSERT_TRUE(made.value()->start(got.sink(), got.on_error()).ok());
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.pictures.empty(); }));
    EXPECT_EQ(got.last()->width, 640u);
    display_->remove_monitor("TB-GONE");
    // The feed looks at the screens every 250 ms; the thread then tries
    // every 250 ms to open it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    clock.advance(4'900'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    {
        std::lock_guard lock(got.mutex);
        EXPECT_TRUE(got.errors.empty()) << "gone for less than 5 s";
    }
    clock.advance(200'000);
    ASSERT_TRUE(got.wait_for([](Received& r) { return !r.errors.empty(); }));
    EXPECT_TRUE(got.errors[0].ok());
    made.value()->stop();
}

TEST_F(X11CaptureTest, TheRegisteredPickerChoosesAndAStopCancelsIt) {
    set_capture_picker({});
    EXPECT_EQ(make(request(false, "")).error(), ErrorCode::Unavailable) << "no picker registered";

    set_capture_picker([](const ScreenCaptureConfig&, std::stop_token) -> Result<std::string> {
        return std::string("monitor:TB-RIGHT");
    });
    auto picked = make(request(false, ""));
    ASSERT_TRUE(picked.ok());
    EXPECT_EQ(picked.value()->name(), "monitor:TB-RIGHT");

    std::promise<void> picking;
    set_capture_picker([&](const ScreenCaptureConfig&, std::stop_token token) -> Result<std::string> {
        picking.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, token, [] { return false; });
        return ErrorCode::Cancelled;
    });
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return make(request(true, "window:gone|Gone"), stop.get_token()); });
    picking.get_future().wait();
    stop.request_stop();
    EXPECT_EQ(pending.get().error(), ErrorCode::Cancelled);
    set_capture_picker({});
}

}  // namespace
}  // namespace tolvenbridge
