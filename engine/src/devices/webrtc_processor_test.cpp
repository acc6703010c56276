#include "engine/src/devices/webrtc_processor.h"

#include "engine/src/core/core_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;
using testing::speech_like;
using testing::white;

constexpr int64_t kStart = 1'000'000'000;

VoiceProcessingConfig config_of(AudioFormat capture, AudioFormat render, bool on) {
    VoiceProcessingConfig c;
    c.capture = capture;
    c.render = render;
    c.echo_cancellation = c.noise_suppression = c.gain_control = on;
    return c;
}

std::unique_ptr<AudioProcessor> make(const VoiceProcessingConfig& c, Clock& clock) {
    auto made = make_audio_processor(c, clock);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
}

AudioFrame frame_of(AudioFormat format, std::span<const float> samples, int64_t time) {
    SampleBlock block(format, samples.size() / format.channels);
    std::copy(samples.begin(), samples.end(), block.samples);
    return block.stamp(time);
}

TEST(WebRtcProcessor, RefusesRatesAndChannelsOutsideTheRange) {
    struct Case {
        uint32_t rate;
        uint8_t channels;
        bool ok;
    };
    const Case cases[] = {{8000, 1, true},    {44100, 2, true},  {48000, 1, true},  {16000, 2, true},
                          {7900, 1, false},   {8050, 1, false},  {48100, 1, false}, {48000, 3, false},
                          {48000, 0, false},  {0, 1, false},     {96000, 1, false}, {44150, 1, false}};
    FakeClock clock(kStart);
    for (const Case& c : cases) {
        for (bool capture_side : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << int(c.channels) << " ch, "
                                              << (capture_side ? "capture" : "render"));
            const AudioFormat tested{c.rate, c.channels}, good{48000, 1};
            auto made = make_audio_processor(config_of(capture_side ? tested : good, capture_side ? good : tested, true),
                                             clock);
            EXPECT_EQ(made.ok(), c.ok);
            if (!c.ok && !made.ok()) {
                EXPECT_EQ(made.error(), ErrorCode::InvalidArgument);
            }
        }
    }
}

// Contiguous blocks of any length come back as whole chunks, each output
// stamped with the capture time of its first sample and, with every switch
// off at 48 kHz, carrying the input samples unchanged.
TEST(WebRtcProcessor, CutsBlocksIntoChunksAndStampsTheFirstSample) {
    struct Case {
        uint32_t rate;
        uint8_t channels;
        uint64_t block;
        std::vector<uint64_t> expected;  // output frames per call
    };
    const Case cases[] = {
        {48000, 1, 480, {480, 480, 480, 480}},
        {48000, 1, 256, {0, 480, 0, 480, 0, 480, 0, 480, 0}},
        {48000, 2, 256, {0, 480, 0, 480, 0, 480, 0, 480, 0}},
        {48000, 1, 1000, {960, 960, 960, 960, 960}},
        {48000, 1, 1200, {960, 1440, 960, 1440}},
        {16000, 1, 100, {0, 160, 0, 160, 160, 0}},
        {8000, 1, 50, {0, 80, 0, 80, 80, 0}},
        {44100, 2, 1000, {882, 882, 882, 1323}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz x" << int(c.channels) << ", blocks of " << c.block);
        FakeClock clock(kStart);
        const AudioFormat format{c.rate, c.channels};
        auto processor = make(config_of(format, format, false), clock);
        ASSERT_TRUE(processor);
        EXPECT_FALSE(processor->voice_detected());
        const size_t calls = c.expected.size();
        const std::vector<float> input = speech_like(c.rate, c.block * calls * c.channels, 7);
        uint64_t out_frames = 0;
        for (size_t i = 0; i < calls; ++i) {
            const int64_t time = kStart + static_cast<int64_t>(std::llround(1e6 * static_cast<double>(i * c.block) / c.rate));
            auto out = processor->process_capture(frame_of(
                format, std::span<const float>(input).subspan(i * c.block * c.channels, c.block * c.channels), time));
            clock.advance(static_cast<int64_t>(c.block * 1000000 / c.rate));
            if (c.expected[i] == 0) {
                EXPECT_FALSE(out) << "call " << i;
                continue;
            }
            ASSERT_TRUE(out) << "call " << i;
            EXPECT_EQ(out->frames, c.expected[i]) << "call " << i;
            EXPECT_EQ(out->format, format);
            const double expected_time = kStart + 1e6 * static_cast<double>(out_frames) / c.rate;
            EXPECT_NEAR(static_cast<double>(out->time), expected_time, 1.0) << "call " << i;
            if (c.rate == 48000) {
                const auto got = out->sample_span();
                for (size_t k = 0; k < got.size(); ++k) {
                    ASSERT_NEAR(got[k], input[out_frames * c.channels + k], 1e-6) << "call " << i << " sample " << k;
                }
            }
            out_frames += out->frames;
        }
    }
}

TEST(WebRtcProcessor, VoiceFlagRunsWithEveryProcessingSwitchOff) {
    for (uint32_t rate : {48000U, 44100U}) {
        SCOPED_TRACE(rate);
        FakeClock clock(kStart);
        const AudioFormat format{rate, 1};
        auto made = make_audio_processor(config_of(format, format, false), clock);
        ASSERT_TRUE(made.ok());
        auto& processor = dynamic_cast<WebRtcProcessor&>(*made.value());
        const WebRtcProcessor::Components c = processor.components();
        EXPECT_FALSE(c.high_pass);
        EXPECT_FALSE(c.echo_canceller);
        EXPECT_FALSE(c.noise_suppression);
        EXPECT_FALSE(c.gain_control);
        EXPECT_FALSE(c.level_estimation);
        EXPECT_TRUE(c.voice_detection);

        const uint64_t chunk = rate / 100;
        const std::vector<float> input = speech_like(rate, chunk * 100, 3);
        double in_energy = 0, out_energy = 0;
        int voiced = 0;
        for (size_t i = 0; i < 100; ++i) {
            auto out = processor.process_capture(
                frame_of(format, std::span<const float>(input).subspan(i * chunk, chunk), kStart + int64_t(i) * 10000));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->frames, chunk);
            voiced += processor.voice_detected();
            if (i < 10) continue;  // past the resampler's start-up
            for (size_t k = 0; k < chunk; ++k) {
                in_energy += double(input[i * chunk + k]) * input[i * chunk + k];
                out_energy += double(out->samples[k]) * out->samples[k];
            }
        }
        EXPECT_TRUE(processor.voice_detected());
        EXPECT_GT(voiced, 50);
        // Only the rate conversion ran: the level is what went in.
        EXPECT_NEAR(10 * std::log10(out_energy / in_energy), 0.0, 0.5);
    }
}

