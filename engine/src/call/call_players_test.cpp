// The call's players on the three-call rig: what the members offer is
// played into the owner's sinks, the mixer and the data output by the
// slot rules, and the owner's choices (whom to watch, volumes) hold.

#include "engine/src/call/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/call/call_helpers.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using testing::CallLog;
using testing::CallRig;
using testing::eventually;
using testing::Feeder;
using testing::offered_data;

// Counts the pictures each member's camera and the share sink show.
struct Pictures {
    std::mutex mutex;
    std::map<libkvel::PeerId, int, PeerOrder> cameras;
    int shared = 0;
    // Members whose camera the owner will not show.
    std::vector<libkvel::PeerId> hidden;

    std::function<std::function<void(VideoFrame)>(const libkvel::PeerId&)> camera_sink() {
        return [this](const libkvel::PeerId& peer) -> std::function<void(VideoFrame)> {
            std::lock_guard lock(mutex);
            if (std::find(hidden.begin(), hidden.end(), peer) != hidden.end()) return {};
            return [this, peer](VideoFrame) {
                std::lock_guard inner(mutex);
                ++cameras[peer];
            };
        };
    }
    std::function<void(VideoFrame)> share_sink() {
        return [this](VideoFrame) {
            std::lock_guard lock(mutex);
            ++shared;
        };
    }
    int of(const libkvel::PeerId& peer) {
        std::lock_guard lock(mutex);
        return cameras.count(peer) ? cameras[peer] : 0;
    }
};

// A sound device that keeps the loudest sample it was given to play.
struct LoudestOutput {
    std::atomic<float> value{0};
    testing::PacedOutput output{[this](std::span<const float> block) {
        float loudest = 0;
        for (float s : block) loudest = std::max(loudest, std::fabs(s));
        if (loudest > value.load()) value.store(loudest);
    }};
    float loudest() const { return value.load(); }
};

StreamDescription offered(uint32_t id, const char* name, uint32_t width = 320, uint32_t height = 240) {
    StreamDescription d;
    d.id = id;
    d.codec = Codec::H264;
    d.format = VideoInfo{width, height, 30, 1};
    d.latency = 200'000;
    d.name = name;
    return d;
}

