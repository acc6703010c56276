#include "engine/src/linux/pulse/pulse_sound.h"

#include "engine/src/linux/pulse/pulse_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// libpulse hands packets and memory blocks from thread to thread through
// lock-free lists whose atomics ThreadSanitizer cannot see, the library not
// being instrumented: two streams' threads reusing one block is no race.
extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon\n"; }

namespace tolvenbridge {
namespace {

constexpr uint32_t kRate = 48'000;

class PulseSoundTest : public ::testing::TestWithParam<testing::SoundServerKind> {
protected:
    void SetUp() override {
        if (!server.ok()) GTEST_SKIP() << "no private sound server: " << server.reason();
    }

    static AudioCaptureConfig loopback_of(const std::string& sink) {
        AudioCaptureConfig c;
        c.format = {kRate, 1};
        c.kind = CaptureKind::Loopback;
        c.device = sink;
        return c;
    }
    static AudioPlaybackConfig playback_to(const std::string& sink) {
        AudioPlaybackConfig c;
        c.format = {kRate, 1};
        c.device = sink;
        return c;
    }

    testing::PrivateSoundServer server{GetParam()};
};

// The power of one frequency in a Hann-windowed stretch of samples.
double power_at(const std::vector<float>& x, double hz) {
    const double w = 2 * M_PI * hz / kRate;
    double s1 = 0, s2 = 0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        const double s = x[i] * hann + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

// What a capture delivered, every sample with its time.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<int64_t> times;  // of each sample
    std::vector<Result<void>> errors;

    SoundSink sink() {
        return [this](AudioFrame f) {
            std::lock_guard lock(mutex);
            for (uint64_t i = 0; i < f.frames; ++i) {
                samples.push_back(f.samples[i * f.format.channels]);
                times.push_back(f.time + static_cast<int64_t>(i * 1'000'000 / f.format.rate));
            }
            changed.notify_all();
        };
    }
    ErrorSink on_error() {
        return [this](Result<void> r) {
            std::lock_guard lock(mutex);
            errors.push_back(r);
            changed.notify_all();
        };
    }
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
};

TEST_P(PulseSoundTest, OurToneIsHeardInOurLoopbackAtTheTimeWeStampedIt) {
    // Silence for 50 pulls (the sink settles on our latency), then a 440 Hz
    // burst of 400 ms; the pull notes when the burst's first frame is heard.
    std::mutex tone_mutex;
    int pulls = 0;
    int64_t onset_heard = -1;
    uint64_t played = 0;
    SoundPull pull = [&](std::span<float> out, int64_t heard) {
        std::lock_guard lock(tone_mutex);
        if (++pulls <= 50) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            if (played == 0) onset_heard = heard + static_cast<int64_t>(i * 1'000'000 / kRate);
            const bool on = played < kRate * 4 / 10;
            out[i] = on ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(played) / kRate))
                        : 0.0f;
            ++played;
        }
    };
    Recording rec;
    Result<std::unique_ptr<AudioSource>> capture = make_audio_capture(loopback_of("desk"));
    Result<std::unique_ptr<AudioOutput>> playback = make_audio_playback(playback_to("desk"));
    ASSERT_TRUE(capture && playback);
    ASSERT_TRUE(capture.value()->start(rec.sink(), rec.on_error()));
    // A null sink that has been idle renders one long block before it
    // takes our short latency; play only once its monitor flows.
    ASSERT_TRUE(rec.wait_for([](Recording& r) { return r.samples.size() > 4'800; }));
    ASSERT_TRUE(playback.value()->start(pull, [](Result<void>) {}));
    // Until a second of sound after the burst's end has come through.
    ASSERT_TRUE(rec.wait_for([&](Recording& r) {
        std::lock_guard lock(tone_mutex);
        return onset_heard > 0 && !r.times.empty() && r.times.back() > onset_heard + 1'000'000;
    }));
    playback.value()->stop();
    capture.value()->stop();

    std::lock_guard lock(rec.mutex);
    const auto loud = std::find_if(rec.samples.begin(), rec.samples.end(), [](float v) { return std::fabs(v) > 0.05f; });
    ASSERT_NE(loud, rec.samples.end());
    const size_t at = static_cast<size_t>(loud - rec.samples.begin());
    // 100 ms from the burst's middle.
    ASSERT_GT(rec.samples.size(), at + 20'000);
    const std::vector<float> middle(rec.samples.begin() + static_cast<long>(at + 10'000),
                                    rec.samples.begin() + static_cast<long>(at + 14'800));
    const double db = 10 * std::log10(power_at(middle, 440) / std::max(power_at(middle, 1000), 1e-30));
    EXPECT_GE(db, 40.0);
    EXPECT_TRUE(rec.errors.empty());
    if (GetParam() == testing::SoundServerKind::PipeWire) {
        // pipewire-pulse tells a client 0 for both the sink's and the
        // source's latency, so the few milliseconds the graph holds sound
        // (about 6 here) cannot enter either stamp.
        GTEST_SKIP() << "pipewire-pulse reports no device latency; the stamps are not compared (captured "
                     << rec.times[at] - onset_heard << " us after heard)";
    }
    EXPECT_LT(std::llabs(rec.times[at] - onset_heard), 5'000)
        << "captured at " << rec.times[at] << ", heard at " << onset_heard;
}

TEST_P(PulseSoundTest, UnloadingANamedSinkEndsItsStreamsOnce) {
    struct Case {
        const char* name;
        bool capture;
    };
    for (const Case& c : {Case{"playback", false}, Case{"loopback capture", true}}) {
        SCOPED_TRACE(c.name);
        const std::string module = server.pactl("load-module module-null-sink sink_name=going");
        ASSERT_FALSE(module.empty());
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(module[0]))) << module;
        Recording rec;
        std::unique_ptr<AudioSource> source;
        std::unique_ptr<AudioOutput> output;
        if (c.capture) {
            source = std::move(make_audio_capture(loopback_of("going"))).value();
            ASSERT_TRUE(source->start(rec.sink(), rec.on_error()));
        } else {
            output = std::move(make_audio_playback(playback_to("going"))).value();
            ASSERT_TRUE(output->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.0f); },
                                      rec.on_error()));
        }
        server.pactl("unload-module " + module);
        ASSERT_TRUE(rec.wait_for([](Recording& r) { return !r.errors.empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard lock(rec.mutex);
            ASSERT_EQ(rec.errors.size(), 1u);
            EXPECT_TRUE(rec.errors[0].ok()) << error_name(rec.errors[0].error());
        }
        const Result<void> again = c.capture ? source->start(rec.sink(), rec.on_error())
                                             : output->start([](std::span<float>, int64_t) {}, rec.on_error());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ErrorCode::InvalidArgument);
        if (source) source->stop();
        if (output) output->stop();
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.errors.size(), 1u);
    }
}

TEST_P(PulseSoundTest, DeviceListsNameTheServersDevices) {
    Result<std::vector<AudioDeviceInfo>> speakers = list_speakers();
    ASSERT_TRUE(speakers);
    std::vector<std::string> ids;
    for (const AudioDeviceInfo& d : speakers.value()) ids.push_back(d.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "desk"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "plain"), ids.end());
    for (const AudioDeviceInfo& d : speakers.value()) {
        if (d.id == "desk") {
            EXPECT_EQ(d.name, "Desk");
        }
        EXPECT_FALSE(d.name.empty());
    }

    Result<std::vector<AudioDeviceInfo>> mics = list_microphones();
    ASSERT_TRUE(mics);
    ASSERT_EQ(mics.value().size(), 1u);
    EXPECT_EQ(mics.value()[0].id, "remapped");
    EXPECT_EQ(mics.value()[0].name, "Remapped");
}

TEST_P(PulseSoundTest, ANamedDeviceThatIsNotThereOpensTheDefault) {
    struct Case {
        const char* name;
        std::string device;
        bool line;
    };
    const Case cases[] = {
        {"empty device", "", false},
        {"a named device", "remapped", false},
        {"a name nobody has", "nothing.here", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        AudioCaptureConfig config;
        config.format = {kRate, 2};
        config.device = c.device;
        Recording rec;
        std::unique_ptr<AudioSource> mic = std::move(make_audio_capture(config)).value();
        ASSERT_TRUE(mic->start(rec.sink(), rec.on_error()));
        // The default source is a remap of the default sink's monitor, which
        // never falls silent: sound arrives.
        EXPECT_TRUE(rec.wait_for([](Recording& r) { return r.samples.size() >= kRate / 10; }));
        mic->stop();
        const std::string line = "sound device " + c.device + " is not there: the default in its place";
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.line) << log.text();
        if (!c.line) {
            EXPECT_EQ(log.text(), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseSoundTest,
                         ::testing::Values(testing::SoundServerKind::PulseAudio, testing::SoundServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<testing::SoundServerKind>& p) {
                             return std::string(testing::server_name(p.param));
                         });

TEST(PulseSoundNoServer, AStartWithoutAServerFailsAsUnavailable) {
    libkvel::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + dir.file("none")).c_str(), 1);
    libkvel::LogCapture log(libkvel::LogLevel::Warn);
    AudioPlaybackConfig config;
    config.format = {kRate, 2};
    std::unique_ptr<AudioOutput> out = std::move(make_audio_playback(config)).value();
    const Result<void> r = out->start([](std::span<float>, int64_t) {}, [](Result<void>) {});
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorCode::Unavailable);
    EXPECT_NE(log.text().find("cannot open the sound device: unavailable"), std::string::npos) << log.text();
    EXPECT_FALSE(list_speakers());
}

TEST(PulseSoundFactories, RefuseBadConfigurationsBeforeOpeningAnything) {
    AudioCaptureConfig capture;
    capture.format = {kRate, 0};
    EXPECT_EQ(make_audio_capture(capture).error(), ErrorCode::InvalidArgument);
    AudioPlaybackConfig playback;
    playback.format = {kRate, 2};
    playback.period_us = 999;
    EXPECT_EQ(make_audio_playback(playback).error(), ErrorCode::InvalidArgument);
}

}  // namespace
}  // namespace tolvenbridge
