// The video publisher's cost over its encoder: 1080p60 NV12 pictures through
// the publisher with libx264 beside the bare encoder on the same pictures in
// the same run (the publisher should add at most 5 % per picture), then a
// paced run at 60 pictures a second that reports skipped / captured and the
// encode time per picture, the time from a key-frame request to the key frame
// sent with an idle source, and a 1080 to 720 scale in memory.

#include "engine/src/call/call_testing.h"
#include "engine/src/call/video_publisher.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/scaler.h"
#include "engine/src/devices/video_encoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

const std::vector<VideoFrame>& pictures() {
    static const std::vector<VideoFrame> all = [] {
        std::vector<VideoFrame> out;
        for (int i = 0; i < 16; ++i) out.push_back(tolvenbridge::testing::moving_picture(PixelFormat::NV12, kWidth, kHeight, i, 0));
        return out;
    }();
    return all;
}

VideoEncoderConfig x264() {
    VideoEncoderConfig c;
    c.codec = 1;
    c.width = kWidth;
    c.height = kHeight;
    c.frame_rate_num = 60;
    c.frame_rate_den = 1;
    c.bitrate = 6'000'000;
    c.encoder = "libx264";
    c.allow_hardware = false;
    return c;
}

VideoFrame at(size_t i) {
    VideoFrame f = pictures()[i % pictures().size()];
    f.time = static_cast<int64_t>(i) * 16'667;
    return f;
}

void BM_BareEncoder(benchmark::State& state) {
    auto made = make_video_encoder(x264());
    if (!made) {
        state.SkipWithError("no libx264");
        return;
    }
    std::unique_ptr<VideoEncoder> encoder = std::move(made).value();
    uint64_t packets = 0;
    auto count = [&packets](const EncodedFrame&) { ++packets; };
    size_t i = 0;
    for (auto _ : state) {
        if (!encoder->encode(at(i++), false, PacketCallback::of(count))) state.SkipWithError("refused");
    }
    state.counters["packets"] = static_cast<double>(packets);
}

// One member of a room publishing, fed one picture at a time: each waits
// until its frame was sent, so nothing is skipped and the figure is the
// publisher's whole path per picture.
struct Publishing {
    Publishing() : member(room.add(1)) {
        VideoPublisherConfig config;
        config.id = 1;
        config.name = "screen";
        config.latency = 250'000;
        config.encoder = x264();
        publisher = std::make_unique<VideoPublisher>(*member.session, config, SteadyClock::instance());
    }
    tolvenbridge::testing::Room room;
    tolvenbridge::testing::Member& member;
    tolvenbridge::testing::ScriptedSource source;
    std::unique_ptr<VideoPublisher> publisher;
};

void wait_frames(VideoPublisher& p, uint64_t n) {
    while (p.stats().frames < n) std::this_thread::yield();
}

void BM_Publisher(benchmark::State& state) {
    Publishing p;
    if (!p.publisher->start(p.source, {})) {
        state.SkipWithError("no start");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        p.source.deliver(at(i++));
        wait_frames(*p.publisher, i);
    }
    const VideoPublisherStats s = p.publisher->stats();
    state.counters["encode_us_mean"] = static_cast<double>(s.encode_time) / static_cast<double>(s.frames);
    state.counters["encode_us_longest"] = static_cast<double>(s.longest_encode);
    p.publisher->stop();
}

// Pictures every 16,667 µs of real time for as long as the run lasts.
void BM_PublisherPaced(benchmark::State& state) {
    Publishing p;
    if (!p.publisher->start(p.source, {})) {
        state.SkipWithError("no start");
        return;
    }
    size_t i = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        p.source.deliver(at(i++));
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
    }
    const VideoPublisherStats s = p.publisher->stats();
    state.counters["captured"] = static_cast<double>(s.captured);
    state.counters["skipped"] = static_cast<double>(s.skipped);
    state.counters["encode_us_mean"] = s.frames ? static_cast<double>(s.encode_time) / static_cast<double>(s.frames) : 0;
    state.counters["encode_us_longest"] = static_cast<double>(s.longest_encode);
    p.publisher->stop();
}

// A key-frame request with the source idle: the last picture again after
// the 100 ms wait, encoded and sent.
void BM_KeyFrameOnIdleSource(benchmark::State& state) {
    Publishing p;
    if (!p.publisher->start(p.source, {})) {
        state.SkipWithError("no start");
        return;
    }
    p.source.deliver(at(0));
    wait_frames(*p.publisher, 1);
    for (auto _ : state) {
        const uint64_t keys = p.publisher->stats().key_frames;
        p.publisher->request_key_frame();
        while (p.publisher->stats().key_frames == keys) std::this_thread::yield();
    }
    p.publisher->stop();
}

void BM_Scale1080To720(benchmark::State& state) {
    std::unique_ptr<Scaler> scaler = make_scaler();
    for (auto _ : state) {
        Result<VideoFrame> small = scale_picture(*scaler, pictures()[0], 1280, 720);
        if (!small) state.SkipWithError("scaling failed");
        benchmark::DoNotOptimize(small);
    }
    free_scaler(scaler.release());
}

BENCHMARK(BM_BareEncoder)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_Publisher)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_PublisherPaced)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_KeyFrameOnIdleSource)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Scale1080To720)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
