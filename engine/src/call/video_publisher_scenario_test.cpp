// Long scenarios of the video publisher on the real clock with real
// encoders, measured in seconds: kept out of the quick runs.

#include "engine/src/call/video_publisher.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tolvenbridge {
namespace {

// A 1080p60 screen with libx264 in the automatic mode while the session
// allows far too little for 1080 lines: after the 5 s hold and 3 s more the
// pictures go at 720 lines, scaled in memory, and every picture that was
// not skipped was sent.
TEST(VideoPublisherScenarioTest, TooLittleBitrateBringsA1080pShareTo720Lines) {
    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    testing::Room room;
    testing::Member& member = room.add(1);
    VideoPublisherConfig config;
    config.id = 1;
    config.name = "screen";
    config.latency = 250'000;
    config.encoder.codec = 1;
    config.encoder.encoder = "libx264";
    config.encoder.allow_hardware = false;
    config.encoder.frame_rate_num = 60;
    config.encoder.frame_rate_den = 1;
    config.encoder.bitrate = 6'000'000;
    config.automatic = true;
    VideoPublisher publisher(*member.session, config, SteadyClock::instance());
    testing::ScriptedSource source;
    ASSERT_TRUE(publisher.start(source, {}));
    publisher.limit_bitrate(1'000'000);
    std::vector<VideoFrame> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(testing::moving_picture(PixelFormat::NV12, 1920, 1080, i, 0));
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(9'500); ++i) {
        VideoFrame f = pictures[static_cast<size_t>(i) % pictures.size()];
        f.time = SteadyClock::instance().now().time_since_epoch().count();
        ASSERT_TRUE(source.deliver(std::move(f)));
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(testing::eventually([&] {
        const VideoPublisherStats s = publisher.stats();
        return s.frames + s.skipped == s.captured;
    }));
    publisher.stop();
    const VideoPublisherStats s = publisher.stats();
    EXPECT_EQ(s.lines, 720u);
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_GT(s.scaled, 0u);
    EXPECT_EQ(s.encoder_openings, 2u);
    EXPECT_NE(capture.text().find("stream 1: sent at 720 lines from now on, at 1000000 bit/s, "), std::string::npos);
}

}  // namespace
}  // namespace tolvenbridge
