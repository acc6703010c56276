// The controller is built once when the window loads, cues included: the
// goal is 15 ms. A setter writes through a fresh settings object as the
// store's own write does: the goal is at most 1.2 times that write, both
// measured here in the same run.

#include "app/controllers/call_controller.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment_testing.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QSettings>

#include <chrono>

namespace {

using tolvenbridge::app::CallController;
using tolvenbridge::app::testing::FakeEnvironment;

void BM_Construction(benchmark::State& state) {
    FakeEnvironment fake;
    // A store as a user's looks after a while.
    fake.store("share/frameRate", 30);
    fake.store("audio/noiseGate", 0.2);
    fake.store("devices/microphone/id", "mic");
    fake.store("hearing/" + QString(64, 'a') + "/volume", 0.5);
    for (auto _ : state) {
        CallController controller(fake.make());
        benchmark::DoNotOptimize(controller.cues().joined.data());
    }
    state.counters["goal_ms"] = 15;
}
BENCHMARK(BM_Construction)->Unit(benchmark::kMillisecond);

// Alternates a setter's value and, beside it, the same key's write through
// a fresh settings object; reports the setter's time and the ratio.
void BM_SetterBesideFreshWrite(benchmark::State& state) {
    FakeEnvironment fake;
    CallController controller(fake.make());
    using clock = std::chrono::steady_clock;
    clock::duration setter{}, write{};
    int n = 0;
    for (auto _ : state) {
        const bool odd = n++ % 2;
        const int rate = odd ? 60 : 30;
        // Each goes first every other time, so neither pays for the other.
        clock::duration took_write{}, took_setter{};
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = clock::now();
            if ((turn == 0) == odd) {
                QSettings(fake.ini(), QSettings::IniFormat).setValue("share/latencyMs", odd ? 250 : 500);
                took_write = clock::now() - t0;
            } else {
                controller.setShareFrameRate(rate);
                took_setter = clock::now() - t0;
            }
        }
        write += took_write;
        setter += took_setter;
        state.SetIterationTime(std::chrono::duration<double>(took_setter).count());
    }
    const double setter_us = std::chrono::duration<double, std::micro>(setter).count() / n;
    const double write_us = std::chrono::duration<double, std::micro>(write).count() / n;
    state.counters["setter_us"] = setter_us;
    state.counters["fresh_write_us"] = write_us;
    state.counters["ratio"] = setter_us / write_us;
    state.counters["goal_ratio"] = 1.2;
}
BENCHMARK(BM_SetterBesideFreshWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
