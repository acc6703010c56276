// Sharing and watching between two controllers that meet through the
// project's server on loopback. The share's sources come from a factory of
// the test's (pictures of a feeder, or a source the test ends), so what is
// checked is the controller's handling: the request it builds, choosing,
// switching, cancelling, the outcome of an older call, the end of a share
// and the watching member's side.

#include "app/controllers/call_rig_testing.h"
#include "engine/src/call/call_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <mutex>
#include <thread>

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::RigMember;
using testing::settle;
using tolvenbridge::testing::Feeder;
using tolvenbridge::testing::ScriptedSource;
using State = CallController::State;

// What the share factory was asked, and what it gives next.
struct Shares {
    // Held for both asked and give: the factory runs off the test's thread (share() returns while
    // a factory is still waiting), so the two threads meet here.
    std::mutex mutex;
    std::vector<ScreenShareConfig> asked;
    std::function<Result<ScreenShareSources>(const ScreenShareConfig&, std::stop_token)> give;
    // Gives a copy taken under the lock, so a test can look at the requests while a later share
    // appends another.
    std::vector<ScreenShareConfig> configs() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// Each test gets a fresh rig and two feeders. The rig is declared last and so destroyed first: its
// controllers hold factories that refer to shares and the feeders, which must still exist while
// those controllers shut down.
class Sharing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready());
        feeder.run();
        second.run();
    }
    // Adds a member whose share factory records the request and then asks whatever the test last
    // put into shares.give. An answer has to be set before a share gets as far as the factory,
    // because calling an empty std::function throws.
    RigMember& sharer() {
        return rig.add([this](CallController::Environment& env) {
            env.makeShareSources = [this](const ScreenShareConfig& config, std::stop_token stop) {
                std::function<Result<ScreenShareSources>(const ScreenShareConfig&, std::stop_token)> give;
                {
                    // The answer is copied out under the lock and called after it is released. A
                    // factory that blocks until it is stopped would otherwise hold up configs()
                    // and the next give().
                    std::lock_guard lock(shares.mutex);
                    shares.asked.push_back(config);
                    give = shares.give;
                }
                return give(config, stop);
            };
        });
    }
    static QString hex(RigMember& m) { return QString::fromStdString(m->call()->self_id().to_hex()); }
    // Sets an answer that takes a new camera source from the feeder for each request. The feeder
    // is captured by reference and must outlive the shares; without sound the sound source stays
    // null.
    void give_pictures(Feeder& from, bool sound = false) {
        std::lock_guard lock(shares.mutex);
        shares.give = [&from, sound](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> {
            ScreenShareSources s;
            s.video = from.camera();
            if (sound) s.sound = from.voice();
            return s;
        };
    }
    void give(std::function<Result<ScreenShareSources>(const ScreenShareConfig&, std::stop_token)> f) {
        std::lock_guard lock(shares.mutex);
        shares.give = std::move(f);
    }

    Shares shares;
    Feeder feeder;
    Feeder second;
    ControllerRig rig;
};

TEST_F(Sharing, AShareIsChosenSentAndWatched) {
    RigMember& a = sharer();
    RigMember& b = rig.add();
    ASSERT_TRUE(ControllerRig::meet(a, b));
    give_pictures(feeder);
    VideoView watched_view, own_view;
    b->setVideo(&watched_view);
    a->setSharePreview(&own_view);
    QSignalSpy choosing(a.controller.get(), &CallController::choosingChanged);
    QSignalSpy sharing(a.controller.get(), &CallController::sharingChanged);
    a->share(false, false);
    EXPECT_TRUE(a->choosing());
    a->share(true, false);  // refused while choosing
    ASSERT_TRUE(settle([&] { return a->sharing(); }));
    EXPECT_FALSE(a->choosing());
    // One change when the choosing starts and one when the outcome arrives. The refused second
    // call adds neither a signal nor a request to the factory.
    EXPECT_EQ(choosing.count(), 2);
    EXPECT_EQ(sharing.count(), 1);
    EXPECT_EQ(shares.configs().size(), 1u);
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();

    ASSERT_TRUE(settle([&] { return b->watching() == hex(a); }));
    EXPECT_TRUE(settle([&] { return watched_view.pictureSize().isValid(); })) << "B's video view gets A's pictures";
    EXPECT_TRUE(settle([&] { return own_view.pictureSize().isValid(); })) << "A's own preview shows the share";
    EXPECT_TRUE(settle([&] { return b->watched().value("peerId").toString() == hex(a); }));
    const std::vector<std::string> calls = b.fake.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "makeScreenAwake"), calls.end())
        << "the screen is kept awake while watching";

    // Watching nobody, then A again; a text that is no peer id is ignored.
    b->watch("not a peer id");
    b->watch("");
    EXPECT_TRUE(settle([&] { return b->watching().isEmpty(); }));
    EXPECT_TRUE(b->watched().isEmpty());
    b->watch(hex(a));
    EXPECT_TRUE(settle([&] { return b->watching() == hex(a); }));

    a->stopSharing();
    // Stopping takes effect on the sharer at once, so no settle is needed here; the watcher learns
    // of it over the network and is waited for below.
    EXPECT_FALSE(a->sharing());
    EXPECT_EQ(sharing.count(), 2);
    EXPECT_TRUE(settle([&] { return b->watching().isEmpty(); }));
    EXPECT_TRUE(a->notice().isEmpty()) << "stopping on request says nothing";
}

