// Draw-to-sink latency of a whole call between processes: the counter
// window at 720p30 shared by side A (H.264, libx264 being this system's one
// H.264 encoder), side B's pictures read back; each picture's latency is the
// time B handed it to its view minus the time the window drew its counter.
// Beside it, A's and B's CPU per second of call, and the same codec run
// alone in this process on the same pictures (encoding and decoding), in
// the same run.

#include <benchmark/benchmark.h>

// Before the scene's support, which brings in Xlib and its macros.
#include "engine/src/devices/video_decoder.h"
#include "engine/src/devices/video_encoder.h"

#include "engine/src/call/e2e/e2e_testing.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace tolvenbridge;
using namespace std::chrono_literals;

constexpr int kSeconds = 30;
constexpr uint32_t kBitrate = 2'000'000;  // call-demo's share

// utime + stime of a running process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(f);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// CPU seconds per second of pictures of libx264 encoding, then decoding, the
// counter's 720p pictures at the share's rate.
std::pair<double, double> codec_alone(int pictures) {
    VideoEncoderConfig c;
    c.codec = 1;
    c.width = 1280;
    c.height = 720;
    c.frame_rate_num = 30;
    c.frame_rate_den = 1;
    c.bitrate = kBitrate;
    c.encoder = "libx264";
    Result<std::unique_ptr<VideoEncoder>> encoder = make_video_encoder(c);
    if (!encoder) return {0, 0};
    std::vector<EncodedFrame> packets;
    auto keep = [&packets](const EncodedFrame& f) { packets.push_back(f); };
    std::vector<VideoFrame> drawn;
    for (int n = 0; n < pictures; ++n) {
        PictureBlock block(PixelFormat::BGRA, 1280, 720);
        e2e::draw_counter(block.planes[0].data, block.planes[0].stride, 1280, 720, static_cast<uint32_t>(n));
        drawn.push_back(convert(block.stamp(int64_t{n} * 33'333, {}), PixelFormat::NV12, {}).value());
    }
    double at = process_cpu_now();
    for (const VideoFrame& f : drawn) (void)encoder.value()->encode(f, packets.empty(), PacketCallback::of(keep));
    (void)encoder.value()->flush(PacketCallback::of(keep));
    const double encode = process_cpu_now() - at;
    VideoDecoderConfig d;
    d.codec = 1;
    Result<std::unique_ptr<VideoDecoder>> decoder = make_video_decoder(d);
    if (!decoder) return {encode, 0};
    auto drop = [](const VideoFrame&) {};
    at = process_cpu_now();
    for (const EncodedFrame& p : packets) (void)decoder.value()->decode(p, PictureCallback::of(drop));
    const double decode = process_cpu_now() - at;
    const double seconds = pictures / 30.0;
    return {encode / seconds, decode / seconds};
}

void BM_DrawToSinkLatency720p(benchmark::State& state) {
    for (auto _ : state) {
        testing::CallScene scene("1280x720");
        if (!scene.why().empty()) {
            state.SkipWithError(scene.why().c_str());
            return;
        }
        std::unique_ptr<testing::GroupProcess> a = scene.demo("a", scene.a_args());
        const std::optional<std::string> link = a->wait_line("link ");
        if (!link) {
            state.SkipWithError("A did not start");
            return;
        }
        ::mkdir(scene.file("b").c_str(), 0700);
        std::unique_ptr<testing::GroupProcess> b =
            scene.demo("b", {link->substr(5), "--speaker", testing::CallSound::kPlaybackB, "--record", scene.file("b")});
        if (!b->wait_line("joined ", 20s)) {
            state.SkipWithError("B did not join");
            return;
        }
        const double a0 = cpu_seconds(a->pid()), b0 = cpu_seconds(b->pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double a_cpu = (cpu_seconds(a->pid()) - a0) / wall, b_cpu = (cpu_seconds(b->pid()) - b0) / wall;
        b->signal(SIGTERM);
        a->signal(SIGTERM);
        b->wait_exit(20s);
        a->wait_exit(20s);

        testing::Y4mPictures pictures(scene.file("b/share.y4m"));
        std::ifstream times(scene.file("b/share.times"));
        std::vector<double> latencies;
        int64_t captured = 0, handed = 0;
        while (std::optional<VideoFrame> p = pictures.next()) {
            if (!(times >> captured >> handed)) break;
            const std::optional<uint32_t> counter = e2e::read_counter(*p);
            if (!counter) continue;
            const int64_t drawn = scene.window().t0_us() + int64_t{*counter} * 1'000'000 / e2e::kCounterFps;
            latencies.push_back(static_cast<double>(handed - drawn) / 1000.0);
        }
        if (latencies.empty()) {
            state.SkipWithError("B was shown no picture that reads");
            return;
        }
        const auto [encode, decode] = codec_alone(300);
        state.SetIterationTime(wall);
        state.counters["p50_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["pictures"] = static_cast<double>(latencies.size());
        state.counters["a_cpu_per_s"] = a_cpu;
        state.counters["b_cpu_per_s"] = b_cpu;
        state.counters["x264_encode_alone_cpu_per_s"] = encode;
        state.counters["h264_decode_alone_cpu_per_s"] = decode;
    }
}
BENCHMARK(BM_DrawToSinkLatency720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
