// Opus encoding of voice as the publication sends it: 48 kHz mono, 64 kbit/s,
// 20 ms frames, 15 % expected loss. "rtf" is the real-time factor (time per
// 20 ms of sound / 20 ms; the goal is at most 0.03) and "p99_us" the 99th
// percentile of one block's time. libopus called directly with the same
// settings runs in the same binary as the reference: the difference is the
// encoder's own cost.

#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/opus_codec.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrame = 960;  // 20 ms
constexpr uint64_t kSeconds = 10;

const std::vector<float>& sound() {
    static const std::vector<float> s = testing::voiced_speech(kRate, 1, kRate * kSeconds);
    return s;
}

void report(benchmark::State& state, std::vector<int64_t>& took_ns, double sound_us_per_block) {
    std::sort(took_ns.begin(), took_ns.end());
    double total = 0;
    for (int64_t t : took_ns) total += static_cast<double>(t);
    const double mean_us = took_ns.empty() ? 0 : total / static_cast<double>(took_ns.size()) / 1000.0;
    state.counters["rtf"] = mean_us / sound_us_per_block;
    state.counters["p99_us"] =
        took_ns.empty() ? 0 : static_cast<double>(took_ns[std::min(took_ns.size() - 1, took_ns.size() * 99 / 100)]) / 1000.0;
}

// Blocks of `block` frames through OpusAudioEncoder.
void ours(benchmark::State& state) {
    const uint64_t block = static_cast<uint64_t>(state.range(0));
    AudioEncoderConfig config;
    config.codec = 64;
    config.format = {kRate, 1};
    config.bitrate = 64000;
    config.frame_duration = 20000;
    config.expected_loss = 15;
    std::unique_ptr<AudioEncoder> enc = std::move(make_audio_encoder(config)).value();
    std::vector<AudioFrame> blocks;
    for (uint64_t at = 0; at + block <= sound().size(); at += block) {
        SampleBlock b(config.format, block);
        std::memcpy(b.samples, sound().data() + at, block * sizeof(float));
        blocks.push_back(b.stamp(static_cast<int64_t>(at * 1'000'000 / kRate)));
    }
    uint64_t bytes = 0;
    auto count = [&](const EncodedFrame& f) { bytes += f.payload.size(); };
    const PacketCallback callback = PacketCallback::of(count);
    std::vector<int64_t> took;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Result<void> r = enc->encode(blocks[i], callback);
        took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        if (!r.ok()) state.SkipWithError("encode failed");
        i = (i + 1) % blocks.size();
    }
    report(state, took, static_cast<double>(block) * 1e6 / kRate);
    state.counters["kbit/s"] = static_cast<double>(bytes) * 8 / (static_cast<double>(state.iterations() * block) / kRate) / 1000;
}

// 20 ms frames straight into libopus.
void libopus(benchmark::State& state) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
    std::vector<uint8_t> out(4000);
    std::vector<int64_t> took;
    const size_t frames = sound().size() / kFrame;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int n = opus_encode_float(enc, sound().data() + i * kFrame, kFrame, out.data(), 4000);
        took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(n);
        i = (i + 1) % frames;
    }
    opus_encoder_destroy(enc);
    report(state, took, 20000);
}

}  // namespace

BENCHMARK(ours)->Name("OpusEncode/ours/20ms_blocks")->Arg(960);
BENCHMARK(ours)->Name("OpusEncode/ours/10ms_blocks")->Arg(480);
BENCHMARK(libopus)->Name("OpusEncode/libopus_direct/20ms_frames");

BENCHMARK_MAIN();
