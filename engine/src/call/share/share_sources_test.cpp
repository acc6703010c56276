// A window share with its programs' sound, captured on a private X display
// with a window manager and a private PulseAudio server, both started and
// ended here; skipped where either cannot start.

#include "engine/src/call/share/share_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/src/call/call_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "engine/src/linux/x11/x11_capture.h"
#include "engine/src/linux/x11/x11_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

std::string window_token(const std::string& klass) {
    return "window:" + std::filesystem::canonical(testing::TestWindow::program()).string() + "|" + klass;
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<uint32_t> slots(Call& call) {
    std::vector<uint32_t> out;
    for (const PublicationSample& p : call.publication_samples()) out.push_back(p.slot);
    return out;
}

TEST(ShareSources, AWindowWithItsSoundFillsSlotsOneAndTwoAndRollsBackWithoutSound) {
    testing::TestDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no private X display: " << display.why();
    testing::PrivateSoundServer sound;
    if (!sound.ok()) GTEST_SKIP() << "no private PulseAudio server";
    const char* old_display = std::getenv("DISPLAY");
    const std::string kept_display = old_display ? old_display : "";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    testing::TestWindow window(display, {"--class", "Shared"});
    ASSERT_NE(window.id(), 0u);

    libkvel::TempDir folder;
    ScreenShareConfig config;
    config.window = true;
    config.sound = true;
    config.token_folder = folder.path();
    config.encoder.frame_rate_num = 30;
    config.encoder.frame_rate_den = 1;
    config.encoder.bitrate = 2'000'000;
    config.sound_bitrate = 96'000;
    config.latency = 150'000;
    const std::string record = folder.file("window.token");
    { std::ofstream(record) << window_token("Shared") << "\nsecond line\n"; }
    int picks = 0;
    set_capture_picker([&](const ScreenCaptureConfig&, std::stop_token) -> Result<std::string> {
        ++picks;
        return window_token("Shared");
    });

    auto made = Call::create(testing::loopback_call(), {});
    ASSERT_TRUE(made);
    Call& call = *made.value();
    {
        Result<ScreenShareSources> sources = make_share_sources(config, {});
        ASSERT_TRUE(sources) << error_name(sources.error());
        EXPECT_EQ(picks, 0) << "the record's first line named the window";
        ASSERT_TRUE(sources.value().sound) << "its programs' sound";
        ASSERT_TRUE(share(call, std::move(sources.value()), config));
        EXPECT_EQ(slots(call), (std::vector<uint32_t>{kShareSlot, kShareSoundSlot}));
        stop_sharing(call);
        EXPECT_TRUE(slots(call).empty());
    }
    {
        std::ofstream(record) << "window:/gone|Gone\n";
        ScreenShareConfig silent = config;
        silent.sound = false;
        Result<ScreenShareSources> sources = make_share_sources(silent, {});
        ASSERT_TRUE(sources);
        EXPECT_EQ(picks, 1) << "a stale record leads to the picker";
        EXPECT_EQ(first_line(record), window_token("Shared")) << "the window chosen replaces the record";
        EXPECT_FALSE(sources.value().sound);
    }
    {
        // No sound server to reach: the sound capture fails, when it opens or
        // when it starts, and the share leaves no slot taken.
        const std::string server = std::getenv("PULSE_SERVER");
        ::setenv("PULSE_SERVER", ("unix:" + folder.file("no-such-socket")).c_str(), 1);
        Result<ScreenShareSources> sources = make_share_sources(config, {});
        const bool opened = static_cast<bool>(sources);
        const bool shared = opened && share(call, std::move(sources.value()), config);
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        EXPECT_FALSE(shared) << (opened ? "the sound publication failed to start" : "no sources at all");
        EXPECT_TRUE(slots(call).empty()) << "the picture is withdrawn again";
    }
    set_capture_picker({});
    window.close();
    if (kept_display.empty()) {
        ::unsetenv("DISPLAY");
    } else {
        ::setenv("DISPLAY", kept_display.c_str(), 1);
    }
}

}  // namespace
}  // namespace tolvenbridge