TEST_F(Sharing, TheRequestFollowsTheSettingsAndASwitchKeepsTheSound) {
    RigMember& a = sharer();
    a->share(false, false);
    // The factory has no answer yet at this point, so this also relies on share() returning before
    // it asks for sources.
    EXPECT_FALSE(a->choosing()) << "outside a room nothing happens";
    a->create();
    give_pictures(feeder, true);
    a->setShareCodec("h264");
    a->setShareFrameRate(30);
    a->setShareLatencyMs(250);
    a->setShareSize("original");
    a->setShareAudioPid(-5);
    // A negative process id is stored as 0, and that 0 is what the request carries below.
    EXPECT_EQ(a->shareAudioPid(), 0);
    a->setShareCursor(false);
    // The first argument picks a window over a screen and the second asks for sound, as the window
    // and sound fields of the recorded request show.
    a->share(false, true);
    ASSERT_TRUE(settle([&] { return a->sharing(); }));
    ScreenShareConfig first = shares.configs().at(0);
    EXPECT_FALSE(first.window);
    EXPECT_TRUE(first.sound);
    EXPECT_FALSE(first.cursor);
    EXPECT_EQ(first.sound_process, 0);
    EXPECT_TRUE(first.gpu_conversion);
    EXPECT_TRUE(first.token_folder.empty());
    // The codec's text becomes a number in the request: "h264" gives 1 here and "h265" gives 2
    // after the switch.
    EXPECT_EQ(first.encoder.codec, 1);
    EXPECT_EQ(first.encoder.frame_rate_num, 30u);
    // No bitrate has been set in this test, so this is the controller's default of 6 Mbit/s.
    EXPECT_EQ(first.encoder.bitrate, 6'000'000u);
    EXPECT_EQ(first.lines, 0u);
    EXPECT_FALSE(first.automatic) << "\"original\": no line limit, no automatic size";
    EXPECT_EQ(first.sound_bitrate, 192'000u);
    // The setting is in milliseconds and the request in microseconds: 250 becomes 250'000.
    EXPECT_EQ(first.latency, 250'000u);

    // While sharing: a window instead, the sound sent on.
    give_pictures(second);
    a->setShareAudioPid(4242);
    a->setShareCodec("h265");
    a->share(true, true);
    // Waits for the choosing to end, not for sharing(), which is already true from the first share
    // and would let the checks run too early.
    ASSERT_TRUE(settle([&] { return !a->choosing(); }));
    ASSERT_EQ(shares.configs().size(), 2u);
    const ScreenShareConfig switched = shares.configs().at(1);
    EXPECT_TRUE(switched.window);
    EXPECT_FALSE(switched.sound) << "a switch keeps the sound already sent";
    // The chosen process is passed on even though this request asks for no sound.
    EXPECT_EQ(switched.sound_process, 4242);
    EXPECT_EQ(switched.encoder.codec, 2);
    EXPECT_TRUE(a->sharing());
    EXPECT_EQ(second.voice_starts(), 0);
    EXPECT_GE(feeder.voice_starts(), 1) << "the first share's sound";

    libkvel::LogCapture log;
    QSignalSpy bitrate(a.controller.get(), &CallController::shareBitrateMbpsChanged);
    a->setShareBitrateMbps(10);
    // A value outside the offered list is refused without a signal, and the log line counted below
    // appears just once, for the 8.
    EXPECT_EQ(bitrate.count(), 0) << "10 is not an option";
    a->setShareBitrateMbps(8);
    EXPECT_EQ(a->shareBitrateMbps(), 8);
    EXPECT_EQ(bitrate.count(), 1);
    EXPECT_EQ(log.count("share max bitrate set to 8 Mbit/s"), 1u);
    a->setShareBitrateMbps(2);
    a->share(false, false);
    ASSERT_TRUE(settle([&] { return !a->choosing(); }));
    // The bitrate of the next request follows the setting: 2 Mbit/s becomes 2'000'000.
    EXPECT_EQ(shares.configs().back().encoder.bitrate, 2'000'000u);

    a->setShareVolume(3.5);
    // The volume is clamped to the range 0 to 2, so 3.5 ends at 2.0 and -1 at 0.0.
    EXPECT_EQ(a->shareVolume(), 2.0);
    a->setShareVolume(-1);
    EXPECT_EQ(a->shareVolume(), 0.0);
}

TEST_F(Sharing, ClosingThePickerOrStoppingWhileChoosingSaysNothing) {
    RigMember& a = sharer();
    a->create();
    // Acts as a picker left open: it returns only once a stop is requested, which keeps choosing()
    // true for as long as the test needs.
    give([](const ScreenShareConfig&, std::stop_token stop) -> Result<ScreenShareSources> {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ErrorCode::Cancelled;
    });
    a->share(false, false);
    ASSERT_TRUE(a->choosing());
    // Nothing is shared yet, so this call has to reach the factory through its stop token;
    // choosing() turns false after the factory has noticed it.
    a->stopSharing();
    EXPECT_TRUE(settle([&] { return !a->choosing(); }));
    EXPECT_FALSE(a->sharing());
    EXPECT_TRUE(a->notice().isEmpty());

    // The same error without any stop request: the cancel comes from the picker itself and is just
    // as silent.
    give([](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> { return ErrorCode::Cancelled; });
    a->share(true, false);
    EXPECT_TRUE(settle([&] { return !a->choosing(); }));
    EXPECT_TRUE(a->notice().isEmpty()) << "the user closed the picker";

    // Any other error than Cancelled is told, with the error's name in brackets; this row shows
    // that the silence above is particular to cancelling.
    give([](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> { return ErrorCode::Unavailable; });
    a->share(true, false);
    EXPECT_TRUE(settle([&] { return !a->choosing(); }));
    EXPECT_EQ(a->notice(), "The screen cannot be shared (unavailable).");
    EXPECT_FALSE(a->sharing());
}

TEST_F(Sharing, AnOutcomeForACallThatWasLeftIsDropped) {
    RigMember& a = sharer();
    a->create();
    // Written on the factory's thread and read on the test's, hence atomic.
    std::atomic<bool> gave{false};
    give([this, &gave](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> {
        // Slow, and deaf to the stop: the leave waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ScreenShareSources s;
        s.video = feeder.camera();
        gave = true;
        return s;
    });
    a->share(false, false);
    a->leave();
    // True without waiting only because leave() returns after the factory has. That also keeps the
    // captured reference to this local valid for the whole run of the factory.
    EXPECT_TRUE(gave.load());
    // An outcome that must not arrive cannot be waited for. Events are processed, given 50 ms to
    // turn up late, and processed again before the checks.
    QCoreApplication::processEvents();
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_FALSE(a->sharing());
    EXPECT_FALSE(a->choosing());
    EXPECT_TRUE(a->notice().isEmpty());
}

TEST_F(Sharing, TheShareEndingOnItsOwnIsTold) {
    RigMember& a = sharer();
    a->create();
    ScriptedSource* source = nullptr;
    give([&source](const ScreenShareConfig&, std::stop_token) -> Result<ScreenShareSources> {
        auto s = std::make_unique<ScriptedSource>();
        // The raw pointer is kept before ownership moves into the answer. It is used only while
        // the share holds the source, after sharing() has been seen true.
        source = s.get();
        ScreenShareSources out;
        out.video = std::move(s);
        return out;
    });
    // A source can end cleanly or with an error, and each gives its own notice. Both rows run on
    // one controller, so the second also shows that a new share can start after one ended on its
    // own.
    const struct {
        Result<void> end;
        const char* notice;
    } rows[] = {{Result<void>{}, "Sharing stopped."}, {Result<void>{ErrorCode::Internal}, "Sharing failed (internal error)."}};
    for (const auto& row : rows) {
        // Cleared so that the pointer of the previous row, whose source has ended, cannot satisfy
        // the check below.
        source = nullptr;
        a->share(false, false);
        ASSERT_TRUE(settle([&] { return a->sharing(); }));
        ASSERT_TRUE(source && source->running());
        source->finish(row.end);
        EXPECT_TRUE(settle([&] { return !a->sharing(); })) << row.notice;
        EXPECT_EQ(a->notice(), row.notice);
    }
}

}  // namespace
}  // namespace tolvenbridge::app
