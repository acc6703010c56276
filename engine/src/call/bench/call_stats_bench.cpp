// A statistics sample of a busy call: 6 cameras, 6 voices, a watched share
// with its sound, four publications and 12 paths. diff_snapshots is measured
// beside a plain copy of the histograms a snapshot holds (every camera's and
// the share's frame intervals and the sync distances), the floor of any
// snapshot; take_snapshot over records already in memory shows what the
// snapshot's copying costs without a call's locks, and take_snapshot over a
// real call of thirteen members on loopback, its players running, what the
// call's locks and the session's figures add.

#include "engine/src/call/call_helpers.h"
#include "engine/src/call/call_stats.h"
#include "engine/src/call/call_testing.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace tolvenbridge;

libkvel::PeerId member(int i) {
    libkvel::PeerId p;
    p.bytes.fill(static_cast<uint8_t>(0x10 + i));
    return p;
}

// Every figure moves with `second`, so two snapshots a second apart differ
// in every counter and every histogram bucket that is in use.
StatsSnapshot busy(uint64_t second) {
    StatsSnapshot s;
    s.time = static_cast<int64_t>(second) * 1'000'000;
    s.cpu_time = second * 300'000;
    const char* names[] = {"screen", "sound", "camera", "voice"};
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        PublicationSample p;
        p.slot = slot;
        p.name = names[slot - 1];
        if (slot % 2 == 1) {
            VideoPublisherStats v;
            v.captured = v.frames = second * 30;
            v.bytes = second * 250'000;
            v.encode_time = second * 30 * 3'000;
            v.encoder = "h264";
            p.sender = v;
        } else {
            AudioPublisherStats a;
            a.blocks = a.frames = second * 50;
            a.bytes = second * 8'000;
            a.encoder = "opus";
            p.sender = a;
        }
        p.stream.viewers = 6;
        s.publications.push_back(p);
    }
    const auto receiver = [&](int i) {
        VideoReceiverSample r;
        r.peer = member(i);
        r.player.received = r.player.shown = second * 30;
        r.player.decode_time = second * 30 * 2'000;
        int64_t t = 0;
        for (uint64_t n = 0; n < second * 30; ++n) r.player.intervals.add(t += 30'000 + static_cast<int64_t>(n % 7) * 1'000);
        r.stream.bytes_received = second * 120'000;
        return r;
    };
    for (int i = 0; i < 6; ++i) {
        s.cameras[member(i)] = receiver(i);
        AudioPlayerStats a;
        a.frames = second * 50;
        a.buffer.played = second * 50;
        a.decoder = "opus";
        s.voices[member(i)] = a;
    }
    s.pictures = receiver(6);
    s.sound = s.voices.begin()->second;
    for (uint64_t n = 0; n < second * 30; ++n) s.sync.skew.add(static_cast<int64_t>(n % 40) * 1'000);
    s.sync.remote_value = 200'000;
    for (int i = 0; i < 12; ++i) {
        libkvel::PathStats path;
        path.established = true;
        path.bandwidth = 20'000'000;
        path.smoothed_rtt_us = 20'000;
        path.delivered = second * 1'000'000;
        path.lost = second * 1'000;
        s.paths.push_back(PathSample{member(i), path});
    }
    return s;
}

