#include "engine/src/call/video_publisher.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// libx265 3.5 keeps some of each encoder's filter buffers past its close;
// the leak is the library's, not ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace tolvenbridge {
namespace {

using testing::eventually;
using testing::FakeEncoderLog;
using testing::MovingClock;
using testing::ScriptedSource;
using testing::Member;

constexpr uint32_t kStream = 1;

VideoFrame memory_picture(uint32_t width, uint32_t height, int64_t time) {
    return testing::filled_picture(PixelFormat::NV12, width, height,
                                   [](unsigned plane, uint64_t row, uint64_t byte) {
                                       return static_cast<uint8_t>(plane == 0 ? 16 + (row + byte) % 200 : 128);
                                   },
                                   time);
}

VideoPublisherConfig camera_config(uint8_t codec = 1) {
    VideoPublisherConfig c;
    c.id = kStream;
    c.name = "camera";
    c.latency = 200'000;
    c.encoder.codec = codec;
    c.encoder.frame_rate_num = 60;
    c.encoder.frame_rate_den = 1;
    c.encoder.bitrate = 2'000'000;
    c.codec_fallback = true;
    return c;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A publishing member and a viewing member of one in-memory room, the
// publisher on a clock the test moves, with fake encoders unless told.
struct Stage {
    explicit Stage(VideoPublisherConfig config = camera_config(), std::optional<VideoEncoders> encoders = std::nullopt)
        : sender(room.add(1)), viewer(room.add(2)), log(std::make_shared<FakeEncoderLog>()) {
        room.link(sender, viewer);
        VideoEncoders e;
        e.make = testing::fake_encoders(log);
        publisher = std::make_unique<VideoPublisher>(*sender.session, std::move(config), clock,
                                                     encoders ? *encoders : e);
        clock.on_move([this] { publisher->clock_moved(); });
    }
    ~Stage() { publisher->stop(); }

    Result<void> start() {
        return publisher->start(source, [this](Result<void> r) {
            std::lock_guard lock(mutex);
            ends.push_back(r);
        });
    }
    // Delivers a picture and waits until the encoder took it.
    void feed(VideoFrame picture) {
        const size_t before = log->encoded().size();
        ASSERT_TRUE(source.deliver(std::move(picture)));
        ASSERT_TRUE(eventually([&] { return log->encoded().size() > before; }));
    }
    // Waits until the publisher has sent n frames in all, then passes them on.
    void sent(uint64_t n) {
        ASSERT_TRUE(eventually([&] { return publisher->stats().frames >= n; })) << publisher->stats().frames;
        room.pump();
    }
    void watch() {
        room.pump();
        ASSERT_TRUE(viewer.session->subscribe(sender.id, kStream));
        room.pump();
    }
    void announce(Member& m, std::vector<Codec> codecs) {
        Presence p;
        p.name = "member";
        p.codecs = std::move(codecs);
        ASSERT_TRUE(m.session->set_presence(p));
        room.pump();
    }
    std::vector<Result<void>> ended() {
        std::lock_guard lock(mutex);
        return ends;
    }

    testing::Room room;
    Member& sender;
    Member& viewer;
    MovingClock clock;
    ScriptedSource source;
    std::shared_ptr<FakeEncoderLog> log;
    std::unique_ptr<VideoPublisher> publisher;
    std::mutex mutex;
    std::vector<Result<void>> ends;
};

TEST(ChooseCodecTest, TakesTheFirstCandidateEveryListHolds) {
    struct Case {
        const char* name;
        uint8_t preferred;
        std::vector<std::vector<uint8_t>> lists;
        std::vector<uint8_t> excluded;
        uint8_t expected;
    };
    const Case cases[] = {
        {"no lists: the preferred", 1, {}, {}, 1},
        {"no lists, preferred excluded: AV1 next", 1, {}, {1}, 3},
        {"every list holds H.264 only", 3, {{1}, {1, 2}}, {}, 1},
        {"the lists agree on H.265", 3, {{2, 1}, {3, 2}}, {}, 2},
        {"nothing in common: first not excluded", 3, {{1}, {2}}, {3}, 2},
        {"everything excluded: the preferred", 2, {{1}}, {1, 2, 3}, 2},
        {"an empty list holds nothing", 1, {{}, {1}}, {}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_codec(c.preferred, c.lists, c.excluded), c.expected) << c.name;
}

TEST(VideoPublisherTest, StartsOnceAndReportsTheEndOnce) {
    Stage stage;
    ScriptedSource failing;
    failing.start_result = ErrorCode::Unavailable;
    EXPECT_EQ(stage.publisher->start(failing, {}).error(), ErrorCode::Unavailable);
    ASSERT_TRUE(stage.start());
    EXPECT_EQ(stage.publisher->start(stage.source, {}).error(), ErrorCode::InvalidArgument);
    stage.feed(memory_picture(64, 64, 0));
    stage.source.finish(ErrorCode::Unavailable);
    stage.source.finish(ErrorCode::Internal);
    ASSERT_EQ(stage.ended().size(), 1u);
    EXPECT_EQ(stage.ended()[0].error(), ErrorCode::Unavailable);
    ScriptedSource other;
    EXPECT_EQ(stage.publisher->switch_source(other).error(), ErrorCode::InvalidArgument) << "ended";
    stage.publisher->stop();
    EXPECT_FALSE(stage.source.running());
    EXPECT_EQ(stage.publisher->start(other, {}).error(), ErrorCode::InvalidArgument) << "started once";
    stage.room.pump();
    EXPECT_FALSE(stage.viewer.gone.empty()) << "the stream was withdrawn";
}

// Encoder changes by size and by codec: the first frame of each new encoder
// follows the last of the old one.
TEST(VideoPublisherTest, FrameNumbersRiseWithoutAGapAcrossEncoderChanges) {
    Stage stage(camera_config(2));
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(64, 64, 0));
    stage.watch();
    stage.publisher->request_key_frame();
    int64_t t = 0;
    for (int i = 0; i < 3; ++i) stage.feed(memory_picture(64, 64, t += 16'667));
    for (int i = 0; i < 3; ++i) stage.feed(memory_picture(128, 72, t += 16'667));
    stage.announce(stage.viewer, {Codec::H264});
    stage.clock.advance(1'000'000);
    for (int i = 0; i < 3; ++i) stage.feed(memory_picture(128, 72, t += 16'667));
    stage.sent(10);

    const std::vector<FakeEncoderLog::Picture> pictures = stage.log->encoded();
    ASSERT_EQ(pictures.size(), 10u);
    EXPECT_EQ(pictures.back().codec, 1) << "the viewer's codec";
    EXPECT_EQ(stage.publisher->stats().encoder_openings, 3u);
    EXPECT_EQ(stage.publisher->stats().frames, 10u) << "the session refuses a number that does not rise";
    const auto frames = stage.viewer.frames_seen();
    ASSERT_EQ(frames.size(), 9u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].second.frame_number, static_cast<int64_t>(i + 1));
        if (!frames[i].second.key_frame) {
            EXPECT_EQ(frames[i].second.references[0], static_cast<int64_t>(i));
        }
    }
    EXPECT_TRUE(frames[3].second.key_frame) << "a new size starts with a key frame";
    EXPECT_TRUE(frames[6].second.key_frame) << "a new codec starts with a key frame";
}

TEST(VideoPublisherTest, OnlyTheNewestPictureWaits) {
    Stage stage;
    ASSERT_TRUE(stage.start());
    stage.log->set_hold(true);
    ASSERT_TRUE(stage.source.deliver(memory_picture(64, 64, 1)));
    ASSERT_TRUE(stage.log->wait_held());
    ASSERT_TRUE(stage.source.deliver(memory_picture(64, 64, 2)));
    ASSERT_TRUE(stage.source.deliver(memory_picture(64, 64, 3)));
    stage.log->set_hold(false);
    stage.sent(2);
    const VideoPublisherStats s = stage.publisher->stats();
    EXPECT_EQ(s.captured, 3u);
    EXPECT_EQ(s.skipped, 1u);
    const auto pictures = stage.log->encoded();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].time, 3) << "the second of the two waiting pictures is encoded";
}

TEST(VideoPublisherTest, AKeyFrameRequestOnAnIdleSourceRepeatsTheLastPicture100MsLater) {
    Stage stage;
    ASSERT_TRUE(stage.start());
    stage.publisher->request_key_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(stage.log->encoded().empty()) << "nothing to repeat before the first picture";
    stage.feed(memory_picture(64, 64, 5'000));
    ASSERT_TRUE(stage.log->encoded()[0].key);
    stage.publisher->request_key_frame();
    stage.clock.advance(99'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.log->encoded().size(), 1u) << "the source may still bring one within 100 ms";
    stage.clock.advance(1'000);
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().repeated == 1; }));
    const auto pictures = stage.log->encoded();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_TRUE(pictures[1].key);
    EXPECT_EQ(pictures[1].time, 5'000 + 100'000) << "advanced by the time since its encoding ended";
    EXPECT_EQ(stage.publisher->stats().key_frames, 2u);

    // A flood of requests from the viewers is one request: one repeat per wait.
    for (int i = 0; i < 1000; ++i) stage.publisher->request_key_frame();
    stage.clock.advance(100'000);
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().repeated == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(stage.publisher->stats().repeated, 2u);
    EXPECT_EQ(stage.log->encoded().size(), 3u);
}

TEST(VideoPublisherTest, ASizeLimitChangeAsksForAKeyFrameAndTheSameValuesNothing) {
    Stage stage;
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(640, 360, 0));
    stage.feed(memory_picture(640, 360, 1));
    stage.publisher->set_size_limit(180, false);
    stage.feed(memory_picture(640, 360, 2));
    stage.publisher->set_size_limit(180, false);
    stage.feed(memory_picture(640, 360, 3));
    const auto p = stage.log->encoded();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_FALSE(p[1].key);
    EXPECT_TRUE(p[2].key);
    EXPECT_EQ(p[2].height, 180u);
    EXPECT_EQ(p[2].width, 320u);
    EXPECT_FALSE(p[3].key) << "the same limit again changes nothing";
    EXPECT_EQ(stage.source.lines_told(), (std::vector<unsigned>{0, 180}));
    EXPECT_EQ(stage.publisher->stats().lines, 180u);
}

TEST(VideoPublisherTest, NoEncoderFallsBackCodecByCodec) {
    struct Case {
        const char* name;
        std::set<uint8_t> failing;
        bool fail_all;
        std::string encoder_name;
        std::vector<uint8_t> asked;  // codecs of the openings tried, in order
        bool ends;
        std::vector<std::string> steps;  // the fallback lines
    };
    const Case cases[] = {
        {"no AV1: H.265", {3}, false, "", {3, 2}, false, {"no encoder for AV1, H.265 instead"}},
        {"no AV1 nor H.265: H.264",
         {3, 2},
         false,
         "",
         {3, 2, 1},
         false,
         {"no encoder for AV1, H.265 instead", "no encoder for H.265, H.264 instead"}},
        {"nothing opens: the end",
         {},
         true,
         "",
         {3, 2, 1},
         true,
         {"no encoder for AV1, H.265 instead", "no encoder for H.265, H.264 instead"}},
        {"an encoder name: the first failure ends", {3}, false, "libaom-av1", {3}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::LogCapture capture;
        VideoPublisherConfig config = camera_config(3);
        config.encoder.encoder = c.encoder_name;
        Stage stage(config);
        stage.log->failing = c.failing;
        stage.log->fail_all = c.fail_all;
        ASSERT_TRUE(stage.start());
        ASSERT_TRUE(stage.source.deliver(memory_picture(128, 96, 0)));
        if (c.ends) {
            ASSERT_TRUE(eventually([&] { return !stage.ended().empty(); }));
            EXPECT_FALSE(stage.ended()[0].ok());
        } else {
            stage.sent(1);
            EXPECT_TRUE(stage.ended().empty());
        }
        std::vector<uint8_t> asked;
        for (const VideoEncoderConfig& e : stage.log->configs()) asked.push_back(e.codec);
        EXPECT_EQ(asked, c.asked);
        const std::string text = capture.text();
        const size_t failed_opens = c.fail_all ? 3 : c.failing.size();
        EXPECT_EQ(count_of(text, "stream 1: no encoder for 128x96: unavailable"), static_cast<int>(failed_opens));
        for (const std::string& step : c.steps) EXPECT_EQ(count_of(text, "stream 1: " + step), 1) << step;
        if (c.steps.size() < 2) {
            EXPECT_EQ(count_of(text, "H.264 instead"), 0);
        }
    }
}

TEST(VideoPublisherTest, Av1WithOnlyTheSoftwareEncoderIsPassedOverAbove480Lines) {
    static const EncoderRow aom{"libaom-av1", 3, false, false, false, nullptr, false, true};
    static const EncoderRow hardware{"av1_hardware", 3, true, true, false, nullptr, false, false};
    struct Case {
        const char* name;
        const EncoderRow* row;
        uint32_t width, height;
        std::string encoder_name;
        uint8_t opened;
    };
    const Case cases[] = {
        {"720p, only libaom-av1: passed over", &aom, 1280, 720, "", 2},
        {"480p, only libaom-av1: kept", &aom, 640, 480, "", 3},
        {"720p with a hardware AV1 encoder: kept", &hardware, 1280, 720, "", 3},
        {"720p with libaom-av1 named: an explicit choice", &aom, 1280, 720, "libaom-av1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::LogCapture capture(libkvel::LogLevel::Info);
        VideoPublisherConfig config = camera_config(3);
        config.encoder.encoder = c.encoder_name;
        auto log = std::make_shared<FakeEncoderLog>();
        VideoEncoders encoders;
        encoders.make = testing::fake_encoders(log);
        encoders.row_for = [&c](uint8_t, bool) { return c.row; };
        Stage stage(config, encoders);
        ASSERT_TRUE(stage.start());
        ASSERT_TRUE(stage.source.deliver(memory_picture(c.width, c.height, 0)));
        ASSERT_TRUE(eventually([&] { return !log->encoded().empty(); }));
        ASSERT_EQ(log->configs().size(), 1u) << "no failed opening on the way";
        EXPECT_EQ(log->configs()[0].codec, c.opened);
        EXPECT_EQ(count_of(capture.text(), "stream 1: AV1 passed over: software encoder only"), c.opened == 3 ? 0 : 1);
        if (c.opened == 2) {
            // The once-a-second check skips it as well, though every viewer decodes it.
            stage.watch();
            stage.announce(stage.viewer, {Codec::AV1});
            stage.clock.advance(1'000'000);
            ASSERT_TRUE(stage.source.deliver(memory_picture(c.width, c.height, 1)));
            ASSERT_TRUE(eventually([&] { return log->encoded().size() == 2; }));
            EXPECT_EQ(log->configs().size(), 1u);
        }
    }
}

TEST(VideoPublisherTest, TheRealTableHasOnlyTheSoftwareAv1EncoderHere) {
    const EncoderRow* row = encoder_row_for(3, true);
    if (row == nullptr) GTEST_SKIP() << "no AV1 encoder in this FFmpeg";
    EXPECT_STREQ(row->name, "libaom-av1") << "the passing over is aimed at this machine's table";
}

TEST(VideoPublisherTest, ViewersChooseTheCodecAtMostOnceASecond) {
    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    Stage stage(camera_config(3));
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(64, 64, 0));
    stage.watch();
    testing::Member& silent = stage.room.add(3);
    stage.room.link(stage.sender, silent);
    ASSERT_TRUE(silent.session->subscribe(stage.sender.id, kStream));
    stage.room.pump();
    stage.announce(silent, {});
    stage.announce(stage.viewer, {Codec::H264});
    stage.clock.advance(999'999);
    stage.feed(memory_picture(64, 64, 1));
    EXPECT_EQ(stage.log->encoded().back().codec, 3) << "checked less than a second ago";
    stage.clock.advance(1);
    stage.feed(memory_picture(64, 64, 2));
    EXPECT_EQ(stage.log->encoded().back().codec, 1) << "the silent viewer does not count";
    EXPECT_EQ(count_of(capture.text(), "stream 1: H.264, which its viewers all decode as it comes"), 1);
}

// A viewer flips what it announces and asks for key frames, which force
// the check, as fast as it can: the encoder is reopened at most once a second.
TEST(VideoPublisherTest, AViewerFlippingItsCodecsReopensTheEncoderAtMostOnceASecond) {
    Stage stage(camera_config(3));
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(64, 64, 0));
    stage.watch();
    for (int i = 1; i <= 200; ++i) {
        stage.announce(stage.viewer, {i % 2 ? Codec::H264 : Codec::AV1});
        stage.publisher->request_key_frame();
        stage.clock.advance(10'000);  // 2 s in all
        stage.feed(memory_picture(64, 64, i));
    }
    EXPECT_LE(stage.publisher->stats().encoder_openings, 1u + 3u);
    EXPECT_GE(stage.publisher->stats().encoder_openings, 2u) << "the viewer is still served";
}

TEST(VideoPublisherTest, ASwitchToASourceThatFailsKeepsTheOldOne) {
    Stage stage;
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(64, 64, 0));
    ScriptedSource broken;
    broken.start_result = ErrorCode::Unavailable;
    EXPECT_EQ(stage.publisher->switch_source(broken).error(), ErrorCode::Unavailable);
    stage.feed(memory_picture(64, 64, 1));
    EXPECT_EQ(stage.publisher->stats().captured, 2u) << "the old source's pictures still count";

    ScriptedSource next;
    ASSERT_TRUE(stage.publisher->switch_source(next));
    EXPECT_FALSE(stage.source.running());
    const size_t before = stage.log->encoded().size();
    ASSERT_TRUE(next.deliver(memory_picture(64, 64, 2)));
    ASSERT_TRUE(eventually([&] { return stage.log->encoded().size() > before; }));
    EXPECT_EQ(stage.publisher->stats().encoder_openings, 1u) << "same pictures, same encoder";
    EXPECT_EQ(next.lines_told().front(), 0u);
    stage.publisher->stop();  // before next goes
    EXPECT_FALSE(next.running());
}

TEST(VideoPublisherTest, BitrateRequestsStayInBounds) {
    VideoPublisherConfig config = camera_config();
    config.adaptive = true;
    config.start_bitrate = 1'500'000;
    config.min_bitrate = 300'000;
    Stage stage(config);
    ASSERT_TRUE(stage.start());
    stage.feed(memory_picture(64, 64, 0));
    EXPECT_EQ(stage.publisher->stats().bitrate, 1'500'000u) << "the window's start";
    stage.publisher->set_bitrate(0);
    stage.publisher->limit_bitrate(0);
    stage.feed(memory_picture(64, 64, 1));
    EXPECT_EQ(stage.publisher->stats().bitrate, 1'500'000u);
    EXPECT_TRUE(stage.log->bitrates.empty()) << "0 changes nothing";

    struct Case {
        const char* name;
        unsigned asked;
        uint32_t expected;
    };
    const Case cases[] = {
        {"a raise within the window", 1'800'000, 1'800'000},
        {"below the floor: the floor", 1, 300'000},
        {"above the top: the configured rate", 4'000'000'000u, 2'000'000},
    };
    int64_t t = 2;
    for (const Case& c : cases) {
        stage.publisher->limit_bitrate(c.asked);
        stage.feed(memory_picture(64, 64, t++));
        EXPECT_EQ(stage.publisher->stats().bitrate, c.expected) << c.name;
    }
    // A flood of rate requests between two pictures reaches the encoder once.
    const size_t before = stage.log->bitrates.size();
    for (unsigned i = 0; i < 10'000; ++i) stage.publisher->limit_bitrate(400'000 + i * 100);
    stage.feed(memory_picture(64, 64, t++));
    EXPECT_EQ(stage.log->bitrates.size(), before + 1);
    stage.publisher->set_bitrate(900'000);
    stage.feed(memory_picture(64, 64, t++));
    EXPECT_EQ(stage.publisher->stats().bitrate, 900'000u);
}

TEST(VideoPublisherTest, ALimitOf720LinesScalesA1080pSource) {
    VideoPublisherConfig config = camera_config();
    config.lines = 720;
    Stage stage(config);
    ASSERT_TRUE(stage.start());
    EXPECT_EQ(stage.source.lines_told(), (std::vector<unsigned>{720}));
    stage.feed(memory_picture(1920, 1080, 0));
    auto p = stage.log->encoded();
    EXPECT_EQ(p.back().width, 1280u);
    EXPECT_EQ(p.back().height, 720u);
    EXPECT_EQ(stage.publisher->stats().scaled, 1u) << "a memory picture is scaled at once";

    // A picture on the GPU that is still too large just after a change of
    // lines is left for the source to shrink: not read back, and the key
    // frame of the change is made of the last picture instead.
    stage.publisher->set_size_limit(360, false);
    auto gpu = std::make_shared<testing::FakeGpuPicture>();
    gpu->fill = 80;
    const VideoFrame on_gpu(PixelFormat::NV12, 1920, 1080, gpu, 1, {});
    ASSERT_TRUE(stage.source.deliver(on_gpu));
    ASSERT_TRUE(eventually([&] { return stage.source.lines_told().size() == 2; }));
    stage.clock.advance(100'000);
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().repeated == 1; }));
    p = stage.log->encoded();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.back().height, 360u);
    EXPECT_TRUE(p.back().key);
    EXPECT_EQ(gpu->downloads, 0);
    // Half a second after the change it is read back and scaled.
    stage.clock.advance(400'000);
    stage.feed(on_gpu);
    p = stage.log->encoded();
    EXPECT_EQ(p.back().width, 640u);
    EXPECT_EQ(p.back().height, 360u);
    EXPECT_FALSE(p.back().gpu);
    EXPECT_EQ(gpu->downloads, 1);
    EXPECT_EQ(stage.publisher->stats().scaled, 3u);
}

TEST(VideoPublisherTest, TheBitrateWindowFollowsTheLinesLimit) {
    struct Case {
        const char* name;
        bool adaptive;
        bool follows_size;
        uint32_t lines;
        std::optional<uint32_t> maximum;
    };
    const uint32_t base = 6'000'000;
    const Case cases[] = {
        {"not adaptive: none", false, true, 0, std::nullopt},
        {"0 lines: 2560 x 1440", true, true, 0, target_bitrate(2560, 1440, 60, base)},
        {"1080 lines: 1920 x 1080", true, true, 1080, base},
        {"not by size: the configured rate", true, false, 720, base},
    };
    for (const Case& c : cases) {
        testing::Room room;
        testing::Member& m = room.add(1);
        MovingClock clock;
        VideoPublisherConfig config = camera_config();
        config.adaptive = c.adaptive;
        config.bitrate_follows_size = c.follows_size;
        config.lines = c.lines;
        config.encoder.bitrate = base;
        config.start_bitrate = 20'000'000;
        config.min_bitrate = 500'000;
        VideoPublisher publisher(*m.session, config, clock);
        const std::optional<RateRange> w = publisher.bitrate_window();
        ASSERT_EQ(w.has_value(), c.maximum.has_value()) << c.name;
        if (!w) continue;
        EXPECT_EQ(w->maximum, *c.maximum) << c.name;
        EXPECT_EQ(w->start, *c.maximum) << c.name << ": the start is held under the top";
        EXPECT_EQ(w->minimum, 500'000u) << c.name;
    }
}

// The automatic mode on the publisher: a rate too low for 1080 lines for 3 s
// after the 5 s hold lowers to 720, and a rate that carries 1080 lines for
// 10 s after the next hold raises again.
TEST(VideoPublisherTest, TheAutomaticModeSaysWhatItChose) {
    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    VideoPublisherConfig config = camera_config();
    config.automatic = true;
    config.encoder.bitrate = 6'000'000;
    Stage stage(config);
    ASSERT_TRUE(stage.start());
    stage.publisher->limit_bitrate(1'500'000);
    int64_t t = 0;
    const auto step = [&](int64_t us) {
        stage.clock.advance(us);
        stage.feed(memory_picture(1920, 1080, t++));
    };
    step(0);
    step(5'000'000);
    step(2'999'999);
    EXPECT_EQ(stage.log->encoded().back().height, 1080u);
    step(1);
    step(0);
    EXPECT_EQ(stage.log->encoded().back().height, 720u);
    EXPECT_EQ(count_of(capture.text(),
                       "stream 1: sent at 720 lines from now on, at 1500000 bit/s, 0 of 4 pictures skipped so far"),
              1);
    stage.publisher->limit_bitrate(6'000'000);
    step(5'000'000);
    step(10'000'000);
    step(0);
    EXPECT_EQ(stage.log->encoded().back().height, 1080u);
    EXPECT_EQ(count_of(capture.text(),
                       "stream 1: sent at 1080 lines from now on, at 6000000 bit/s, 0 of 7 pictures skipped so far"),
              1);
}

// Real libx264 at a small size: the payloads the viewer received make a
// stream that ffprobe reads with the size and the key frames sent.
TEST(VideoPublisherTest, TheSentStreamReadsBackWithFfprobe) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
    VideoPublisherConfig config = camera_config(1);
    config.encoder.encoder = "libx264";
    config.encoder.allow_hardware = false;
    Stage stage(config, VideoEncoders{});
    ASSERT_TRUE(stage.start());
    ASSERT_TRUE(stage.source.deliver(testing::moving_picture(PixelFormat::NV12, 320, 240, 0, 0)));
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().frames >= 1; }));
    stage.watch();
    stage.publisher->request_key_frame();
    for (int i = 1; i <= 12; ++i) {
        if (i == 8) stage.publisher->request_key_frame();
        const uint64_t before = stage.publisher->stats().frames;
        ASSERT_TRUE(stage.source.deliver(testing::moving_picture(PixelFormat::NV12, 320, 240, i, i * 16'667)));
        ASSERT_TRUE(eventually([&] { return stage.publisher->stats().frames > before; }));
    }
    stage.room.pump();
    const auto frames = stage.viewer.frames_seen();
    ASSERT_EQ(frames.size(), 12u);
    libkvel::TempDir dir;
    const std::string path = dir.file("sent.h264");
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& [from, f] : frames) out.write(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
    }
    const std::string listing = dir.file("packets.txt");
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame "
                                "-of csv=p=0 " + path + " >" + listing + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(listing);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<bool> keys;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.substr(1), ",320,240") << "key flag, width, height of each decoded picture";
        keys.push_back(line[0] == '1');
    }
    std::vector<bool> sent;
    for (const auto& [from, f] : frames) sent.push_back(f.key_frame);
    EXPECT_EQ(keys, sent);
    EXPECT_TRUE(sent[0]);
    EXPECT_TRUE(sent[7]) << "the requested key frame";
}

// Real libx265 and libx264 at a small size behind a factory without AV1.
TEST(VideoPublisherTest, FallsBackToTheRealSoftwareEncoders) {
    struct Case {
        std::set<uint8_t> missing;
        std::string encoder;
    };
    const Case cases[] = {{{3}, "libx265"}, {{3, 2}, "libx264"}};
    for (const Case& c : cases) {
        VideoEncoders encoders;
        encoders.make = [&c](const VideoEncoderConfig& e) -> Result<std::unique_ptr<VideoEncoder>> {
            if (c.missing.count(e.codec) != 0) return ErrorCode::Unavailable;
            VideoEncoderConfig software = e;
            software.allow_hardware = false;
            return make_video_encoder(software);
        };
        Stage stage(camera_config(3), encoders);
        ASSERT_TRUE(stage.start());
        ASSERT_TRUE(stage.source.deliver(testing::moving_picture(PixelFormat::NV12, 128, 96, 0, 0)));
        ASSERT_TRUE(eventually([&] { return stage.publisher->stats().frames >= 1; })) << c.encoder;
        EXPECT_EQ(stage.publisher->stats().encoder, c.encoder);
        stage.room.pump();
        ASSERT_FALSE(stage.viewer.offered.empty());
        EXPECT_EQ(static_cast<uint8_t>(stage.viewer.offered.back().second.codec), c.missing.size() == 1 ? 2 : 1);
    }
}

// For the thread checker: the source's limit, a switch and a stop come from
// other threads while the encode thread works.
TEST(VideoPublisherTest, ControlCallsRaceTheEncodeThread) {
    VideoPublisherConfig config = camera_config();
    config.automatic = true;
    Stage stage(config);
    ASSERT_TRUE(stage.start());
    ScriptedSource second;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; !done; ++i) {
            stage.source.deliver(memory_picture(128, 96, i));
            second.deliver(memory_picture(128, 96, i));
        }
    });
    std::thread limits([&] {
        for (unsigned i = 0; !done; ++i) {
            stage.publisher->set_size_limit(i % 2 ? 48 : 0, i % 3 == 0);
            stage.publisher->limit_bitrate(1'000'000 + i);
            stage.publisher->request_key_frame();
            (void)stage.publisher->stats();
        }
    });
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().frames >= 5; }));
    ASSERT_TRUE(stage.publisher->switch_source(second));
    const uint64_t before = stage.publisher->stats().frames;
    ASSERT_TRUE(eventually([&] { return stage.publisher->stats().frames >= before + 5; }));
    stage.publisher->stop();
    done = true;
    feeder.join();
    limits.join();
    EXPECT_FALSE(second.running());
    EXPECT_TRUE(stage.ended().empty());
}

}  // namespace
}  // namespace tolvenbridge
