// The whole voice path in one process: a synthetic microphone through the
// voice channel with processing, the audio publisher, the media sessions of
// an in-memory room, scripted jitter and loss, and the audio player pulled by
// a fake 48 kHz stereo output, all on fake clocks.

#include "engine/src/call/audio_player.h"
#include "engine/src/call/audio_publisher.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::testing::wait_until;
using testing::FakeClock;
using testing::FakeOutput;
using testing::FakeOutputLog;
using testing::FakeSource;
using testing::FakeSourceLog;
using testing::strongest_frequency;

constexpr AudioFormat kMic{48'000, 1};
constexpr AudioFormat kSpeaker{48'000, 2};
constexpr double kTone = 440;

TEST(VoicePathTest, ToneThroughProcessingOpusAndALossyJitteryRoom) {
    testing::Room room;
    testing::Member& talker = room.add(1);
    testing::Member& listener = room.add(2);
    room.link(talker, listener);

    FakeClock mic_clock(testing::kStart);
    VoiceChannel channel(VoiceSettings{kMic, kSpeaker}, mic_clock);
    ASSERT_TRUE(channel.processing());
    auto mic_log = std::make_shared<FakeSourceLog>();
    std::unique_ptr<AudioSource> microphone = channel.microphone(std::make_unique<FakeSource>(mic_log, kMic));
    auto speaker_log = std::make_shared<FakeOutputLog>();
    std::unique_ptr<AudioOutput> speaker = channel.speaker(std::make_unique<FakeOutput>(speaker_log, kSpeaker));
    ASSERT_TRUE(speaker->start([](std::span<float> s, int64_t) { std::fill(s.begin(), s.end(), 0.0f); }, {}).ok());

    AudioPublisherConfig config;
    config.stream = 4;
    config.name = "voice";
    config.latency = 400'000;
    config.encoder = AudioEncoderConfig{64, {48'000, 1}, false, 64'000, 20'000, false, 15};
    AudioPublisher publisher(*talker.session, config);
    ASSERT_TRUE(publisher.start(*microphone, {}).ok());
    room.pump();
    StreamDescription offered;
    {
        std::lock_guard lock(listener.mutex);
        ASSERT_EQ(listener.offered.size(), 1u);
        offered = listener.offered[0].second;
    }

    FakeClock play_clock(testing::kStart);
    auto out_log = std::make_shared<FakeOutputLog>();
    FakeOutput output(out_log, kSpeaker);
    AudioPlayer player(*listener.session, talker.id, offered, output, {}, {}, play_clock);
    ASSERT_TRUE(player.start().ok());
    room.pump();

    // Four seconds of 300 ms tone bursts and 200 ms of silence, muted from
    // 2.5 s to 3.3 s.
    constexpr int kBlocks = 400;
    uint64_t sent = 0;
    for (int i = 0; i < kBlocks; ++i) {
        channel.set_muted(i >= 250 && i < 330);
        std::vector<float> block(480, 0.0f);
        if (i % 50 < 30) {
            for (size_t k = 0; k < block.size(); ++k) {
                block[k] = static_cast<float>(0.3 * std::sin(2 * M_PI * kTone * static_cast<double>(i * 480 + k) / 48'000));
            }
        }
        testing::deliver(*mic_log, kMic, block, mic_clock.now().time_since_epoch().count());
        testing::play(*speaker_log, 960, mic_clock.now().time_since_epoch().count());
        mic_clock.advance(10'000);
        if (i % 2 == 1) {
            ++sent;
            ASSERT_TRUE(wait_until([&] { return publisher.stats().frames >= sent; }));
            room.pump();
        }
    }
    EXPECT_EQ(publisher.stats().dropped, 0u);
    std::vector<EncodedFrame> frames;
    for (auto& [from, f] : listener.frames_seen()) {
        if (from == talker.id && f.stream_id == 4) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(kBlocks / 2));

    // The network: 30 ms plus up to 40 ms of jitter, and single frames lost
    // now and then, each followed by one that arrives.
    std::mt19937_64 random(11);
    const std::set<size_t> lost{5, 30, 57, 82, 107, 182, 190};
    struct Arrival {
        int64_t at;
        EncodedFrame frame;
    };
    std::vector<Arrival> arrivals;
    const int64_t first = frames.front().timestamp;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (lost.contains(k)) continue;
        const int64_t at = testing::kStart + frames[k].timestamp - first + 30'000 + static_cast<int64_t>(random() % 40'001);
        arrivals.push_back({at, frames[k]});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    std::vector<float> heard;  // the left channel
    size_t next = 0;
    for (int p = 0; p < kBlocks + 100; ++p) {
        const int64_t now = play_clock.now().time_since_epoch().count();
        for (; next < arrivals.size() && arrivals[next].at <= now; ++next) player.receive(arrivals[next].frame);
        const std::vector<float> s = testing::play(*out_log, 960, now);
        for (size_t k = 0; k < s.size(); k += 2) heard.push_back(s[k]);
        play_clock.advance(10'000);
    }

    // The tone comes out: the loudest 250 ms peak at its frequency.
    const size_t window = 12'000;
    size_t loudest = 0;
    double loudest_energy = 0;
    for (size_t at = 0; at + window <= heard.size(); at += 480) {
        double e = 0;
        for (size_t k = at; k < at + window; ++k) e += static_cast<double>(heard[k]) * heard[k];
        if (e > loudest_energy) loudest_energy = e, loudest = at;
    }
    const std::vector<float> burst(heard.begin() + static_cast<std::ptrdiff_t>(loudest),
                                   heard.begin() + static_cast<std::ptrdiff_t>(loudest + window));
    EXPECT_NEAR(strongest_frequency(burst), kTone, kTone * 0.01);
    EXPECT_GT(testing::rms(burst), 0.05);

    // Muted, the far end hears a silence longer than any pause of the bursts.
    size_t longest_quiet = 0, quiet = 0;
    for (size_t at = 0; at + 480 <= heard.size(); at += 480) {
        quiet = testing::rms(std::span<const float>(heard).subspan(at, 480)) < 0.001 ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    EXPECT_GE(longest_quiet, 60u) << "at least 600 ms of silence while muted";

    const AudioPlayerStats s = player.stats();
    EXPECT_EQ(s.buffer.lost, lost.size());
    // The jitter may make the buffer give up a frame to catch up; nothing else goes.
    EXPECT_EQ(s.buffer.played + s.buffer.dropped, frames.size() - lost.size());
    EXPECT_LE(s.buffer.dropped, 2u);
    EXPECT_EQ(s.buffer.late, 0u);
    EXPECT_EQ(s.decode_failures, 0u);
    EXPECT_EQ(s.decoded_us, s.buffer.played * 20'000);
    // Each lost frame is filled, and rebuilt from the next one's redundancy;
    // what the decoder made up is the dry end after the last frame.
    EXPECT_EQ(s.buffer.concealed_us, lost.size() * 20'000);
    EXPECT_EQ(s.repaired_us, lost.size() * 20'000);
    EXPECT_EQ(s.concealed_us, s.buffer.dry_us);

    publisher.stop();
    speaker->stop();
}

}  // namespace
}  // namespace tolvenbridge
