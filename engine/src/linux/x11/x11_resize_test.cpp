// A window resized every 5 ms for 15 s, as a long drag of its corner would,
// keeps its share on a private Xvfb.

#include "engine/src/linux/x11/x11_resize_testing.h"

namespace tolvenbridge {
namespace {

TEST(X11ResizeTest, AWindowResizedEveryFiveMillisecondsForFifteenSecondsKeepsItsShare) {
    testing::TestDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no private X display: " << display.why();
    testing::resize_keeps_share(display, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tolvenbridge
