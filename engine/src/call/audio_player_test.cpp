#include "engine/src/call/audio_player.h"

#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/opus_codec.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;
using testing::FakeOutput;
using testing::FakeOutputLog;
using testing::Member;
using testing::Room;

constexpr int64_t kStart = testing::kStart;
constexpr size_t kPull = 960;  // 10 ms of 48 kHz stereo

// n frames of 20 ms Opus (48 kHz mono) of a tone, numbered from 1, media time from 0.
std::vector<EncodedFrame> opus_frames(int n, double amplitude, double hz = 440) {
    auto encoder = make_audio_encoder(AudioEncoderConfig{64, {48'000, 1}, false, 64'000, 20'000, false, 15});
    EXPECT_TRUE(encoder.ok());
    std::vector<EncodedFrame> out;
    auto keep = [&](const EncodedFrame& f) { out.push_back(f); };
    std::vector<float> samples(960);
    for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(k * 960 + i) / 48'000));
        }
        EXPECT_TRUE(encoder.value()->encode(testing::sound_block({48'000, 1}, samples, k * 20'000), PacketCallback::of(keep)).ok());
    }
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].stream_id = 2;
        out[i].frame_number = static_cast<int64_t>(i) + 1;
        out[i].timestamp = static_cast<int64_t>(i) * 20'000;
    }
    return out;
}

struct PlayedCall {
    int64_t media, heard;
};

