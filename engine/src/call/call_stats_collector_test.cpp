#include "engine/src/call/call_stats_collector.h"

#include "engine/src/call/call_helpers.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::CallLog;
using testing::CallRig;
using testing::eventually;
using testing::Feeder;
using testing::PacedOutput;
using testing::loopback_call;
using testing::MovingClock;
using testing::ScriptedSource;

VideoFrame small_picture(int64_t time) {
    return testing::filled_picture(PixelFormat::NV12, 64, 48,
                                   [](unsigned plane, uint64_t, uint64_t) { return static_cast<uint8_t>(plane == 0 ? 90 : 128); },
                                   time);
}

// The pictures the sources gave slot 3 so far, as the call reports them.
uint64_t captured(Call& call) {
    for (const PublicationSample& p : call.publication_samples())
        if (p.slot == 3) return std::get<VideoPublisherStats>(p.sender).captured;
    return 0;
}

// One call alone on a clock the test moves, with a camera the test drives:
// the pictures taken from the source are counted as they are handed over,
// so every interval's source rate is known exactly.
class StatsCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Call::create(loopback_call(), log_.handlers());
        ASSERT_TRUE(made);
        call_ = std::move(made.value());
        auto source = std::make_unique<ScriptedSource>();
        camera_ = source.get();
        VideoPublisherConfig c;
        c.id = 3;
        c.name = "camera";
        c.latency = 100'000;
        ASSERT_TRUE(call_->publish(std::move(source), c));
    }
    void TearDown() override {
        if (call_) call_->stop_sending(3);
    }
    void deliver(int pictures) {
        const uint64_t before = captured(*call_);
        for (int i = 0; i < pictures; ++i) ASSERT_TRUE(camera_->deliver(small_picture(clock_.now().time_since_epoch().count())));
        ASSERT_EQ(captured(*call_), before + static_cast<uint64_t>(pictures));
    }
    static const SenderReport& camera_report(const CallStats& stats) {
        static const SenderReport none;
        for (const SenderReport& s : stats.senders)
            if (s.slot == 3) return s;
        ADD_FAILURE() << "no report of the camera";
        return none;
    }

    MovingClock clock_;
    CallLog log_;
    std::unique_ptr<Call> call_;
    ScriptedSource* camera_ = nullptr;
};