TEST(WebRtcProcessor, SwitchesDriveTheComponents) {
    FakeClock clock(kStart);
    const AudioFormat f{48000, 1};
    struct Case {
        bool echo, noise, gain;
    };
    for (const Case k : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
        VoiceProcessingConfig c = config_of(f, f, false);
        c.echo_cancellation = k.echo, c.noise_suppression = k.noise, c.gain_control = k.gain;
        auto made = make_audio_processor(c, clock);
        ASSERT_TRUE(made.ok());
        const auto got = dynamic_cast<WebRtcProcessor&>(*made.value()).components();
        EXPECT_EQ(got.echo_canceller, k.echo);
        EXPECT_EQ(got.noise_suppression, k.noise);
        EXPECT_EQ(got.gain_control, k.gain);
        EXPECT_EQ(got.high_pass, k.echo || k.noise);
        EXPECT_TRUE(got.voice_detection);
        EXPECT_FALSE(got.level_estimation);
    }
}

// Output level over input level in dB after 3 s of one sound through one
// switch: steady noise for the suppressor, a quiet talker for the gain.
double level_change(bool noise, bool gain, const std::vector<float>& input) {
    FakeClock clock(kStart);
    const AudioFormat f{48000, 1};
    VoiceProcessingConfig c = config_of(f, f, false);
    c.noise_suppression = noise, c.gain_control = gain;
    auto processor = make(c, clock);
    if (!processor) return 0;
    double in = 0, out = 0;
    for (size_t n = 0; n + 480 <= input.size(); n += 480) {
        auto result = processor->process_capture(
            frame_of(f, std::span<const float>(input).subspan(n, 480), kStart + int64_t(n / 48)));
        clock.advance(10000);
        if (!result) return 0;
        if (n < 48000 * 3) continue;
        for (size_t k = 0; k < 480; ++k) {
            in += double(input[n + k]) * input[n + k];
            out += double(result->samples[k]) * result->samples[k];
        }
    }
    return 10 * std::log10(out / in);
}

TEST(WebRtcProcessor, SuppressorAndGainChangeTheSound) {
    const std::vector<float> hiss = white(48000 * 5, 13, 0.01F);
    const std::vector<float> quiet_talker = speech_like(48000, 48000 * 5, 14, 0.01F);
    const double suppressed = level_change(true, false, hiss);
    const double raised = level_change(false, true, quiet_talker);
    RecordProperty("suppressed_db", std::to_string(suppressed));
    RecordProperty("raised_db", std::to_string(raised));
    EXPECT_LT(suppressed, -6.0);
    EXPECT_GT(raised, 3.0);
}