// A member publishing the voice stream of media_testing.h (200 ms) to a
// viewer whose session the player uses, on a fake clock.
struct Stage {
    explicit Stage(StreamDescription d = testing::voice()) : description(std::move(d)) {
        room.link(publisher, viewer);
        EXPECT_TRUE(publisher.session->publish(testing::voice()).ok());
        room.pump();
    }
    std::unique_ptr<AudioPlayer> make(AudioPlayerConfig config = {}, AudioFormat format = {48'000, 2}) {
        output = std::make_unique<FakeOutput>(out_log, format);
        return std::make_unique<AudioPlayer>(*viewer.session, publisher.id, description, *output, config,
                                             [this](int64_t m, int64_t h) { played.push_back({m, h}); }, clock);
    }
    // One 10 ms device pull heard at the clock's time, then the clock moves on.
    std::vector<float> pull() {
        std::vector<float> s = testing::play(*out_log, kPull, clock.now().time_since_epoch().count());
        clock.advance(10'000);
        return s;
    }

    Room room;
    Member& publisher = room.add(1);
    Member& viewer = room.add(2);
    StreamDescription description;
    FakeClock clock{kStart};
    std::shared_ptr<FakeOutputLog> out_log = std::make_shared<FakeOutputLog>();
    std::unique_ptr<FakeOutput> output;
    std::vector<PlayedCall> played;
};

TEST(AudioPlayerTest, StartRefusalsUndoWhatWasStarted) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    {
        SCOPED_TRACE("started twice, and the destructor");
        Stage stage;
        auto player = stage.make();
        ASSERT_TRUE(player->start().ok());
        EXPECT_EQ(player->start().error(), ErrorCode::InvalidArgument);
        EXPECT_EQ(stage.out_log->starts, 1);
        stage.room.pump();
        EXPECT_EQ(stage.publisher.session->stream_viewers(2).size(), 1u);
        EXPECT_FALSE(player->stats().decoder.empty());
        player.reset();
        stage.room.pump();
        EXPECT_TRUE(stage.publisher.session->stream_viewers(2).empty()) << "the destructor unsubscribes";
        EXPECT_FALSE(stage.out_log->running);
    }
    {
        SCOPED_TRACE("not sound");
        Stage stage(testing::camera());
        EXPECT_EQ(stage.make()->start().error(), ErrorCode::InvalidArgument);
        EXPECT_EQ(stage.out_log->starts, 0);
    }
    {
        SCOPED_TRACE("an output at 44.1 kHz");
        Stage stage;
        EXPECT_EQ(stage.make({}, {44'100, 2})->start().error(), ErrorCode::InvalidArgument);
        EXPECT_EQ(log.count("stream 2: no audio decoder: invalid argument"), 1u) << log.text();
        EXPECT_EQ(stage.out_log->starts, 0);
    }
    {
        SCOPED_TRACE("the output fails");
        Stage stage;
        stage.out_log->answer = ErrorCode::Unavailable;
        auto player = stage.make();
        EXPECT_EQ(player->start().error(), ErrorCode::Unavailable);
        stage.room.pump();
        EXPECT_TRUE(stage.publisher.session->stream_viewers(2).empty());
        stage.out_log->answer = {};
        EXPECT_TRUE(player->start().ok()) << "a failed start may be retried";
    }
    {
        SCOPED_TRACE("the subscription fails");
        StreamDescription unknown = testing::voice();
        unknown.id = 9;
        Stage stage(unknown);
        auto player = stage.make();
        EXPECT_FALSE(player->start().ok());
        EXPECT_EQ(stage.out_log->stops, 1);
        EXPECT_FALSE(stage.out_log->running);
        EXPECT_EQ(stage.pull(), std::vector<float>(kPull, 0.0f)) << "a pull after the output stopped finds no decoder";
    }
}

TEST(AudioPlayerTest, TheLatencyBoundsTheBuffer) {
    struct Row {
        const char* name;
        int64_t description;
        std::optional<int64_t> override_latency;
        int64_t latency;
    };
    const Row rows[] = {
        {"the description's", 200'000, std::nullopt, 200'000},
        {"the override", 200'000, 50'000, 50'000},
        {"a peer's absurd latency", 1'000'000'000'000, std::nullopt, 30'000'000},
        {"a negative one", -5, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        StreamDescription d = testing::voice();
        d.latency = row.description;
        Stage stage(d);
        EXPECT_EQ(stage.make(AudioPlayerConfig{row.override_latency, nullptr})->latency(), row.latency) << row.name;
    }
}

TEST(AudioPlayerTest, SilenceBeforeTheBufferStarts) {
    Stage stage;
    auto player = stage.make();
    stage.out_log->pull_in_start = true;
    ASSERT_TRUE(player->start().ok());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stage.pull(), std::vector<float>(kPull, 0.0f)) << "pull " << i;
    EXPECT_TRUE(stage.played.empty());
    EXPECT_FALSE(player->stats().last_sound.has_value());
}

TEST(AudioPlayerTest, TwentyMillisecondBlocksPlayAcrossTenMillisecondPulls) {
    Stage stage;
    auto player = stage.make();
    ASSERT_TRUE(player->start().ok());
    const std::vector<EncodedFrame> frames = opus_frames(10, 0.3);
    for (const EncodedFrame& f : frames) player->receive(f);
    std::vector<int64_t> pull_of_call;
    for (int p = 0; p < 80; ++p) {
        const int64_t heard = stage.clock.now().time_since_epoch().count();
        const size_t before = stage.played.size();
        const std::vector<float> s = stage.pull();
        ASSERT_EQ(s.size(), kPull);
        for (float v : s) ASSERT_TRUE(std::isfinite(v));
        for (size_t i = before; i < stage.played.size(); ++i) {
            EXPECT_GE(stage.played[i].heard, heard);
            EXPECT_LT(stage.played[i].heard, heard + 10'000);
            pull_of_call.push_back(p);
        }
    }
    ASSERT_EQ(stage.played.size(), frames.size()) << "one callback per decoded frame";
    for (size_t i = 0; i < stage.played.size(); ++i) {
        EXPECT_EQ(stage.played[i].media, frames[i].timestamp);
        if (i == 0) continue;
        EXPECT_EQ(stage.played[i].heard - stage.played[i - 1].heard, 20'000)
            << "the second half of block " << i - 1 << " was played by the next pull";
        EXPECT_EQ(pull_of_call[i] - pull_of_call[i - 1], 2);
    }
    const AudioPlayerStats s = player->stats();
    EXPECT_EQ(s.frames, 10u);
    EXPECT_EQ(s.buffer.played, 10u);
    EXPECT_EQ(s.decoded_us, 200'000u);
    EXPECT_EQ(s.decode_failures, 0u);
}

TEST(AudioPlayerTest, LastSoundMovesOnlyForAudibleSound) {
    struct Row {
        const char* name;
        double amplitude;
        bool moves;
    };
    // A tone's RMS is its amplitude over the square root of 2.
    for (const Row& row : {Row{"below RMS 0.0056", 0.005, false}, Row{"well above", 0.2, true}}) {
        SCOPED_TRACE(row.name);
        Stage stage;
        auto player = stage.make();
        ASSERT_TRUE(player->start().ok());
        for (const EncodedFrame& f : opus_frames(40, row.amplitude)) player->receive(f);
        std::optional<int64_t> loud_pull;
        for (int p = 0; p < 60; ++p) {
            const int64_t heard = stage.clock.now().time_since_epoch().count();
            if (has_sound(stage.pull())) loud_pull = heard;
        }
        EXPECT_EQ(player->stats().last_sound, loud_pull);
        EXPECT_EQ(loud_pull.has_value(), row.moves);
    }
}

TEST(AudioPlayerTest, OnlyAStreamWithLipSyncGetsAFloor) {
    // Pictures 150 ms behind the sound: the lip-synced buffer is held back
    // that much, the voice's not at all.
    Stage voice;
    Stage share;
    LipSync lip_sync(share.clock, true);
    auto voice_player = voice.make();
    auto share_player = share.make(AudioPlayerConfig{std::nullopt, &lip_sync});
    ASSERT_TRUE(voice_player->start().ok());
    ASSERT_TRUE(share_player->start().ok());
    const std::vector<EncodedFrame> frames = opus_frames(150, 0.2);
    size_t next = 0;
    for (int p = 0; p < 250; ++p) {
        // Frames arrive in real time.
        for (; next < frames.size() && frames[next].timestamp <= p * 10'000; ++next) {
            voice_player->receive(frames[next]);
            share_player->receive(frames[next]);
        }
        if (auto offset = lip_sync.stats().sound_offset) lip_sync.video_report(*offset + 150'000);
        voice.pull();
        share.pull();
    }
    ASSERT_TRUE(lip_sync.stats().sound_offset.has_value()) << "the player reports what it plays";
    EXPECT_GE(share_player->stats().delay, voice_player->stats().delay + 100'000);
    EXPECT_GT(voice_player->stats().buffer.played, share_player->stats().buffer.played);
}

// A peer's frames as bad as it likes: garbage, oversized, numbers and times
// at random. The player holds no more than its capacity, every pull comes
// back whole and finite, and what does not decode is counted and concealed.
TEST(AudioPlayerTest, HostileFramesAreBoundedAndConcealed) {
    Stage stage;
    auto player = stage.make();
    ASSERT_TRUE(player->start().ok());
    const uint64_t capacity = PlayoutBufferConfig::for_latency(player->latency()).capacity;
    std::mt19937_64 random(7);
    const std::vector<EncodedFrame> good = opus_frames(20, 0.2);
    // Bigger than any Opus packet: never held, whatever the latency lets the buffer keep.
    for (int n = 1; n <= 10; ++n) {
        EncodedFrame f = good[0];
        f.frame_number = n;
        f.timestamp = (n - 1) * 20'000;
        f.payload = testing::media_payload(AudioPlayer::kLargestPacket + 1, 0xfc);
        player->receive(std::move(f));
    }
    EXPECT_EQ(player->held(), 0u);
    uint64_t oversized = 10;
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < 8; ++k) {
            EncodedFrame f;
            f.stream_id = 2;
            const uint64_t kind = random() % 4;
            if (kind == 0) {
                f = good[random() % good.size()];
            } else if (kind == 1) {
                f.payload = testing::media_payload(1 + random() % 200, static_cast<uint8_t>(random()));
            } else if (kind == 2) {
                f.payload = testing::media_payload(AudioPlayer::kLargestPacket + 1 + random() % 1000, 0xfc);
                ++oversized;
            } else {
                f.payload = testing::media_payload(3, 0xff);
            }
            f.frame_number = static_cast<int64_t>(random() >> (random() % 64));
            f.timestamp = static_cast<int64_t>(random() >> 1 >> (random() % 63));
            player->receive(std::move(f));
            ASSERT_LE(player->held(), capacity);
        }
        const std::vector<float> s = stage.pull();
        ASSERT_EQ(s.size(), kPull);
        for (float v : s) ASSERT_TRUE(std::isfinite(v));
    }
    const AudioPlayerStats s = player->stats();
    EXPECT_EQ(s.frames, 400u * 8 + 10);
    EXPECT_EQ(s.oversized, oversized);
    EXPECT_LE(player->held(), capacity);

    // Garbage in order: every frame is played, as concealment.
    Stage ordered;
    auto garbage = ordered.make();
    ASSERT_TRUE(garbage->start().ok());
    for (int n = 1; n <= 50; ++n) {
        Buffer junk = testing::media_payload(1 + random() % 300, 0);
        for (uint64_t i = 0; i < junk.size(); ++i) junk.data()[i] = static_cast<uint8_t>(random());
        EncodedFrame f;
        f.frame_number = n;
        f.timestamp = (n - 1) * 20'000;
        f.stream_id = 2;
        f.payload = std::move(junk);
        garbage->receive(std::move(f));
    }
    for (int p = 0; p < 150; ++p) {
        const std::vector<float> out = ordered.pull();
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
    const AudioPlayerStats g = garbage->stats();
    EXPECT_EQ(g.buffer.played + g.buffer.late + g.buffer.dropped, 50u)
        << g.buffer.played << " " << g.buffer.late << " " << g.buffer.dropped << " " << g.buffer.lost;
    EXPECT_GT(g.decode_failures, 0u);
    EXPECT_LE(g.decode_failures, g.buffer.played);
}

TEST(AudioPlayerTest, AFrameThatDoesNotDecodeIsConcealed) {
    Stage stage;
    auto player = stage.make();
    ASSERT_TRUE(player->start().ok());
    std::vector<EncodedFrame> frames = opus_frames(10, 0.2);
    frames[5].payload = Buffer();  // nothing to decode
    for (const EncodedFrame& f : frames) player->receive(f);
    for (int p = 0; p < 60; ++p) stage.pull();
    const AudioPlayerStats s = player->stats();
    EXPECT_EQ(s.decode_failures, 1u);
    EXPECT_EQ(s.buffer.played, 10u);
    EXPECT_EQ(s.decoded_us, 180'000u);
    EXPECT_GE(s.concealed_us + s.repaired_us, 20'000u) << "its 20 ms were made up";
    EXPECT_EQ(stage.played.size(), 10u) << "played, though concealed";
}

}  // namespace
}  // namespace tolvenbridge
