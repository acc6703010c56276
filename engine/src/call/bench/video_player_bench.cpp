// The video player on the real clock: 720p H.264 from libx264 at 60 pictures
// a second through the player into a counting sink, reporting how late each
// picture is shown after its due time (p50, p99) and the decode time per
// picture beside the bare decoder on the same packets in the same run (the
// player should add at most 5 %), and the time from a queue overflow to the
// next key frame shown.

#include "engine/src/call/call_testing.h"
#include "engine/src/call/metrics.h"
#include "engine/src/call/video_player.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/devices/video_decoder.h"
#include "engine/src/devices/video_encoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace tolvenbridge;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr int64_t kPeriod = 16'667;
constexpr size_t kFrames = 240;
constexpr size_t kKeyEvery = 60;

// The stream once: libx264 packets with a key frame every second.
const std::vector<EncodedFrame>& packets() {
    static const std::vector<EncodedFrame> all = [] {
        std::vector<EncodedFrame> out;
        VideoEncoderConfig c;
        c.codec = 1;
        c.width = kWidth;
        c.height = kHeight;
        c.frame_rate_num = 60;
        c.frame_rate_den = 1;
        c.bitrate = 4'000'000;
        c.encoder = "libx264";
        auto made = make_video_encoder(c);
        if (!made) return out;
        std::unique_ptr<VideoEncoder> encoder = std::move(made).value();
        auto keep = [&out](const EncodedFrame& f) {
            EncodedFrame copy = f;
            copy.stream_id = 1;
            copy.frame_number = static_cast<int64_t>(out.size());
            copy.payload = Buffer::allocate(f.payload.size(), kMediaHeadroom);
            std::copy_n(f.payload.data(), f.payload.size(), copy.payload.extend(f.payload.size()));
            out.push_back(std::move(copy));
        };
        for (size_t i = 0; i < kFrames; ++i) {
            const VideoFrame p = tolvenbridge::testing::moving_picture(PixelFormat::NV12, kWidth, kHeight, static_cast<int>(i),
                                                         static_cast<int64_t>(i) * kPeriod);
            if (!encoder->encode(p, i % kKeyEvery == 0, PacketCallback::of(keep))) return std::vector<EncodedFrame>{};
        }
        (void)encoder->flush(PacketCallback::of(keep));
        return out;
    }();
    return all;
}

EncodedFrame copy_of(const EncodedFrame& f, int64_t number, int64_t time) {
    EncodedFrame c = f;
    c.frame_number = number;
    c.timestamp = time;
    return c;
}

int64_t steady_now() { return SteadyClock::instance().now().time_since_epoch().count(); }

void BM_BareDecoder(benchmark::State& state) {
    const auto& stream = packets();
    if (stream.empty()) {
        state.SkipWithError("no libx264");
        return;
    }
    VideoDecoderConfig c;
    c.codec = 1;
    auto made = make_video_decoder(c);
    if (!made) {
        state.SkipWithError("no H.264 decoder");
        return;
    }
    std::unique_ptr<VideoDecoder> decoder = std::move(made).value();
    uint64_t pictures = 0;
    auto count = [&pictures](const VideoFrame&) { ++pictures; };
    size_t i = 0;
    for (auto _ : state) {
        if (!decoder->decode(stream[i % stream.size()], PictureCallback::of(count))) state.SkipWithError("refused");
        ++i;
    }
    state.counters["pictures"] = static_cast<double>(pictures);
}

// A viewer in a room whose other member offers the stream.
struct Viewing {
    Viewing() : sender(room.add(1)), viewer(room.add(2)) {
        room.link(sender, viewer);
        description.id = 1;
        description.codec = Codec::H264;
        description.format = VideoInfo{kWidth, kHeight, 60, 1};
        description.latency = 250'000;
        description.name = "screen";
        published = sender.session->publish(description, std::nullopt).ok();
        room.pump();
    }
    tolvenbridge::testing::Room room;
    tolvenbridge::testing::Member& sender;
    tolvenbridge::testing::Member& viewer;
    StreamDescription description;
    bool published = false;
};