StreamDescription offered_voice(uint32_t id, const char* name) {
    StreamDescription d;
    d.id = id;
    d.codec = Codec::Opus;
    d.format = AudioInfo{48'000, 1};
    d.latency = 400'000;
    d.name = name;
    return d;
}

// A camera and a voice from B reach A through real encoders and players:
// pictures decoded into A's camera sink, sound decoded into A's mixer.
TEST(CallPlayers, ACameraAndAVoiceArePlayedDecoded) {
    Pictures pictures;
    LoudestOutput speakers[3];  // a device each: one device runs one pull
    LoudestOutput& speaker = speakers[0];
    size_t made = 0;
    CallRig rig(3, [&](CallConfig& c) {
        c.camera_sink = pictures.camera_sink();
        c.output = &speakers[made++].output;
    });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    const libkvel::PeerId b = rig.id(1);
    Feeder feeder;
    ASSERT_TRUE(publish_camera(rig.call(1), feeder.camera(), kCameraSlot));
    ASSERT_TRUE(publish_voice(rig.call(1), feeder.voice(), kVoiceSlot, 20'000));
    feeder.run();
    ASSERT_TRUE(eventually([&] { return pictures.of(b) >= 5; })) << "B's camera is decoded at A";
    ASSERT_TRUE(eventually([&] {
        const auto voices = a.voice_stats();
        return voices.count(b) && voices.at(b).decoded_us > 0 && voices.at(b).last_sound.has_value();
    })) << "B's voice is decoded at A: " << [&] {
        const auto voices = a.voice_stats();
        if (!voices.count(b)) return std::string("no voice player");
        const AudioPlayerStats& v = voices.at(b);
        return "frames " + std::to_string(v.frames) + ", decoded " + std::to_string(v.decoded_us) + " µs, sound " +
               (v.last_sound ? "heard" : "never") + ", source delivered " + std::to_string(feeder.voice_starts());
    }();
    EXPECT_TRUE(eventually([&] { return speaker.loudest() > 0.01f; })) << "and heard through the mixer";
    EXPECT_EQ(rig.log(0).stream_count(&CallLog::started, b, kCameraSlot), 1u);
    EXPECT_EQ(rig.log(0).stream_count(&CallLog::started, b, kVoiceSlot), 1u);
    EXPECT_EQ(a.playing_peers(), std::vector<libkvel::PeerId>{b});
    EXPECT_TRUE(eventually([&] {
        const auto speaking = a.speaking_peers(300'000);
        return std::find(speaking.begin(), speaking.end(), b) != speaking.end();
    }));
    EXPECT_TRUE(a.camera_samples().count(b)) << "the camera's figures come with the session's";
    EXPECT_EQ(pictures.of(rig.id(2)), 0) << "C sends nothing";

    libkvel::LogCapture capture;
    rig.call(1).stop_sending(kCameraSlot);
    ASSERT_TRUE(eventually([&] { return rig.log(0).stream_count(&CallLog::gone, b, kCameraSlot) == 1; }));
    EXPECT_TRUE(eventually([&] { return a.playing_peers().empty(); }));
    EXPECT_TRUE(eventually([&] { return capture.count("stopped playing camera 3") == 2; })) << "at A and at C";
    EXPECT_EQ(a.voice_stats().count(b), 1u) << "the voice plays on";
}

// A voice with the member's volume at 0 is decoded but never heard; its
// stored gain was taken by a player started after it was set.
TEST(CallPlayers, AVoiceStartedLaterTakesTheStoredVolume) {
    LoudestOutput speakers[2];
    LoudestOutput& speaker = speakers[0];
    size_t made = 0;
    CallRig rig(2, [&](CallConfig& c) { c.output = &speakers[made++].output; });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    const libkvel::PeerId b = rig.id(1);
    a.set_volume(b, 1.0f);
    EXPECT_FALSE(CallTestAccess::holds_volume(a, b));
    a.set_volume(b, -3.0f);
    EXPECT_TRUE(CallTestAccess::holds_volume(a, b));
    EXPECT_EQ(CallTestAccess::volume_of(a, b), 0.0f);

    Feeder feeder;
    ASSERT_TRUE(publish_voice(rig.call(1), feeder.voice(), kVoiceSlot, 20'000));
    feeder.run();
    ASSERT_TRUE(eventually([&] {
        const auto voices = a.voice_stats();
        return voices.count(b) && voices.at(b).decoded_us > 200'000 && voices.at(b).last_sound.has_value();
    }));
    EXPECT_EQ(speaker.loudest(), 0.0f) << "played at the stored gain 0";
    a.set_volume(b, 1.0f);
    EXPECT_FALSE(CallTestAccess::holds_volume(a, b)) << "1.0 leaves no entry";
    EXPECT_TRUE(eventually([&] { return speaker.loudest() > 0.01f; })) << "the running player's gain follows";
}

// Waits long enough for an offer to have reached a call and been refused.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

// Shares: the first offered is played, a second only once the first is
// gone; watching the one shown stops nothing; watching nobody stops it and
// no later share is played.
TEST(CallPlayers, SharesFollowTheShareRuleAndTheWatchChoice) {
    Pictures pictures;
    CallRig rig(3, [&](CallConfig& c) { c.share_sink = pictures.share_sink(); });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    CallLog& log = rig.log(0);
    const libkvel::PeerId b = rig.id(1), c = rig.id(2);
    ASSERT_TRUE(rig.call(1).session().publish(offered(1, "screen")));
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::started, b, 1) == 1; }));
    ASSERT_TRUE(rig.call(2).session().publish(offered(1, "window")));
    settle();
    EXPECT_EQ(log.stream_count(&CallLog::started, c, 1), 0u) << "the share slot is taken";

    rig.call(1).session().unpublish(1);
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::gone, b, 1) == 1; }));
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::started, c, 1) == 1; }))
        << "the second share plays once the first is gone";
    // C's call played B's share too and stops it on its own player thread:
    // its line must be out before the lines below are counted.
    ASSERT_TRUE(eventually([&] {
        return rig.log(2).stream_count(&CallLog::gone, b, 1) == rig.log(2).stream_count(&CallLog::started, b, 1);
    }));

    {
        libkvel::LogCapture capture;
        a.watch(c);
        EXPECT_EQ(capture.count("stopped playing"), 0u) << "watching the one shown stops nothing";
    }
    EXPECT_EQ(log.stream_count(&CallLog::gone, c, 1), 0u);
    {
        libkvel::LogCapture capture;
        a.watch(std::nullopt);
        EXPECT_EQ(capture.count("watching nobody"), 1u);
        EXPECT_EQ(capture.count("stopped playing"), 1u);
        EXPECT_EQ(capture.count("stopped playing window 1 (H.264, 320x240) of " + c.short_hex()), 1u);
    }
    EXPECT_EQ(log.stream_count(&CallLog::gone, c, 1), 1u);
    EXPECT_FALSE(a.shared_video_sample());
    ASSERT_TRUE(rig.call(1).session().publish(offered(5, "screen")));
    settle();
    EXPECT_EQ(log.stream_count(&CallLog::started, b, 5), 0u) << "nobody is watched";
}

