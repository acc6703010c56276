#include "engine/src/linux/pulse/pulse_sound.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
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
// How far the wanted tone stands above the other one. A sanitizer's stalls
// make the stream skip, and each skip's click spreads over every frequency,
// so there only the tone's lead is asserted, not its purity.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSeparationDb = 20.0;
#else
constexpr double kSeparationDb = 40.0;
#endif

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
    std::vector<std::pair<int64_t, uint64_t>> blocks;  // time and frames of each
    testing::SoundErrors errors;

    SoundSink sink() {
        return [this](AudioFrame f) {
            std::lock_guard lock(mutex);
            for (uint64_t i = 0; i < f.frames; ++i) {
                samples.push_back(f.samples[i * f.format.channels]);
                times.push_back(f.time + static_cast<int64_t>(i * 1'000'000 / f.format.rate));
            }
            blocks.emplace_back(f.time, f.frames);
            changed.notify_all();
        };
    }
    ErrorSink on_error() { return errors.sink(); }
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
    EXPECT_GE(db, kSeparationDb);
    EXPECT_TRUE(rec.errors.seen().empty());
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
        ASSERT_TRUE(rec.errors.wait(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            const std::vector<Result<void>> seen = rec.errors.seen();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(seen[0].ok()) << error_name(seen[0].error());
        }
        const Result<void> again = c.capture ? source->start(rec.sink(), rec.on_error())
                                             : output->start([](std::span<float>, int64_t) {}, rec.on_error());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ErrorCode::InvalidArgument);
        if (source) source->stop();
        if (output) output->stop();
        EXPECT_EQ(rec.errors.seen().size(), 1u);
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

// A program of the test's own (a paplay playing a tone file to the
// default sink, or one that plays nothing), ended by its pid.
class Player {
public:
    explicit Player(const std::string& file)
        : Player(std::vector<std::string>{"/usr/bin/paplay", "--raw", "--format=float32le", "--rate=48000",
                                          "--channels=1", file}) {}
    explicit Player(std::vector<std::string> args) {
        process_.start(std::move(args), dir_.file("player.log"));
    }
    bool ok() const { return process_.pid() > 0; }
    uint32_t pid() const { return static_cast<uint32_t>(process_.pid()); }

private:
    libkvel::TempDir dir_;
    libkvel::BackgroundProcess process_;
};

// Raw mono float samples of a tone, for paplay.
std::string tone_file(const libkvel::TempDir& dir, double hz, double seconds) {
    const std::string path = dir.file("tone-" + std::to_string(static_cast<int>(hz)) + "-" +
                                      std::to_string(static_cast<int>(seconds * 1000)) + ".raw");
    std::ofstream out(path, std::ios::binary);
    const auto n = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return path;
}

