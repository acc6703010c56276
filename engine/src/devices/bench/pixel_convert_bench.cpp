// The pixel-format conversions of a 1920 x 1080 picture, each beside
// libswscale doing the same conversion (nearest-neighbour, no scaling, the
// same BT.709 limited matrix) in the same run, so each figure reads as a
// ratio. Run on one core (taskset -c N) for comparable figures: libswscale
// here is single-threaded too.

#include "engine/src/devices/av_support.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/video_frame.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr VideoColor kColor{ColorMatrix::Bt709, ColorRange::Limited};

VideoFrame noise_picture(PixelFormat format) {
    std::mt19937 random(7);
    if (format == PixelFormat::BGRA) {
        return testing::rgb_picture(format, kWidth, kHeight, [&](uint32_t, uint32_t) {
            return testing::Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                static_cast<uint8_t>(random())};
        });
    }
    return testing::filled_picture(format, kWidth, kHeight,
                                   [&](unsigned, uint64_t, uint64_t) { return static_cast<uint8_t>(random()); });
}

void set_pictures_per_second(benchmark::State& state) {
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Whether two pictures agree to within the rounding of two ways of doing the
// same arithmetic (one step of 255 in any sample). From RGB only the luma
// compares: nearest-neighbour chroma takes one pixel where ours averages
// four, so on noise the two differ by design.
bool same_picture(const VideoFrame& a, const VideoFrame& b, bool luma_only) {
    for (unsigned p = 0; p < (luma_only ? 1 : plane_count(a.format)); ++p) {
        const std::vector<uint8_t> x = testing::plane_bytes(a, p);
        const std::vector<uint8_t> y = testing::plane_bytes(b, p);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::abs(x[i] - y[i]) > 1) return false;
        }
    }
    return true;
}

void ours(benchmark::State& state, PixelFormat from, PixelFormat to) {
    const VideoFrame source = noise_picture(from);
    for (auto _ : state) {
        Result<VideoFrame> out = convert(source, to, kColor);
        benchmark::DoNotOptimize(out.value().planes[0].data);
    }
    set_pictures_per_second(state);
}

void swscale(benchmark::State& state, PixelFormat from, PixelFormat to) {
    const VideoFrame source = noise_picture(from);
    SwsContext* context = sws_getContext(kWidth, kHeight, pixel_format_to_av(from), kWidth, kHeight,
                                         pixel_format_to_av(to), SWS_POINT, nullptr, nullptr, nullptr);
    if (context == nullptr) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    // RGB in full range to BT.709 limited YUV, as ours converts.
    const int* table = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, table, 1, table, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* const src[4] = {source.planes[0].data, source.planes[1].data, source.planes[2].data, nullptr};
    const int src_stride[4] = {static_cast<int>(source.planes[0].stride), static_cast<int>(source.planes[1].stride),
                               static_cast<int>(source.planes[2].stride), 0};
    auto run = [&] {
        // Into a new pooled picture each time, as convert makes one.
        PictureBlock block(to, kWidth, kHeight);
        uint8_t* const dst[4] = {block.planes[0].data, block.planes[1].data, block.planes[2].data, nullptr};
        const int dst_stride[4] = {static_cast<int>(block.planes[0].stride), static_cast<int>(block.planes[1].stride),
                                   static_cast<int>(block.planes[2].stride), 0};
        sws_scale(context, src, src_stride, 0, kHeight, dst, dst_stride);
        return block.stamp(0, kColor);
    };
    if (!same_picture(run(), convert(source, to, kColor).value(), from == PixelFormat::BGRA)) {
        state.SkipWithError("libswscale made a different picture: the figures would not compare");
    }
    for (auto _ : state) {
        VideoFrame out = run();
        benchmark::DoNotOptimize(out.planes[0].data);
    }
    sws_freeContext(context);
    set_pictures_per_second(state);
}

BENCHMARK_CAPTURE(ours, bgra_to_nv12, PixelFormat::BGRA, PixelFormat::NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(swscale, bgra_to_nv12, PixelFormat::BGRA, PixelFormat::NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ours, i420_to_nv12, PixelFormat::I420, PixelFormat::NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(swscale, i420_to_nv12, PixelFormat::I420, PixelFormat::NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ours, nv12_to_i420, PixelFormat::NV12, PixelFormat::I420)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(swscale, nv12_to_i420, PixelFormat::NV12, PixelFormat::I420)->Unit(benchmark::kMicrosecond);

void decimate_nv12(benchmark::State& state) {
    const VideoFrame source = noise_picture(PixelFormat::NV12);
    const uint32_t divisor = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        Result<VideoFrame> out = decimate(source, divisor);
        benchmark::DoNotOptimize(out.value().planes[0].data);
    }
    set_pictures_per_second(state);
}
BENCHMARK(decimate_nv12)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