// The camera and voice rules on offer, without the tick: a member the owner
// gives no sink is not played nor reported, a voice without an output is not
// played, and a repeated offer changes the running player's description.
TEST(CallPlayers, CameraAndVoiceOffersTable) {
    Pictures pictures;
    CallRig rig(3, [&](CallConfig& c) { c.camera_sink = pictures.camera_sink(); });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    CallLog& log = rig.log(0);
    const libkvel::PeerId b = rig.id(1), c = rig.id(2);
    {
        std::lock_guard lock(pictures.mutex);
        pictures.hidden.push_back(c);
    }
    ASSERT_TRUE(rig.call(1).session().publish(offered(3, "camera")));
    ASSERT_TRUE(rig.call(1).session().publish(offered_voice(4, "voice")));
    ASSERT_TRUE(rig.call(2).session().publish(offered(3, "camera")));
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::started, b, 3) == 1; }));
    settle();
    EXPECT_EQ(log.stream_count(&CallLog::started, b, 4), 0u) << "no output: the voice is not played";
    EXPECT_EQ(log.stream_count(&CallLog::started, c, 3), 0u) << "an empty sink: nothing played, nothing told";
    EXPECT_EQ(a.playing_peers(), std::vector<libkvel::PeerId>{b});

    const void* player = CallTestAccess::camera_player(a, b);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(rig.call(1).session().update_stream(offered(3, "camera", 640, 480)));
    ASSERT_TRUE(eventually([&] {
        const auto d = CallTestAccess::camera_description(a, b);
        return d && std::get<VideoInfo>(d->format).width == 640;
    })) << "the new size reaches the slot";
    EXPECT_EQ(CallTestAccess::camera_player(a, b), player) << "the same player";
    EXPECT_EQ(log.stream_count(&CallLog::started, b, 3), 1u);
    EXPECT_EQ(log.stream_count(&CallLog::gone, b, 3), 0u);
}

// At max_cameras an offered camera is left to the tick, which keeps the one
// shown while nobody speaks.
TEST(CallPlayers, ACameraOfferAtTheBoundIsLeftToTheTick) {
    Pictures pictures;
    CallRig rig(3, [&](CallConfig& c) {
        c.camera_sink = pictures.camera_sink();
        c.max_cameras = 1;
    });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    CallLog& log = rig.log(0);
    const libkvel::PeerId b = rig.id(1), c = rig.id(2);
    ASSERT_TRUE(rig.call(1).session().publish(offered(3, "camera")));
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::started, b, 3) == 1; }));
    ASSERT_TRUE(rig.call(2).session().publish(offered(3, "camera")));
    ASSERT_TRUE(eventually([&] {
        for (const IncomingStreamInfo& s : a.session().incoming_streams())
            if (s.publisher == c) return true;
        return false;
    }));
    settle();  // three ticks
    EXPECT_EQ(log.stream_count(&CallLog::started, c, 3), 0u);
    EXPECT_EQ(a.playing_peers(), std::vector<libkvel::PeerId>{b}) << "the shown one keeps its place";

    rig.call(1).session().unpublish(3);
    ASSERT_TRUE(eventually([&] { return log.stream_count(&CallLog::started, c, 3) == 1; }))
        << "the tick starts the other once a place is free";
    EXPECT_EQ(a.playing_peers(), std::vector<libkvel::PeerId>{c});
}

