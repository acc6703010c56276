#include "engine/src/call/audio_publisher.h"

#include "engine/src/devices/devices_testing.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::testing::wait_until;
using testing::FakeSource;
using testing::FakeSourceLog;
using testing::Member;
using testing::Room;

constexpr AudioFormat kMono{48'000, 1};

AudioPublisherConfig voice_config(int64_t frame_time = 20'000) {
    AudioPublisherConfig c;
    c.stream = 4;
    c.name = "voice";
    c.latency = 400'000;
    c.encoder = AudioEncoderConfig{64, {48'000, 1}, false, 64'000, frame_time, false, 15};
    c.queue_limit = 64;
    return c;
}

std::vector<float> tone(size_t frames, size_t from, double hz = 440) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * static_cast<double>(from + i) / 48'000));
    return out;
}

// An encoder the test holds up, fails, or has emit a header the session
// refuses; every block's time is kept.
struct EncoderControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    bool fail = false;
    bool bad_header = false;
    int entered = 0;
    std::vector<int64_t> times;
    std::vector<AudioEncoderConfig> asked;
};

class FakeEncoder final : public AudioEncoder {
public:
    explicit FakeEncoder(EncoderControl& control) : control_(control) { info_.name = "fake"; }
    const AudioEncoderInfo& format() const override { return info_; }
    Result<void> encode(const AudioFrame& frame, PacketCallback callback) override {
        EncodedFrame out;
        {
            std::unique_lock lock(control_.mutex);
            control_.times.push_back(frame.time);
            ++control_.entered;
            control_.changed.notify_all();
            control_.changed.wait(lock, [&] { return !control_.stalled; });
            if (control_.fail) return ErrorCode::Internal;
            out.layer = control_.bad_header ? 9 : 0;
        }
        out.frame_number = next_++;
        out.timestamp = frame.time;
        out.payload = testing::media_payload(10, 0x55);
        callback(out);
        return {};
    }
    void set_bitrate(uint32_t) override {}
    void set_packet_loss(uint8_t) override {}

private:
    EncoderControl& control_;
    AudioEncoderInfo info_;
    int64_t next_ = 0;
};