void BM_DiffSnapshots(benchmark::State& state) {
    const StatsSnapshot before = busy(10), now = busy(11);
    for (auto _ : state) {
        CallStats c = diff_snapshots(before, now);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_DiffSnapshots);

// The reference: only the histograms a snapshot copies, nothing computed.
void BM_CopyHistogramsAlone(benchmark::State& state) {
    const StatsSnapshot now = busy(11);
    std::vector<const IntervalTracker*> trackers;
    for (const auto& [peer, camera] : now.cameras) trackers.push_back(&camera.player.intervals);
    trackers.push_back(&now.pictures->player.intervals);
    std::vector<IntervalTracker> copies(trackers.size());
    Histogram skew;
    for (auto _ : state) {
        for (size_t i = 0; i < trackers.size(); ++i) copies[i] = *trackers[i];
        skew = now.sync.skew;
        benchmark::DoNotOptimize(copies.data());
        benchmark::DoNotOptimize(skew);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyHistogramsAlone);

// Hands out copies of one busy snapshot's records, as the call's accessors do.
struct RecordedCall {
    StatsSnapshot s = busy(11);
    std::vector<libkvel::PeerId> members;
    RecordedCall() {
        for (const auto& p : s.paths) members.push_back(p.peer);
    }
    std::vector<PublicationSample> publication_samples() { return s.publications; }
    std::optional<VideoReceiverSample> shared_video_sample() { return s.pictures; }
    std::optional<AudioPlayerStats> shared_sound_stats() { return s.sound; }
    auto camera_samples() { return s.cameras; }
    auto voice_stats() { return s.voices; }
    std::optional<DataPlayerStats> feed_stats() { return s.feed; }
    LipSyncStats sync_stats() { return s.sync; }
    std::vector<libkvel::PeerId> peers() { return members; }
    std::optional<libkvel::PathStats> path_stats(const libkvel::PeerId& p) {
        for (const auto& sample : s.paths) {
            if (sample.peer == p) return sample.path;
        }
        return std::nullopt;
    }
    bool relayed(const libkvel::PeerId&) { return false; }
};

void BM_TakeRecordedSnapshotAndDiff(benchmark::State& state) {
    RecordedCall call;
    const StatsSnapshot before = busy(10);
    for (auto _ : state) {
        StatsSnapshot now = take_snapshot(call, 11'000'000);
        CallStats c = diff_snapshots(before, now);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_TakeRecordedSnapshotAndDiff);

// A call with twelve other members of its room, all of this process on
// loopback: a path to each; six of them send a camera and a voice and a
// seventh shares a screen with its sound, all played by the call measured,
// through real encoders and decoders.
void BM_TakeCallSnapshotAndDiff(benchmark::State& state) {
    tolvenbridge::testing::PacedOutput speaker;
    bool first = true;
    tolvenbridge::testing::CallRig rig(13, [&](CallConfig& c) {
        if (!first) return;
        first = false;
        c.camera_sink = [](const libkvel::PeerId&) { return [](VideoFrame) {}; };
        c.share_sink = [](VideoFrame) {};
        c.output = &speaker;
    });
    if (!rig.started() || !rig.met(std::chrono::seconds(60))) {
        state.SkipWithError("the room did not meet");
        return;
    }
    tolvenbridge::testing::Feeder members[6], screen;  // ended before the calls
    for (size_t i = 0; i < 6; ++i) {
        if (!publish_camera(rig.call(i + 1), members[i].camera(), kCameraSlot) ||
            !publish_voice(rig.call(i + 1), members[i].voice(), kVoiceSlot, 20'000)) {
            state.SkipWithError("a member could not publish");
            return;
        }
        members[i].run();
    }
    ScreenShareConfig shared;
    shared.encoder = camera_publication(kShareSlot).encoder;
    shared.sound_bitrate = 64'000;
    shared.latency = 200'000;
    if (!share(rig.call(7), {screen.camera(), screen.voice()}, shared)) {
        state.SkipWithError("the share could not start");
        return;
    }
    screen.run();
    Call& watcher = rig.call(0);
    if (!tolvenbridge::testing::eventually(
            [&] {
                return watcher.camera_samples().size() == 6 && watcher.voice_stats().size() == 6 &&
                       watcher.shared_video_sample() && watcher.shared_sound_stats();
            },
            std::chrono::seconds(30))) {
        state.SkipWithError("the call did not play every stream");
        return;
    }
    const auto now = [] { return SteadyClock::instance().now().time_since_epoch().count(); };
    StatsSnapshot before = take_snapshot(watcher, now());
    size_t paths = 0, cameras = 0, voices = 0, shares = 0;
    for (auto _ : state) {
        StatsSnapshot current = take_snapshot(watcher, now());
        CallStats c = diff_snapshots(before, current);
        paths = c.paths.size();
        cameras = c.cameras.size();
        voices = c.voices.size();
        shares = c.pictures.has_value() ? 1 : 0;
        benchmark::DoNotOptimize(c);
    }
    state.counters["paths"] = static_cast<double>(paths);
    state.counters["cameras"] = static_cast<double>(cameras);
    state.counters["voices"] = static_cast<double>(voices);
    state.counters["share"] = static_cast<double>(shares);
}
BENCHMARK(BM_TakeCallSnapshotAndDiff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