// What a call's data output is told to write.
class CountingTs final : public TsOutput {
public:
    Result<void> write(std::span<const uint8_t> bytes) override {
        written.fetch_add(bytes.size());
        return {};
    }
    std::atomic<uint64_t> written{0};
};

// The data slot plays into the owner's output; its finished player stays
// readable after the stream is gone.
TEST(CallPlayers, TheDataSlotIsPlayedAndKeptAfterItsStreamEnds) {
    CountingTs ts;
    CallRig rig(2, [&](CallConfig& c) { c.feed_output = &ts; });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    const libkvel::PeerId b = rig.id(1);
    EXPECT_FALSE(a.feed_stats());
    ASSERT_TRUE(rig.call(1).session().publish(offered_data(9)));
    ASSERT_TRUE(eventually([&] { return rig.log(0).stream_count(&CallLog::started, b, 9) == 1; }));
    EXPECT_TRUE(a.feed_stats());
    rig.call(1).session().unpublish(9);
    ASSERT_TRUE(eventually([&] { return rig.log(0).stream_count(&CallLog::gone, b, 9) == 1; }));
    EXPECT_TRUE(a.feed_stats()) << "the retired player is kept";
    ASSERT_TRUE(rig.call(1).session().publish(offered_data(10)));
    EXPECT_TRUE(eventually([&] { return rig.log(0).stream_count(&CallLog::started, b, 10) == 1; }))
        << "the slot is free again";
}

// The steady clock moved by a fixed skew: a member whose clock is off.
class SkewedClock final : public Clock {
public:
    explicit SkewedClock(std::chrono::microseconds skew) : skew_(skew) {}
    ClockTime now() const override { return SteadyClock::instance().now() + skew_; }

private:
    std::chrono::microseconds skew_;
};

// A share watched by two members with a clock skewed somewhere: both keep
// getting the same common delay, and each viewer's pair is {c, c + offset}
// with the offset its own time exchanges measure. A viewer stamps its pings
// with its session clock and the sharer answers with its media clock, so a
// viewer's media clock never enters its offset: the sharer's does.
TEST(CallPlayers, TwoViewersOneSkewedKeepGettingTheCommonDelay) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        size_t skewed;                      // the member whose media clock is skewed
        std::chrono::microseconds skew;     // its media clock minus the steady clock
        int64_t offset;                     // µs; each viewer's expected offset
    };
    const Case cases[] = {
        {"a viewer's media clock a second behind", 2, -seconds(1), 0},
        {"the sharer's media clock a second ahead: both viewers a second behind it", 0, seconds(1), -1'000'000},
    };
    // Loopback answers within milliseconds; the slack covers a loaded or
    // sanitized run, and is far below the skew.
    constexpr int64_t kSlack = 200'000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pictures pictures;
        SkewedClock skewed(k.skew);
        size_t made = 0;
        CallRig rig(3, [&](CallConfig& c) {
            const size_t index = made++;
            if (index == k.skewed) c.media_clock = &skewed;
            if (index != 0) c.share_sink = pictures.share_sink();  // member 0 shares
        });
        ASSERT_TRUE(rig.started());
        ASSERT_TRUE(rig.met());
        const libkvel::PeerId sharer = rig.id(0);
        Feeder feeder;
        ScreenShareConfig config;
        config.encoder.codec = 1;
        config.encoder.frame_rate_num = 30;
        config.encoder.frame_rate_den = 1;
        config.encoder.bitrate = 1'000'000;
        config.latency = 300'000;
        ScreenShareSources sources;
        sources.video = feeder.camera();
        ASSERT_TRUE(share(rig.call(0), std::move(sources), config));
        feeder.run();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(pictures.mutex);
            return pictures.shared >= 20;
        })) << "both viewers show the share";
        const auto common = [&](size_t viewer) { return rig.call(viewer).session().common_playout_delay(sharer); };
        ASSERT_TRUE(eventually([&] { return common(1) && common(2); })) << "each viewer gets the common delay";
        EXPECT_TRUE(eventually([&] {
            const auto plain = common(1), other = common(2);
            return plain && other && plain->first == other->first;
        })) << "one common delay for both";
        for (size_t viewer : {size_t{1}, size_t{2}}) {
            const auto pair = common(viewer);
            ASSERT_TRUE(pair) << "viewer " << viewer;
            const int64_t offset = pair->second - pair->first;
            EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(k.offset), static_cast<double>(kSlack))
                << "viewer " << viewer << ": {" << pair->first << ", " << pair->second << "}";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(common(1) && common(2)) << "and keep getting it";
        EXPECT_TRUE(rig.call(2).sync_stats().remote_value.has_value()) << "stored in the viewer's playout sync";
    }
}