// The player's decode time on the same packets as the bare decoder, one
// frame at a time: each waits until its picture was shown.
void BM_PlayerOneAtATime(benchmark::State& state) {
    const auto& stream = packets();
    Viewing v;
    if (stream.empty() || !v.published) {
        state.SkipWithError("no libx264 or not published");
        return;
    }
    std::atomic<uint64_t> shown{0};
    VideoPlayer player(*v.viewer.session, v.sender.id, v.description, [&](VideoFrame) { ++shown; },
                       VideoPlayerConfig{}, SteadyClock::instance());
    if (!player.start().ok()) {
        state.SkipWithError("no start");
        return;
    }
    v.room.pump();
    int64_t number = 0;
    for (auto _ : state) {
        const uint64_t before = shown.load();
        const size_t i = static_cast<size_t>(number) % stream.size();
        player.receive(copy_of(stream[i], number, static_cast<int64_t>(i) * kPeriod));
        ++number;
        while (shown.load() == before) std::this_thread::yield();
    }
    const VideoPlayerStats s = player.stats();
    const uint64_t decoded = s.received - s.dropped;
    state.counters["decode_us_per_picture"] =
        decoded ? static_cast<double>(s.decode_time) / static_cast<double>(decoded) : 0;
}

// A viewer's player fed the stream at 60 frames a second on the real clock.
void BM_PlayerAt60(benchmark::State& state) {
    const auto& stream = packets();
    if (stream.empty()) {
        state.SkipWithError("no libx264");
        return;
    }
    Viewing v;
    if (!v.published) {
        state.SkipWithError("not published");
        return;
    }

    std::mutex mutex;
    Histogram lateness;
    std::atomic<int64_t> offset{std::numeric_limits<int64_t>::max()};  // the smallest arrival minus media time
    std::atomic<uint64_t> shown{0};
    std::atomic<int64_t> key_time{-1};
    std::atomic<int64_t> key_shown{0};
    VideoPlayer* player_ptr = nullptr;
    auto sink = [&](VideoFrame p) {
        const int64_t t = steady_now();
        const int64_t due = p.time + offset.load() + (player_ptr ? player_ptr->stats().delay : 0);
        {
            std::lock_guard lock(mutex);
            lateness.add(std::max<int64_t>(t - due, 0));
        }
        if (p.time == key_time.load()) key_shown = t;
        ++shown;
    };
    VideoPlayer player(*v.viewer.session, v.sender.id, v.description, sink, VideoPlayerConfig{}, SteadyClock::instance());
    player_ptr = &player;
    if (!player.start().ok()) {
        state.SkipWithError("no start");
        return;
    }
    v.room.pump();

    int64_t number = 0;
    int64_t media = 0;
    uint64_t fed = 0;
    std::vector<int64_t> recoveries;
    for (auto _ : state) {
        // One second of pictures, paced.
        const int64_t began = steady_now();
        for (size_t i = 0; i < stream.size() && i < kKeyEvery * 2; ++i) {
            const int64_t at = began + static_cast<int64_t>(i) * kPeriod;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(at)));
            const int64_t now = steady_now();
            offset = std::min(offset.load(), now - media);
            player.receive(copy_of(stream[i], number++, media));
            media += kPeriod;
            ++fed;
        }
        // An overflow: 17 frames at once, then the frames up to the next key
        // frame, which restarts the picture.
        const int64_t overflow = steady_now();
        for (size_t i = 0; i < 17; ++i) {
            player.receive(copy_of(stream[kKeyEvery * 2 + i], number++, media));
            media += kPeriod;
        }
        key_shown = 0;
        for (size_t i = kKeyEvery * 2 + 17; i <= kKeyEvery * 3; ++i) {
            if (i == kKeyEvery * 3) key_time = media;
            player.receive(copy_of(stream[i], number++, media));
            media += kPeriod;
        }
        while (key_shown.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        recoveries.push_back(key_shown.load() - overflow);
        // Back to a key frame at the start of the stream for the next round.
        player.receive(copy_of(stream[0], number++, media));
        media += kPeriod;
    }
    const VideoPlayerStats s = player.stats();
    const uint64_t decoded = s.received - s.dropped;
    std::lock_guard lock(mutex);
    state.counters["late_p50_us"] = static_cast<double>(lateness.percentile(0.5));
    state.counters["late_p99_us"] = static_cast<double>(lateness.percentile(0.99));
    state.counters["decode_us_per_picture"] = decoded ? static_cast<double>(s.decode_time) / static_cast<double>(decoded) : 0;
    std::sort(recoveries.begin(), recoveries.end());
    state.counters["recovery_us_median"] = recoveries.empty() ? 0 : static_cast<double>(recoveries[recoveries.size() / 2]);
    state.counters["shown"] = static_cast<double>(shown.load());
    state.counters["fed_paced"] = static_cast<double>(fed);
}

BENCHMARK(BM_BareDecoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlayerOneAtATime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlayerAt60)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
