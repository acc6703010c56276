// Reading the counter from one picture, as the receiving side of a call
// test does for every picture it is handed: at 720p NV12 (the share as
// sent) and at 1080p BGRA (a whole screen), beside one plain pass over the
// same picture's luma, the least any reader must pay.

#include "engine/src/call/e2e/counter_code.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace tolvenbridge;

VideoFrame picture(PixelFormat format, uint32_t width, uint32_t height) {
    PictureBlock block(PixelFormat::BGRA, width, height);
    e2e::draw_counter(block.planes[0].data, block.planes[0].stride, width, height, 4321);
    VideoFrame bgra = block.stamp(0, {});
    return format == PixelFormat::BGRA ? bgra : convert(bgra, format, {}).value();
}

void args(benchmark::internal::Benchmark* b) {
    b->Args({static_cast<int>(PixelFormat::NV12), 1280, 720})->Args({static_cast<int>(PixelFormat::BGRA), 1920, 1080});
}

void BM_ReadCounter(benchmark::State& state) {
    const VideoFrame f = picture(static_cast<PixelFormat>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                                 static_cast<uint32_t>(state.range(2)));
    if (e2e::read_counter(f) != 4321u) state.SkipWithError("the picture does not read");
    for (auto _ : state) benchmark::DoNotOptimize(e2e::read_counter(f));
}
BENCHMARK(BM_ReadCounter)->Apply(args)->Unit(benchmark::kMillisecond);

// The reference: every pixel's first byte summed, row by row.
void BM_OnePassOverThePixels(benchmark::State& state) {
    const VideoFrame f = picture(static_cast<PixelFormat>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                                 static_cast<uint32_t>(state.range(2)));
    const uint32_t step = f.format == PixelFormat::BGRA ? 4 : 1;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t y = 0; y < f.height; ++y) {
            const uint8_t* row = f.planes[0].data + static_cast<int64_t>(y) * f.planes[0].stride;
            for (uint32_t x = 0; x < f.width; ++x) sum += row[x * step];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_OnePassOverThePixels)->Apply(args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