// ---- A hostile member ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRatesHold = false;
#else
constexpr bool kRatesHold = true;
#endif

size_t process_threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// B offers and withdraws a camera claiming 16384 x 16384 without end. C's
// camera, shown at A, keeps its frames; A's players are started and
// stopped off its reactor threads a few times a second, and the threads
// they took are gone again within 5 s of the churn's end.
TEST(CallHostileMember, CameraChurnLeavesTheOthersStreamsAndThreadsAlone) {
    Pictures pictures;
    CallRig rig(3, [&](CallConfig& c) { c.camera_sink = pictures.camera_sink(); });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    Call& a = rig.call(0);
    MediaSession& hostile = rig.call(1).session();
    const libkvel::PeerId b = rig.id(1), c = rig.id(2);
    Feeder feeder;
    ASSERT_TRUE(publish_camera(rig.call(2), feeder.camera(), kCameraSlot));
    feeder.run();
    ASSERT_TRUE(eventually([&] { return pictures.of(c) >= 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t threads_before = process_threads();
    const auto sent = [&] { return rig.call(2).session().outgoing_stream_stats(kCameraSlot)->frames_sent; };

    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    const uint64_t sent_before = sent();
    const int shown_before = pictures.of(c);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t churned = 0;
    while (std::chrono::steady_clock::now() < until) {
        (void)hostile.publish(offered(kCameraSlot, "camera", 16'384, 16'384));
        hostile.unpublish(kCameraSlot);
        ++churned;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const uint64_t sent_during = sent() - sent_before;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // what was sent by the end is shown by now
    const int shown_during = pictures.of(c) - shown_before;
    ASSERT_GT(churned, 1000u);
    ASSERT_GT(sent_during, 0u);
    if (kRatesHold) {
        EXPECT_GE(static_cast<double>(shown_during), 0.9 * static_cast<double>(sent_during))
            << shown_during << " of " << sent_during << " pictures shown during " << churned << " churns";
    } else {
        EXPECT_GT(shown_during, 0) << "C's camera went on";
    }
    // A and C each try B's camera a few times a second, not once per offer
    // (a withdrawn one fails to subscribe: it is gone by then).
    const std::string claimed = "camera 3 (H.264, 16384x16384) of " + b.short_hex();
    const size_t tries = capture.count("[call] playing " + claimed) + capture.count("[call] cannot play " + claimed);
    EXPECT_GE(tries, 1u) << "the churn reached A and C";
    EXPECT_LE(tries, 2 * StreamEvents::kPerSecond * 4) << "of " << churned << " offers";
    EXPECT_TRUE(eventually([&] { return process_threads() <= threads_before; }, std::chrono::seconds(5)))
        << process_threads() << " threads against " << threads_before << " before";
    EXPECT_TRUE(eventually([&] { return a.playing_peers() == std::vector<libkvel::PeerId>{c}; }))
        << "B's last word was a withdrawal";
}

// Two honest calls linked before either is named, then named to each
// other seconds apart, in either order: whatever the one named first sent
// and dropped in the meantime (offers, keys, subscriptions) is asked or
// sent again, so each ends up showing and hearing the other's streams.
TEST(CallAdmission, MembersNamedAtDifferentMomentsPlayEachOther) {
    for (const bool a_first : {true, false}) {
        SCOPED_TRACE(a_first ? "A names B first" : "B names A first");
        Pictures pictures;
        LoudestOutput speakers[2];
        size_t made = 0;
        // Each call registers a room of its own, so the server never names
        // them to each other: the test does.
        CallRig rig(0);
        ASSERT_TRUE(rig.started());
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(rig.add([&](CallConfig& c) {
                c.target = new_room_id();
                c.camera_sink = pictures.camera_sink();
                c.output = &speakers[made++].output;
            }));
        }
        Call& a = rig.call(0);
        Call& b = rig.call(1);
        const libkvel::PeerId a_id = rig.id(0), b_id = rig.id(1);
        Feeder feed_a, feed_b;
        ASSERT_TRUE(publish_camera(a, feed_a.camera(), kCameraSlot));
        ASSERT_TRUE(publish_voice(a, feed_a.voice(), kVoiceSlot, 20'000));
        ASSERT_TRUE(publish_camera(b, feed_b.camera(), kCameraSlot));
        ASSERT_TRUE(publish_voice(b, feed_b.voice(), kVoiceSlot, 20'000));
        feed_a.run();
        feed_b.run();
        a.node().dial_host("127.0.0.1", b.node().listen_port());
        ASSERT_TRUE(eventually([&] { return a.session().outsiders_held() == 1 && b.session().outsiders_held() == 1; }))
            << "linked, each holding the other's offers";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(a.is_member(b_id));
        EXPECT_EQ(pictures.of(a_id) + pictures.of(b_id), 0) << "nothing is played before either names the other";

        Call& first = a_first ? a : b;
        Call& second = a_first ? b : a;
        const libkvel::PeerId first_id = a_first ? a_id : b_id, second_id = a_first ? b_id : a_id;
        CallTestAccess::name(first, second_id);
        EXPECT_TRUE(first.is_member(second_id));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(second.is_member(first_id));
        CallTestAccess::name(second, first_id);

        for (Call* at : {&a, &b}) {
            const libkvel::PeerId other = at == &a ? b_id : a_id;
            SCOPED_TRACE(at == &a ? "at A" : "at B");
            EXPECT_TRUE(eventually([&] { return pictures.of(other) >= 5; })) << "the other's camera is shown";
            EXPECT_TRUE(eventually([&] {
                const auto voices = at->voice_stats();
                return voices.count(other) && voices.at(other).decoded_us > 0 && voices.at(other).last_sound.has_value();
            })) << "the other's voice is heard";
            const auto camera = at->session().incoming_stream_stats(other, kCameraSlot);
            ASSERT_TRUE(camera.has_value());
            EXPECT_EQ(camera->frames_unopened, 0u) << "every frame came with its key";
        }
        EXPECT_TRUE(eventually([&] { return speakers[0].loudest() > 0.01f && speakers[1].loudest() > 0.01f; }));
        EXPECT_EQ(rig.log(0).count(&CallLog::joined, b_id), 1u);
        EXPECT_EQ(rig.log(1).count(&CallLog::joined, a_id), 1u);
        feed_a.end();
        feed_b.end();
    }
}

// A member renaming itself thousands of times is logged once a second,
// with the count of the renames left out.
TEST(CallHostileMember, RenamesAreLoggedOnceASecond) {
    CallRig rig(2);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    const libkvel::PeerId b = rig.id(1);
    libkvel::LogCapture capture(libkvel::LogLevel::Info);
    const auto started = std::chrono::steady_clock::now();
    int renames = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2'500)) {
        Presence p;
        p.name = "name " + std::to_string(renames++);
        ASSERT_TRUE(rig.call(1).session().set_presence(p));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string last = "name " + std::to_string(renames - 1);
    ASSERT_TRUE(eventually([&] {
        const std::optional<Presence> p = rig.call(0).presence_of(b);
        return p && p->name == last;
    })) << "every rename is taken";
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const size_t lines = capture.count(b.short_hex() + " is \"name ");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 2 + static_cast<size_t>(elapsed / std::chrono::seconds(1))) << "of " << renames << " renames";
    EXPECT_GE(capture.count(" renames before it not logged)"), 1u);
}

}  // namespace
}  // namespace tolvenbridge
