#include "engine/src/call/publishing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using libkvel::TempDir;
using libkvel::read_text;

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

ScreenShareConfig share_request(uint32_t bitrate) {
    ScreenShareConfig c;
    c.encoder.codec = 1;
    c.encoder.frame_rate_num = 15;
    c.encoder.frame_rate_den = 1;
    c.encoder.bitrate = bitrate;
    c.lines = 1080;
    c.automatic = true;
    c.sound_bitrate = 128'000;
    c.latency = 350'000;
    return c;
}

TEST(CameraPublication, IsAv1At30PicturesInItsBitrateWindow) {
    const auto c = camera_publication(kCameraSlot);
    EXPECT_EQ(c.id, 3u);
    EXPECT_EQ(c.name, "camera");
    EXPECT_EQ(c.latency, 200'000u);
    EXPECT_EQ(c.encoder.codec, 3);
    EXPECT_EQ(c.encoder.width, 0u);
    EXPECT_EQ(c.encoder.height, 0u);
    EXPECT_EQ(c.encoder.frame_rate_num, 30u);
    EXPECT_EQ(c.encoder.frame_rate_den, 1u);
    EXPECT_EQ(c.encoder.bitrate, 1'000'000u);
    EXPECT_EQ(c.encoder.color.value, 0);
    EXPECT_EQ(c.encoder.key_interval, 0u);
    EXPECT_TRUE(c.encoder.encoder.empty());
    EXPECT_TRUE(c.encoder.allow_hardware);
    EXPECT_TRUE(c.encoder.allow_software);
    EXPECT_EQ(c.encoder.device, nullptr);
    EXPECT_TRUE(c.adaptive);
    EXPECT_EQ(c.min_bitrate, 100'000u);
    EXPECT_EQ(c.start_bitrate, 300'000u);
    EXPECT_TRUE(c.codec_fallback);
    EXPECT_EQ(c.lines, 0u);
    EXPECT_FALSE(c.automatic);
    EXPECT_FALSE(c.bitrate_follows_size);
    EXPECT_EQ(camera_publication(7).id, 7u);
}

TEST(VoicePublication, IsOpusVoiceAtTheChosenFrameTime) {
    for (int64_t frame : {10'000, 20'000}) {
        SCOPED_TRACE(frame);
        const auto c = voice_publication(kVoiceSlot, frame);
        EXPECT_EQ(c.stream, 4u);
        EXPECT_EQ(c.name, "voice");
        EXPECT_EQ(c.latency, 400'000u);
        EXPECT_EQ(c.encoder.codec, 64);
        EXPECT_EQ(c.encoder.format, (AudioFormat{48000, 1}));
        EXPECT_FALSE(c.encoder.music);
        EXPECT_EQ(c.encoder.bitrate, 64'000u);
        EXPECT_EQ(c.encoder.frame_duration, frame);
        EXPECT_FALSE(c.encoder.dtx);
        EXPECT_EQ(c.encoder.expected_loss, 15);
        EXPECT_EQ(c.queue_limit, 64u);
    }
}

TEST(SharePublication, StartsAtMostAtTwoMegabitsAndNeverBelowAQuarter) {
    struct Case {
        const char* name;
        uint32_t bitrate;
        bool window;
        uint32_t start;
        const char* stream;
    } cases[] = {
        {"a fast share starts at 2 Mbit/s", 6'000'000, false, 2'000'000, "screen"},
        {"a slower share starts at its own bitrate", 1'000'000, false, 1'000'000, "screen"},
        {"exactly 2 Mbit/s", 2'000'000, true, 2'000'000, "window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = share_request(c.bitrate);
        request.window = c.window;
        const auto p = share_publication(request);
        EXPECT_EQ(p.id, 1u);
        EXPECT_EQ(p.name, c.stream);
        EXPECT_EQ(p.start_bitrate, c.start);
        EXPECT_EQ(p.min_bitrate, 250'000u);
        EXPECT_EQ(p.latency, 350'000u);
        EXPECT_EQ(p.encoder.bitrate, c.bitrate);
        EXPECT_EQ(p.encoder.codec, 1);
        EXPECT_TRUE(p.adaptive);
        EXPECT_TRUE(p.codec_fallback);
        EXPECT_EQ(p.lines, 1080u);
        EXPECT_TRUE(p.automatic);
        EXPECT_TRUE(p.bitrate_follows_size);
    }
}

TEST(SharePublication, TheSoundIsOpusMusicInSlotTwo) {
    const auto s = share_sound_publication(share_request(1'000'000));
    EXPECT_EQ(s.stream, 2u);
    EXPECT_EQ(s.name, "sound");
    EXPECT_EQ(s.latency, 350'000u);
    EXPECT_EQ(s.encoder.codec, 64);
    EXPECT_TRUE(s.encoder.music);
    EXPECT_EQ(s.encoder.bitrate, 128'000u);
    EXPECT_EQ(s.encoder.frame_duration, 20'000);
    EXPECT_FALSE(s.encoder.dtx);
    EXPECT_EQ(s.encoder.expected_loss, 0);
    EXPECT_EQ(s.queue_limit, 64u);
}

TEST(ShareCapture, AsksForTheKindWithTheRememberedSourceAndTheProcessesSound) {
    auto request = share_request(1'000'000);
    request.window = true;
    request.cursor = true;
    request.gpu_conversion = true;
    const auto v = share_capture(request, "window:/usr/bin/editor|Editor");
    EXPECT_FALSE(v.screen);
    EXPECT_TRUE(v.window);
    EXPECT_TRUE(v.cursor);
    EXPECT_EQ(v.format, PixelFormat::NV12);
    EXPECT_EQ(v.colour.value, 0);
    EXPECT_TRUE(v.gpu);
    EXPECT_EQ(v.fps, 15u);
    EXPECT_FALSE(v.use_duplication);
    EXPECT_EQ(v.name, "window:/usr/bin/editor|Editor");
    request.window = false;
    EXPECT_TRUE(share_capture(request, "").screen);

    struct Case {
        const char* name;
        int32_t process;
        uint32_t process_id;
    } cases[] = {
        {"0 is every process but this one", 0, 0},
        {"a process tree", 4242, 4242},
        {"a negative id names no process", -7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request.sound_process = c.process;
        const auto a = share_sound_capture(request);
        EXPECT_EQ(a.format, (AudioFormat{48000, 2}));
        EXPECT_EQ(a.process_id, c.process_id);
        EXPECT_EQ(a.kind, CaptureKind::ExcludeProcess);
        EXPECT_EQ(a.excluded_process, 0u);
        EXPECT_TRUE(a.device.empty());
        EXPECT_EQ(a.period_us, 10'000);
    }
}

TEST(ShareToken, IsWrittenAndReadOnlyWithAFolder) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // a record without a folder would land here
    ScreenShareConfig none;
    EXPECT_TRUE(share_token_path(none).empty());
    EXPECT_FALSE(write_share_token(none, "monitor:DP-1"));
    write_text("screen.token", "monitor:HDMI-1\n");
    EXPECT_EQ(read_share_token(none), "");
    std::filesystem::remove("screen.token");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    std::filesystem::current_path(cwd);

    ScreenShareConfig screen;
    screen.token_folder = dir.file("tokens/deeper");
    ScreenShareConfig window = screen;
    window.window = true;
    EXPECT_EQ(share_token_path(screen), std::filesystem::path(dir.file("tokens/deeper/screen.token")));
    EXPECT_EQ(share_token_path(window), std::filesystem::path(dir.file("tokens/deeper/window.token")));
    EXPECT_EQ(read_share_token(screen), "");  // no record yet

    ASSERT_TRUE(write_share_token(screen, "monitor:DP-1"));  // the missing folders are made
    EXPECT_EQ(read_text(dir.file("tokens/deeper/screen.token")), "monitor:DP-1\n");
    EXPECT_EQ(read_share_token(screen), "monitor:DP-1");
    EXPECT_EQ(read_share_token(window), "");  // each kind its own record

    ASSERT_TRUE(write_share_token(window, "window:/usr/bin/editor|Editor"));
    ASSERT_TRUE(write_share_token(window, "window:/opt/x|X"));  // replaced whole
    EXPECT_EQ(read_text(dir.file("tokens/deeper/window.token")), "window:/opt/x|X\n");
    EXPECT_EQ(read_share_token(screen), "monitor:DP-1");
}

TEST(ShareToken, OnlyTheFirstLineIsRead) {
    TempDir dir;
    ScreenShareConfig screen;
    screen.token_folder = dir.path();
    const auto path = share_token_path(screen);
    struct Case {
        const char* name;
        std::string record;
        std::string token;
    } cases[] = {
        {"several lines", "monitor:DP-1\nmonitor:DP-2\n", "monitor:DP-1"},
        {"no line end", "monitor:DP-1", "monitor:DP-1"},
        {"a CRLF line end", "monitor:DP-1\r\nrest", "monitor:DP-1"},
        {"an empty first line", "\nmonitor:DP-1\n", ""},
        {"an empty file", "", ""},
        {"a first line past any token's size", std::string(100'000, 'x') + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.record);
        EXPECT_EQ(read_share_token(screen), c.token);
    }
    // The next share writes a single line.
    write_text(path, "monitor:DP-1\nmonitor:DP-2\n");
    ASSERT_TRUE(write_share_token(screen, "monitor:DP-3"));
    EXPECT_EQ(read_text(path.string()), "monitor:DP-3\n");
}

TEST(ShareToken, AWriteThatCannotBeMadeKeepsTheRecordOrNothing) {
    TempDir dir;
    ScreenShareConfig screen;
    screen.token_folder = dir.path();
    ASSERT_TRUE(write_share_token(screen, "monitor:DP-1"));
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"an empty token", ""},
        {"a line end inside", "monitor:DP-2\nmonitor:DP-3"},
        {"a carriage return inside", "monitor:DP-2\rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(write_share_token(screen, c.token));
        EXPECT_EQ(read_share_token(screen), "monitor:DP-1");
    }
    // A folder that is a file: nothing written, nothing thrown.
    write_text(dir.file("plain"), "x");
    ScreenShareConfig blocked;
    blocked.token_folder = dir.file("plain");
    EXPECT_FALSE(write_share_token(blocked, "monitor:DP-1"));
    EXPECT_EQ(read_share_token(blocked), "");
}

}  // namespace
}  // namespace tolvenbridge
