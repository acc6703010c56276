// The voice path's per-block costs on a device thread: one microphone block
// through processing, meter, gate and the Opus encoder (10 and 20 ms
// blocks), and one 10 ms pull of the audio player with its decode or
// concealment, each with its 99th percentile per block; beside them the Opus
// encoder and decoder alone on the same sound, as the reference.

#include "engine/src/call/audio_player.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/opus_codec.h"
#include "engine/src/media/media_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr AudioFormat kMic{48'000, 1};
constexpr AudioFormat kSpeaker{48'000, 2};

class Percentile {
public:
    void add(std::chrono::steady_clock::duration d) {
        samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void report(benchmark::State& state) {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        state.counters["p99_us"] = samples_[samples_.size() * 99 / 100];
    }

private:
    std::vector<double> samples_;
};

AudioEncoderConfig voice_encoder(int64_t frame) { return {64, kMic, false, 64'000, frame, false, 15}; }

void BM_MicrophoneBlock(benchmark::State& state) {
    const int64_t frame = state.range(0);
    const uint64_t frames = static_cast<uint64_t>(frame) * 48 / 1000;
    SteadyClock clock;
    VoiceChannel channel(VoiceSettings{kMic, kSpeaker}, clock);
    auto log = std::make_shared<testing::FakeSourceLog>();
    std::unique_ptr<AudioSource> mic = channel.microphone(std::make_unique<testing::FakeSource>(log, kMic));
    auto encoder = std::move(make_audio_encoder(voice_encoder(frame))).value();
    uint64_t packets = 0;
    auto count = [&](const EncodedFrame&) { ++packets; };
    const PacketCallback callback = PacketCallback::of(count);
    (void)mic->start([&](AudioFrame f) { (void)encoder->encode(f, callback); }, {});
    channel.set_noise_gate(0.2f);
    const std::vector<float> speech = testing::speech_like(48'000, frames * 100, 5);
    std::vector<AudioFrame> blocks;
    for (int i = 0; i < 100; ++i) {
        blocks.push_back(testing::sound_block(kMic, std::span<const float>(speech).subspan(frames * i, frames), i * frame));
    }
    Percentile p99;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        log->sink(blocks[i++ % blocks.size()]);
        p99.add(std::chrono::steady_clock::now() - start);
    }
    p99.report(state);
    state.counters["packets"] = static_cast<double>(packets);
    mic->stop();
}
BENCHMARK(BM_MicrophoneBlock)->Arg(10'000)->Arg(20'000);

void BM_OpusEncodeAlone(benchmark::State& state) {
    const int64_t frame = state.range(0);
    const uint64_t frames = static_cast<uint64_t>(frame) * 48 / 1000;
    auto encoder = std::move(make_audio_encoder(voice_encoder(frame))).value();
    auto drop = [](const EncodedFrame&) {};
    const PacketCallback callback = PacketCallback::of(drop);
    const std::vector<float> speech = testing::speech_like(48'000, frames * 100, 5);
    std::vector<AudioFrame> blocks;
    for (int i = 0; i < 100; ++i) {
        blocks.push_back(testing::sound_block(kMic, std::span<const float>(speech).subspan(frames * i, frames), i * frame));
    }
    Percentile p99;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        (void)encoder->encode(blocks[i++ % blocks.size()], callback);
        p99.add(std::chrono::steady_clock::now() - start);
    }
    p99.report(state);
}
BENCHMARK(BM_OpusEncodeAlone)->Arg(10'000)->Arg(20'000);

std::vector<EncodedFrame> voice_frames(size_t n) {
    auto encoder = std::move(make_audio_encoder(voice_encoder(20'000))).value();
    std::vector<EncodedFrame> out;
    auto keep = [&](const EncodedFrame& f) { out.push_back(f); };
    const std::vector<float> speech = testing::speech_like(48'000, 960 * n, 9);
    for (size_t i = 0; i < n; ++i) {
        (void)encoder->encode(testing::sound_block(kMic, std::span<const float>(speech).subspan(960 * i, 960),
                                                   static_cast<int64_t>(i) * 20'000),
                              PacketCallback::of(keep));
    }
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].stream_id = 2;
        out[i].frame_number = static_cast<int64_t>(i) + 1;
        out[i].timestamp = static_cast<int64_t>(i) * 20'000;
    }
    return out;
}

// Pulls of 10 ms with a 20 ms frame arriving every other pull and one in
// twenty lost, so that decoding and concealment both take their share.
void BM_PlayOut(benchmark::State& state) {
    testing::Room room;
    testing::Member& publisher = room.add(1);
    testing::Member& viewer = room.add(2);
    room.link(publisher, viewer);
    (void)publisher.session->publish(testing::voice());
    room.pump();
    testing::FakeClock clock(testing::kStart);
    auto log = std::make_shared<testing::FakeOutputLog>();
    testing::FakeOutput output(log, kSpeaker);
    AudioPlayer player(*viewer.session, publisher.id, testing::voice(), output, {}, {}, clock);
    (void)player.start();
    const std::vector<EncodedFrame> frames = voice_frames(500);
    std::vector<float> samples(960);
    Percentile p99;
    int64_t pull = 0;
    int64_t number = 0;
    for (auto _ : state) {
        if (pull % 2 == 0) {
            EncodedFrame f = frames[static_cast<size_t>(number) % frames.size()];
            ++number;
            f.frame_number = number;
            f.timestamp = number * 20'000;
            if (number % 20 != 0) player.receive(std::move(f));
        }
        const int64_t heard = clock.now().time_since_epoch().count();
        const auto start = std::chrono::steady_clock::now();
        log->pull(samples, heard);
        p99.add(std::chrono::steady_clock::now() - start);
        clock.advance(10'000);
        ++pull;
    }
    p99.report(state);
}
BENCHMARK(BM_PlayOut);

void BM_OpusDecodeAlone(benchmark::State& state) {
    auto decoder = std::move(make_audio_decoder(AudioDecoderConfig{64, kSpeaker, {}})).value();
    const std::vector<EncodedFrame> frames = voice_frames(500);
    Percentile p99;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = decoder->decode(frames[i++ % frames.size()]);
        benchmark::DoNotOptimize(out);
        p99.add(std::chrono::steady_clock::now() - start);
    }
    p99.report(state);
}
BENCHMARK(BM_OpusDecodeAlone);

}  // namespace

BENCHMARK_MAIN();
