// The six cues are made once when the controller is built, on the GUI
// thread: the goal is 5 ms for all six (37,152 samples).

#include "app/shell/sound_cues.h"

#include <benchmark/benchmark.h>

namespace {

void BM_MakeSoundCues(benchmark::State& state) {
    for (auto _ : state) {
        tolvenbridge::app::SoundCues cues = tolvenbridge::app::make_sound_cues();
        benchmark::DoNotOptimize(cues.ring.data());
    }
    state.counters["goal_ms"] = 5;
}
BENCHMARK(BM_MakeSoundCues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
