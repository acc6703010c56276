// The microphone test plays the microphone back at most about 300 ms late.
// On a private sound server a click is fed to the null sink "desk" (whose
// monitor is the default source); the time it reaches desk's monitor is
// the bare loop, the time it reaches "plain" (the test's speaker) through
// the microphone test is ours. Goal: ours - bare <= 300 ms.

#include "app/controllers/call_controller.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>

#include "app/controllers/environment.h"
#include "app/controllers/environment_testing.h"
#include "app/controllers/controllers_testing.h"
#include "engine/src/linux/pulse/pulse_testing.h"

namespace {

using tolvenbridge::app::CallController;
using Clock = std::chrono::steady_clock;

// The first time a block louder than the threshold arrives.
struct Arrival {
    std::atomic<int64_t> at{0};
    void reset() { at = 0; }
    void hear(const tolvenbridge::AudioFrame& frame) {
        if (at.load() != 0) return;
        for (float s : frame.sample_span()) {
            if (std::abs(s) > 0.1f) {
                at = Clock::now().time_since_epoch().count();
                return;
            }
        }
    }
};

void BM_MicTestDelay(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "mic_test_bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    tolvenbridge::testing::PrivateSoundServer server;
    if (!server.ok()) {
        state.SkipWithError(server.reason().c_str());
        return;
    }
    tolvenbridge::app::testing::TempDefaultSettings defaults;
    tolvenbridge::app::testing::FakeEnvironment fake;
    CallController::Environment env = fake.make();
    CallController::Environment system = CallController::Environment::system();
    env.makeMicrophone = system.makeMicrophone;
    env.makeSpeaker = system.makeSpeaker;
    env.listMicrophones = system.listMicrophones;
    env.listSpeakers = system.listSpeakers;
    env.voiceSettings = system.voiceSettings;
    CallController c(std::move(env));
    c.setEchoCancellation(false);
    c.setNoiseSuppression(false);
    c.setGainControl(false);
    c.setSpeakerDevice("plain");
    c.toggleMicTest();
    if (!c.testingMic()) {
        state.SkipWithError("the microphone test did not start");
        return;
    }
    Arrival bare, ours;
    auto reference = system.makeSystemSound("desk");
    auto played = system.makeSystemSound("plain");
    if (!reference || !played ||
        !reference->start([&](tolvenbridge::AudioFrame f) { bare.hear(f); }, [](tolvenbridge::Result<void>) {}).ok() ||
        !played->start([&](tolvenbridge::AudioFrame f) { ours.hear(f); }, [](tolvenbridge::Result<void>) {}).ok()) {
        state.SkipWithError("the monitors did not open");
        return;
    }
    QByteArray click(48000 / 10 * 2, 0);
    auto* s = reinterpret_cast<int16_t*>(click.data());
    for (int i = 0; i < 2400; ++i) s[i] = static_cast<int16_t>(20000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    // The streams take a moment to run after they open.
    QTest::qWait(1000);
    double worst_ms = 0, sum_ms = 0;
    int n = 0;
    for (auto _ : state) {
        QTest::qWait(300);
        bare.reset();
        ours.reset();
        QProcess pacat;
        pacat.start("pacat", {"--playback", "--device=desk", "--format=s16le", "--rate=48000", "--channels=1"});
        pacat.waitForStarted();
        pacat.write(click);
        pacat.closeWriteChannel();
        pacat.waitForFinished(10000);
        (void)QTest::qWaitFor([&] { return bare.at.load() != 0 && ours.at.load() != 0; }, 3000);
        if (bare.at.load() == 0 || ours.at.load() == 0) {
            state.SkipWithError(bare.at.load() == 0 ? "the click did not reach desk's monitor"
                                                    : "the click did not come back on plain");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::duration(ours.at - bare.at)).count();
        worst_ms = std::max(worst_ms, ms);
        sum_ms += ms;
        ++n;
    }
    reference->stop();
    played->stop();
    c.stopMicTest();
    if (n > 0) {
        state.counters["mean_extra_ms"] = sum_ms / n;
        state.counters["worst_extra_ms"] = worst_ms;
    }
    state.counters["goal_extra_ms"] = 300;
}
BENCHMARK(BM_MicTestDelay)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