// How many decibels the first frequency stands over the second in the
// middle 100 ms of what was loud.
double separation(Recording& rec, double wanted, double other) {
    std::lock_guard lock(rec.mutex);
    std::vector<size_t> loud;
    for (size_t i = 0; i < rec.samples.size(); ++i) {
        if (std::fabs(rec.samples[i]) > 0.05f) loud.push_back(i);
    }
    if (loud.size() < 9'600) return -1'000;
    const size_t mid = loud[loud.size() / 2];
    if (mid < 2'400 || mid + 2'400 > rec.samples.size()) return -1'000;
    const std::vector<float> window(rec.samples.begin() + static_cast<long>(mid - 2'400),
                                    rec.samples.begin() + static_cast<long>(mid + 2'400));
    return 10 * std::log10(power_at(window, wanted) / std::max(power_at(window, other), 1e-30));
}

size_t loud_samples(Recording& r) {
    return static_cast<size_t>(
        std::count_if(r.samples.begin(), r.samples.end(), [](float v) { return std::fabs(v) > 0.05f; }));
}

TEST_P(PulseSoundTest, AProcessCaptureTakesOrLeavesOutOneProgram) {
    // Player a plays 440 Hz, player b 1 kHz; the capture takes a's tree or
    // all but it.
    libkvel::TempDir dir;
    const std::string a_tone = tone_file(dir, 440, 6), b_tone = tone_file(dir, 1000, 6);
    struct Case {
        const char* name;
        bool include;
        bool players_first;
    };
    const Case cases[] = {
        {"a's tree, a already playing", true, true},
        {"a's tree, a starting after the capture", true, false},
        {"all but a's tree, both starting after the capture", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Player> a, b;
        if (c.players_first) {
            a = std::make_unique<Player>(a_tone);
            b = std::make_unique<Player>(b_tone);
            ASSERT_TRUE(a->ok() && b->ok());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        Recording rec;
        AudioCaptureConfig config;
        config.format = {kRate, 1};
        std::unique_ptr<AudioSource> capture;
        const auto open = [&](uint32_t a_pid) {
            if (c.include) {
                config.process_id = a_pid;
            } else {
                config.kind = CaptureKind::ExcludeProcess;
                config.excluded_process = a_pid;
            }
            capture = std::move(make_audio_capture(config)).value();
            return capture->start(rec.sink(), rec.on_error());
        };
        if (c.players_first) {
            ASSERT_TRUE(open(a->pid()));
        } else {
            // The pid is known only once a runs: a starts, the capture,
            // then b, whose sound the subscription brings in late.
            a = std::make_unique<Player>(a_tone);
            ASSERT_TRUE(a->ok());
            ASSERT_TRUE(open(a->pid()));
            b = std::make_unique<Player>(b_tone);
            ASSERT_TRUE(b->ok());
        }
        EXPECT_TRUE(rec.wait_for([](Recording& r) { return loud_samples(r) > kRate; }))
            << "little sound came: " << loud_samples(rec);
        capture->stop();
        const double db = c.include ? separation(rec, 440, 1000) : separation(rec, 1000, 440);
        EXPECT_GE(db, kSeparationDb);
        EXPECT_TRUE(rec.errors.seen().empty());
    }
}

TEST_P(PulseSoundTest, StaggeredPlayersMixWithoutGapsInTheStamps) {
    // All but the sound of a process that plays nothing (the players are
    // this test's children, so leaving out its own tree would leave them
    // out): silent at first, then three players each 300 ms after the one
    // before.
    libkvel::TempDir dir;
    Player quiet(std::vector<std::string>{"/bin/sleep", "60"});
    ASSERT_TRUE(quiet.ok());
    Recording rec;
    AudioCaptureConfig config;
    config.format = {kRate, 1};
    config.kind = CaptureKind::ExcludeProcess;
    config.excluded_process = quiet.pid();
    std::unique_ptr<AudioSource> capture = std::move(make_audio_capture(config)).value();
    ASSERT_TRUE(capture->start(rec.sink(), rec.on_error()));
    ASSERT_TRUE(rec.wait_for([](Recording& r) { return r.samples.size() >= kRate / 5; }))
        << "no silence came while nobody played";
    std::vector<std::unique_ptr<Player>> players;
    for (double hz : {440.0, 700.0, 1000.0}) {
        players.push_back(std::make_unique<Player>(tone_file(dir, hz, 3)));
        ASSERT_TRUE(players.back()->ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(rec.wait_for([](Recording& r) { return loud_samples(r) > 2 * kRate; }));
    capture->stop();

    std::lock_guard lock(rec.mutex);
    ASSERT_FALSE(rec.blocks.empty());
    for (size_t i = 0; i < kRate / 5; ++i) ASSERT_EQ(rec.samples[i], 0.0f) << "sample " << i;
    // A block's length in whole microseconds falls short of its frames, so
    // each stamp is the end of the one before within a microsecond, and
    // the stamps keep to the frames counted from the first.
    uint64_t before = rec.blocks[0].second;
    for (size_t i = 1; i < rec.blocks.size(); ++i) {
        const auto [time, frames] = rec.blocks[i - 1];
        ASSERT_NEAR(rec.blocks[i].first, time + static_cast<int64_t>(frames * 1'000'000 / kRate), 1) << "block " << i;
        ASSERT_NEAR(rec.blocks[i].first, rec.blocks[0].first + static_cast<int64_t>(before * 1'000'000 / kRate), 100)
            << "block " << i;
        before += rec.blocks[i].second;
    }
    // Every player was heard: its tone stands out of some 100 ms.
    for (double hz : {440.0, 700.0, 1000.0}) {
        double best = -1'000;
        for (size_t at = 0; at + 4'800 <= rec.samples.size(); at += 2'400) {
            const std::vector<float> window(rec.samples.begin() + static_cast<long>(at),
                                            rec.samples.begin() + static_cast<long>(at + 4'800));
            best = std::max(best, 10 * std::log10(power_at(window, hz) / std::max(power_at(window, 2'000), 1e-30)));
        }
        EXPECT_GE(best, 30.0) << hz << " Hz";
    }
    EXPECT_TRUE(rec.errors.seen().empty());
}

TEST_P(PulseSoundTest, AProcessCaptureEndsWithItsProcess) {
    libkvel::TempDir dir;
    {
        SCOPED_TRACE("a process that is not there");
        pid_t freed = -1;
        {
            Player gone(tone_file(dir, 440, 0.1));
            ASSERT_TRUE(gone.ok());
            freed = static_cast<pid_t>(gone.pid());
        }
        libkvel::LogCapture log(libkvel::LogLevel::Warn);
        AudioCaptureConfig config;
        config.format = {kRate, 1};
        config.process_id = static_cast<uint32_t>(freed);
        Recording rec;
        std::unique_ptr<AudioSource> capture = std::move(make_audio_capture(config)).value();
        ASSERT_TRUE(capture->start(rec.sink(), rec.on_error()));
        ASSERT_TRUE(rec.errors.wait(1));
        EXPECT_EQ(rec.errors.seen()[0].error(), ErrorCode::Unavailable);
        EXPECT_NE(log.text().find("process " + std::to_string(freed) + " does not exist"), std::string::npos)
            << log.text();
        capture->stop();
    }
    {
        SCOPED_TRACE("a process that ends");
        Player short_one(tone_file(dir, 440, 2));
        ASSERT_TRUE(short_one.ok());
        AudioCaptureConfig config;
        config.format = {kRate, 1};
        config.process_id = short_one.pid();
        Recording rec;
        std::unique_ptr<AudioSource> capture = std::move(make_audio_capture(config)).value();
        ASSERT_TRUE(capture->start(rec.sink(), rec.on_error()));
        ASSERT_TRUE(rec.errors.wait(1));
        EXPECT_TRUE(rec.errors.seen()[0].ok());
        size_t frames = 0;
        {
            std::lock_guard lock(rec.mutex);
            frames = rec.blocks.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.blocks.size(), frames);
        EXPECT_GT(loud_samples(rec), 0u) << "its sound did not come through before it ended";
        EXPECT_EQ(rec.errors.seen().size(), 1u);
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
