// How many pictures a window capture hands on against a window drawn at
// 60 Hz on a real X server. The rates only hold without a sanitizer's
// slowdown, and the tests run alone.

#include <gtest/gtest.h>

#include "engine/src/devices/devices_testing.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_testing.h"

#include <filesystem>

namespace tolvenbridge {
namespace {

using testing::TestDisplay;
using testing::TestWindow;

TEST(X11RateTest, PicturesASecondAgainstAWindowDrawnAt60Hz) {
    TestDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no private X display: " << display.why();
    TestWindow window(display, {"--class", "Busy", "--size", "640x360", "--redraw", "60"});
    ASSERT_NE(window.id(), 0u);
    const std::string name = "window:" + std::filesystem::canonical(TestWindow::program()).string() + "|Busy";
    struct Row {
        uint32_t fps;
        size_t least, most;  // pictures in the measured second
    };
    for (const Row row : {Row{30, 28, 31}, Row{0, 54, 61}}) {
        SCOPED_TRACE(row.fps);
        ScreenCaptureConfig config;
        config.window = true;
        config.fps = row.fps;
        config.name = name;
        std::optional<Result<std::unique_ptr<ScreenCapture>>> made;
        for (int i = 0; i < 300; ++i) {
            made = make_screen_capture_on(display.name(), config, {});
            if (made->ok()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(made->ok());
        testing::ReceivedPictures got;
        ASSERT_TRUE(made->value()->start(got.sink(), got.on_error()).ok());
        // The first half second settles; the next whole second is counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const size_t before = got.picture_count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const size_t in_a_second = got.picture_count() - before;
        made->value()->stop();
        EXPECT_GE(in_a_second, row.least);
        EXPECT_LE(in_a_second, row.most);
        EXPECT_TRUE(got.errors.empty());
    }
}

}  // namespace
}  // namespace tolvenbridge
