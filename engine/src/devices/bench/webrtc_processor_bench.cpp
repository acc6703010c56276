// The voice processor at 48 kHz mono in 10 ms chunks: one iteration gives
// the library one chunk of the far end and one of the microphone, which
// hears that far end 60 ms later at -6 dB over a talker.
//
// "rtf" is the real-time factor, time per chunk / 10 ms (goal: at most 0.02
// with every switch on); "p99_us" the 99th percentile of one chunk's time.
// The "off" run is the same audio with the three switches off, where only
// the voice detector and the wrapper's own chunking run: the reference.

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/webrtc_processor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate / 100;
constexpr size_t kFrames = kRate * 10;
constexpr size_t kEchoDelay = kRate * 60 / 1000;

void BM_VoiceProcessing(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    const std::vector<float> far = testing::white(kFrames, 21, 0.1F);
    const std::vector<float> talk = testing::speech_like(kRate, kFrames, 22, 0.05F);
    std::vector<float> mic(kFrames);
    for (size_t i = 0; i < kFrames; ++i) mic[i] = 0.5F * far[(i + kFrames - kEchoDelay) % kFrames] + talk[i];

    const AudioFormat format{kRate, 1};
    VoiceProcessingConfig config;
    config.capture = config.render = format;
    config.echo_cancellation = config.noise_suppression = config.gain_control = on;
    Clock& clock = SteadyClock::instance();
    auto made = make_audio_processor(config, clock);
    if (!made.ok()) {
        state.SkipWithError("no voice processor");
        return;
    }
    AudioProcessor& processor = *made.value();
    // Whole frames made up front, so that the loop times the processing.
    std::vector<AudioFrame> frames;
    for (size_t n = 0; n < kFrames; n += kChunk) {
        SampleBlock block(format, kChunk);
        std::copy_n(mic.begin() + static_cast<ptrdiff_t>(n), kChunk, block.samples);
        frames.push_back(block.stamp(0));
    }

    std::vector<int64_t> took;
    took.reserve(1 << 16);
    size_t next = 0;
    int64_t total = 0;
    for (auto _ : state) {
        const size_t i = next++ % frames.size();
        const int64_t now = clock.now().time_since_epoch().count();
        frames[i].time = now - 10000;
        const auto t0 = std::chrono::steady_clock::now();
        processor.analyze_render(std::span<const float>(far).subspan(i * kChunk, kChunk), now + 20000);
        auto out = processor.process_capture(frames[i]);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out);
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        total += ns;
        if (took.size() < took.capacity()) took.push_back(ns);
    }
    std::sort(took.begin(), took.end());
    state.counters["p99_us"] = took.empty() ? 0 : static_cast<double>(took[took.size() * 99 / 100]) / 1000.0;
    state.counters["rtf"] =
        state.iterations() ? static_cast<double>(total) / static_cast<double>(state.iterations()) / 1e7 : 0;
    state.counters["voiced"] = processor.voice_detected();
}
BENCHMARK(BM_VoiceProcessing)->Name("voice_processing/48k_mono_10ms")->ArgName("on")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
