#include "engine/src/call/voice_channel.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;
using testing::FakeOutput;
using testing::FakeOutputLog;
using testing::FakeProcessor;
using testing::FakeSource;
using testing::FakeSourceLog;

constexpr AudioFormat kMic{48'000, 1};
constexpr AudioFormat kSpeaker{48'000, 2};
constexpr int64_t kStart = testing::kStart;

// A 10 ms block whose every sample is v, so that its RMS is |v|.
std::vector<float> level_block(float v, size_t frames = 480, uint8_t channels = 1) {
    return std::vector<float>(frames * channels, v);
}

// A channel on a fake clock and processor, its microphone on a fake device
// with everything it hands on collected.
struct Stage {
    explicit Stage(bool with_processor = true, AudioFormat mic_format = kMic) {
        VoiceChannel::ProcessorFactory factory = [this, with_processor](const VoiceProcessingConfig& c, Clock&)
            -> Result<std::unique_ptr<AudioProcessor>> {
            asked = c;
            if (!with_processor) return ErrorCode::Internal;
            auto p = std::make_unique<FakeProcessor>();
            processor = p.get();
            return std::unique_ptr<AudioProcessor>(std::move(p));
        };
        channel = std::make_unique<VoiceChannel>(VoiceSettings{kMic, kSpeaker, true, false, true}, clock, factory);
        microphone = channel->microphone(std::make_unique<FakeSource>(mic_log, mic_format));
        format = mic_format;
    }
    void start() {
        ASSERT_TRUE(microphone->start([this](AudioFrame f) { out.push_back(std::move(f)); }, {}).ok());
    }
    // One block in; whether it went out unchanged (false: silence, or nothing).
    bool passes(float v) {
        const size_t before = out.size();
        const std::vector<float> samples = level_block(v, 480, format.channels);
        testing::deliver(*mic_log, format, samples, clock.now().time_since_epoch().count());
        if (out.size() != before + 1) return false;
        const auto got = out.back().sample_span();
        return std::vector<float>(got.begin(), got.end()) == samples;
    }
    bool silent_out() const {
        for (float v : out.back().sample_span()) {
            if (v != 0.0f) return false;
        }
        return out.back().frames == 480;
    }

    FakeClock clock{kStart};
    VoiceProcessingConfig asked;
    FakeProcessor* processor = nullptr;
    std::unique_ptr<VoiceChannel> channel;
    std::shared_ptr<FakeSourceLog> mic_log = std::make_shared<FakeSourceLog>();
    std::unique_ptr<AudioSource> microphone;
    AudioFormat format;
    std::vector<AudioFrame> out;
};

TEST(VoiceChannelTest, HasSoundAboveTheThreshold) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        bool sound;
    };
    const Row rows[] = {
        {"no samples", {}, false},
        {"silence", level_block(0.0f), false},
        {"just at the threshold", level_block(0.0056f), false},
        {"just above", level_block(0.0057f), true},
        {"negative samples count by their square", level_block(-0.1f), true},
    };
    for (const Row& row : rows) EXPECT_EQ(has_sound(row.samples), row.sound) << row.name;
}

