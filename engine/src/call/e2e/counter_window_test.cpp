// The counter window as a call's share sees it: captured by name on a
// private display, its counter read back and rising with the clock, and its
// tone captured as its program's sound and heard on its own sink only.

// GoogleTest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "engine/src/call/e2e/e2e_testing.h"
#include "engine/src/core/clock.h"
#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/x11/x11_capture.h"

namespace tolvenbridge {
namespace {

using testing::CallSound;
using testing::CounterTrack;
using testing::CounterWindow;
using testing::TestDisplay;

class CounterWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new TestDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
    }

    // The window's capture once the window manager lists it.
    static std::unique_ptr<ScreenCapture> capture_of(const std::string& name) {
        ScreenCaptureConfig config;
        config.window = true;
        config.fps = 30;
        config.name = CounterWindow::share_name(name);
        for (int i = 0; i < 300; ++i) {
            Result<std::unique_ptr<ScreenCapture>> made = make_screen_capture_on(display_->name(), config, {});
            if (made.ok()) return std::move(made).value();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    static TestDisplay* display_;
};

TestDisplay* CounterWindowTest::display_ = nullptr;

// The same on each sound server.
class CounterWindowSoundTest : public CounterWindowTest,
                               public ::testing::WithParamInterface<testing::SoundServerKind> {
protected:
    void SetUp() override {
        CounterWindowTest::SetUp();
        if (IsSkipped()) return;
        sound_ = std::make_unique<CallSound>(GetParam());
        if (!sound_->ok()) GTEST_SKIP() << "no private sound server: " << sound_->why();
    }
    void TearDown() override { sound_.reset(); }

    std::unique_ptr<CallSound> sound_;
};

// Mono sound as a capture hands it on.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    testing::SoundErrors errors;

    SoundSink sink() {
        return [this](AudioFrame f) {
            std::lock_guard lock(mutex);
            for (uint64_t i = 0; i < f.frames; ++i) samples.push_back(f.samples[i * f.format.channels]);
            changed.notify_all();
        };
    }
    // The first `count` samples after the first loud one, or fewer when
    // they do not come within 10 s.
    std::vector<float> after_onset(size_t count) {
        std::unique_lock lock(mutex);
        size_t onset = 0;
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
            while (onset < samples.size() && std::abs(samples[onset]) < 0.05F) ++onset;
            return onset < samples.size() && samples.size() - onset >= count;
        });
        const size_t end = std::min(samples.size(), onset + count);
        return {samples.begin() + static_cast<int64_t>(std::min(onset, end)), samples.begin() + static_cast<int64_t>(end)};
    }
};

TEST_F(CounterWindowTest, ItsCaptureReadsACounterThatRisesWithTheClock) {
    CounterWindow window(*display_, "TbCounter", {}, {"--pos", "100,80"});
    ASSERT_TRUE(window.ok()) << "the counter window did not show";
    std::unique_ptr<ScreenCapture> capture = capture_of("TbCounter");
    ASSERT_NE(capture, nullptr) << "the window was never listed";
    testing::ReceivedPictures got;
    ASSERT_TRUE(capture->start(got.sink(), got.on_error()));
    ASSERT_TRUE(got.wait_for([](testing::ReceivedPictures& r) { return r.pictures.size() >= 45; }));
    capture->stop();

    CounterTrack track;
    std::lock_guard lock(got.mutex);
    for (const VideoFrame& picture : got.pictures) {
        track.add(picture);
        // A picture cannot show a counter that was drawn after it was
        // taken; the window's clock is the engine's.
        if (std::optional<uint32_t> c = e2e::read_counter(picture)) {
            const int64_t due = window.t0_us() + int64_t{*c} * 1'000'000 / e2e::kCounterFps;
            EXPECT_LE(due, picture.time) << "counter " << *c;
        }
    }
    EXPECT_EQ(track.unread, 0u);
    EXPECT_TRUE(track.rises());
    std::vector<uint32_t> distinct = track.counters;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 10u) << "the counter hardly moved over 45 pictures";
}

TEST_P(CounterWindowSoundTest, ItsToneIsItsProgramsSoundAndPlaysIntoItsSinkOnly) {
    CounterWindow window(*display_, "TbTone", CallSound::kPlaybackA);
    ASSERT_TRUE(window.ok()) << "the counter window did not show or its sink did not play";

    AudioCaptureConfig config;
    config.format = {48'000, 1};
    config.process_id = static_cast<uint32_t>(window.pid());
    Heard heard;
    std::unique_ptr<AudioSource> capture = std::move(make_audio_capture(config)).value();
    ASSERT_TRUE(capture->start(heard.sink(), heard.errors.sink()));
    const std::vector<float> program = heard.after_onset(96'000);
    capture->stop();
    ASSERT_EQ(program.size(), 96'000u) << "the window's program was not heard";
    EXPECT_GT(testing::tone_share(program, 440), 0.9);

    libkvel::TempDir dir;
    testing::SinkRecording own(CallSound::monitor(CallSound::kPlaybackA), dir.file("a.wav"));
    testing::SinkRecording other(CallSound::monitor(CallSound::kPlaybackB), dir.file("b.wav"));
    ASSERT_TRUE(own.ok() && other.ok()) << "parecord is not installed";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    own.stop();
    other.stop();
    const std::optional<testing::Sound> a = testing::read_wav(own.file());
    const std::optional<testing::Sound> b = testing::read_wav(other.file());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rate, 48'000u);
    EXPECT_GE(a->mono.size(), 48'000u);
    EXPECT_GT(testing::tone_share(a->mono, 440), 0.6);
    EXPECT_EQ(testing::tone_share(b->mono, 440), 0.0);
}

// The exit code of a child that ends within 10 s; none while it runs on.
std::optional<int> exit_code(testing::Child& child) {
    int status = -1;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child.pid(), &status, WNOHANG) == child.pid()) {
            child.forget();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// What the window cannot do ends it with its own exit code, so that a test
// that starts it says why rather than waiting for a window that never shows
// or listening for a tone that plays elsewhere.
TEST_P(CounterWindowSoundTest, EndsWithItsCodeWhenItCannotRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {"too small", {"--display", display_->name(), "--size", "63x32"}, 1},
        {"too large", {"--display", display_->name(), "--size", "8193x100"}, 1},
        {"no such display", {"--display", ":65000"}, 2},
        {"no such sink", {"--display", display_->name(), "--sink", "nowhere"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {TB_COUNTER_WINDOW};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::Child window;
        ASSERT_TRUE(window.spawn(argv, {}));
        EXPECT_EQ(exit_code(window), c.code);
    }
    // A sink that goes while the window plays into it.
    testing::Child window;
    ASSERT_TRUE(window.spawn({TB_COUNTER_WINDOW, "--display", display_->name(), "--sink", CallSound::kPlaybackB}, {}));
    const std::optional<std::string> ready = window.line();
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
    sound_->server().pactl("unload-module module-null-sink");
    EXPECT_EQ(exit_code(window), 3);
}

INSTANTIATE_TEST_SUITE_P(Servers, CounterWindowSoundTest,
                         ::testing::Values(testing::SoundServerKind::PulseAudio, testing::SoundServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<testing::SoundServerKind>& p) {
                             return std::string(testing::server_name(p.param));
                         });

}  // namespace
}  // namespace tolvenbridge