TEST_F(StatsCollectorTest, TheFirstSampleCoversOnlyTheTimeSinceConstruction) {
    deliver(10);  // before the collector: not its to report
    StatsCollector collector(*call_, clock_);
    deliver(3);
    clock_.advance(500'000);
    const CallStats first = collector.sample();
    EXPECT_EQ(first.interval, 500'000);
    EXPECT_DOUBLE_EQ(camera_report(first).source_rate, 6.0) << "3 pictures in half a second, not 13";
    EXPECT_EQ(camera_report(first).name, "camera");

    clock_.advance(1'000'000);
    const CallStats idle = collector.sample();
    EXPECT_EQ(idle.interval, 1'000'000);
    EXPECT_DOUBLE_EQ(camera_report(idle).source_rate, 0.0) << "the previous sample was replaced";
}

// A collector every second and one every three seconds over the same call:
// each compares with its own previous snapshot.
TEST_F(StatsCollectorTest, TwoCollectorsAtDifferentCadencesSeeTheirOwnIntervals) {
    StatsCollector every_second(*call_, clock_);
    StatsCollector every_third(*call_, clock_);
    const struct {
        int pictures;
        double rate;  // what the one-second collector reports
    } seconds[] = {{2, 2.0}, {4, 4.0}, {9, 9.0}};
    int total = 0;
    for (const auto& s : seconds) {
        deliver(s.pictures);
        total += s.pictures;
        clock_.advance(1'000'000);
        const CallStats fast = every_second.sample();
        EXPECT_EQ(fast.interval, 1'000'000);
        EXPECT_DOUBLE_EQ(camera_report(fast).source_rate, s.rate);
    }
    const CallStats slow = every_third.sample();
    EXPECT_EQ(slow.interval, 3'000'000);
    EXPECT_DOUBLE_EQ(camera_report(slow).source_rate, total / 3.0) << "15 pictures over three seconds";
}

// The three-call rig with real encoders and players: every member sends a
// camera and a voice, the first also shares a screen with its sound, and
// every call plays all of it. Each call is sampled twice a second apart on
// the real clock: every stream sent and played moves, and every path to a
// member is measured and in good health.
TEST(CallStatsSmoke, ThreeCallsOnLoopbackGiveLiveFigures) {
    PacedOutput speakers[3];  // a device each: one device runs one pull
    size_t made = 0;
    CallRig rig(3, [&](CallConfig& c) {
        c.camera_sink = [](const libkvel::PeerId&) { return [](VideoFrame) {}; };
        c.share_sink = [](VideoFrame) {};
        c.output = &speakers[made++];
    });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Feeder members[3], screen;  // ended before the calls that hold their sources
    for (size_t i = 0; i < rig.size(); ++i) {
        ASSERT_TRUE(publish_camera(rig.call(i), members[i].camera(), kCameraSlot));
        ASSERT_TRUE(publish_voice(rig.call(i), members[i].voice(), kVoiceSlot, 20'000));
    }
    ScreenShareConfig shared;
    shared.encoder = camera_publication(kShareSlot).encoder;
    shared.sound_bitrate = 64'000;
    shared.latency = 200'000;
    ASSERT_TRUE(share(rig.call(0), {screen.camera(), screen.voice()}, shared));
    for (Feeder& f : members) f.run();
    screen.run();

    const auto playing_all = [&](size_t i) {
        Call& call = rig.call(i);
        const bool share = i == 0 || (call.shared_video_sample() && call.shared_sound_stats());
        return share && call.camera_samples().size() == 2 && call.voice_stats().size() == 2;
    };
    for (size_t i = 0; i < rig.size(); ++i) ASSERT_TRUE(eventually(std::bind(playing_all, i))) << "call " << i;

    std::vector<std::unique_ptr<StatsCollector>> collectors;
    for (size_t i = 0; i < rig.size(); ++i)
        collectors.push_back(std::make_unique<StatsCollector>(rig.call(i), SteadyClock::instance()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (size_t i = 0; i < rig.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const CallStats stats = collectors[i]->sample();
        EXPECT_GE(stats.interval, 1'000'000);

        ASSERT_EQ(stats.senders.size(), i == 0 ? 4u : 2u);
        for (const SenderReport& s : stats.senders) {
            SCOPED_TRACE(s.name);
            EXPECT_GT(s.frame_rate, 0);
            EXPECT_GT(s.bitrate, 0);
            EXPECT_EQ(s.viewers, 2u);
        }
        ASSERT_EQ(stats.cameras.size(), 2u);
        ASSERT_EQ(stats.voices.size(), 2u);
        std::vector<const VideoReceiverReport*> pictures;
        for (const VideoReceiverReport& c : stats.cameras) pictures.push_back(&c);
        std::vector<const AudioReceiverReport*> sounds;
        for (const AudioReceiverReport& v : stats.voices) sounds.push_back(&v);
        EXPECT_EQ(stats.pictures.has_value(), i != 0) << "the share is played by the others";
        EXPECT_EQ(stats.sound.has_value(), i != 0);
        if (stats.pictures) pictures.push_back(&*stats.pictures);
        if (stats.sound) sounds.push_back(&*stats.sound);
        for (const VideoReceiverReport* p : pictures) {
            SCOPED_TRACE("pictures of " + p->peer.short_hex());
            EXPECT_GT(p->frame_rate, 0);
            EXPECT_GT(p->bitrate, 0);
        }
        for (const AudioReceiverReport* a : sounds) {
            SCOPED_TRACE("sound of " + a->peer.short_hex());
            EXPECT_GT(a->frame_rate, 0);
        }

        ASSERT_EQ(stats.paths.size(), rig.size() - 1) << "a path to every other member, none to the server";
        for (const PathReport& p : stats.paths) {
            SCOPED_TRACE("path to " + p.peer.short_hex());
            EXPECT_GT(p.round_trip, 0u);
            EXPECT_GT(p.bandwidth, 0u);
            EXPECT_LE(p.loss, 0.02);
            EXPECT_EQ(p.expired, 0u);
            EXPECT_LE(p.queue, 100'000);
            EXPECT_FALSE(p.relayed);
            EXPECT_EQ(p.quality.grade, Grade::good) << p.quality.reason;
        }
    }
}

}  // namespace
}  // namespace tolvenbridge
