/*
 * Runs the controller's microphone test end to end on real sound streams: a tone played into one
 * sink is picked up as the microphone, passes through the controller and is recorded again from
 * the monitor of another sink. The fixture wires the system's sound functions into an otherwise
 * fake environment, and its helpers feed the tone and record the result. The test compares peaks
 * with and without a tone. It is skipped where the private sound server cannot start.
 */
#include "app/controllers/call_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <mutex>
#include <QProcess>
#include <functional>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <vector>

#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment.h"
#include "app/controllers/environment_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"

namespace tolvenbridge::app {
namespace {

// The microphone test on a sound server of the test's own: its default
// source records the null sink "desk" (fed by pacat), the test plays on
// the null sink "plain", whose monitor parec records.
class MicOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        testing::app();
        if (!server.ok()) GTEST_SKIP() << server.reason();
        CallController::Environment env = fake.make();
        CallController::Environment system = CallController::Environment::system();
        // Kept apart from the environment given to the controller, since the test itself records
        // with it.
        system_sound = system.makeSystemSound;
        env.makeMicrophone = system.makeMicrophone;
        env.makeSpeaker = system.makeSpeaker;
        env.listMicrophones = system.listMicrophones;
        env.listSpeakers = system.listSpeakers;
        env.voiceSettings = system.voiceSettings;
        c = std::make_unique<CallController>(std::move(env));
        // Plain playback: the processing would treat a test tone as noise.
        c->setEchoCancellation(false);
        c->setNoiseSuppression(false);
        c->setGainControl(false);
        // Playback must not go to "desk": the microphone records that sink, so the test would hear
        // its own output and feed it round again.
        c->setSpeakerDevice("plain");
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when there is no controller yet.
        if (c) c->stopMicTest();
        c.reset();
    }
    // What "plain" plays, as its monitor gives it (first channel), while
    // `during` runs.
    std::vector<float> record(const std::function<void()>& during) {
        auto monitor = system_sound("plain");
        EXPECT_TRUE(monitor);
        if (!monitor) return {};
        std::mutex mutex;
        std::vector<float> heard;
        EXPECT_TRUE(monitor
                        ->start(
                            [&](AudioFrame frame) {
                                const auto samples = frame.sample_span();
                                // Samples are interleaved, so with two channels indexes 0, 2, 4
                                // are the first one. The lower bound of 1 keeps the loop moving if
                                // a frame names no channels.
                                const size_t step = std::max<size_t>(1, frame.format.channels);
                                std::lock_guard lock(mutex);
                                for (size_t i = 0; i < samples.size(); i += step) heard.push_back(samples[i]);
                            },
                            [](Result<void>) {})
                        .ok());
        // Gives the recording time to start, so that the beginning of what `during` plays is not
        // lost.
        QTest::qWait(200);
        during();
        monitor->stop();
        // The callback fills the vector under this lock, and it is held until the return value has
        // been built.
        std::lock_guard lock(mutex);
        return heard;
    }
    // A 300 ms tone into desk.
    void feed() {
        // 48000 * 3 / 10 = 14400 samples of two bytes, 28800 bytes in all. The peak of 12000 out
        // of 32768 is about 0.37 of full scale, well above the 0.1 the test asks for.
        QByteArray tone(48000 * 3 / 10 * 2, 0);
        auto* s = reinterpret_cast<int16_t*>(tone.data());
        for (int i = 0; i < tone.size() / 2; ++i) s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        QProcess pacat;
        pacat.start("pacat", {"--playback", "--device=desk", "--format=s16le", "--rate=48000", "--channels=1"});
        ASSERT_TRUE(pacat.waitForStarted());
        pacat.write(tone);
        // Ends pacat's input, so it plays what it has and exits; without this the wait below would
        // run out.
        pacat.closeWriteChannel();
        ASSERT_TRUE(pacat.waitForFinished(10000));
    }
    static float peak(const std::vector<float>& samples) {
        float top = 0;
        for (float s : samples) top = std::max(top, std::abs(s));
        return top;
    }

    // Declared first and so destroyed last, after the controller that has streams on it.
    tolvenbridge::testing::PrivateSoundServer server;
    testing::TempDefaultSettings defaults;
    testing::FakeEnvironment fake;
    QTemporaryDir dir;
    std::unique_ptr<CallController> c;
    std::function<std::unique_ptr<AudioSource>(const std::string&)> system_sound;
};

TEST_F(MicOnPulse, TheFedBurstComesBackAndSilenceStaysSilent) {
    c->toggleMicTest();
    ASSERT_TRUE(c->testingMic());
    const std::vector<float> quiet = record([] { QTest::qWait(500); });
    ASSERT_FALSE(quiet.empty());
    EXPECT_LT(peak(quiet), 0.01f) << "nothing queued plays silence";
    const std::vector<float> heard = record([&] {
        feed();
        // The tone still has to pass through the microphone, the controller and the speaker after
        // pacat is done, so recording goes on for a while.
        QTest::qWait(800);
    });
    EXPECT_GT(peak(heard), 0.1f) << "the burst played back on the speaker";
    EXPECT_LE(c->micQueued(), 14400u);
    QSignalSpy level(c.get(), &CallController::micLevelChanged);
    c->toggleMicTest();
    EXPECT_FALSE(c->testingMic());
    EXPECT_EQ(c->micLevel(), 0.0);
}

}  // namespace
}  // namespace tolvenbridge::app
