// One mixing pass of the call's speaker: six producers of 480 stereo frames
// (10 ms at 48 kHz) summed with gains and limited, beside the same sum and
// limit written as the plain loops one would write first, over six ready
// buffers with no callbacks, locks or copies. Every global operator new is
// counted; a warm pass must allocate nothing.

#include "engine/src/core/core_testing.h"
#include "engine/src/devices/audio_mixer.h"
#include "engine/src/devices/devices_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using tolvenbridge::AudioMixer;
using tolvenbridge::testing::FakeOutput;
using tolvenbridge::testing::FakeOutputLog;

constexpr size_t kFloats = 480 * 2;

class AllocationCount {
public:
    explicit AllocationCount(benchmark::State& state)
        : state_(state), start_(tolvenbridge::testing::heap_allocations.load()) {}
    ~AllocationCount() {
        const uint64_t made = tolvenbridge::testing::heap_allocations.load() - start_;
        state_.counters["allocs/iter"] =
            benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
        if (made != 0) state_.SkipWithError("a warm mixing pass allocated");
    }

private:
    benchmark::State& state_;
    uint64_t start_;
};

// Each producer copies its own ready block, as a sound player copies decoded
// sound.
std::vector<std::vector<float>> make_blocks(size_t count) {
    std::vector<std::vector<float>> blocks(count, std::vector<float>(kFloats));
    for (size_t b = 0; b < count; ++b) {
        for (size_t i = 0; i < kFloats; ++i) blocks[b][i] = static_cast<float>((i * 7 + b * 13) % 200) / 400.0f - 0.25f;
    }
    return blocks;
}

void BM_MixerPass(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    auto log = std::make_shared<FakeOutputLog>();
    FakeOutput device(log);
    AudioMixer mixer(device);
    const auto blocks = make_blocks(count);
    std::vector<std::unique_ptr<AudioMixer::Input>> inputs;
    for (size_t b = 0; b < count; ++b) {
        inputs.push_back(mixer.make_input());
        if (count > 1) inputs.back()->set_gain(0.5f);
        const float* source = blocks[b].data();
        inputs.back()->start(
            [source](std::span<float> out, int64_t) { std::memcpy(out.data(), source, out.size_bytes()); }, nullptr);
    }
    std::vector<float> out(kFloats);
    log->pull(out, 0);  // warm: the scratch buffer grows here
    {
        AllocationCount count_allocs(state);
        int64_t heard = 0;
        for (auto _ : state) {
            log->pull(out, heard += 10'000);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count * 480));
    for (auto& input : inputs) input.reset();
}
BENCHMARK(BM_MixerPass)->Arg(6)->Arg(1)->ArgName("inputs");

// Reference: the same sum and limit as plain loops.
void BM_BareSum(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const auto blocks = make_blocks(count);
    std::vector<float> out(kFloats);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        for (const auto& block : blocks) {
            for (size_t i = 0; i < kFloats; ++i) out[i] += 0.5f * block[i];
        }
        for (float& s : out) s = std::min(1.0f, std::max(-1.0f, s));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count * 480));
}
BENCHMARK(BM_BareSum)->Arg(6)->ArgName("inputs");

}  // namespace

BENCHMARK_MAIN();