TEST(VoiceChannelTest, NoiseGateIsClampedToZeroToOne) {
    struct Row {
        float given, stored;
    };
    Stage stage;
    for (const Row& row : {Row{-1.0f, 0.0f}, Row{7.0f, 1.0f}, Row{0.25f, 0.25f},
                           Row{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
        stage.channel->set_noise_gate(row.given);
        EXPECT_EQ(stage.channel->noise_gate(), row.stored) << row.given;
    }
}

TEST(VoiceChannelTest, ProcessingUsesTheSettingsFormats) {
    Stage stage;
    EXPECT_TRUE(stage.channel->processing());
    EXPECT_EQ(stage.asked.capture, kMic);
    EXPECT_EQ(stage.asked.render, kSpeaker);
    EXPECT_TRUE(stage.asked.echo_cancellation);
    EXPECT_FALSE(stage.asked.noise_suppression);
    EXPECT_TRUE(stage.asked.gain_control);
    stage.start();
    EXPECT_TRUE(stage.passes(0.2f));
    EXPECT_EQ(stage.processor->captures(), 1u);

    stage.processor->fail = true;
    EXPECT_FALSE(stage.passes(0.2f));
    EXPECT_EQ(stage.out.size(), 1u) << "a block the processor refuses is dropped";
}

TEST(VoiceChannelTest, LevelRisesAtOnceAndFallsSlowly) {
    // Unprocessed, so that an empty block reaches the meter.
    Stage stage(false);
    stage.start();
    struct Row {
        float v;
        float level;
    };
    const float risen = 0.1f * 3.5f;
    for (const Row& row : {Row{0.1f, risen}, Row{0.0f, risen * 0.82f}, Row{0.05f, risen * 0.82f * 0.82f + 0.175f * 0.18f},
                           Row{0.9f, 1.0f}}) {
        stage.passes(row.v);
        EXPECT_NEAR(stage.channel->level(), row.level, 1e-6) << row.v;
    }
    // A block without samples has RMS 0: the level decays.
    stage.mic_log->sink(AudioFrame{});
    EXPECT_NEAR(stage.channel->level(), 0.82f, 1e-6);
}

TEST(VoiceChannelTest, NoiseGateHoldsForAQuarterSecondAfterALoudBlock) {
    // With the gate at 1 a block passes from RMS 0.15 on, and for 250 ms after.
    struct Step {
        int64_t advance;
        float v;
        bool passes;
    };
    const Step steps[] = {
        {0, 0.01f, false},         // never above: gated from the first block
        {10'000, 0.15f, true},     // at the gate
        {10'000, 0.01f, true},     // held
        {240'000, 0.01f, true},    // exactly 250 ms after: still held
        {1, 0.01f, false},         // past the hold
        {10'000, 0.2f, true},
        {100'000, 0.0f, true},
    };
    Stage stage;
    stage.channel->set_noise_gate(1.0f);
    stage.start();
    int i = 0;
    for (const Step& s : steps) {
        stage.clock.advance(s.advance);
        EXPECT_EQ(stage.passes(s.v), s.passes) << "step " << i;
        if (!s.passes) {
            EXPECT_TRUE(stage.silent_out()) << "step " << i << ": silence of the same length goes out";
        }
        ++i;
    }
    // An empty block is below the gate and gives nothing to speak of; the
    // unprocessed microphone hands it on.
    Stage plain(false);
    plain.channel->set_noise_gate(1.0f);
    plain.start();
    EXPECT_TRUE(plain.passes(0.2f));
    plain.clock.advance(VoiceChannel::kGateHold + 1);
    plain.mic_log->sink(AudioFrame{});
    ASSERT_EQ(plain.out.size(), 2u);
    EXPECT_TRUE(plain.out.back().empty());
    EXPECT_FALSE(plain.passes(0.01f)) << "the empty block did not hold the gate open";
}

TEST(VoiceChannelTest, AGateAtOrBelowOneThousandthNeverCloses) {
    for (float gate : {0.0f, 0.001f}) {
        Stage stage;
        stage.channel->set_noise_gate(gate);
        stage.start();
        EXPECT_TRUE(stage.passes(0.00001f)) << gate;
        stage.clock.advance(10'000'000);
        EXPECT_TRUE(stage.passes(0.0f)) << gate;
    }
}

TEST(VoiceChannelTest, MutedBlocksStillMeterAndOpenTheGate) {
    Stage stage;
    stage.processor->voice = true;
    stage.channel->set_noise_gate(1.0f);
    stage.start();
    stage.channel->set_muted(true);
    EXPECT_FALSE(stage.passes(0.3f));
    EXPECT_TRUE(stage.silent_out());
    EXPECT_NEAR(stage.channel->level(), 1.0f, 1e-6);
    EXPECT_FALSE(stage.channel->speaking()) << "muted voice is not speaking";

    stage.channel->set_muted(false);
    stage.clock.advance(200'000);
    EXPECT_TRUE(stage.passes(0.01f)) << "the muted loud block opened the gate";
    EXPECT_TRUE(stage.channel->speaking());
}

TEST(VoiceChannelTest, SpeakingHoldsForJustUnderThreeHundredMilliseconds) {
    for (bool with_processor : {true, false}) {
        SCOPED_TRACE(with_processor ? "processor's voice detection" : "sound in the block");
        Stage stage(with_processor);
        if (stage.processor != nullptr) stage.processor->voice = true;
        stage.start();
        EXPECT_FALSE(stage.channel->speaking()) << "no voice yet";
        stage.passes(0.1f);
        stage.clock.advance(299'999);
        EXPECT_TRUE(stage.channel->speaking());
        stage.clock.advance(1);
        EXPECT_FALSE(stage.channel->speaking());
        stage.channel->set_muted(true);
        stage.passes(0.1f);
        EXPECT_FALSE(stage.channel->speaking());
    }
    // Quiet blocks and gated ones are not voice.
    Stage stage(false);
    stage.start();
    stage.passes(0.001f);
    EXPECT_FALSE(stage.channel->speaking());
    stage.channel->set_noise_gate(1.0f);
    stage.passes(0.1f);
    EXPECT_FALSE(stage.channel->speaking());
}

TEST(VoiceChannelTest, WithoutAProcessorTheChannelStillMetersGatesAndMutes) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    Stage stage(false);
    EXPECT_FALSE(stage.channel->processing());
    EXPECT_EQ(log.count("no voice processing (internal error): the microphone goes as it is"), 1u);
    stage.start();
    EXPECT_TRUE(stage.passes(0.2f));
    EXPECT_GT(stage.channel->level(), 0.5f);
    stage.channel->set_muted(true);
    EXPECT_FALSE(stage.passes(0.2f));

    // The processor's own factory refuses a format it cannot take.
    FakeClock clock(kStart);
    VoiceChannel refused(VoiceSettings{{0, 1}, kSpeaker}, clock);
    EXPECT_FALSE(refused.processing());
    EXPECT_EQ(log.count("no voice processing (invalid argument)"), 1u);
}

TEST(VoiceChannelTest, AMicrophoneInAnotherFormatGoesUnprocessedSilently) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    Stage stage(true, {44'100, 1});
    stage.start();
    EXPECT_TRUE(stage.passes(0.2f));
    EXPECT_EQ(stage.processor->captures(), 0u);
    EXPECT_EQ(log.text().find("client"), std::string::npos) << log.text();
}

TEST(VoiceChannelTest, DeafenedSpeakerPlaysSilenceAndFeedsSilenceBack) {
    Stage stage;
    auto out_log = std::make_shared<FakeOutputLog>();
    std::unique_ptr<AudioOutput> speaker = stage.channel->speaker(std::make_unique<FakeOutput>(out_log, kSpeaker));
    ASSERT_TRUE(speaker->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.25f); }, {}).ok());
    EXPECT_EQ(testing::play(*out_log, 960, 5'000), std::vector<float>(960, 0.25f));
    stage.channel->set_deafened(true);
    EXPECT_EQ(testing::play(*out_log, 960, 15'000), std::vector<float>(960, 0.0f));
    const std::vector<FakeProcessor::Render> renders = stage.processor->renders();
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[0].samples, 960u);
    EXPECT_NEAR(renders[0].rms, 0.25, 1e-6);
    EXPECT_EQ(renders[0].heard, 5'000);
    EXPECT_EQ(renders[1].rms, 0.0);
    speaker->stop();
    EXPECT_FALSE(out_log->running);

    // A speaker in another format plays but is no echo reference.
    auto other_log = std::make_shared<FakeOutputLog>();
    std::unique_ptr<AudioOutput> other = stage.channel->speaker(std::make_unique<FakeOutput>(other_log, AudioFormat{44'100, 2}));
    ASSERT_TRUE(other->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.25f); }, {}).ok());
    testing::play(*other_log, 882);
    EXPECT_EQ(stage.processor->renders().size(), 2u);
}

// The system's sound as the echo reference, by how it is offered.
TEST(VoiceChannelTest, SystemSoundIsTheReferenceOnlyWhenItCanBe) {
    struct Row {
        const char* name;
        AudioFormat format;
        bool starts;
        bool listening;
        const char* logged;  // nullptr: nothing
    };
    const Row rows[] = {
        {"in the speaker's format", kSpeaker, true, true, nullptr},
        {"in another format", {48'000, 1}, true, false,
         "the system's sound is not in the speaker's format: the speaker's is the echo taken out"},
        {"fails to start", kSpeaker, false, false,
         "cannot hear the system's sound (unavailable): the speaker's is the echo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        libkvel::LogCapture log(libkvel::LogLevel::Info);
        Stage stage;
        auto system_log = std::make_shared<FakeSourceLog>();
        if (!row.starts) system_log->answer = ErrorCode::Unavailable;
        auto mic_log = std::make_shared<FakeSourceLog>();
        std::unique_ptr<AudioSource> mic = stage.channel->microphone(std::make_unique<FakeSource>(mic_log, kMic),
                                                                      std::make_unique<FakeSource>(system_log, row.format));
        auto out_log = std::make_shared<FakeOutputLog>();
        std::unique_ptr<AudioOutput> speaker = stage.channel->speaker(std::make_unique<FakeOutput>(out_log, kSpeaker));
        ASSERT_TRUE(speaker->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.5f); }, {}).ok());
        ASSERT_TRUE(mic->start([](AudioFrame) {}, {}).ok());
        EXPECT_EQ(stage.channel->listening_to_system(), row.listening);

        testing::play(*out_log, 960, 1'000);
        if (system_log->sink) testing::deliver(*system_log, row.format, level_block(0.125f, 480, row.format.channels), 2'000);
        const std::vector<FakeProcessor::Render> renders = stage.processor->renders();
        ASSERT_EQ(renders.size(), 1u);
        EXPECT_EQ(renders[0].heard, row.listening ? 2'000 : 1'000) << "only one of the two is analysed";
        EXPECT_NEAR(renders[0].rms, row.listening ? 0.125 : 0.5, 1e-6);
        if (row.logged != nullptr) {
            EXPECT_EQ(log.count(row.logged), 1u) << log.text();
        } else {
            EXPECT_EQ(log.text().find("system's sound"), std::string::npos) << log.text();
        }
    }
}

TEST(VoiceChannelTest, TheSpeakerIsTheReferenceAgainWhenTheSystemSoundEnds) {
    for (bool by_error : {true, false}) {
        SCOPED_TRACE(by_error ? "the system sound reports its end" : "the microphone stops");
        Stage stage;
        auto system_log = std::make_shared<FakeSourceLog>();
        auto mic_log = std::make_shared<FakeSourceLog>();
        std::unique_ptr<AudioSource> mic = stage.channel->microphone(std::make_unique<FakeSource>(mic_log, kMic),
                                                                      std::make_unique<FakeSource>(system_log, kSpeaker));
        ASSERT_TRUE(mic->start([](AudioFrame) {}, {}).ok());
        ASSERT_TRUE(stage.channel->listening_to_system());
        if (by_error) {
            system_log->on_error(ErrorCode::Internal);
        } else {
            mic->stop();
            EXPECT_FALSE(system_log->running);
            EXPECT_FALSE(mic_log->running);
        }
        EXPECT_FALSE(stage.channel->listening_to_system());
        // A late block of the system sound is not analysed any more.
        testing::deliver(*system_log, kSpeaker, level_block(0.1f, 480, 2), 0);
        EXPECT_TRUE(stage.processor->renders().empty());
    }
}

TEST(VoiceChannelTest, AMicrophoneThatCannotStartStopsTheSystemSound) {
    Stage stage;
    auto system_log = std::make_shared<FakeSourceLog>();
    auto mic_log = std::make_shared<FakeSourceLog>();
    mic_log->answer = ErrorCode::Unavailable;
    std::unique_ptr<AudioSource> mic = stage.channel->microphone(std::make_unique<FakeSource>(mic_log, kMic),
                                                                  std::make_unique<FakeSource>(system_log, kSpeaker));
    EXPECT_EQ(mic->start([](AudioFrame) {}, {}).error(), ErrorCode::Unavailable);
    EXPECT_EQ(system_log->stops, 1);
    EXPECT_FALSE(stage.channel->listening_to_system());
    mic.reset();
    EXPECT_TRUE(system_log->destroyed);
    EXPECT_TRUE(mic_log->destroyed);

    // Without processing a system sound is dropped at once.
    Stage plain(false);
    auto dropped = std::make_shared<FakeSourceLog>();
    std::unique_ptr<AudioSource> m = plain.channel->microphone(std::make_unique<FakeSource>(std::make_shared<FakeSourceLog>(), kMic),
                                                                std::make_unique<FakeSource>(dropped, kSpeaker));
    EXPECT_TRUE(dropped->destroyed);
}

// The speaker's sound comes back into the microphone 5 ms after it is heard,
// at half its level. With the speaker as the echo reference the processor
// takes at least 10 dB of it out once it has settled.
TEST(VoiceChannelTest, TheSpeakersEchoIsTakenOutOfTheMicrophone) {
    FakeClock clock(kStart);
    VoiceChannel channel(VoiceSettings{kMic, kSpeaker, true, false, false}, clock);
    ASSERT_TRUE(channel.processing());
    auto mic_log = std::make_shared<FakeSourceLog>();
    std::unique_ptr<AudioSource> mic = channel.microphone(std::make_unique<FakeSource>(mic_log, kMic));
    auto out_log = std::make_shared<FakeOutputLog>();
    std::unique_ptr<AudioOutput> speaker = channel.speaker(std::make_unique<FakeOutput>(out_log, kSpeaker));
    constexpr int kBlocks = 1'000;
    const std::vector<float> far = testing::speech_like(48'000, 480 * kBlocks, 21, 0.2F);
    size_t pulled = 0;
    ASSERT_TRUE(speaker->start([&](std::span<float> s, int64_t) {
        for (size_t i = 0; i < s.size() / 2; ++i) s[2 * i] = s[2 * i + 1] = far[pulled + i];
        pulled += s.size() / 2;
    }, {}).ok());
    std::vector<float> sent;
    ASSERT_TRUE(mic->start([&](AudioFrame f) { sent.insert(sent.end(), f.sample_span().begin(), f.sample_span().end()); }, {}).ok());
    // Block k is heard from 40 ms after the clock's time; the microphone's
    // block k starts at the clock's time.
    constexpr size_t kAhead = 4 * 480, kPath = 240;
    std::vector<float> captured;
    for (int k = 0; k < kBlocks - 4; ++k) {
        const int64_t now = clock.now().time_since_epoch().count();
        testing::play(*out_log, 960, now + 40'000);
        std::vector<float> block(480, 0.0f);
        for (size_t i = 0; i < 480; ++i) {
            // The far-end sample heard kPath samples before this one was
            // captured: far[j] is heard kAhead samples after it was pulled.
            const int64_t j = static_cast<int64_t>(k * 480 + i) - static_cast<int64_t>(kPath + kAhead);
            block[i] = j >= 0 ? 0.5F * far[static_cast<size_t>(j)] : 0.0F;
        }
        captured.insert(captured.end(), block.begin(), block.end());
        testing::deliver(*mic_log, kMic, block, now);
        clock.advance(10'000);
    }
    ASSERT_EQ(sent.size(), captured.size());
    // The last three seconds.
    const size_t from = captured.size() - 3 * 48'000;
    const double in = testing::rms(std::span<const float>(captured).subspan(from));
    const double out = testing::rms(std::span<const float>(sent).subspan(from));
    ASSERT_GT(in, 0.01);
    EXPECT_LE(20 * std::log10(out / in), -10.0) << "in " << in << " out " << out;
}

// Capture, playback and the system sound on three threads of their own
// while the user's switches change, over the real processor.
TEST(VoiceChannelTest, CapturePlaybackAndSystemSoundOnThreeThreads) {
    SteadyClock clock;
    VoiceChannel channel(VoiceSettings{kMic, kSpeaker}, clock);
    ASSERT_TRUE(channel.processing());
    auto mic_log = std::make_shared<FakeSourceLog>();
    auto system_log = std::make_shared<FakeSourceLog>();
    std::unique_ptr<AudioSource> mic = channel.microphone(std::make_unique<FakeSource>(mic_log, kMic),
                                                          std::make_unique<FakeSource>(system_log, kSpeaker));
    auto speaker = channel.speaker(std::make_unique<testing::ThreadedOutput>(kSpeaker));
    std::atomic<uint64_t> out{0};
    ASSERT_TRUE(mic->start([&](AudioFrame f) { out.fetch_add(f.frames == 480 ? 1 : 0); }, {}).ok());
    ASSERT_TRUE(speaker->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.1f); }, {}).ok());
    constexpr int kBlocks = 200;
    const std::vector<float> speech = testing::speech_like(48'000, 480 * kBlocks, 3);
    std::thread capture([&] {
        for (int i = 0; i < kBlocks; ++i) {
            testing::deliver(*mic_log, kMic, std::span<const float>(speech).subspan(480 * i, 480), i * 10'000);
        }
    });
    std::thread system([&] {
        const std::vector<float> block = level_block(0.05f, 480, 2);
        for (int i = 0; i < kBlocks; ++i) testing::deliver(*system_log, kSpeaker, block, i * 10'000);
        system_log->on_error(ErrorCode::Cancelled);
    });
    for (int i = 0; i < 100; ++i) {
        channel.set_muted(i % 2 == 0);
        channel.set_deafened(i % 3 == 0);
        channel.set_noise_gate(static_cast<float>(i % 5) / 10.0f);
        (void)channel.level();
        (void)channel.speaking();
        (void)channel.listening_to_system();
    }
    capture.join();
    system.join();
    speaker->stop();
    mic->stop();
    EXPECT_EQ(out.load(), static_cast<uint64_t>(kBlocks)) << "every 10 ms block came out processed";
    EXPECT_FALSE(channel.listening_to_system());
}

}  // namespace
}  // namespace tolvenbridge
