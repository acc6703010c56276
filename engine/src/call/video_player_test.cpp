#include "engine/src/call/video_player.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/call/video_publisher.h"
#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::eventually;
using testing::Member;
using testing::MovingClock;
using testing::ScriptedSource;

constexpr uint32_t kStream = 1;

VideoFrame small_picture(int64_t time, uint32_t side = 16) {
    return testing::filled_picture(PixelFormat::NV12, side, side,
                                   [](unsigned, uint64_t, uint64_t) { return uint8_t{128}; }, time);
}

// What the fake decoders of one test were asked and did.
struct DecoderLog {
    std::mutex mutex;
    std::vector<VideoDecoderConfig> opened;
    std::set<uint8_t> missing;      // codecs without a decoder
    std::set<int64_t> refused;      // frame numbers the decoder refuses
    std::vector<int64_t> decoded;   // frame numbers decoded
    uint64_t produced = 0;          // pictures handed to the player
    uint32_t side = 16;             // of the pictures made
    int pictures_per_frame = 1;
    std::condition_variable changed;
    bool hold = false;  // while set, decode waits
    bool held = false;  // a decode waits now

    void set_hold(bool on) {
        {
            std::lock_guard lock(mutex);
            hold = on;
        }
        changed.notify_all();
    }
    bool wait_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }

    std::vector<int64_t> decoded_frames() {
        std::lock_guard lock(mutex);
        return decoded;
    }
    size_t openings() {
        std::lock_guard lock(mutex);
        return opened.size();
    }
};

// A decoder that makes a picture of the frame's time for each frame it
// takes, and refuses the frames its log names.
class FakeVideoDecoder final : public VideoDecoder {
public:
    FakeVideoDecoder(std::shared_ptr<DecoderLog> log, uint8_t codec)
        : log_(std::move(log)), name_("fake-decoder-" + std::to_string(codec)) {}
    const std::string& info() const override { return name_; }
    Result<void> decode(const EncodedFrame& frame, PictureCallback callback) override {
        uint32_t side = 0;
        int count = 0;
        {
            std::unique_lock lock(log_->mutex);
            log_->held = log_->hold;
            log_->changed.notify_all();
            log_->changed.wait(lock, [&] { return !log_->hold; });
            log_->held = false;
            if (log_->refused.count(frame.frame_number) != 0) return ErrorCode::Malformed;
            log_->decoded.push_back(frame.frame_number);
            side = log_->side;
            count = log_->pictures_per_frame;
            log_->produced += static_cast<uint64_t>(count);
        }
        if (picture_.width != side) picture_ = small_picture(0, side);
        for (int i = 0; i < count; ++i) {
            VideoFrame p = picture_;  // shares the pixels
            p.time = frame.timestamp;
            callback(p);
        }
        return {};
    }

private:
    std::shared_ptr<DecoderLog> log_;
    std::string name_;
    VideoFrame picture_;
};

VideoDecoderFactory fake_decoders(std::shared_ptr<DecoderLog> log) {
    return [log](const VideoDecoderConfig& c) -> Result<std::unique_ptr<VideoDecoder>> {
        {
            std::lock_guard lock(log->mutex);
            log->opened.push_back(c);
            if (log->missing.count(c.codec) != 0) return ErrorCode::Unavailable;
        }
        return std::unique_ptr<VideoDecoder>(std::make_unique<FakeVideoDecoder>(log, c.codec));
    };
}

StreamDescription described(std::string name = "camera", Codec codec = Codec::H264, int64_t latency = 200'000) {
    StreamDescription d;
    d.id = kStream;
    d.codec = codec;
    d.format = VideoInfo{320, 240, 30, 1};
    d.latency = latency;
    d.name = std::move(name);
    return d;
}

EncodedFrame frame_at(int64_t n, int64_t t, bool key, size_t size = 100) {
    EncodedFrame f;
    f.stream_id = kStream;
    f.frame_number = n;
    f.timestamp = t;
    f.key_frame = key;
    if (!key) {
        f.references[0] = n - 1;
        f.reference_count = 1;
    }
    f.payload = testing::media_payload(size, static_cast<uint8_t>(n));
    return f;
}

// A picture the sink got: its media time and the player's clock then.
struct Shown {
    int64_t time;
    int64_t at;
    uint32_t width;
};