// stream delay = now + (heard − now at analysis) − capture time of the chunk,
// held to 0..500 ms.
TEST(WebRtcProcessor, StreamDelayComesFromTheStampsWithinZeroTo500Ms) {
    struct Case {
        int64_t heard_ahead;    // render chunk heard this long after it is analysed
        int64_t capture_behind; // capture chunk taken this long before it is processed
        int64_t processed_later;// processing this long after the analysis
        int expected_ms;
    };
    const Case cases[] = {
        {20000, 10000, 0, 30},     {40000, 83700, 5000, 123},  {450000, 100000, 0, 500},
        {-90000, 5000, 0, 0},      {0, 0, 0, 0},               {250000, 250000, 0, 500},
        {0, 12999, 0, 12},
    };
    const AudioFormat f{48000, 1};
    const std::vector<float> chunk(480, 0.0F);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.heard_ahead << " ahead, " << c.capture_behind << " behind");
        FakeClock clock(kStart);
        auto made = make_audio_processor(config_of(f, f, true), clock);
        ASSERT_TRUE(made.ok());
        auto& processor = dynamic_cast<WebRtcProcessor&>(*made.value());
        processor.analyze_render(chunk, kStart + c.heard_ahead);
        clock.advance(c.processed_later);
        const int64_t now = kStart + c.processed_later;
        ASSERT_TRUE(processor.process_capture(frame_of(f, chunk, now - c.capture_behind)));
        EXPECT_EQ(processor.stream_delay_ms(), c.expected_ms);
    }
}

// The render side gathers too: a chunk completed from two halves is stamped
// with the time of its first half.
TEST(WebRtcProcessor, RenderChunkTimeCountsTheHeldSamples) {
    FakeClock clock(kStart);
    const AudioFormat f{48000, 1};
    auto made = make_audio_processor(config_of(f, f, true), clock);
    ASSERT_TRUE(made.ok());
    auto& processor = dynamic_cast<WebRtcProcessor&>(*made.value());
    const std::vector<float> half(240, 0.0F);
    processor.analyze_render(half, kStart + 100000);
    processor.analyze_render(half, kStart + 105000);  // the chunk began at +100 ms
    ASSERT_TRUE(processor.process_capture(frame_of(f, std::vector<float>(480, 0.0F), kStart - 20000)));
    EXPECT_EQ(processor.stream_delay_ms(), 120);
}

TEST(WebRtcProcessor, DropsBlocksInAnotherFormat) {
    FakeClock clock(kStart);
    auto processor = make(config_of({48000, 1}, {48000, 1}, false), clock);
    ASSERT_TRUE(processor);
    const std::vector<float> stereo(960, 0.1F);
    EXPECT_FALSE(processor->process_capture(frame_of({48000, 2}, stereo, kStart)));
    EXPECT_FALSE(processor->process_capture(frame_of({16000, 1}, stereo, kStart)));
    EXPECT_TRUE(processor->process_capture(frame_of({48000, 1}, std::span<const float>(stereo).first(480), kStart)));
}

// Once running, neither direction allocates: the chunkers were sized at
// construction and the output blocks come back to the pool.
TEST(WebRtcProcessor, RunningAllocatesNothing) {
    FakeClock clock(kStart);
    const AudioFormat f{48000, 2};
    auto processor = make(config_of(f, f, true), clock);
    ASSERT_TRUE(processor);
    const std::vector<float> far = white(2 * 48000, 8, 0.1F);
    const std::vector<float> near = speech_like(48000, 2 * 48000, 9);
    std::vector<AudioFrame> blocks;
    for (size_t n = 0; n + 512 <= near.size(); n += 512) {
        blocks.push_back(frame_of(f, std::span<const float>(near).subspan(n, 512), kStart + int64_t(n / 2) * 1000000 / 48000));
    }
    auto run = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            processor->analyze_render(std::span<const float>(far).subspan(i * 512, 512), blocks[i].time + 30000);
            auto out = processor->process_capture(blocks[i]);
            clock.advance(2666);
        }
    };
    run(0, 20);  // the pool's blocks made, the library warmed up
    const uint64_t before = testing::heap_allocations.load();
    run(20, blocks.size());
    EXPECT_EQ(testing::heap_allocations.load() - before, 0U);
}

