// The voice channel on real sound devices of a private PulseAudio server:
// the speaker plays the far end into a null sink, a loopback module carries
// that sink's monitor into a second null sink where the near end plays too,
// and the microphone records the second sink's monitor, as a room would.

#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/linux/pulse/pulse_sound.h"
#include "engine/src/linux/pulse/pulse_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

constexpr AudioFormat kMic{48'000, 1};
constexpr AudioFormat kSpeaker{48'000, 2};
constexpr double kTone = 1'000;
constexpr size_t kSecond = 48'000;

// What the microphone device gave and what the channel sent, sample for
// sample (the processor gives out whole 10 ms chunks in order).
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> raw;
    std::vector<float> sent;

    void add(std::vector<float>& to, const AudioFrame& f) {
        std::lock_guard lock(mutex);
        const std::span<const float> s = f.sample_span();
        to.insert(to.end(), s.begin(), s.end());
        changed.notify_all();
    }
    size_t raw_size() {
        std::lock_guard lock(mutex);
        return raw.size();
    }
    bool wait_raw(size_t at_least) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return raw.size() >= at_least; });
    }
};

// The device as the channel sees it, keeping a copy of every block.
class TapSource final : public AudioSource {
public:
    TapSource(std::unique_ptr<AudioSource> device, Recorder& rec) : device_(std::move(device)), rec_(rec) {}
    Result<void> start(SoundSink sink, ErrorSink on_error) override {
        return device_->start(
            [this, sink = std::move(sink)](AudioFrame f) {
                rec_.add(rec_.raw, f);
                sink(std::move(f));
            },
            std::move(on_error));
    }
    void stop() override { device_->stop(); }
    const AudioFormat& format() const override { return device_->format(); }

private:
    std::unique_ptr<AudioSource> device_;
    Recorder& rec_;
};

std::vector<float> slice(const std::vector<float>& s, size_t from, size_t n) {
    return {s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(VoiceOnPulseAudioTest, TheFarEndIsTakenOutOfTheRoomAndTheNearEndToneGoesOut) {
    testing::PrivateSoundServer server(testing::SoundServerKind::PulseAudio);
    if (!server.ok()) GTEST_SKIP() << "no private PulseAudio server: " << server.reason();
    // The room: what plays into desk is heard in plain.
    const std::string module = server.pactl("load-module module-loopback source=desk.monitor sink=plain latency_msec=20");
    ASSERT_NE(module.find_first_of("0123456789"), std::string::npos) << "the loopback module: " << module;

    SteadyClock clock;
    VoiceChannel channel(VoiceSettings{kMic, kSpeaker, true, false, false}, clock);
    ASSERT_TRUE(channel.processing());

    std::atomic<int> device_errors{0};
    const ErrorSink count_errors = [&](Result<void>) { device_errors.fetch_add(1); };

    Recorder rec;
    AudioCaptureConfig mic_config;
    mic_config.format = kMic;
    mic_config.device = "plain.monitor";
    Result<std::unique_ptr<AudioSource>> mic_device = make_audio_capture(mic_config);
    ASSERT_TRUE(mic_device);
    std::unique_ptr<AudioSource> mic =
        channel.microphone(std::make_unique<TapSource>(std::move(mic_device).value(), rec));
    ASSERT_TRUE(mic->start([&](AudioFrame f) { rec.add(rec.sent, f); }, count_errors));
    // An idle null sink renders one long block first; go on once it flows.
    ASSERT_TRUE(rec.wait_raw(kSecond / 10)) << "the microphone gave nothing";

    // The near end: silence, then a steady tone once the far end has played
    // long enough for the echo to be learnt.
    std::atomic<bool> tone_on{false};
    uint64_t tone_at = 0;  // the near end's playback thread only
    AudioPlaybackConfig near_config;
    near_config.format = kMic;
    near_config.device = "plain";
    Result<std::unique_ptr<AudioOutput>> near_end = make_audio_playback(near_config);
    ASSERT_TRUE(near_end);
    ASSERT_TRUE(near_end.value()->start(
        [&](std::span<float> out, int64_t) {
            for (float& v : out) {
                v = tone_on.load() ? 0.2F * static_cast<float>(std::sin(2 * M_PI * kTone * static_cast<double>(tone_at++) / 48'000))
                                   : 0.0F;
            }
        },
        count_errors));

    // The far end, speech-shaped, through the channel's speaker.
    const std::vector<float> far = testing::speech_like(48'000, 30 * kSecond, 7, 0.1F);
    size_t far_at = 0;  // the speaker's playback thread only
    AudioPlaybackConfig speaker_config;
    speaker_config.format = kSpeaker;
    speaker_config.device = "desk";
    Result<std::unique_ptr<AudioOutput>> speaker_device = make_audio_playback(speaker_config);
    ASSERT_TRUE(speaker_device);
    std::unique_ptr<AudioOutput> speaker = channel.speaker(std::move(speaker_device).value());
    const size_t far_from = rec.raw_size();
    ASSERT_TRUE(speaker->start(
        [&](std::span<float> out, int64_t) {
            for (size_t i = 0; i < out.size() / 2; ++i, ++far_at) out[2 * i] = out[2 * i + 1] = far[far_at % far.size()];
        },
        count_errors));

    // Four seconds of the far end alone; the last two are measured.
    ASSERT_TRUE(rec.wait_raw(far_from + 4 * kSecond));
    const size_t echo_from = far_from + 2 * kSecond;
    tone_on = true;
    const size_t tone_from = rec.raw_size();
    ASSERT_TRUE(rec.wait_raw(tone_from + 2 * kSecond));
    speaker->stop();
    near_end.value()->stop();
    mic->stop();

    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(device_errors.load(), 0);
    // No block was lost on the way: everything the device gave went out
    // but the part of a 10 ms chunk the processor still holds.
    ASSERT_EQ(rec.sent.size(), rec.raw.size() - rec.raw.size() % 480);

    // The microphone heard the far end; what was sent carries at least
    // 10 dB less of it.
    const double heard = testing::rms(slice(rec.raw, echo_from, 2 * kSecond));
    const double sent = testing::rms(slice(rec.sent, echo_from, 2 * kSecond));
    ASSERT_GT(heard, 0.02) << "the far end did not reach the microphone";
    EXPECT_LE(20 * std::log10(sent / heard), -10.0) << "heard " << heard << " sent " << sent;

    // The near end's tone goes out at its pitch while the far end talks;
    // the canceller may duck it, but by no more than 20 dB.
    const std::vector<float> tone = slice(rec.sent, tone_from + kSecond / 2, kSecond);
    EXPECT_NEAR(testing::strongest_frequency(tone), kTone, kTone * 0.01);
    const double tone_in = testing::power_at(slice(rec.raw, tone_from + kSecond / 2, kSecond), kTone);
    const double tone_out = testing::power_at(tone, kTone);
    EXPECT_GE(10 * std::log10(tone_out / tone_in), -20.0) << "in " << tone_in << " out " << tone_out;
}

}  // namespace
}  // namespace tolvenbridge