// A publishing member and a viewing member of one in-memory room; the
// viewer's player on a clock the test moves, with fake decoders, showing
// into a recording sink.
struct Stage {
    explicit Stage(VideoPlayerConfig config = {}, StreamDescription description = described())
        : sender(room.add(1)), viewer(room.add(2)), log(std::make_shared<DecoderLog>()) {
        room.link(sender, viewer);
        make_player(config, std::move(description));
        clock.on_move([this] {
            if (VideoPlayer* p = player_ptr.load()) p->clock_moved();
        });
    }
    // The player goes first: its thread writes into what follows.
    ~Stage() {
        player_ptr = nullptr;
        player.reset();
    }

    void make_player(VideoPlayerConfig config, StreamDescription description) {
        player_ptr = nullptr;
        player.reset();
        {
            std::lock_guard lock(log->mutex);
            log->decoded.clear();
            log->produced = 0;
        }
        {
            std::lock_guard lock(mutex);
            shown.clear();
        }
        player = std::make_unique<VideoPlayer>(
            *viewer.session, sender.id, std::move(description),
            [this](VideoFrame p) {
                std::lock_guard lock(mutex);
                shown.push_back({p.time, clock.us(), p.width});
            },
            config, clock, fake_decoders(log));
        player_ptr = player.get();
    }
    // The sender offers the stream so that the viewer may subscribe.
    void offer(std::string name = "camera") {
        StreamDescription d = described(std::move(name));
        ASSERT_TRUE(sender.session->publish(d, std::nullopt).ok());
        room.pump();
    }
    std::vector<Shown> pictures() {
        std::lock_guard lock(mutex);
        return shown;
    }
    // Hands a frame to the player and waits until its thread took it and
    // did what it could with it.
    void give(EncodedFrame f) {
        const uint64_t before = player->stats().received;
        player->receive(std::move(f));
        ASSERT_TRUE(eventually([&] { return player->stats().received > before && settled(); }));
    }
    // Key-frame requests that reached the sender's session.
    uint64_t requests_received() {
        room.pump();
        const std::optional<OutgoingStreamStats> s = sender.session->outgoing_stream_stats(kStream);
        return s ? s->requests_received : 0;
    }
    std::string describe() {
        const VideoPlayerStats s = player->stats();
        return "received " + std::to_string(s.received) + " dropped " + std::to_string(s.dropped) + " failed " +
               std::to_string(s.failed) + " decoded " + std::to_string(log->decoded_frames().size()) + " queued " +
               std::to_string(player->queued());
    }
    // Every frame received was dropped, refused or decoded, and every
    // picture made was shown, given up or waits. Each count only grows, and
    // each is read after those that rise before it in a pass of the decode
    // thread, so a pass half done never looks settled.
    bool settled() {
        const VideoPlayerStats s = player->stats();
        if (player->queued() != 0) return false;
        uint64_t decoded = 0, produced = 0;
        {
            std::lock_guard lock(log->mutex);
            decoded = log->decoded.size();
            produced = log->produced;
        }
        const uint64_t sunk = pictures().size();
        const uint64_t waiting = player->waiting_pictures();
        return s.received == s.dropped + s.failed + decoded && sunk + s.given_up + waiting == produced;
    }

    testing::Room room;
    Member& sender;
    Member& viewer;
    MovingClock clock;
    std::shared_ptr<DecoderLog> log;
    std::unique_ptr<VideoPlayer> player;
    std::atomic<VideoPlayer*> player_ptr{nullptr};
    std::mutex mutex;
    std::vector<Shown> shown;
};

bool subscribed(Member& viewer, const libkvel::PeerId& publisher) {
    const std::optional<IncomingStreamStats> s = viewer.session->incoming_stream_stats(publisher, kStream);
    return s && s->subscribed;
}