// The player's thread analyses while the microphone's thread processes:
// every capture chunk still comes back, in order, 10 ms apart (to the
// microsecond the stamps are rounded to).
TEST(WebRtcProcessor, RenderAndCaptureRunOnTwoThreads) {
    FakeClock clock(kStart);
    const AudioFormat f{48000, 1};
    auto processor = make(config_of(f, f, true), clock);
    ASSERT_TRUE(processor);
    constexpr int kChunks = 300;
    const std::vector<float> far = white(480 * kChunks, 5, 0.1F);
    const std::vector<float> near = speech_like(48000, 480 * kChunks, 6);
    std::thread player([&] {
        for (int i = 0; i < kChunks; ++i) {
            processor->analyze_render(std::span<const float>(far).subspan(size_t(i) * 480, 480),
                                      kStart + int64_t(i) * 10000 + 20000);
        }
    });
    bool voiced_read = false;
    std::thread reader([&] {
        for (int i = 0; i < 1000; ++i) voiced_read = voiced_read || processor->voice_detected();
    });
    uint64_t frames = 0;
    int64_t last = 0;
    bool ordered = true;
    // Blocks of 256 so that both chunkers carry remainders across calls.
    for (size_t n = 0; n + 256 <= near.size(); n += 256) {
        clock.advance(5333);
        auto out = processor->process_capture(
            frame_of(f, std::span<const float>(near).subspan(n, 256), kStart + int64_t(n * 1000000 / 48000)));
        if (!out) continue;
        if (frames > 0) ordered = ordered && std::abs(out->time - last - 10000) <= 2;
        last = out->time;
        frames += out->frames;
    }
    player.join();
    reader.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(frames, near.size() / 256 * 256 / 480 * 480);
}

// A far end playing noise, heard back 60 ms later at -6 dB together with a
// talker who pauses every other 1.5 s; the echo return loss enhancement is
// measured in the pauses, once the canceller has had time to converge.
double echo_return_loss_enhancement(double drift_ppm) {
    constexpr uint32_t kRate = 48000;
    constexpr size_t kChunk = kRate / 100;
    constexpr size_t kSeconds = 24;
    constexpr size_t kFrames = kRate * kSeconds;
    constexpr size_t kEchoDelay = kRate * 60 / 1000;
    const std::vector<float> far = white(kFrames + kEchoDelay, 11, 0.1F);
    const std::vector<float> talk = speech_like(kRate, kFrames, 12, 0.05F);
    auto talking = [](size_t frame) { return frame / (kRate * 3 / 2) % 2 == 1; };
    std::vector<float> nominal(kFrames + 2);
    for (size_t i = 0; i < kFrames; ++i) {
        nominal[i] = 0.5F * (i >= kEchoDelay ? far[i - kEchoDelay] : 0.0F) + (talking(i) ? talk[i] : 0.0F);
    }
    // A microphone clock that runs fast takes more samples of the same sound.
    std::vector<float> mic(kFrames);
    for (size_t m = 0; m < kFrames; ++m) {
        const double at = static_cast<double>(m) / (1.0 + drift_ppm * 1e-6);
        const size_t i = static_cast<size_t>(at);
        const double f = at - static_cast<double>(i);
        mic[m] = static_cast<float>((1 - f) * nominal[i] + f * nominal[i + 1]);
    }

    FakeClock clock(kStart);
    const AudioFormat format{kRate, 1};
    VoiceProcessingConfig c = config_of(format, format, false);
    c.echo_cancellation = true;
    auto processor = make(c, clock);
    if (!processor) return 0;
    double in = 0, out = 0;
    for (size_t n = 0; n + kChunk <= kFrames; n += kChunk) {
        clock.advance(10000);
        const int64_t now = kStart + static_cast<int64_t>(n / kChunk + 1) * 10000;
        processor->analyze_render(std::span<const float>(far).subspan(n, kChunk), now + 20000);
        auto result = processor->process_capture(frame_of(format, std::span<const float>(mic).subspan(n, kChunk), now - 10000));
        if (!result) return 0;
        const bool measured = n >= kRate * 6 && !talking(n) && !talking(n - kRate / 4) && !talking(n + kChunk);
        if (!measured) continue;
        for (size_t k = 0; k < kChunk; ++k) {
            in += double(mic[n + k]) * mic[n + k];
            out += double(result->samples[k]) * result->samples[k];
        }
    }
    return 10 * std::log10(in / std::max(out, 1e-20));
}

TEST(WebRtcProcessor, EchoCancellerRemovesTheEcho) {
    const double erle = echo_return_loss_enhancement(0);
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 15.0);
}

TEST(WebRtcProcessor, EchoCancellerFollowsAMicrophoneClock100PpmFast) {
    const double erle = echo_return_loss_enhancement(100);
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 10.0);
}

}  // namespace
}  // namespace tolvenbridge