// A publisher on one member of a room whose other member watches the stream.
struct Stage {
    Stage() { room.link(publisher, viewer); }
    AudioPublisher::EncoderFactory fake_factory() {
        return [this](const AudioEncoderConfig& c) -> Result<std::unique_ptr<AudioEncoder>> {
            {
                std::lock_guard lock(control.mutex);
                control.asked.push_back(c);
            }
            return std::unique_ptr<AudioEncoder>(std::make_unique<FakeEncoder>(control));
        };
    }
    std::vector<StreamDescription> offered() {
        room.pump();
        std::lock_guard lock(viewer.mutex);
        std::vector<StreamDescription> out;
        for (const auto& [p, d] : viewer.offered) out.push_back(d);
        return out;
    }
    size_t gone() {
        room.pump();
        std::lock_guard lock(viewer.mutex);
        return viewer.gone.size();
    }
    void watch(uint32_t id) {
        room.pump();
        ASSERT_TRUE(viewer.session->subscribe(publisher.id, id).ok());
        room.pump();
    }
    void block(int64_t time, size_t frames = 480) {
        const std::vector<float> samples = tone(frames, static_cast<size_t>(time / 1'000'000.0 * 48'000));
        testing::deliver(*source_log, kMono, samples, time);
    }
    void release() {
        {
            std::lock_guard lock(control.mutex);
            control.stalled = false;
        }
        control.changed.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock lock(control.mutex);
        return control.changed.wait_for(lock, std::chrono::seconds(20), [&] { return control.entered >= n; });
    }
    std::vector<int64_t> times() {
        std::lock_guard lock(control.mutex);
        return control.times;
    }

    Room room;
    Member& publisher = room.add(1);
    Member& viewer = room.add(2);
    EncoderControl control;
    std::shared_ptr<FakeSourceLog> source_log = std::make_shared<FakeSourceLog>();
    FakeSource source{source_log, kMono};
};

TEST(AudioPublisherTest, PublishesTheSourceAsAnOpusStream) {
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config());
    EXPECT_EQ(publisher.stats().encoder, "") << "no name before the first start";
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    const std::vector<StreamDescription> offered = stage.offered();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].id, 4u);
    EXPECT_EQ(offered[0].codec, Codec::Opus);
    EXPECT_EQ(std::get<AudioInfo>(offered[0].format), (AudioInfo{48'000, 1}));
    EXPECT_EQ(offered[0].latency, 400'000);
    EXPECT_EQ(offered[0].name, "voice");
    EXPECT_EQ(offered[0].config.size(), 0u);
    stage.watch(4);

    for (int i = 0; i < 10; ++i) stage.block(i * 10'000);
    ASSERT_TRUE(wait_until([&] { return publisher.stats().frames == 5; }));
    stage.room.pump();
    const std::vector<std::pair<libkvel::PeerId, EncodedFrame>> seen = stage.viewer.frames_seen();
    ASSERT_EQ(seen.size(), 5u) << "ten 10 ms blocks make five 20 ms frames";
    uint64_t bytes = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second.stream_id, 4u);
        EXPECT_EQ(seen[i].second.timestamp, static_cast<int64_t>(i) * 20'000);
        EXPECT_GT(seen[i].second.payload.size(), 0u);
        bytes += seen[i].second.payload.size();
    }
    const AudioPublisherStats s = publisher.stats();
    EXPECT_EQ(s.blocks, 10u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_FALSE(s.encoder.empty());

    publisher.stop();
    EXPECT_FALSE(stage.source_log->running);
    EXPECT_EQ(stage.gone(), 1u) << "stop withdraws the stream";
    publisher.stop();
    EXPECT_EQ(stage.source_log->stops, 1) << "a second stop does nothing";
}

TEST(AudioPublisherTest, StartRefusals) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    {
        SCOPED_TRACE("started twice");
        Stage stage;
        AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
        ASSERT_TRUE(publisher.start(stage.source, {}).ok());
        EXPECT_EQ(publisher.start(stage.source, {}).error(), ErrorCode::InvalidArgument);
        EXPECT_EQ(stage.source_log->starts, 1);
        EXPECT_EQ(stage.offered().size(), 1u);
        EXPECT_EQ(stage.gone(), 0u);
    }
    {
        SCOPED_TRACE("a 44.1 kHz stereo source");
        Stage stage;
        std::vector<AudioEncoderConfig> asked;
        AudioPublisher publisher(*stage.publisher.session, voice_config(), [&](const AudioEncoderConfig& c) {
            asked.push_back(c);
            return make_audio_encoder(c);
        });
        auto source_log = std::make_shared<FakeSourceLog>();
        FakeSource cd(source_log, {44'100, 2});
        EXPECT_EQ(publisher.start(cd, {}).error(), ErrorCode::InvalidArgument);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].format, (AudioFormat{44'100, 2})) << "the source's format, not the configuration's";
        EXPECT_EQ(asked[0].bitrate, 64'000u);
        EXPECT_EQ(asked[0].expected_loss, 15);
        EXPECT_EQ(log.count("stream 4: no audio encoder: invalid argument"), 1u) << log.text();
        EXPECT_TRUE(stage.offered().empty());
        EXPECT_EQ(source_log->starts, 0);
    }
    {
        SCOPED_TRACE("the source cannot start");
        Stage stage;
        AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
        stage.source_log->answer = ErrorCode::Unavailable;
        EXPECT_EQ(publisher.start(stage.source, {}).error(), ErrorCode::Unavailable);
        EXPECT_EQ(stage.offered().size(), 1u);
        EXPECT_EQ(stage.gone(), 1u) << "the stream is withdrawn";
        stage.source_log->answer = {};
        EXPECT_TRUE(publisher.start(stage.source, {}).ok()) << "and may be started again";
    }
    {
        SCOPED_TRACE("the session refuses the description");
        Stage stage;
        StreamDescription taken = testing::voice();
        taken.id = 4;
        ASSERT_TRUE(stage.publisher.session->publish(taken).ok());
        AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
        EXPECT_FALSE(publisher.start(stage.source, {}).ok());
        EXPECT_EQ(stage.source_log->starts, 0);
        EXPECT_EQ(stage.gone(), 0u) << "the stream that held the id stays";
    }
}

TEST(AudioPublisherTest, AStalledEncoderLosesTheOldestQueuedBlock) {
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
    stage.control.stalled = true;
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    stage.block(0);
    ASSERT_TRUE(stage.wait_entered(1)) << "the encoder holds block 0";
    for (int i = 1; i <= 64; ++i) stage.block(i * 10'000);
    EXPECT_EQ(publisher.stats().dropped, 0u) << "64 blocks fit";
    stage.block(65 * 10'000);
    AudioPublisherStats s = publisher.stats();
    EXPECT_EQ(s.blocks, 66u);
    EXPECT_EQ(s.dropped, 1u);
    stage.release();
    ASSERT_TRUE(stage.wait_entered(65));
    std::vector<int64_t> expected{0};
    for (int i = 2; i <= 65; ++i) expected.push_back(i * 10'000);
    EXPECT_EQ(stage.times(), expected) << "block 1, the oldest queued, was given up";
}

TEST(AudioPublisherTest, AFailingEncoderIsLoggedOnce) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
    stage.control.fail = true;
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    for (int i = 0; i < 20; ++i) stage.block(i * 10'000);
    ASSERT_TRUE(wait_until([&] { return publisher.stats().failures == 20; }));
    EXPECT_EQ(log.count("stream 4: a block failed to encode: internal error"), 1u) << log.text();
    EXPECT_EQ(publisher.stats().frames, 0u);

    // Across a restart too: once per publisher.
    publisher.stop();
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    stage.block(0);
    ASSERT_TRUE(wait_until([&] { return publisher.stats().failures == 21; }));
    EXPECT_EQ(log.count("a block failed to encode"), 1u);
    EXPECT_EQ(publisher.stats().blocks, 21u) << "statistics keep counting across starts";
}

TEST(AudioPublisherTest, EveryFrameTheSessionRefusesIsLogged) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
    stage.control.bad_header = true;
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    for (int i = 0; i < 3; ++i) stage.block(i * 10'000);
    ASSERT_TRUE(stage.wait_entered(3));
    ASSERT_TRUE(wait_until([&] { return log.count(" not sent: invalid argument") == 3; })) << log.text();
    EXPECT_NE(log.text().find("stream 4: frame 2 not sent"), std::string::npos);
    const AudioPublisherStats s = publisher.stats();
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.bytes, 0u);
}

TEST(AudioPublisherTest, StopDiscardsTheQueuedBlocks) {
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
    stage.control.stalled = true;
    ASSERT_TRUE(publisher.start(stage.source, {}).ok());
    stage.block(0);
    ASSERT_TRUE(stage.wait_entered(1));
    for (int i = 1; i <= 10; ++i) stage.block(i * 10'000);
    std::thread stopper([&] { publisher.stop(); });
    // Once stop has taken the queue away a pushed block is no longer
    // counted: only then is the encoder let go.
    int64_t probe = 100'000'000;
    ASSERT_TRUE(wait_until([&] {
        const uint64_t before = publisher.stats().blocks;
        stage.block(probe++);
        return publisher.stats().blocks == before;
    }));
    stage.release();
    stopper.join();
    EXPECT_EQ(stage.times(), std::vector<int64_t>{0}) << "nothing queued was encoded after stop";
    EXPECT_EQ(stage.gone(), 1u);
}

TEST(AudioPublisherTest, ASourceThatEndsReachesTheCallbackOnce) {
    Stage stage;
    AudioPublisher publisher(*stage.publisher.session, voice_config(), stage.fake_factory());
    std::vector<Result<void>> ends;
    ASSERT_TRUE(publisher.start(stage.source, [&](Result<void> r) { ends.push_back(r); }).ok());
    stage.source_log->on_error(ErrorCode::Internal);
    stage.source_log->on_error(ErrorCode::Cancelled);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].error(), ErrorCode::Internal);
    EXPECT_EQ(stage.offered().size(), 1u);
    EXPECT_EQ(stage.gone(), 0u) << "still published until stopped";

    publisher.stop();
    ASSERT_TRUE(publisher.start(stage.source, [&](Result<void> r) { ends.push_back(r); }).ok());
    stage.source_log->on_error(Result<void>{});
    ASSERT_EQ(ends.size(), 2u) << "once per start";
    EXPECT_TRUE(ends[1].ok());
}

}  // namespace
}  // namespace tolvenbridge