// The whole way: the publisher on a scripted source with fake encoders sends
// through the sender's session and the room to the viewer's session, whose
// frames the test hands to the player at the arrival times it chooses.
TEST(VideoPlayerLoopTest, PicturesReachTheSinkAtTheirDueTimes) {
    Stage stage;
    auto encoders = std::make_shared<testing::FakeEncoderLog>();
    VideoPublisherConfig pc;
    pc.id = kStream;
    pc.name = "camera";
    pc.latency = 200'000;
    pc.encoder.codec = 1;
    pc.encoder.frame_rate_num = 30;
    pc.encoder.frame_rate_den = 1;
    pc.encoder.bitrate = 1'000'000;
    MovingClock publisher_clock;
    VideoEncoders e;
    e.make = testing::fake_encoders(encoders);
    VideoPublisher publisher(*stage.sender.session, pc, publisher_clock, e);
    ScriptedSource source;
    ASSERT_TRUE(publisher.start(source, [](Result<void>) {}).ok());

    // Spikes within 200 ms of a key frame do not count: the pictures are 100 ms apart.
    constexpr int64_t kPeriod = 100'000;
    const int64_t base = stage.clock.us();
    auto send = [&](int64_t i) {
        const uint64_t before = publisher.stats().frames;
        ASSERT_TRUE(source.deliver(small_picture(base + i * kPeriod)));
        ASSERT_TRUE(eventually([&] { return publisher.stats().frames > before; }));
        stage.room.pump();
    };
    send(0);  // publishes the stream
    ASSERT_TRUE(stage.player->start().ok());
    stage.room.pump();
    ASSERT_TRUE(subscribed(stage.viewer, stage.sender.id));
    publisher.request_key_frame();
    for (int64_t i = 1; i <= 7; ++i) send(i);
    std::vector<EncodedFrame> frames;
    for (auto& [from, f] : stage.viewer.frames_seen())
        if (from == stage.sender.id && f.stream_id == kStream) frames.push_back(f);
    ASSERT_EQ(frames.size(), 7u);
    ASSERT_TRUE(frames[0].key_frame);

    // Frames 3 and 5 come 20 ms late: two spikes, so the clock adds 20 ms
    // from the second on.
    auto arrive = [&](const EncodedFrame& f, int64_t late) {
        const int64_t at = f.timestamp + late;
        stage.clock.advance(at - stage.clock.us());
        stage.give(f);
    };
    auto late = [](size_t k) -> int64_t { return k == 3 || k == 5 ? 20'000 : 0; };
    for (size_t k = 0; k < 6; ++k) arrive(frames[k], late(k));
    // Before the clock adds anything each picture is due at its arrival, and
    // a late one is due before it: all went at once.
    std::vector<Shown> shown = stage.pictures();
    ASSERT_EQ(shown.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(shown[k].time, frames[k].timestamp);
        EXPECT_EQ(shown[k].at, frames[k].timestamp + late(k));
    }
    EXPECT_EQ(stage.player->stats().delay, 20'000);

    arrive(frames[6], 0);
    ASSERT_TRUE(eventually([&] { return stage.player->waiting_pictures() == 1; }));
    stage.clock.advance(19'999);
    ASSERT_TRUE(eventually([&] { return stage.player->waiting_pictures() == 1; }));
    EXPECT_EQ(stage.pictures().size(), 6u);
    stage.clock.advance(1);
    ASSERT_TRUE(eventually([&] { return stage.pictures().size() == 7; }));
    EXPECT_EQ(stage.pictures()[6].at, frames[6].timestamp + 20'000);
    const VideoPlayerStats s = stage.player->stats();
    EXPECT_EQ(s.shown, 7u);
    EXPECT_EQ(s.width, 16u);
    EXPECT_EQ(s.decoder, "fake-decoder-1");
    EXPECT_EQ(s.intervals.intervals().count(), 6u);
    publisher.stop();
}

TEST(VideoPlayerTest, AnOverflowEmptiesTheQueueUntilTheNextKeyFrame) {
    Stage stage;
    stage.offer();
    VideoPlayer& player = *stage.player;
    ASSERT_TRUE(player.start().ok());
    stage.room.pump();
    const uint64_t requests_before = stage.requests_received();

    // Held decoding: the frames pile up while the first one decodes.
    stage.log->set_hold(true);
    player.receive(frame_at(1, 0, true));
    ASSERT_TRUE(stage.log->wait_held());
    for (int64_t n = 2; n <= 17; ++n) player.receive(frame_at(n, n, false));
    EXPECT_EQ(player.queued(), 16u);
    EXPECT_EQ(player.stats().dropped, 0u);
    player.receive(frame_at(18, 18, false));  // the 17th queued
    EXPECT_EQ(player.queued(), 0u);
    VideoPlayerStats s = player.stats();
    EXPECT_EQ(s.dropped, 17u);
    EXPECT_EQ(s.key_requests, 1u);
    stage.room.pump();
    EXPECT_EQ(stage.requests_received(), requests_before + 1);

    player.receive(frame_at(19, 19, false));
    player.receive(frame_at(20, 20, false));
    player.receive(frame_at(21, 21, true));
    player.receive(frame_at(22, 22, false));
    stage.log->set_hold(false);
    ASSERT_TRUE(eventually([&] { return stage.log->decoded_frames().size() == 3; }));
    EXPECT_EQ(stage.log->decoded_frames(), (std::vector<int64_t>{1, 21, 22}));
    ASSERT_TRUE(eventually([&] { return player.stats().dropped == 19; }));
    s = player.stats();
    EXPECT_EQ(s.received, 22u);
    EXPECT_EQ(s.key_requests, 1u);
    EXPECT_EQ(s.failed, 0u);
}

TEST(VideoPlayerTest, AfterARefusedFrameOnlyTheNextKeyFrameIsDecoded) {
    Stage stage;
    stage.offer();
    stage.log->refused = {2};
    ASSERT_TRUE(stage.player->start().ok());
    stage.room.pump();
    const uint64_t requests_before = stage.requests_received();
    const struct {
        int64_t n;
        bool key;
    } frames[] = {{1, true}, {2, false}, {3, false}, {4, false}, {5, true}, {6, false}};
    for (const auto& f : frames) stage.give(frame_at(f.n, f.n * 33'333, f.key));
    EXPECT_EQ(stage.log->decoded_frames(), (std::vector<int64_t>{1, 5, 6}));
    const VideoPlayerStats s = stage.player->stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.key_requests, 1u);
    EXPECT_EQ(s.shown, 3u);
    stage.room.pump();
    EXPECT_EQ(stage.requests_received(), requests_before + 1);
}

TEST(VideoPlayerTest, ANewDescriptionIsTakenWithTheNextFrame) {
    struct Case {
        const char* name;
        bool fixed_delay;
        Codec codec;
        int64_t latency;
        size_t openings;       // decoders opened in all
        int64_t limit;         // the clock's limit after the update
        std::string decoder;
    };
    const Case cases[] = {
        {"same codec: the decoder stays, the limit follows", false, Codec::H264, 500'000, 1, 500'000, "fake-decoder-1"},
        {"another codec: a new decoder", false, Codec::H265, 800'000, 2, 800'000, "fake-decoder-2"},
        {"fixed delay: the limit stays", true, Codec::H265, 800'000, 2, 70'000, "fake-decoder-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPlayerConfig config;
        config.fixed_delay = c.fixed_delay;
        config.delay = 70'000;
        Stage stage(config);
        stage.offer();
        EXPECT_EQ(stage.player->limit(), c.fixed_delay ? 70'000 : 200'000);
        ASSERT_TRUE(stage.player->start().ok());
        stage.give(frame_at(1, 0, true));
        stage.player->update(described("camera", c.codec, c.latency));
        EXPECT_EQ(stage.log->openings(), 1u);  // pending until a frame comes
        stage.give(frame_at(2, 33'333, true));
        EXPECT_EQ(stage.log->openings(), c.openings);
        // Read at the end of the pass, which may still run.
        EXPECT_TRUE(eventually([&] { return stage.player->limit() == c.limit; })) << stage.player->limit();
        EXPECT_EQ(stage.player->stats().decoder, c.decoder);
        EXPECT_EQ(stage.log->decoded_frames(), (std::vector<int64_t>{1, 2}));
    }
}

TEST(VideoPlayerTest, ACodecWithoutADecoderDropsFramesUntilAUsableOne) {
    Stage stage;
    stage.offer();
    stage.log->missing = {3};
    ASSERT_TRUE(stage.player->start().ok());
    stage.player->update(described("camera", Codec::AV1));
    stage.give(frame_at(1, 0, true));
    stage.give(frame_at(2, 1, true));
    EXPECT_TRUE(stage.log->decoded_frames().empty());
    EXPECT_EQ(stage.player->stats().dropped, 2u);
    stage.player->update(described("camera", Codec::H265));
    stage.give(frame_at(3, 2, true));
    EXPECT_EQ(stage.log->decoded_frames(), (std::vector<int64_t>{3}));
    EXPECT_EQ(stage.player->stats().decoder, "fake-decoder-2");
}

TEST(VideoPlayerTest, OnlyAStreamGivenLipSyncReportsItsPictures) {
    for (const char* name : {"camera", "screen"}) {
        SCOPED_TRACE(name);
        MovingClock sync_clock;
        LipSync sync(sync_clock, true);
        VideoPlayerConfig config;
        // The call gives the record to share streams only.
        if (std::string(name) != "camera") config.lip_sync = &sync;
        Stage stage(config, described(name));
        stage.offer(name);
        ASSERT_TRUE(stage.player->start().ok());
        // The sound is heard 10 ms after the player's own clock would show
        // each picture: a share's pictures wait for it.
        const int64_t base = stage.clock.us();
        sync.audio_report(0, base + 10'000, 0, 0);
        for (int64_t k = 0; k < 3; ++k) {
            const int64_t arrival = base + k * 33'333;
            stage.clock.advance(arrival - stage.clock.us());
            stage.give(frame_at(k, k * 33'333, k == 0));
            if (config.lip_sync) {
                ASSERT_EQ(stage.player->waiting_pictures(), 1u);
                EXPECT_EQ(stage.pictures().size(), static_cast<size_t>(k));
                stage.clock.advance(10'000);
                ASSERT_TRUE(eventually([&] { return stage.pictures().size() == static_cast<size_t>(k + 1); }));
                EXPECT_EQ(stage.pictures().back().at, arrival + 10'000);
            } else {
                ASSERT_EQ(stage.pictures().size(), static_cast<size_t>(k + 1));
                EXPECT_EQ(stage.pictures().back().at, arrival);
            }
        }
        if (config.lip_sync) {
            EXPECT_TRUE(eventually([&] { return sync.stats().skew.count() == 3; }));
            EXPECT_TRUE(sync.stats().picture_offset.has_value());
        } else {
            const LipSyncStats s = sync.stats();
            EXPECT_FALSE(s.picture_offset.has_value());
            EXPECT_EQ(s.skew.count(), 0u);
        }
    }
}

TEST(VideoPlayerTest, StartRefusals) {
    {
        Stage stage(VideoPlayerConfig{}, described("camera", Codec::Opus));
        stage.offer();
        EXPECT_EQ(stage.player->start().error(), ErrorCode::InvalidArgument);
        EXPECT_FALSE(subscribed(stage.viewer, stage.sender.id));
    }
    {
        Stage stage;
        stage.log->missing = {1};
        stage.offer();
        libkvel::LogCapture capture;
        EXPECT_EQ(stage.player->start().error(), ErrorCode::Unavailable);
        EXPECT_EQ(capture.count("stream 1: no decoder: unavailable"), 1u);
        EXPECT_FALSE(subscribed(stage.viewer, stage.sender.id));
    }
    {
        // Nothing offered: the subscription is refused and the thread ends.
        Stage stage;
        EXPECT_FALSE(stage.player->start().ok());
        stage.player->receive(frame_at(1, 0, true));
        EXPECT_EQ(stage.player->stats().received, 0u);
    }
    {
        Stage stage;
        stage.offer();
        ASSERT_TRUE(stage.player->start().ok());
        EXPECT_EQ(stage.player->start().error(), ErrorCode::InvalidArgument);
    }
}

TEST(VideoPlayerTest, FramesBeforeStartAreNotCounted) {
    Stage stage;
    stage.offer();
    stage.player->receive(frame_at(1, 0, true));
    EXPECT_EQ(stage.player->stats().received, 0u);
    EXPECT_EQ(stage.player->queued(), 0u);
}

// A hostile publisher: any numbers, times, key flags and sizes, garbage
// payloads the decoder refuses, and pictures due far ahead.
TEST(VideoPlayerTest, HostileFramesAreBounded) {
    VideoPlayerConfig config;
    config.max_queued = 1'000'000;  // the byte bound must hold alone
    Stage stage(config, described("camera", Codec::H264, kMaxLatency));
    stage.offer();
    ASSERT_TRUE(stage.player->start().ok());
    std::mt19937_64 random(7);
    // Large frames while the decoder is held: the bytes waiting stay bounded
    // however many frames may wait.
    {
        const size_t big = 8u << 20;
        stage.log->set_hold(true);
        stage.player->receive(frame_at(100'000, 0, true));
        ASSERT_TRUE(stage.log->wait_held());
        for (int i = 0; i < 40; ++i) {
            stage.player->receive(frame_at(i, 0, true, big));
            EXPECT_LE(stage.player->queued() * big, VideoPlayer::kMaxQueuedBytes) << stage.player->queued();
        }
        stage.log->set_hold(false);
    }
    ASSERT_TRUE(eventually([&] { return stage.settled(); })) << stage.describe();

    // Frames with wild numbers and times, a third of them refused.
    const int64_t extremes[] = {0, 1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max() / 2, -1};
    {
        std::lock_guard lock(stage.log->mutex);
        for (int64_t n = 0; n < 3000; n += 3) stage.log->refused.insert(n);
    }
    for (int64_t n = 0; n < 3000; ++n) {
        const int64_t t = n % 7 == 0 ? extremes[random() % 6] : static_cast<int64_t>(random() % 10'000'000'000);
        stage.player->receive(frame_at(n, t, random() % 2 == 0, random() % 300));
        EXPECT_LE(stage.player->queued(), config.max_queued);
    }
    ASSERT_TRUE(eventually([&] { return stage.settled(); })) << stage.describe();
    EXPECT_LE(stage.player->waiting_pictures(), VideoPlayer::kMaxWaitingPictures);
    EXPECT_GT(stage.player->stats().failed, 0u);

    EXPECT_EQ(stage.player->stats().given_up, 0u);
}

// Every other frame 25 s late makes the clock add 25 s: each picture then
// waits that long, and a peer sending them quickly would pile them up.
TEST(VideoPlayerTest, PicturesWaitingForTheirTimeAreBounded) {
    struct Case {
        const char* name;
        uint32_t side;
        size_t most;  // pictures that may wait
    };
    const Case cases[] = {
        {"small pictures: the count bound", 16, VideoPlayer::kMaxWaitingPictures},
        {"large pictures: the pixel bound", 2048, VideoPlayer::kMaxWaitingPixels / (2048 * 2048)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(VideoPlayerConfig{}, described("camera", Codec::H264, kMaxLatency));
        stage.offer();
        {
            std::lock_guard lock(stage.log->mutex);
            stage.log->side = c.side;
            stage.log->pictures_per_frame = 2;
        }
        ASSERT_TRUE(stage.player->start().ok());
        const int64_t base = 100'000'000;
        for (int64_t n = 0; n < 400; ++n) {
            const int64_t m = base + n * 100'000 - (n % 2 == 1 && n < 8 ? 25'000'000 : 0);
            stage.player->receive(frame_at(n, m, n == 0));
            stage.clock.advance(100'000);
            if (n % 16 == 0) {
                ASSERT_TRUE(eventually([&] { return stage.settled(); })) << stage.describe();
            }
        }
        ASSERT_TRUE(eventually([&] { return stage.settled(); })) << stage.describe();
        EXPECT_EQ(stage.player->stats().delay, 25'000'000);
        EXPECT_LE(stage.player->waiting_pictures(), c.most) << "given up " << stage.player->stats().given_up;
        EXPECT_GE(stage.player->waiting_pictures(), c.most - 1);
        EXPECT_GT(stage.player->stats().given_up, 0u);
    }
}

// Stopping while the decode thread waits for a picture's time, and
// destroying the player while frames arrive from another thread.
TEST(VideoPlayerTest, StopsCleanlyWhileWaitingAndWhileFramesArrive) {
    {
        Stage stage;
        stage.offer();
        ASSERT_TRUE(stage.player->start().ok());
        ASSERT_TRUE(subscribed(stage.viewer, stage.sender.id));
        // Two spikes, then a picture due 20 ms ahead that the thread waits for.
        const int64_t base = stage.clock.us();
        const int64_t late[] = {0, 0, 0, 20'000, 0, 20'000, 0};
        for (int64_t k = 0; k < 7; ++k) {
            stage.clock.advance(base + k * 100'000 + late[k] - stage.clock.us());
            stage.give(frame_at(k, base + k * 100'000, k == 0));
        }
        ASSERT_TRUE(eventually([&] { return stage.player->waiting_pictures() == 1; }));
        stage.player_ptr = nullptr;
        stage.player.reset();
        EXPECT_FALSE(subscribed(stage.viewer, stage.sender.id));
        EXPECT_EQ(stage.pictures().size(), 6u);
    }
    {
        Stage stage;
        stage.offer();
        ASSERT_TRUE(stage.player->start().ok());
        std::atomic<bool> go{true};
        std::atomic<int64_t> sent{0};
        std::thread network([&] {
            for (int64_t n = 0; go; ++n) {
                VideoPlayer* p = stage.player_ptr.load();
                if (p == nullptr) break;
                p->receive(frame_at(n, n * 1000, n % 30 == 0));
                p->update(described("camera", n % 100 == 0 ? Codec::H265 : Codec::H264));
                (void)p->stats();
                sent = n;
            }
        });
        ASSERT_TRUE(eventually([&] { return sent.load() > 200; }));
        // The network thread reads the pointer before each call: the player
        // goes only once the thread has stopped using it.
        go = false;
        network.join();
        stage.player_ptr = nullptr;
        stage.player.reset();
        EXPECT_FALSE(subscribed(stage.viewer, stage.sender.id));
    }
}

}  // namespace
}  // namespace tolvenbridge
