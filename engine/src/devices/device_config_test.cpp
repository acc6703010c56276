#include "engine/src/devices/audio_devices.h"
#include "engine/src/devices/camera_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvenbridge {
namespace {

std::string outcome(Result<void> r) { return r ? "passes" : error_name(r.error()); }

TEST(DeviceConfigTest, AudioCaptureChecks) {
    struct Row {
        const char* name;
        std::function<void(AudioCaptureConfig&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"the controller's microphone", [](AudioCaptureConfig&) {}, "passes"},
        {"rate 0", [](AudioCaptureConfig& c) { c.format.rate = 0; }, "invalid argument"},
        {"channels 0", [](AudioCaptureConfig& c) { c.format.channels = 0; }, "invalid argument"},
        {"period 1000", [](AudioCaptureConfig& c) { c.period_us = 1000; }, "passes"},
        {"period 100000", [](AudioCaptureConfig& c) { c.period_us = 100000; }, "passes"},
        {"period 999", [](AudioCaptureConfig& c) { c.period_us = 999; }, "invalid argument"},
        {"period 100001", [](AudioCaptureConfig& c) { c.period_us = 100001; }, "invalid argument"},
        {"period negative", [](AudioCaptureConfig& c) { c.period_us = -10000; }, "invalid argument"},
        {"whole system but one process, 6 channels",
         [](AudioCaptureConfig& c) { c.kind = CaptureKind::ExcludeProcess, c.format.channels = 6; }, "invalid argument"},
        {"whole system but one process, 2 channels",
         [](AudioCaptureConfig& c) { c.kind = CaptureKind::ExcludeProcess, c.format.channels = 2; }, "passes"},
        {"process 1234, 6 channels",
         [](AudioCaptureConfig& c) { c.kind = CaptureKind::ExcludeProcess, c.process_id = 1234, c.format.channels = 6; },
         "passes"},
        {"loopback, 6 channels", [](AudioCaptureConfig& c) { c.kind = CaptureKind::Loopback, c.format.channels = 6; },
         "passes"},
    };
    for (const Row& row : rows) {
        AudioCaptureConfig config;
        config.format = {48000, 1};
        config.period_us = 10000;
        row.change(config);
        EXPECT_EQ(outcome(check_audio_capture_config(config)), row.expected) << row.name;
    }
}

TEST(DeviceConfigTest, AudioPlaybackChecks) {
    struct Row {
        const char* name;
        std::function<void(AudioPlaybackConfig&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"the controller's speakers", [](AudioPlaybackConfig&) {}, "passes"},
        {"rate 0", [](AudioPlaybackConfig& c) { c.format.rate = 0; }, "invalid argument"},
        {"channels 0", [](AudioPlaybackConfig& c) { c.format.channels = 0; }, "invalid argument"},
        {"period 1000", [](AudioPlaybackConfig& c) { c.period_us = 1000; }, "passes"},
        {"period 100000", [](AudioPlaybackConfig& c) { c.period_us = 100000; }, "passes"},
        {"period 999", [](AudioPlaybackConfig& c) { c.period_us = 999; }, "invalid argument"},
        {"period 100001", [](AudioPlaybackConfig& c) { c.period_us = 100001; }, "invalid argument"},
    };
    for (const Row& row : rows) {
        AudioPlaybackConfig config;
        config.format = {48000, 2};
        config.period_us = 10000;
        row.change(config);
        EXPECT_EQ(outcome(check_audio_playback_config(config)), row.expected) << row.name;
    }
}

TEST(DeviceConfigTest, CameraChecks) {
    struct Row {
        const char* name;
        std::function<void(CameraConfig&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"the call engine's defaults", [](CameraConfig&) {}, "passes"},
        {"I420", [](CameraConfig& c) { c.format = PixelFormat::I420; }, "passes"},
        {"BGRA", [](CameraConfig& c) { c.format = PixelFormat::BGRA; }, "invalid argument"},
        {"YUYV", [](CameraConfig& c) { c.format = PixelFormat::YUYV; }, "invalid argument"},
        {"format 9", [](CameraConfig& c) { c.format = static_cast<PixelFormat>(9); }, "invalid argument"},
        {"fps 0", [](CameraConfig& c) { c.fps = 0; }, "invalid argument"},
        {"width 0", [](CameraConfig& c) { c.width = 0; }, "invalid argument"},
        {"height 0", [](CameraConfig& c) { c.height = 0; }, "invalid argument"},
    };
    for (const Row& row : rows) {
        CameraConfig config;
        row.change(config);
        EXPECT_EQ(outcome(check_camera_config(config)), row.expected) << row.name;
    }
    const CameraConfig defaults;
    EXPECT_EQ(defaults.format, PixelFormat::NV12);
    EXPECT_EQ(defaults.width, 640u);
    EXPECT_EQ(defaults.height, 480u);
    EXPECT_EQ(defaults.fps, 30u);
}

}  // namespace
}  // namespace tolvenbridge
